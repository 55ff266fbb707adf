// The record file: one JSON Lines file appended to whole, line by line, under its lock,
// known by device and inode, made again where it went away; each record line built under
// the lock with the station's chain (record.h).
#include "records/record.h"

#include "records/record_chain.h"
#include "records/record_chain_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {
#ifndef Q_OS_WIN
QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString not_regular_text(mode_t mode)
{
    const char* kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "a special file";
    return QStringLiteral("it is %1, not a regular file").arg(QLatin1StringView(kind));
}

// An append takes a write and a sync: milliseconds. A lock held far longer belongs to a
// stuck or vanished station, and the line goes out without the lock rather than never.
constexpr std::chrono::milliseconds record_lock_wait{5000};
constexpr std::chrono::milliseconds record_lock_retry{10};

// A whole-file write lock beside O_APPEND: on a network file system appends of two
// stations are not atomic by themselves, a lock is honoured. False when the file system
// has no locks or the wait ran out.
bool lock_file(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + record_lock_wait;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(record_lock_retry);
    }
}

void unlock_file(int fd)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
}
#endif

} // namespace

// --- the file

#ifndef Q_OS_WIN
namespace {

// Opens the record file at `path` for appending: the descriptor, or -1 with the reason.
// A link is followed only to a regular file of this account: a link planted in the
// station's folder must not send the records (or the file's creation) elsewhere.
// `make_folder`: a folder that went away while the station ran is made again.
int open_record_fd(const QString& path, bool make_folder, struct stat* opened, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return -1;
    };
    if (path.isEmpty())
        return fail(QStringLiteral("no file name"));
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    bool link = false;
    if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        link = true;
        if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return fail(QStringLiteral("it is a link, and not to a regular file of this account"));
    } else if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(not_regular_text(st.st_mode));
    }
    if (make_folder)
        QDir().mkpath(QFileInfo(path).absolutePath());
    // O_APPEND: the kernel moves to the end and writes in one step, so lines of other
    // processes appending to the same file never land inside ours.
    // Opened the way the settings file is read: never blocking in open (a FIFO would
    // hold the batch there until someone reads it), and only a regular file is kept.
    // Group-writable, so the operators of one station (accounts of one group) share one
    // file; the umask still takes away what the site does not allow.
    // Read access too, to see whether the file ends with a line end; a file we may only
    // write to is appended to without that look.
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW);
    int fd;
    do
        fd = ::open(native.constData(), O_RDWR | flags, 0664);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES)
        do
            fd = ::open(native.constData(), O_WRONLY | flags, 0664);
        while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(errno == ELOOP ? QStringLiteral("it is a link, and not to a regular file of this account")
                                   : errno_text(errno));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (link && st.st_uid != ::geteuid())) {
        ::close(fd);
        return fail(S_ISREG(st.st_mode) ? QStringLiteral("it is a link, and not to a regular file of this account")
                                        : not_regular_text(st.st_mode));
    }
    // Blocking writes from here on: a regular file never waits on a reader.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *opened = st;
    return fd;
}

} // namespace
#endif

namespace {
std::mutex notice_lock;
QString notice_waiting;
} // namespace

void post_record_notice(const QString& line)
{
    std::lock_guard g(notice_lock);
    notice_waiting = line;
}

QString take_record_notice()
{
    std::lock_guard g(notice_lock);
    return std::exchange(notice_waiting, QString());
}

std::shared_ptr<RecordFile> RecordFile::open(const QString& path, QString* error)
{
    std::shared_ptr<RecordFile> f(new RecordFile);
    f->file_path = path;
#ifdef Q_OS_WIN
    // Append-only access: the system puts every write at the end of the file as one
    // piece, whoever else has the file open the same way.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = QStringLiteral("error %1").arg(GetLastError());
        return nullptr;
    }
    f->handle = h;
#else
    struct stat st {};
    f->fd = open_record_fd(path, false, &st, error);
    if (f->fd < 0)
        return nullptr;
    f->file_dev = st.st_dev;
    f->file_ino = st.st_ino;
#endif
    return f;
}

RecordFile::~RecordFile()
{
#ifdef Q_OS_WIN
    if (handle)
        CloseHandle(static_cast<HANDLE>(handle));
#else
    if (fd >= 0)
        ::close(fd);
#endif
}

#ifndef Q_OS_WIN
RecordFile::Place RecordFile::place() const
{
    struct stat held {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0)
        return Place::Removed;
    struct stat named {};
    if (::stat(QFile::encodeName(file_path).constData(), &named) != 0 || named.st_dev != file_dev
        || named.st_ino != file_ino)
        return Place::Moved;
    return Place::AtPath;
}

