// The sync of a station's journal into the line database.
//
// The record file (JSON Lines) is the journal: every record reaches it first, as without
// a line. A sync thread reads the complete lines past the cursor, sends them in batches,
// each batch in one transaction (INSERT ... ON CONFLICT (record_id) DO NOTHING, and the
// station's row with its last contact), and only after the commit moves the cursor, a
// small file beside the journal, one per station ("<journal>.line-cursor.<station>", replaced atomically). A crash,
// a kill, a server restart or a dropped connection at any moment leaves every record in
// the database exactly once: a batch whose commit was not seen is sent again and the
// record ids already there are skipped.
//
// The cursor names the file it belongs to (device and inode): a journal renamed and made
// anew is read to its end through the descriptor the sync holds (or found again beside
// the journal after a restart), then the new file from its start; nothing written is
// skipped. A journal rotated more than once while the sync lagged or was stopped leaves
// files between the one read and the one at the name: before the file at the name, the
// files beside the journal are sent in the order of the station's chain (the one whose
// first record of this station names the last line sent comes next), each by its own
// cursor. Every record names the station that wrote it, and is filed under that
// station, so station folders that share one journal stay apart.
//
// A line that cannot be read as a record stays in the journal, is named once on the
// console and skipped; the lines after it go on. A record whose "prev_sha256" does not
// name the line this station sent before it is said once, and sent all the same (the
// database notes the break too). While the server cannot be reached the
// station goes on; the thread retries after a growing pause and says, once, how many
// records wait, and once when it caught up.
#pragma once

#include "records/line_sink.h"
#include "line/chain_verify.h"
#include "line/connection.h"
#include "line/line_worker.h"
#include "settings/ini_store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::line {

// Section "line" of the settings file: `database` (a connection URI; empty: no line) and
// `station` (this station's name in the line; default the host name and a short hash of
// the station folder's path, "HOST-1a2b3c4d", so two folders on one PC are two stations).
struct LineDbSettings {
    QString database;
    QString station;
    QString station_role = QStringLiteral("vesk_station");  // [line] station_role, for vesk -line init
    QString page_role = QStringLiteral("vesk_page");        // [line] page_role, for vesk -line init
};
// `folder`: the station folder (the working directory when empty).
LineDbSettings line_db_settings(const IniStore& store, const QString& folder = {});

// A file as the system knows it: its device and inode, whatever its name is now.
struct FileId {
    quint64 dev = 0;
    quint64 ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
std::optional<FileId> file_id_of(int fd);
std::optional<FileId> file_id_at(const QString& path);

// The cursor file beside a journal: "<offset> <device> <inode>", the offset within the
// file it names. A cursor of one number only (written before files were named) belongs
// to the file at the journal's path.
struct JournalCursor {
    qint64 offset = 0;
    std::optional<FileId> file;
};
// The cursor of `station` on `journal` ("<journal>.line-cursor.<station>"); an empty
// station names the journal's one cursor of before.
QString cursor_path(const QString& journal, const QString& station);
JournalCursor read_journal_cursor(const QString& journal, const QString& station);
// The journal offset the cursor holds; 0 when there is none or it cannot be read.
qint64 read_cursor(const QString& journal, const QString& station);
bool write_cursor(const QString& journal, const QString& station, qint64 offset, QString* error);
bool write_journal_cursor(const QString& journal, const QString& station, const JournalCursor& cursor, QString* error);

// One journal line made into a boards row: the typed columns the server stores, checked
// here so a batch never fails on one record's text. Nothing, with the reason, for a line
// that is not a record. A record without a record_id (written before ids existed) gets
// one made from its bytes, the same on every read.
std::optional<QJsonObject> board_row(QByteArrayView line, QString* why);

// Complete lines of a journal from `offset`, at most `max_lines`; `end` is the offset
// after the last line taken. A line still being written (no line end yet) is left.
struct JournalChunk {
    struct Line {
        qint64 offset;
        QByteArray text;  // without its line end
    };
    std::vector<Line> lines;
    qint64 end = 0;
    bool ok = true;
    QString error;
};
JournalChunk read_journal(const QString& journal, qint64 offset, int max_lines);
// The same through a descriptor held open: the file it is, whatever is at its name now.
JournalChunk read_journal_fd(int fd, qint64 offset, int max_lines);
// Complete lines past `offset`.
qint64 count_journal_lines(const QString& journal, qint64 offset);
qint64 count_journal_lines_fd(int fd, qint64 offset);

// Lines per transaction: a few hundred rows commit in milliseconds and keep one
// transaction small; a journal long offline catches up in a few seconds per thousand.
inline constexpr int sync_batch_lines = 500;
// Without news from the station, the thread looks at the journal this often (another
// process may append to it) and tells the database the station is there.
inline constexpr std::chrono::milliseconds idle_look{1000};
inline constexpr std::chrono::milliseconds heartbeat{20000};
// What a command-mode run gives the push of what waits before it exits.
inline constexpr std::chrono::milliseconds exit_push{5000};
// A journal replaced under its name is read to its end under a read lock, which waits
// for a station's append under way (each takes milliseconds; the station's own bound on
// its lock is 5 s): a lock not had by then is read without.
inline constexpr std::chrono::milliseconds rotated_journal_lock_wait{5000};

class LineSync final : public LineSink {
public:
    struct Config {
        LineUri uri;
        QString station;
        QString journal;
        QString mode;  // "batch", "continuous" or "idle", for the stations table
        // Console lines; console::out_line when empty.
        std::function<void(const QString&)> say;
        // Called on the sync thread after each commit with the record ids it sent.
        std::function<void(const std::vector<QString>&)> committed;
    };
    explicit LineSync(Config config);
    ~LineSync() override;  // stops the thread without a push
    LineSync(const LineSync&) = delete;
    LineSync& operator=(const LineSync&) = delete;

