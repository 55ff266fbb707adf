// The main panel's controller. The layout creates it as "Root" and binds its controls
// to it and to the application's settings-bound properties; every operation of the
// panel is here, in C++, and the layout only looks and wires.
#pragma once

#include "engine/batch_start.h"
#include "engine/options.h"
#include "gui/port_rows.h"
#include "settings/settings.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QElapsedTimer>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace vesk {

class Catalogue;
class PGThread;
class VeskApp;

// A snapshot of one row's parts.
struct PortRow {
    bool active = false;
    QString port;
    QStringList choices;
    int bar = 0;
    QString status;
    QString reason;
    RowResult result = RowResult::Idle;
    bool missing = false;
    SlotPhase phase = SlotPhase::Off;  // in continuous production
    int passed = 0;                    // the station's boards on this row
    int failed = 0;
};

// A read-only state of the panel with its change signal; only the panel's own
// operations change it.
#define VESK_PANEL_STATE(type, name)                                                                              \
    Q_PROPERTY(type name READ name NOTIFY name##_changed)                                                        \
public:                                                                                                           \
    const type& name() const { return state_##name; }                                                             \
    Q_SIGNAL void name##_changed();                                                                               \
                                                                                                                  \
private:                                                                                                          \
    type state_##name{};                                                                                          \
    void put_##name(const type& value)                                                                            \
    {                                                                                                             \
        if (state_##name == value)                                                                                \
            return;                                                                                               \
        state_##name = value;                                                                                     \
        emit name##_changed();                                                                                    \
    }

class Root : public QObject {
    Q_OBJECT
    Q_PROPERTY(vesk::PortRows* rows READ rows CONSTANT)
    Q_PROPERTY(int pg_counter READ counter NOTIFY pg_counter_changed)
    Q_PROPERTY(bool can_start READ can_start NOTIFY busy_changed)
    Q_PROPERTY(bool can_scan READ can_scan NOTIFY busy_changed)

    VESK_PANEL_STATE(QStringList, chip_choices)
    VESK_PANEL_STATE(QStringList, baud_choices)
    VESK_PANEL_STATE(QStringList, pin_choices)
    VESK_PANEL_STATE(QString, pin_text)
    VESK_PANEL_STATE(bool, pin_enabled)
    VESK_PANEL_STATE(bool, len_enabled)
    VESK_PANEL_STATE(bool, keep_data_enabled)
    VESK_PANEL_STATE(bool, keep_wifi_cal_enabled)
    VESK_PANEL_STATE(bool, reset_dev_enabled)
    VESK_PANEL_STATE(QStringList, disk_choices)
    VESK_PANEL_STATE(QString, disk_text)
    VESK_PANEL_STATE(bool, disk_enabled)
    VESK_PANEL_STATE(QUrl, chooser_folder)
    VESK_PANEL_STATE(QColor, background)
    VESK_PANEL_STATE(bool, has_background)
    VESK_PANEL_STATE(bool, scanning)
    VESK_PANEL_STATE(bool, running)
    VESK_PANEL_STATE(bool, finishing)
    // A line for the operator about the last start or scan that was refused; empty
    // once a start goes ahead.
    VESK_PANEL_STATE(QString, message)
    // Records waiting for the line database ("line database: 37 records waiting, last
    // contact 14:02"); empty while none waits or no line is set.
    VESK_PANEL_STATE(QString, line_banner)
    VESK_PANEL_STATE(bool, offset_valid)
    VESK_PANEL_STATE(bool, length_valid)
    // Why the address or length cannot be used; empty when it can.
    VESK_PANEL_STATE(QString, offset_problem)
    VESK_PANEL_STATE(QString, length_problem)
    // The address and length as typed: a text is stored in the settings only once it
    // can be used, so the file never holds an address no start would take.
    VESK_PANEL_STATE(QString, offset_text)
    VESK_PANEL_STATE(QString, length_text)
    // The last start was refused: the rows still show an earlier run's results, and no
    // board on them was programmed by this start.
    VESK_PANEL_STATE(bool, not_started)
    // Banners that stay while they are true: no run log although "save_log" asks for
    // one, no per-board record although records are on.
    VESK_PANEL_STATE(QString, log_missing)
    VESK_PANEL_STATE(QString, record_missing)
    // The close was asked for while boards run: the window asks what to do.
    VESK_PANEL_STATE(bool, close_asked)
    // This batch and the totals since the window opened.
    VESK_PANEL_STATE(int, batch_passed)
    VESK_PANEL_STATE(int, batch_failed)
    VESK_PANEL_STATE(int, batch_running)
    VESK_PANEL_STATE(int, batch_stopped)  // stopped by the operator: neither passed nor failed
    // Slots whose board was never written (a start refused before any port opened, no
    // identity number left for the board): no failed boards, and no part of the yield.
    VESK_PANEL_STATE(int, batch_untouched)
    VESK_PANEL_STATE(int, batch_seconds)
    VESK_PANEL_STATE(bool, batch_shown)  // a batch has started since the window opened
    VESK_PANEL_STATE(int, total_passed)
    VESK_PANEL_STATE(int, total_failed)
    VESK_PANEL_STATE(int, total_stopped)
    VESK_PANEL_STATE(int, total_untouched)
    // The summary line shows a batch before the last start, which was refused: it is
    // marked as earlier.
    VESK_PANEL_STATE(bool, summary_earlier)
    // Continuous production: a station runs (Start started it, the stop ends it), its
    // totals since its start, the slots programming now and its boards per hour. The
    // summary line shows the station's numbers from its start until a batch starts.
    VESK_PANEL_STATE(bool, station_running)
    VESK_PANEL_STATE(bool, station_shown)
    VESK_PANEL_STATE(int, station_passed)
    VESK_PANEL_STATE(int, station_failed)
    VESK_PANEL_STATE(int, station_programming)
    VESK_PANEL_STATE(int, station_seconds)
    VESK_PANEL_STATE(int, station_per_hour)
    // The image file as the next start would take it: name, size in bytes and the
    // first 12 hexadecimal digits of its SHA-256; empty when it cannot be read.
    VESK_PANEL_STATE(QString, image_name)
    VESK_PANEL_STATE(qint64, image_size)
    VESK_PANEL_STATE(QString, image_digest)
    // The station's identity numbers: "identity: next 12, 89 left of 1 to 100"; empty
    // without section "identity".
    VESK_PANEL_STATE(QString, identity_line)
    // The shift (root_shift.cpp): who works the station and under what order. The first
    // Start of a shift asks for them (shift_asked, with shift_entries for the question);
    // the shift then lasts until the operator ends it, and shift_line shows it.
    VESK_PANEL_STATE(bool, shift_open)
    VESK_PANEL_STATE(QString, shift_line)
    VESK_PANEL_STATE(bool, shift_asked)
    // One entry per value the question asks: key ("operator", "work_order", "lot" or
    // "field:NAME"), label, value (the settings' or the pin's), pinned, required.
    VESK_PANEL_STATE(QVariantList, shift_entries)
    // Why the answers cannot begin the shift; empty while they can.
    VESK_PANEL_STATE(QString, shift_problem)

public:
    // Built by the layout: the current application and the process's catalogue.
    explicit Root(QObject* parent = nullptr);
    Root(VeskApp& app, Catalogue& catalogue, QObject* parent = nullptr);
    // Waits for a scan still probing; the workers of a batch are waited for before the
    // window closes (request_close).
    ~Root() override;

    PortRows* rows() { return &port_rows; }
    int counter() const { return pg_counter; }
    bool can_start() const { return !state_scanning && !state_running; }
    bool can_scan() const { return !state_scanning && !state_running; }

    Q_INVOKABLE void init_ui();
    Q_INVOKABLE bool chip_changed();
    Q_INVOKABLE void port_scan(bool update_only);
    Q_INVOKABLE bool lazy_switch(const QString& text);
    Q_INVOKABLE int get_baudrate_idx() const;
    Q_INVOKABLE void get_uart_param();
    Q_INVOKABLE void get_all_param();
    // A batch; with the "Continuous" switch on, the station over the same settings.
    Q_INVOKABLE void pg_start();
    // The operator's Start (its button, its keys): pg_start, unless a question of the
    // window closed less than start_hold_ms ago (question_closed): keys pressed for the
    // question must not start boards, so Start is not taken then and asks for a fresh
    // press.
    Q_INVOKABLE void press_start();
    // A question of the window (the close question) has closed, by the operator or by
    // itself.
    Q_INVOKABLE void question_closed();
    // The shift question: asked by the first Start of a shift (or here); answered with
    // key -> text for every entry that is not pinned, which begins the shift when each
    // value can be kept and nothing required is left empty (false, with shift_problem,
    // when not); or put away, which begins none.
    Q_INVOKABLE void ask_shift();
    Q_INVOKABLE bool begin_shift(const QVariantMap& answers);
    Q_INVOKABLE void cancel_shift();
    // The operator ends the shift: the next Start asks again. Not while boards run.
    Q_INVOKABLE void end_shift();
    // What a start takes from the shift: the settings' [trace] with the pins, the
    // shift's answers over it; the one line that refuses the start, empty when none.
    QString shift_refusal(Options& o) const;
    Q_INVOKABLE void change_disk(const QString& disk);
    Q_INVOKABLE void set_pin_text(const QString& text);
    Q_INVOKABLE void set_loadfile_url(const QUrl& file);
    // True when the window may close now. During a scan it closes by itself
    // (ready_to_close) once the scan has ended; while boards run it asks first
    // (close_asked) and stays open.
    Q_INVOKABLE bool request_close();
    // The answers to that question: the boards go on and the window stays; or each
    // board stops at its next safe point and the window stays to show the results.
    // stop_boards is also the Stop control of a running station: slots that program
    // end their boards in order as "Stopped", the others stop at once.
    Q_INVOKABLE void keep_running();
    // The operator has seen slot num's failure (a click on its row, its number key):
    // the station lets go of it, and the board's removal is watched as for a pass.
    Q_INVOKABLE void acknowledge(int num);
    Q_INVOKABLE void stop_boards();
    // A stop signal (SIGTERM, SIGHUP, SIGINT): the running batch or station ends in
    // order, as stop_boards does, and the window closes once it has.
    void stop_on_signal();
    // Checks the address and length texts (also called as they are typed).
    Q_INVOKABLE void check_fields();
    // The operator's typing in the address and length fields.
    Q_INVOKABLE void edit_offset(const QString& text);
    Q_INVOKABLE void edit_length(const QString& text);
    // The run log and the record: the banners are set while either is missing.
    Q_INVOKABLE void check_journals();
    // What a row's port list shows of each name (port_label).
    Q_INVOKABLE QString port_label(const QString& name, const QStringList& all) const;
    // The rows' ports against the machine's: a port that has gone or come back is
    // shown without a scan. Runs on its own timer while nothing else is under way.
    Q_INVOKABLE void watch_ports();
    // The image file read and hashed again, off the UI thread; its name, size and digest
    // show when the read is done, and the next start takes it without reading again.
    Q_INVOKABLE void check_image();
    // How the image is read and hashed, on the reading thread (a test watches it).
    std::function<PreparedImage(const QString&)> image_reader = prepare_image;

    static QStringList get_win_drives();
    // The drive roots in the text GetLogicalDriveStrings fills: NUL-separated, the
    // last piece empty.
    static QStringList split_drive_strings(QStringView raw);

    PortRow get_item(int i) const;

    // What get_all_param collects.
    int idx_br = 0, idx_pc = 0, idx_fc = 0, idx_ic = 0, idx_fp = 0;
    QString fw_name;
    bool keep_data = false, reset_dev = false, keep_wifi_cal = false, verification = false, factory_mode = false;
    QString offset, length;
    Options opts;
    PortSlots items;

signals:
    void pg_counter_changed();
    void busy_changed();
    void ready_to_close();

public:
    // How often the rows take the workers' percentages and seconds: about ten
    // redraws a second at most per row, which a reader cannot tell from smooth, and
    // little enough that a software-rendered window stays cheap.
    static constexpr int refresh_ms = 100;
    // How often an idle window lists the ports: an unplugged adapter shows within two
    // seconds, and listing the ports costs little.
    static constexpr int port_watch_ms = 2000;
    // How long after a question closes a Start is not taken: the keys an operator
    // pressed for a question that closed by itself (the boards ended) come within it.
    static constexpr int start_hold_ms = 1500;

private:
    void set_busy(bool scanning, bool running);
    void scan_done(const QList<QString>& ports, const QList<bool>& answered);
    void worker_ended();
    void start_station(std::shared_ptr<const PreparedImage> image);
    void image_read(int generation, std::shared_ptr<const PreparedImage> image);
    void show_image(const PreparedImage& image);
    std::shared_ptr<const PreparedImage> image_for_start();
    void station_phase(int num, int phase);
    void station_board(int num, bool ok, bool stopped, int passed, int failed);
    void station_numbers();
    void refresh_identity();  // root_identity.cpp
    TraceValues shift_values;  // the shift's answers
    void station_ended();
    void maybe_close();
    int chip_index() const;
    void refresh();
    void row_status(int num, const QString& word, const QString& reason);
    void count_rows();
    QString field_problem() const;
    // Why the record file cannot be written, with its path; empty when it can or the
    // record is off.
    QString record_problem() const;
    QString range_problem(quint64 offset, quint64 length) const;
    void say(const QString& line, int kind);
    void unsay(int kind);
    void refuse_start(const QString& line, int kind, bool echo = true);

    VeskApp& app;
    Catalogue& catalogue;
    PortRows port_rows;
    std::array<WindowSlotView, max_item> views;
    int pg_counter = 0;
    int live_workers = 0;
    QList<QPointer<PGThread>> workers;  // the running batch's, for the panel's end
    QThread* scan_thread = nullptr;
    // The image as the last read found it; a read's result is taken only when no newer
    // one was asked for since (image_generation). One reading thread: reads queue.
    std::shared_ptr<const PreparedImage> image_ready;
    int image_generation = 0;
    QThreadPool image_pool;
    QTimer refresh_timer;
    QTimer line_timer;  // reads the line's state once a second for the banner
    QTimer port_timer;
    QElapsedTimer batch_clock;
    QElapsedTimer question_clock;  // since the last question closed
    QStringList watched_ports;  // the machine's ports at the last look
    // What the message line says, so it goes once it is no longer true.
    enum Said { said_nothing, said_field, said_image, said_stopping, said_slot, said_other };
    int said_kind = said_nothing;
    // Each slot's line that holds while the slot stays in its phase (said_slot): the
    // message shows the newest that still holds, and goes with the last of them.
    std::array<QString, max_item> slot_lines;
    void slot_line(int num, const QString& line);
    void slot_line_over(int num);
    WindowStationView station_view;
    int live_loops = 0;  // the running station's slot loops that have not ended
    // The last station, kept after its stop for its summary; declared after the views
    // it uses, so it ends before them.
    std::unique_ptr<Station> station;
};

// Makes "Root" known to the layout.
void register_window_types();

} // namespace vesk
