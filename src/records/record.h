// The per-board record: for every job of a batch, one JSON object on one line of a
// JSON Lines file, saying what went into which board, through which adapter, with what
// result. Lines are appended whole with one write each, so several stations or
// processes can share one file; a quality system reads it with standard tools.
//
// The port job collects its facts (kept range, passes, line settings, resent blocks)
// in JobFacts as it runs; the worker adds what the batch knows and writes the line in
// one place when the job has ended.
#pragma once

#include "engine/options.h"
#include "engine/release_signature.h"
#include "serial/adapter_identity.h"
#include "serial/serial_port.h"
#include "settings/ini_store.h"
#include "soc/quarv.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk {

// Section "record" of the settings file. Neither key is in the default file; a missing
// key (or a value that is not a boolean word) means its default.
struct RecordSettings {
    bool enabled = true;
    QString file = QStringLiteral("vesk-records.jsonl");  // relative to the working directory
    // "[record] keep_days": the station's own old files go after this many days (see
    // record_retention.h); nothing keeps everything.
    std::optional<int> keep_days;
};
RecordSettings record_settings(const IniStore& store);

// One pass of a download or erase: the flash range it covered and, for a verified
// download, the digest or checksum the host expected and the one the device answered.
struct PassRecord {
    quint64 start = 0;
    quint64 end = 0;  // excluded; a range may end at the top of the 32-bit address space
    QByteArray expected;  // empty without verification
    QByteArray answered;  // empty when the device answered none
};

// The identity a job took for its board: the number, the bytes patched in at
// `address`, and whether the board ended holding them verified ("used") or the number
// is void (never handed out again).
struct IdentityFacts {
    quint64 number = 0;
    quint32 address = 0;
    QByteArray bytes;
    QString shown;
    bool used = false;
};

// What the port job learns while it runs.
struct JobFacts {
    std::optional<Area> kept;
    std::optional<IdentityFacts> identity;
    std::optional<LineSettings> line;  // the port's settings once the rate change succeeded
    std::vector<PassRecord> passes;
    int blocks_resent = 0;

    // Every answer to a block attempt (taken, delivered, as the progress callback has
    // them): an attempt that follows a failed one sends its block again.
    void block_answered(int taken, int delivered)
    {
        if (resend_due)
            ++blocks_resent;
        resend_due = delivered < taken;
    }
    void pass_started() { resend_due = false; }

private:
    bool resend_due = false;
};

struct ImageFacts {
    QString file;
    qint64 size = 0;
    QByteArray sha256;
    // The release key whose signature the image carried, when the profile asks for one.
    std::optional<ReleaseSigner> signer = std::nullopt;
};

// The flash loader a job uploads: the file it was read from and its digest.
struct LoaderFacts {
    QString file;
    QByteArray sha256;
};

struct UnitRecord {
    QUuid record_id;  // unique per record: the line database's key, so a resent record is one row
    QDateTime start;  // UTC
    QDateTime end;
    QString host;
    QString station;  // "[line] station", else the host name; nothing in a record made elsewhere
    QString command;  // "download" or "erase"
    QString chip;
    int num = 0;      // slot index 0-9; the record shows the slot number 1-10
    QString port;
    std::optional<AdapterIdentity> adapter;
    std::optional<ImageFacts> image;
    std::optional<LoaderFacts> loader;  // nothing for a job that uploads no loader
    std::optional<quint32> offset;  // nothing when the text was not a number
    std::optional<quint64> length;  // bytes; 0 for a download means the image's own length
    bool verify = false;
    JobFacts job;
    std::chrono::steady_clock::time_point started;  // elapsed_s is measured from here
    double elapsed_s = 0.0;
    QString status;  // the final status word; "OK" without the seconds
    bool ok = false;
    // Continuous production only: "continuous" and the board's count on its slot (from 1).
    QString mode;
    std::optional<int> board;
    // Who programmed the board and under what order.
    TraceValues trace;
};

QJsonObject record_json(const UnitRecord& rec);
// The whole line, line end included.
QByteArray record_line(const UnitRecord& rec);
// The same with "prev_sha256": the digest of the station's previous record line, or
// "start" (see record_chain.h).
QByteArray chained_record_line(const UnitRecord& rec, QByteArrayView prev);

