// The head of a station's record chain: the digest of the last record line the station
// wrote, and where that line is, kept in a small state file beside the record file
// ("<record file>.chain.<station>", like the line sync's cursor). The station's next
// record names the head in "prev_sha256", so the chain runs on when the record file is
// rotated away or removed and made again, and after a restart. The state is read and
// replaced (atomically, checked, synced) under the record file's lock.
//
// The head is also what tells an edit of the station's last line, which no later line
// names yet: check_chain_head() compares the last line a journal holds with it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace vesk {

struct ChainHead {
    QByteArray digest;  // chain_digest of the station's last record line, hex
    QString record_id;  // that line's record_id
    // The record file that took the line (device and inode) and where the line lies in
    // it: from its start to `end` (after its line end).
    quint64 dev = 0;
    quint64 ino = 0;
    qint64 offset = 0;
    qint64 end = 0;
};

// "<record_file>.chain.<station>", the station percent-encoded.
QString chain_state_path(const QString& record_file, const QString& station);

struct ChainStateRead {
    enum class Status { Ok, Missing, Refused } status = Status::Missing;
    ChainHead head;
    // Refused: the one line that says why no record is written ("record chain state
    // NAME is ...; no record is written until ...").
    QString refusal;
};

// Reads the state of `station` beside `record_file`. It is believed only as a regular
// file (never through a link), of this account or root, or of another account of the
// record file's group when that group may write the record file (operators of one
// station share it); `record_fd`, the record file held open, tells its group (-1: only
// this account's and root's state is believed). A state that is there and cannot be
// read, is damaged or is not believed is refused: never guessed at, never passed over
// for a new chain.
ChainStateRead read_chain_state(const QString& record_file, const QString& station, int record_fd = -1);

// Replaces the state (a new file beside it, synced, renamed over it). False with the
// reason.
bool write_chain_state(const QString& record_file, const QString& station, const ChainHead& head, QString* error);

// The last record line of `station` in a journal (its bytes as written, line end or
// not; nothing when the journal holds none of the station's records) against the head
// its state beside `record_file` (the configured record file) keeps. For a journal read
// over several files, the station's last line of the newest.
struct ChainHeadCheck {
    enum class Result {
        Agrees,      // the last line is the one the station wrote last, byte for byte
        NoState,     // no state is kept (a station that wrote no chained record here)
        Differs,     // `reason` says how
        Unreadable,  // the state cannot be read: `reason`
    } result = Result::NoState;
    QString reason;
};
ChainHeadCheck check_chain_head(const QString& record_file, const QString& station,
                                std::optional<QByteArrayView> last_line);

} // namespace vesk

// --- for the record file: the station's lines in the file it holds open (POSIX)

#include <chrono>
#include <functional>

namespace vesk {

// A read lock of the descriptor's own (an OFD lock: kept apart from this process's
// appends, which share the process's locks), taken once no append holds the file; false
// when `wait` ran out or the file system has no locks. Retried every `retry`.
bool read_lock_own(int fd, std::chrono::milliseconds wait, std::chrono::milliseconds retry);
void read_unlock_own(int fd);

// Exactly `n` bytes of `fd` at `at` (a read cut short by a signal goes on); false at the
// end of the file or on an error.
bool read_bytes_at(int fd, char* into, qint64 n, qint64 at);

// Every complete line of `fd` from `from` up to `size`, in order, without its line end,
// with where it lies (`end` after its line end), until `take` returns false. A line
// longer than any record (1 MiB) is passed over.
struct LinesRead {
    bool read = true;         // false: the file could not be read to `size`
    bool stopped = false;     // `take` said so
    bool long_lines = false;  // a line was passed over for its length
    bool unfinished = false;  // bytes after the last line end (a line still being written, or cut short)
};
LinesRead read_lines(int fd, qint64 from, qint64 size,
                     const std::function<bool(QByteArrayView line, qint64 at, qint64 end)>& take);

// One record line of a station in a record file.
struct StationLine {
    QByteArray digest;  // of the line as written
    QString record_id;
    QString prev;  // its "prev_sha256"; empty when it has none
    qint64 offset = 0;
    qint64 end = 0;  // after its line end
};

// The head the station's next record names, found under the record file's lock in the
// file `fd` (`dev`, `ino`, `size`) from the state read: the state's head, followed through
// the station's lines the file holds after it (a line whose state could not be written
// names the head: it is the head now); without a state, the station's last line in the
// file, read backwards. Nothing when the station has no line and no state: its chain
// starts.
std::optional<ChainHead> find_chain_head(int fd, quint64 dev, quint64 ino, qint64 size, const QString& station,
                                         const ChainStateRead& state);

} // namespace vesk
