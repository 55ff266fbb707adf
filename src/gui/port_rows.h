// The window's ten port rows: their model for the layout, and the view through which a
// worker shows its row.
#pragma once

#include "engine/options.h"
#include "engine/slot_view.h"
#include "station/station.h"
#include "settings/settings.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <array>
#include <atomic>

namespace vesk {

class VeskApp;

// What a row's colour says: nothing yet, a board under way, passed, failed, stopped by
// the operator before its end (neither passed nor failed), or a slot that took no part.
// The layout colours the row from it.
enum class RowResult { Idle, Running, Pass, Fail, Stopped, Off };
QString result_name(RowResult r);
// The result a status word stands for: "OK ..." passed, "Off" took no part, "Stopped"
// stopped, "Programming" and "Erasing" run, the empty word is idle, every other word
// failed.
RowResult result_of(const QString& word);
// A failure word that says the board was never written: "PARAM Fail" (the settings or
// the image refused before any port opened, or the range before the first write) and
// "IDENTITY Fail" (no number left for the board). Such a row stays a failure on the
// screen, but it is no failed board.
bool untouched_word(const QString& word);

// What a row shows of a port name: the part that tells it from the other names in
// `all`. "/dev/ttyUSB3" shows "ttyUSB3"; stable names of one make such as
// "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0" share their head
// and tail, and show the serial number between them: "…A10K3Z4Q…".
QString port_label(const QString& name, const QStringList& all);

// The ten port rows: switch and port are the slot's settings (kept in the
// application's properties), choices, bar, status, reason and the rest belong to the
// window.
class PortRows : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ActiveRole = Qt::UserRole + 1,
        PortRole,
        ChoicesRole,
        BarRole,
        StatusRole,
        ReasonRole,   // the run-log line that explains a failure
        ResultRole,   // result_name of the row's result
        HeadlineRole, // the large text: percentage while running, the word after
        DetailRole,   // the small line below it: phase and seconds, or time and reason
        MissingRole,  // the row's port is not among the machine's ports
        PhaseRole,    // phase_text of the row's place in the station's loop; empty in a batch
        CountsRole,   // the station's boards on this row: "3 passed · 1 failed"; empty in a batch
        IdentityRole, // the board's identity ("VK24-00000012", "... void"); empty without one
        PortLabelRole, // port_label of the row's port among its choices
        LatchedRole,   // a station's failure waiting to be seen (latched)
        CueRole,       // cue(): the shape beside the row's colour and word
    };

    explicit PortRows(VeskApp& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    bool active(int slot) const;
    void set_active(int slot, bool on);
    QString port(int slot) const;
    void set_port(int slot, const QString& port);
    QStringList choices(int slot) const { return rows[size_t(slot)].choices; }
    void set_choices(int slot, const QStringList& choices);
    int bar(int slot) const { return rows[size_t(slot)].bar; }
    void set_bar(int slot, int percent);
    QString status(int slot) const { return rows[size_t(slot)].status; }
    // A new word; a running word starts the row's clock, a final one stops it.
    void set_status(int slot, const QString& word, const QString& reason = {});
    QString reason(int slot) const { return rows[size_t(slot)].reason; }
    // The word's result; a station's row that has found a board runs before its job
    // has said a word.
    RowResult result(int slot) const;
    QString headline(int slot) const;
    // The shape that says the row's state without its colour or word: "passed",
    // "failed", "working", "waiting" (a station's slot between boards) or "stopped";
    // empty for a row that has nothing to say (idle, off).
    QString cue(int slot) const;
    QString detail(int slot) const;
    bool missing(int slot) const { return rows[size_t(slot)].missing; }
    void set_missing(int slot, bool gone);
    // Whole seconds since the row's board started (to its end once it has ended).
    qint64 seconds(int slot) const;

    // Continuous production: where the row's loop stands and its boards so far. A row
    // waiting for a board or stopped without a word shows the phase, and the last
    // board's word below it (a board that resets stops answering at once, and its
    // result must not vanish before the operator has seen it); one whose board has
    // ended keeps the board's word and colour, and says "remove board" while the
    // finished board stays.
    SlotPhase phase(int slot) const { return rows[size_t(slot)].phase; }
    void set_phase(int slot, SlotPhase phase);
    // The operator has seen the slot's failure: once the station lets go of it, the
    // row is no longer red and shows the word below the phase as the last board's.
    void set_acknowledged(int slot);
    // A failure held on the row until its board is gone or the operator acknowledges.
    bool latched(int slot) const;
    int passed(int slot) const { return rows[size_t(slot)].passed; }
    int failed(int slot) const { return rows[size_t(slot)].failed; }
    void set_counts(int slot, int passed, int failed);
    QString counts(int slot) const;
    QString identity(int slot) const { return rows[size_t(slot)].identity; }
    void set_identity(int slot, const QString& identity);

    // Bar, word, reason and clock back to nothing, on every row; the station's phases
    // and counts too.
    void clear_results();
    // Called about once a second while a batch runs: the running rows' seconds.
    void tick();

private:
    void changed(int slot, const QList<int>& roles);

    struct Row {
        QStringList choices;
        int bar = 0;
        QString status;
        QString reason;
        QElapsedTimer clock;  // runs from the board's start
        qint64 ended_ms = -1; // the clock at the board's end; -1 while running or idle
        qint64 shown_s = -1;  // the seconds the detail line shows
        bool missing = false;
        SlotPhase phase = SlotPhase::Off;
        bool station = false;  // a station's row since the last clear
        bool acknowledged = false;  // the operator has seen this board's failure
        QString last;          // the last board's word and reason, while the slot waits
        int passed = 0;
        int failed = 0;
        QString identity;
    };
    VeskApp& app;
    std::array<Row, max_item> rows;
};

// How a worker shows its row. Words go to the UI thread by a queued signal at once;
// the percentage is only kept here, and the panel takes it on its own beat, so a fast
// board cannot make its row redraw more often than the panel looks.
class WindowSlotView final : public QObject, public SlotView {
    Q_OBJECT
public:
    void show_progress(int num, double percent) override;
    void reset_progress(int num) override;
    void show_status(int num, const QString& word) override;
    void show_failure(int num, const QString& word, const QString& reason) override;
    void show_identity(int num, const QString& identity) override { emit identity_changed(num, identity); }

    // The latest percentage, 0-100.
    int percent() const { return latest.load(std::memory_order_relaxed); }
    void reset() { latest.store(0, std::memory_order_relaxed); }

signals:
    void status_changed(int num, const QString& word, const QString& reason);
    void identity_changed(int num, const QString& identity);

private:
    std::atomic<int> latest{0};
};

// How a station's slot loops show their phases, finished boards and lines: each is
// handed to the UI thread by a queued signal, in the order the loop said them, after
// the words the loop's job said before them.
class WindowStationView final : public QObject, public StationView {
    Q_OBJECT
public:
    void show_phase(int num, SlotPhase phase) override { emit phase_changed(num, int(phase)); }
    void board_finished(const BoardResult& r, const SlotCounts& counts) override
    {
        emit board_done(r.num, r.ok, r.stopped, counts.passed, counts.failed);
    }
    void station_line(const QString& line) override { emit line_said(line); }
    void slot_line(int num, const QString& line) override { emit slot_line_said(num, line); }

signals:
    void phase_changed(int num, int phase);
    void board_done(int num, bool ok, bool stopped, int passed, int failed);
    void line_said(const QString& line);
    void slot_line_said(int num, const QString& line);
};

} // namespace vesk
