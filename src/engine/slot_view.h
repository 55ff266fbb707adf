// How a job shows its slot: the command mode's view writes the shared progress and
// status cells and the console progress line; the window's view hands each update to
// the UI thread. A job never asks which front end it serves.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <mutex>

namespace vesk {

class SlotView {
public:
    virtual ~SlotView() = default;
    // A percentage to show (only called when the shown value changes).
    virtual void show_progress(int num, double percent) = 0;
    // Back to 0 without any console output.
    virtual void reset_progress(int num) = 0;
    virtual void show_status(int num, const QString& word) = 0;
    // A failure word with the run-log line that explains it ("hash mismatch"); a view
    // that has no room for the reason shows the word alone.
    virtual void show_failure(int num, const QString& word, const QString& reason)
    {
        (void)reason;
        show_status(num, word);
    }
    // The board's identity as the operator reads it: empty when a job that writes
    // identities starts its board, then once taken ("VK24-00000012"), and again when it
    // is settled: the same when used, with " void" when the board failed after taking
    // it. Each call follows a change of the station's numbers.
    virtual void show_identity(int num, const QString& identity)
    {
        (void)num;
        (void)identity;
    }
};

// The command-mode tables: one progress and one status cell per slot, each written
// only by its own slot's worker.
class CmdTables {
public:
    static CmdTables& instance();

    void reset();  // 0.0 and "---" in every cell
    void set_progress(int num, double percent);
    void set_status(int num, const QString& word);
    double progress(int num) const;
    QString status(int num) const;
    QStringList status_list() const;
    void set_identity(int num, const QString& identity);
    // The identities of this run's boards, "" for a slot that took none; empty when
    // no slot took one.
    QStringList identity_list() const;
    // "[0, 45, 100, 0, 0, 0, 0, 0, 0, 0]": every cell cut to a whole number.
    QString progress_list() const;

private:
    mutable std::mutex lock;
    std::array<double, 10> cmd_progress{};
    std::array<QString, 10> cmd_status;
    std::array<QString, 10> cmd_identity;
};

// On a terminal the progress line is rewritten in place at every change. Anywhere else
// (a file, a pipe, the journal) a rewrite is a new line, so the line goes out at most
// once per progress_line_interval, and whenever a slot's status word changes.
class CmdSlotView final : public SlotView {
public:
    // Often enough to follow a batch in a log, seldom enough that a batch of seconds does
    // not fill it with tens of kilobytes of near-equal lines.
    static constexpr std::chrono::seconds progress_line_interval{1};

    explicit CmdSlotView(CmdTables& tables, bool console_line = true);
    CmdSlotView(CmdTables& tables, bool console_line, bool terminal)
        : tables(tables), console_line(console_line), terminal(terminal)
    {
    }
    void show_progress(int num, double percent) override;
    void reset_progress(int num) override;
    void show_status(int num, const QString& word) override;
    // Ends the progress line before the status list: the line break on a terminal, the
    // last state not yet written elsewhere.
    void finish_line();
    void show_identity(int num, const QString& identity) override { tables.set_identity(num, identity); }

private:
    void put_line();  // under line_lock

    CmdTables& tables;
    bool console_line;
    bool terminal;
    // The cell update and the line that shows it go out as one, so an older line
    // never overwrites a newer one on the terminal.
    std::mutex line_lock;
    std::chrono::steady_clock::time_point last_put{};
    QString last_text;  // the line as last written (not a terminal)
};

} // namespace vesk
