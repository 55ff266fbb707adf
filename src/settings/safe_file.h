// Reading and replacing the files vesk owns (the settings file, the combined image)
// without ever blocking on something that is not a file, and without ever leaving a
// half-written file behind: a replacement is written to a new file in the same folder,
// checked, synced and renamed over the old one, or the old one stays as it was.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QFile;

namespace vesk {

struct FileRead {
    enum class Status { Ok, Missing, NotRegular, TooLarge, Failed } status = Status::Ok;
    QByteArray bytes;
    qint64 size = 0;  // for TooLarge: the size found
    QString error;  // the reason, without the file name
};

// Reads a whole file. Only a regular file (or a link to one) is read: a FIFO, a
// device, a socket or a folder is refused without blocking in open. A file larger than
// `max_bytes` (when given) is refused from its size before a byte is read.
FileRead read_regular_file(const QString& path, std::optional<qint64> max_bytes = std::nullopt);

// A file whose text decides what the accounts of the PC may do (a profile) is read
// only when no other account can have written it: a regular file owned by root or by
// `own_uid` (the station's own account), writable by its owner alone, reached through
// links owned by root or `own_uid` (another account's link could be turned to another
// file). It is read through the descriptor that was checked. Missing, when nothing
// is at `path`; Failed with what is wrong otherwise.
FileRead read_trusted_file(const QString& path, uint own_uid);
// The account this process runs as.
uint own_account();

// How bytes reach a file being written; empty means the OS. Tests put in one that fails
// the way a full disk or a file-size limit does: it returns the bytes it took (fewer
// than asked, or -1) and the reason in `error`.
struct WriteSeam {
    std::function<qint64(QFile& file, QByteArrayView bytes, QString* error)> write;
};

// One replacement of one file. Nothing is visible under `path` until commit()
// succeeds; every failure removes the new file and leaves the old one untouched.
class FileReplacement {
public:
    explicit FileReplacement(const QString& path, WriteSeam seam = {});
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool open();
    bool write(QByteArrayView bytes);  // all of them, or false
    bool commit();
    // Why the replacement failed; empty while all is well.
    QString error() const { return why; }

private:
    bool fail(const QString& reason);
    void discard();

    QString target;     // the file replaced (a link's target, when `path` is a link)
    QString temp_name;  // the new file, beside the target
    QFile* file = nullptr;
    WriteSeam seam;
    QString why;
    bool committed = false;
};

// Replaces `path` with `bytes` as one FileReplacement; false with the reason.
bool replace_file(const QString& path, QByteArrayView bytes, QString* error = nullptr, const WriteSeam& seam = {});

// The file a write to `path` lands in: every link of a chain followed (a dangling last
// link gives the name it points to), relative targets taken from the link's folder.
QString resolve_links(const QString& path);

// A new file that a killed run left beside the file it was to replace (".NAME.new-XXXXXXXX")
// is removed by the next replacement of that file once it is this old: the settings
// lock's own stale time, so a replacement still being written by a live program is
// never taken from under it.
inline constexpr std::chrono::seconds stale_temp_age{30};
// Removes such leftovers of `path`; the number removed.
int remove_stale_temps(const QString& path);

// The process's file-size limit, named for a write it refused: "the file-size limit
// (ulimit -f) is N bytes", or empty when there is none.
QString file_size_limit();

// Why `file` did not take all of `bytes` after taking `written` of them: a short write
// sets no error, so the rest is offered once more to learn the OS's reason; a write
// refused by the file-size limit names the limit. Empty when the rest went in after all.
QString write_failure(QFile& file, QByteArrayView bytes, qint64 written);

// Whether `path` names anything at all (a dangling link included).
bool path_exists(const QString& path);

// What stops a new file from being created in the folder of `path` ("Permission denied",
// "Read-only file system", "No space left on device"), or empty when nothing does.
QString folder_write_problem(const QString& path);

} // namespace vesk