// A JSON Lines file opened for appending: every line goes to the end of the file in
// one write, whoever else appends to it, and reaches the disk before append returns.
class RecordFile {
public:
    // Creates the file when missing. Nothing, with the reason in `error`, when it
    // cannot be opened.
    static std::shared_ptr<RecordFile> open(const QString& path, QString* error = nullptr);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Before and after the write the open file must still be the one at the path (same
    // device and inode, still linked); when it is not, the file at the path (made anew
    // when missing) takes the line and `notice` says so.
    bool append(const QByteArray& line, QString* error = nullptr, QString* notice = nullptr);
    // A record of `station`, chained: under the file's lock the station's chain head is
    // found (its state beside the file, the lines after it, or the station's last line
    // in the file), `make_line` builds the whole line naming it, the line is appended as
    // above and the head moves to it. False, with the reason, when the line or the head
    // could not be written: the board does not pass.
    bool append_record(const QString& station, const std::function<QByteArray(const QByteArray& prev)>& make_line,
                       QString* error = nullptr, QString* notice = nullptr);
    // The station's chain state cannot be used (the one line that says why); empty when
    // it can, or there is none.
    QString chain_refusal(const QString& station);
    const QString& path() const { return file_path; }
    // An append failed: a station takes no further board (its record could not be kept).
    bool broken() const { return append_failed.load(); }

private:
    RecordFile() = default;
#ifndef Q_OS_WIN
    enum class Place { AtPath, Moved, Removed };
    Place place() const;
    bool reopen(Place was, QString* error, QString* notice);
    // `at`: where the line starts in the file.
    bool append_here(const QByteArray& line, QString* error, qint64* at = nullptr);
    // Under the locks: `build` makes the line, it is appended (into the file at the path),
    // then `after` is told where it went. Either may refuse, with the reason.
    bool write_locked(const std::function<bool(QByteArray& line, QString* error)>& build,
                      const std::function<bool(const QByteArray& line, qint64 at, QString* error)>& after,
                      QString* error, QString* notice);
    quint64 file_dev = 0;
    quint64 file_ino = 0;
#endif
    QString file_path;
    std::mutex append_lock;
    std::atomic<bool> append_failed{false};
#ifdef Q_OS_WIN
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};

// A record file made anew while the station runs, for the window's message line: the
// last one said, taken once.
void post_record_notice(const QString& line);
QString take_record_notice();

// What a batch shares with its workers for their records: the open file and the
// facts that are the same for every job.
struct BatchRecord {
    std::shared_ptr<RecordFile> file;
    QString host;
    QString station;
    std::optional<ImageFacts> image;
    std::array<std::optional<AdapterIdentity>, max_slots> adapters;
    TraceValues trace;
    // Continuous production hands each board's job a copy with these set.
    QString mode;
    std::optional<int> board;
};

// Reads section "record" of the settings file "vesk.ini" in the working directory (with
// its profile), opens the record file and gathers the batch's facts. Nothing when the
// record is off. No record, no board: when the file cannot be opened, nothing too, with
// the line of record_refusal in `refused`; the caller then starts no job. `sha256`, when
// given, is the image's digest, computed already; `trace`, who runs the batch and under
// what order, goes into every record.
std::shared_ptr<const BatchRecord> open_batch_record(const PortSlots& items, const QString& fw_name,
                                                     const std::optional<QByteArray>& fw,
                                                     const std::optional<QByteArray>& sha256, QString* refused,
                                                     const std::optional<ReleaseSigner>& signer = std::nullopt,
                                                     const TraceValues& trace = {});
// Why nothing starts when the record file `file` cannot be opened.
QString record_refusal(const QString& file, const QString& reason);
// The word of a board whose job ended but whose record could not be written: it never
// passes.
inline constexpr const char* status_record_fail = "RECORD Fail";

// The start of one job's record: the time, the batch's facts, and what the options say.
UnitRecord unit_record_begin(const BatchRecord& batch, int num, const PortSlot& item, const Options& opts);
// Stamps the end and appends the line. False, with the console line in `failure`, when
// it cannot be written: the board then does not pass.
bool unit_record_write(const BatchRecord& batch, UnitRecord& rec, QString* failure = nullptr);

} // namespace vesk