    void record_appended(const QString& path) override;
    LineState state() const override;
    // On a connection of its own (any thread), bounded as every question of the station.
    std::optional<bool> records_held(const std::vector<QByteArray>& lines, QString* why) override;

    // Pushes what waits for at most `limit`, then stops the thread. True when nothing
    // waits any more.
    bool finish(std::chrono::milliseconds limit);
    void set_mode(const QString& mode);

private:
    void ended(const char* what);  // a throw ended the rounds: said once
    void run_rounds();
    // One round: connect if needed, send one batch. The time to wait before the next.
    std::chrono::milliseconds round();
    bool connect_db();
    bool send(const JournalChunk& chunk, qint64 waiting_after, QString* error, bool* data_error);
    void drop_connection();
    void went_wrong(const QString& why);
    void went_wrong_again();
    void say_waiting(const QString& why, qint64 waiting);
    // Makes `held` the file the cursor belongs to (a cursor whose file is gone starts on
    // the file at the path, said once). False, with the reason, when it cannot be read.
    bool follow(JournalCursor& cursor, QString* error);
    bool hold(int fd);
    void let_go();
    // The held file is no longer the one at the journal's path.
    bool replaced() const;
    // The held file is read to its end and the journal was replaced: the file the cursor
    // names next. The file rotated away beside the journal that goes on with this
    // station's chain from the held file's last record of it (its first record of this
    // station names that line), when one does; otherwise the file at the journal's path
    // (nothing when there is none yet).
    std::optional<FileId> next_in_chain();
    qint64 waiting_past(qint64 offset) const;

    Config cfg;
    QString conn_name;
    bool connected = false;
    bool refused = false;  // a schema this program cannot use: no more tries this run
    RetryPause pause;
    std::chrono::steady_clock::time_point last_heartbeat{};
    bool saying_waiting = false;
    QStringList skipped_said;
    QStringList foreign_said;  // stations whose records this sync left to their own, said once
    // The station's chain as far as it went out (from the database's head at connecting);
    // a record that breaks it is said once, and sent all the same.
    ChainFollower chain_sent;
    QStringList chain_said;
    // The digest of the station's last line the database took (from its head at
    // connecting, then each commit): where the chain goes on when the file read to its
    // end holds no line of this station.
    std::optional<QByteArray> sent_head;
    QStringList gap_said;  // files read to their end whose chain went on in no file beside, said once
    int held_fd = -1;  // the journal file the cursor belongs to, read through this descriptor
    FileId held_id;

    mutable std::mutex lock;
    std::condition_variable wake;
    bool news = false;
    bool stopping = false;
    std::optional<std::chrono::steady_clock::time_point> push_deadline;
    LineState now;
    QString mode_now;
    QString mode_told;  // the mode the stations table last took from this station
    LineWorker worker;
};

// Reads section "line" of vesk.ini; when a database is set, starts a sync of the record
// file and installs it as the process's line sink. Nothing when no database is set or
// the setting is refused (one console line then; the station goes on without the line).
std::shared_ptr<LineSync> start_line_sync(const QString& mode);

} // namespace vesk::line