bool RecordFile::reopen(Place was, QString* error, QString* notice)
{
    struct stat st {};
    QString why;
    const int next = open_record_fd(file_path, true, &st, &why);
    if (next < 0) {
        if (error)
            *error = QStringLiteral("the file was %1 and cannot be made again: %2")
                         .arg(was == Place::Removed ? QStringLiteral("removed") : QStringLiteral("moved or replaced"),
                              why);
        return false;
    }
    ::close(fd);
    fd = next;
    file_dev = st.st_dev;
    file_ino = st.st_ino;
    if (notice)
        *notice = was == Place::Removed
                      ? QStringLiteral("record file %1 was removed; the records go on in a new file %1").arg(file_path)
                      : QStringLiteral("record file %1 was moved or replaced; the records go on in the file now at "
                                       "%1")
                            .arg(file_path);
    return true;
}

bool RecordFile::append_here(const QByteArray& line, QString* error, qint64* at)
{
    // Where the line starts: a line cut short is cut off again back to here.
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    // A file whose last line has no line end (written by hand, or by another program)
    // would glue this line onto it and spoil both: start on a line of its own.
    QByteArray out = line;
    if (sized && before.st_size > 0) {
        char last = '\n';
        ssize_t r;
        do
            r = ::pread(fd, &last, 1, before.st_size - 1);
        while (r < 0 && errno == EINTR);
        if (r == 1 && last != '\n')
            out.prepend('\n');
    }
    if (at)
        *at = (sized ? qint64(before.st_size) : 0) + (out.size() - line.size());
    // One write, never a second for a remainder: a remainder written later could land
    // after another process's line. A short write is reported as a failure.
    ssize_t n;
    do
        n = ::write(fd, out.constData(), size_t(out.size()));
    while (n < 0 && errno == EINTR);
    const int write_errno = errno;
    bool undone = false;
    if (n > 0 && n < ssize_t(out.size()) && sized) {
        // The file holds whole lines only: a partial one would swallow the next line
        // appended after it. Under the file lock nobody else appended meanwhile.
        int r;
        do
            r = ::ftruncate(fd, before.st_size);
        while (r != 0 && errno == EINTR);
        undone = r == 0;
    }
    if (n == ssize_t(out.size())) {
        // On disk when the job ends: a station that loses power keeps its records.
#ifdef Q_OS_MACOS
        ::fsync(fd);
#else
        ::fdatasync(fd);
#endif
    }
    if (n != ssize_t(out.size())) {
        if (error)
            *error = n < 0   ? errno_text(write_errno)
                     : undone ? QStringLiteral("only %1 of %2 bytes written; the partial line was removed")
                                    .arg(n)
                                    .arg(out.size())
                              : QStringLiteral("only %1 of %2 bytes written").arg(n).arg(out.size());
        return false;
    }
    return true;
}
#endif

bool RecordFile::append(const QByteArray& line, QString* error, QString* notice)
{
    return write_locked(
        [&](QByteArray& out, QString*) {
            out = line;
            return true;
        },
        {}, error, notice);
}

bool RecordFile::append_record(const QString& station, const std::function<QByteArray(const QByteArray& prev)>& make_line,
                               QString* error, QString* notice)
{
    auto build = [&](QByteArray& out, QString* why) {
#ifdef Q_OS_WIN
        const ChainStateRead state = read_chain_state(file_path, station);
        const quint64 dev = 0, ino = 0;
        const qint64 size = 0;
#else
        const ChainStateRead state = read_chain_state(file_path, station, fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            *why = errno_text(errno);
            return false;
        }
        const quint64 dev = st.st_dev, ino = st.st_ino;
        const qint64 size = st.st_size;
#endif
        if (state.status == ChainStateRead::Status::Refused) {
            *why = state.refusal;
            return false;
        }
        const auto head = find_chain_head(
#ifdef Q_OS_WIN
            -1,
#else
            fd,
#endif
            dev, ino, size, station, state);
        out = make_line(head ? head->digest : QByteArray(chain_start));
        return true;
    };
    auto after = [&](const QByteArray& line, qint64 at, QString* why) {
        ChainHead head;
        head.digest = chain_digest(line);
        head.record_id = QJsonDocument::fromJson(line).object().value(QStringLiteral("record_id")).toString();
        head.offset = at;
        head.end = at + line.size() + 1;  // and its line end
#ifndef Q_OS_WIN
        head.dev = file_dev;
        head.ino = file_ino;
#endif
        QString failed;
        if (write_chain_state(file_path, station, head, &failed)) {
#ifndef Q_OS_WIN
            // In the record file's group, so the other operators of a shared station (who
            // write the record file through that group) believe it too.
            struct stat rec {};
            struct stat state {};
            const QByteArray name = QFile::encodeName(chain_state_path(file_path, station));
            if (::fstat(fd, &rec) == 0 && ::lstat(name.constData(), &state) == 0 && state.st_gid != rec.st_gid
                && (rec.st_mode & S_IWGRP))
                (void)::lchown(name.constData(), uid_t(-1), rec.st_gid);
#endif
            return true;
        }
        // The line is in the file and names the head before it: the next record of the
        // station finds it there and goes on from it.
        *why = QStringLiteral("the record is written, but not the chain state %1: %2")
                   .arg(chain_state_path(file_path, station), failed);
        return false;
    };
    return write_locked(build, after, error, notice);
}

