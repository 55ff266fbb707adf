// The run log: one file of timestamped lines per command-mode batch (or per window
// run), shared by the batch code and every worker. One lock; each line is built
// first and written whole, so lines of different workers never mix.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <memory>
#include <mutex>

namespace vesk {

class RunLog {
public:
    static RunLog& instance();

    // Opens a new log file when "save_log" in the settings file is on. Only the main
    // or event-loop thread opens, rotates and closes. The file starts empty; one that
    // took no line is removed when it is closed.
    void log_open();
    void log_close();
    void log_next();

    void log_print(const QString& msg);            // "timestamp msg"
    void log_job(int num, const QString& text);    // "timestamp PortN:text", flushed at once
    void log_raw(const QString& text);             // the line as it is, no timestamp

    bool is_open() const;
    QString file_name() const;  // the open file's name, empty when none is open

    // The folder that holds "vesk.ini" and receives the log files; the working
    // directory unless set (tests use their own folder).
    void set_folder(const QString& folder);

    // Removes the run logs ("log_*.txt") in `folder` last written more than `days` days
    // before `now`, never the one open; how many went.
    int remove_logs_older_than(const QString& folder, int days, const QDateTime& now);

private:
    void write_line(const QString& line, bool flush);
    // The open file is still the one at its name (same device and inode, still linked).
    bool at_path_locked() const;
    void reopen_locked();
    QString folder_path(const QString& name) const;

    mutable std::mutex lock;
    std::unique_ptr<QFile> log_fs;
    bool write_failed = false;  // the open file refused a line; said once
    bool used = false;          // a line was written
    QString folder;
};

} // namespace vesk
