// Retention of a station's own files: with "[record] keep_days = N", the record files
// renamed away beside the record file (rotated by a person or logrotate) whose last
// record ended more than N days ago, and the run logs older than N days, are removed.
// A file is taken for one of the station's former record files by what it holds, not by
// its name: every line a record, at least one of them this station's (and, without the
// line, none of another station's). The live record file, the line sync's cursors and
// the chain states are never removed. With the line on ("[line] database"), a record
// file goes only when the line database holds every record in it; a database that
// cannot be asked keeps it.
//
// A pass runs at a batch's or a station's start, in a thread of its own (the batch never
// waits on it), and once a day while a station runs; it says what it removed in one line
// (console and run log), and nothing when it removed nothing.
#pragma once

#include "settings/ini_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk {

struct RetentionSettings {
    int keep_days = 0;
    QString record_file;  // the configured record file
    QString station;
    bool line_on = false;  // "[line] database" is set
    // Run logs: their folder, and their own days ("[log] keep_days" when set, else
    // keep_days).
    QString log_folder;
    int log_days = 0;
};
// Nothing when "[record] keep_days" is not set (or the record is off): everything is
// kept. `folder`: the station folder (vesk.ini's), the working directory when empty.
std::optional<RetentionSettings> retention_settings(const IniStore& store, const QString& folder = {});

// Whether `name`, in the folder of the record file `record_file`, may be one of its
// former files renamed away beside it (its name starts as the record file's does up to
// the first dot): never the record file itself, the line sync's cursors, the chain
// states or a file in the making (a leading dot). What it holds decides the rest.
bool former_record_file_name(const QString& record_file, const QString& name);

// Whether the line database holds every record of `lines` (record lines as written);
// nothing, with why, when it cannot be asked now. Each question is bounded like every
// question of the station to its database.
using RecordsHeld = std::function<std::optional<bool>(const std::vector<QByteArray>& lines, QString* why)>;
// The question through the process's line sink; nothing when there is none.
RecordsHeld line_records_held();

// A retention pass stops early (between files and questions) when this says so.
using RetentionStop = std::function<bool()>;

struct RetentionResult {
    QStringList record_files;  // removed, by name
    int run_logs = 0;
};
RetentionResult retention_pass(const RetentionSettings& s, const RecordsHeld& held, const QDateTime& now,
                               const RetentionStop& stop = {});
// The one line that says what a pass removed; empty when it removed nothing.
QString retention_line(const RetentionSettings& s, const RetentionResult& r);

// The passes of one batch (one pass) or one station (one now, then one a day), in a
// thread of their own. The destructor stops and waits for the pass under way, which
// ends at its next file or question (each bounded).
class RecordRetention {
public:
    // Between a running station's passes.
    static constexpr std::chrono::hours interval{24};

    RecordRetention(RetentionSettings settings, bool daily, RecordsHeld held = line_records_held());
    ~RecordRetention();
    RecordRetention(const RecordRetention&) = delete;
    // Ends the passes (the station stopped): the one under way ends at its next file or
    // question. Any thread but the passes' own.
    void stop();
    RecordRetention& operator=(const RecordRetention&) = delete;

private:
    void run();
    RetentionSettings settings;
    bool daily;
    RecordsHeld held;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::mutex join_lock;
    std::thread worker;
};

// Reads vesk.ini (with its profile) and starts the passes; nothing when keep_days is
// not set.
std::shared_ptr<RecordRetention> start_record_retention(bool daily);

} // namespace vesk