QString RecordFile::chain_refusal(const QString& station)
{
#ifdef Q_OS_WIN
    const ChainStateRead state = read_chain_state(file_path, station);
#else
    const ChainStateRead state = read_chain_state(file_path, station, fd);
#endif
    return state.status == ChainStateRead::Status::Refused ? state.refusal : QString();
}

bool RecordFile::write_locked(const std::function<bool(QByteArray& line, QString* error)>& build,
                              const std::function<bool(const QByteArray& line, qint64 at, QString* error)>& after,
                              QString* error, QString* notice)
{
    QString why;
#ifdef Q_OS_WIN
    (void)notice;
    std::lock_guard serial(append_lock);
    QByteArray line;
    if (!build(line, &why)) {
        append_failed.store(true);
        if (error)
            *error = why;
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), line.constData(), DWORD(line.size()), &written, nullptr)
        || written != DWORD(line.size())) {
        append_failed.store(true);
        if (error)
            *error = QStringLiteral("error %1").arg(GetLastError());
        return false;
    }
    FlushFileBuffers(static_cast<HANDLE>(handle));
    if (after && !after(line.endsWith('\n') ? line.chopped(1) : line, 0, &why)) {
        append_failed.store(true);
        if (error)
            *error = why;
        return false;
    }
    return true;
#else
    // The file lock belongs to the process, not the thread: one append of this process
    // at a time, or one thread's unlock would free the file under another's write.
    std::lock_guard serial(append_lock);
    // A record goes only into the file at the configured path: one removed (or moved
    // away) since the last line is made again there first, and a line that went into a
    // file removed while it was written is written again into the new one. A file moved
    // away during the write keeps its line (it still exists, and the line sync reads it
    // to its end).
    // The file is known under its lock: a reader that takes the lock after the file was
    // moved away knows no line of this process is still on its way into it.
    bool locked = lock_file(fd);
    auto done = [&](bool ok) {
        if (locked)
            unlock_file(fd);
        if (!ok) {
            append_failed.store(true);
            if (error && !why.isEmpty())
                *error = why;
        }
        return ok;
    };
    auto move_on = [&](Place was, QString* said) {
        if (locked)
            unlock_file(fd);
        locked = false;
        if (!reopen(was, &why, said))
            return false;
        locked = lock_file(fd);
        return true;
    };
    if (const Place p = place(); p != Place::AtPath && !move_on(p, notice))
        return done(false);
    // Built under the lock: what the line names (the station's previous line) is what
    // the file holds now, whoever appended last.
    QByteArray line;
    if (!build(line, &why))
        return done(false);
    qint64 at = 0;
    if (!append_here(line, &why, &at))
        return done(false);
    if (place() == Place::Removed) {
        QString again;
        if (!move_on(Place::Removed, notice ? &again : nullptr) || !append_here(line, &why, &at))
            return done(false);
        if (notice)
            *notice = again;
    }
    if (after) {
        QByteArrayView written = line;
        if (written.endsWith('\n'))
            written.chop(1);
        if (!after(written.toByteArray(), at, &why)) {
            // The file went away (its folder too) between the line and its chain state:
            // as for a line written into a removed file, the line goes again into the
            // file made anew at the path, and its state beside it.
            if (place() != Place::Removed)
                return done(false);
            QString again;
            if (!move_on(Place::Removed, notice ? &again : nullptr) || !append_here(line, &why, &at)
                || !after(written.toByteArray(), at, &why))
                return done(false);
            if (notice)
                *notice = again;
        }
    }
    return done(true);
#endif
}

} // namespace vesk
