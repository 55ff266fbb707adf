/*
 * Reads whole regular files into memory, and replaces a file by writing a new one in the same
 * folder and renaming it over the old. A replacement runs open, write and commit in that order; a
 * step that goes wrong ends in fail, which keeps the first reason and deletes the new file, and
 * the destructor cleans up one dropped before commit. The two readers answer with a FileRead. On
 * Unix both look at the name first and then judge the opened descriptor again, since the name may
 * lead elsewhere by then.
 */
#include "settings/safe_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

// A new file gets a fresh random name; a clash with a leftover of an earlier run is
// tried again under another name, a few times at most.
constexpr int temp_name_attempts = 16;

#ifdef Q_OS_UNIX
QString os_error(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A symbolic link gets no branch of its own: the callers use stat or fstat, or have already walked
// past the links.
QString kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a special file");
}

QString not_regular(mode_t mode) { return QStringLiteral("it is %1, not a regular file").arg(kind_of(mode)); }
#endif

// Uses the same encoding as QFile, so that rename and read_symlink act on the very name Qt opened.
// Windows takes the wide string, which keeps characters outside the local code page.
std::filesystem::path fs_path(const QString& path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

// The status starts as Ok and changes only where a check fails, so reaching the end untouched
// means success. `size` is filled in for TooLarge alone; after a good read it stays 0 and the
// length is that of `bytes`.
FileRead read_regular_file(const QString& path, std::optional<qint64> max_bytes)
{
    FileRead r;
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    // Look before opening: opening a serial device would move its modem lines, and a
    // FIFO would block until someone writes to it.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        const int err = errno;
        // stat follows links, so a dangling link counts as Missing too. Other errors, such as a
        // folder that may not be searched, are Failed, so a caller can tell "not there" from
        // "cannot tell".
        r.status = err == ENOENT ? FileRead::Status::Missing : FileRead::Status::Failed;
        r.error = os_error(err);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.status = FileRead::Status::NotRegular;
        r.error = not_regular(st.st_mode);
        return r;
    }
    // The name may have been swapped since: open without blocking and look again.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A file deleted between the look and the open still comes out as Missing.
    if (fd < 0) {
        const int err = errno;
        r.status = err == ENOENT ? FileRead::Status::Missing : FileRead::Status::Failed;
        r.error = os_error(err);
        return r;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.status = FileRead::Status::NotRegular;
        r.error = not_regular(st.st_mode);
        ::close(fd);
        return r;
    }
    // The cap itself is allowed: with a cap of 100, a file of 100 bytes passes and one of 101 is
    // refused.
    if (max_bytes && qint64(st.st_size) > *max_bytes) {
        r.status = FileRead::Status::TooLarge;
        r.size = qint64(st.st_size);
        r.error = QStringLiteral("it holds %1 bytes, more than %2").arg(r.size).arg(*max_bytes);
        ::close(fd);
        return r;
    }
    QFile f;
    // Once this open succeeds, `f` owns the descriptor and closes it on every later return; until
    // then it has to be closed by hand.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        r.status = FileRead::Status::Failed;
        r.error = f.errorString();
        return r;
    }
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        r.status = FileRead::Status::Missing;
        r.error = QStringLiteral("No such file or directory");
        return r;
    }
    if (!info.isFile()) {
        r.status = FileRead::Status::NotRegular;
        r.error = QStringLiteral("it is not a regular file");
        return r;
    }
    if (max_bytes && info.size() > *max_bytes) {
        r.status = FileRead::Status::TooLarge;
        r.size = info.size();
        r.error = QStringLiteral("it holds %1 bytes, more than %2").arg(r.size).arg(*max_bytes);
        return r;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        r.status = FileRead::Status::Failed;
        r.error = f.errorString();
        return r;
    }
#endif
    // A file that grew since the size check is still read only up to the cap. Read in
    // pieces into room for the size seen now: a read of "up to the cap" in one call would
    // set aside the whole cap (4 GiB for an image) before it reads a byte.
    if (max_bytes) {
        constexpr qint64 piece = qint64(1) << 20;
        // One byte beyond the cap has room, because the loop below reads that far to notice a file
        // that grew.
        r.bytes.reserve(qsizetype(std::min(f.size(), *max_bytes) + 1));
        while (r.bytes.size() <= *max_bytes) {
            // With a cap of 10 and a file of 10 bytes, the first call asks for 11 and gets 10, the
            // second asks for 1 and gets nothing. Had the file grown, the first call would return
            // 11 bytes, the loop would end, and the check below would refuse it.
            const QByteArray got = f.read(std::min(piece, *max_bytes + 1 - r.bytes.size()));
            // An empty read is either the end of the file or an error; f.error() tells them apart
            // after the loop.
            if (got.isEmpty())
                break;
            r.bytes.append(got);
        }
    } else {
        r.bytes = f.readAll();
    }
    if (max_bytes && r.bytes.size() > *max_bytes) {
        r.status = FileRead::Status::TooLarge;
        // This is the cap plus one, where reading stopped, not the file's full size.
        r.size = r.bytes.size();
        r.error = QStringLiteral("it holds more than %1 bytes").arg(*max_bytes);
        r.bytes.clear();
        return r;
    }
    if (f.error() != QFileDevice::NoError) {
        r.status = FileRead::Status::Failed;
        r.error = f.errorString();
        // Drops what was read before the error, so a failed result never carries part of a file.
        r.bytes.clear();
    }
    return r;
}

// Stops at the first name that is not a link, whether or not it exists. symLinkTarget gives an
// absolute path, so each round can go on from `next` without knowing the folder of the link
// before.
QString resolve_links(const QString& path)
{
    // The kernel's own bound on a chain of links.
    constexpr int max_links = 40;
    QString current = path;
    for (int i = 0; i < max_links; ++i) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            return current;
        const QString next = info.symLinkTarget();
        if (next.isEmpty())
            return current;
        current = next;
    }
    return current;  // a loop: the replacement fails on it with the OS's reason
}

int remove_stale_temps(const QString& path)
{
    const QFileInfo t(path);
    const QDir dir = t.absoluteDir();
    // Has to match the name that FileReplacement::open builds, or leftovers are no longer found.
    const QString prefix = QStringLiteral(".%1.new-").arg(t.fileName());
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-stale_temp_age.count());
    int removed = 0;
    const QFileInfoList found =
        dir.entryInfoList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& f : found) {
        const QString suffix = f.fileName().mid(prefix.size());
        // Only the eight lowercase hex digits that open generates count, so
        // ".vesk.ini.new-0000beef" qualifies while a file someone named ".vesk.ini.new-backup" is
        // left alone.
        const bool ours = suffix.size() == 8 && std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
                              return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                                     (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
                          });
        // With the 30 second age, at 12:00:00 a leftover last written at 11:59:29 goes and one
        // written at 11:59:31 stays. A file that cannot be removed is passed over and not counted.
        if (ours && f.lastModified().toUTC() < cutoff && QFile::remove(f.filePath()))
            ++removed;
    }
    return removed;
}

QString file_size_limit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    // rlim_cur is the soft limit, the one the kernel applies to writes.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return QStringLiteral("the file-size limit (ulimit -f) is %1 bytes").arg(quint64(limit.rlim_cur));
#endif
    return {};
}

QString write_failure(QFile& file, QByteArrayView bytes, qint64 written)
{
    // After 60 of 100 bytes, the remaining 40 are offered from offset 60. A negative count skips
    // the retry, and errno is then still the one left by the caller's write, so call this directly
    // after the write that failed.
    if (written >= 0 && written < bytes.size()) {
        // Cleared so that an EFBIG seen below comes from this retry and not from some earlier
        // call.
        errno = 0;
        const qint64 rest = file.write(bytes.data() + written, bytes.size() - written);
        if (rest == bytes.size() - written)
            return {};
    }
    QString reason = file.error() != QFileDevice::NoError ? file.errorString() : QStringLiteral("short write");
#ifdef Q_OS_UNIX
    if (errno == EFBIG) {
        if (const QString limit = file_size_limit(); !limit.isEmpty())
            reason += QStringLiteral(": ") + limit;
    }
#endif
    return reason;
}

bool path_exists(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    // lstat looks at the name itself and does not follow it. Any failure reads as "nothing there",
    // including a parent folder that may not be searched.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
#else
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, hence the second test.
    return info.exists() || info.isSymLink();
#endif
}

// Tries it out by creating a real file, which the QTemporaryFile destructor removes on every
// return. The folder is that of `path` as given; a link at `path` is not followed.
QString folder_write_problem(const QString& path)
{
    // A byte written and synced also finds a full disk, which an empty file does not.
    QTemporaryFile probe(QFileInfo(path).absoluteDir().filePath(QStringLiteral(".vesk-probe-XXXXXX")));
    if (!probe.open())
        return probe.errorString();
    // write may only fill Qt's buffer; flush hands the byte to the OS, and only then can fsync
    // below report on it.
    if (probe.write("x", 1) != 1 || !probe.flush())
        return probe.errorString();
#ifdef Q_OS_UNIX
    if (::fsync(probe.handle()) != 0)
        return os_error(errno);
#endif
    return {};
}

// Touches nothing on disk; the path is resolved and the new file created in open().
FileReplacement::FileReplacement(const QString& path, WriteSeam seam)
    : target(path), seam(std::move(seam))
{
}

FileReplacement::~FileReplacement()
{
    if (!committed)
        discard();
}

// Keeps the first reason, since later calls on a failed replacement come through here again and
// would hide the cause. Returns false so that a caller can end with `return fail(...)`.
bool FileReplacement::fail(const QString& reason)
{
    if (why.isEmpty())
        why = reason;
    discard();
    return false;
}

// Closes before removing, because Windows does not delete an open file. Both members are reset, so
// a second call, such as the destructor's after fail, does nothing.
void FileReplacement::discard()
{
    if (file) {
        file->close();
        delete file;
        file = nullptr;
    }
    if (!temp_name.isEmpty()) {
        QFile::remove(temp_name);
        temp_name.clear();
    }
}

bool FileReplacement::open()
{
    // A link is followed to the end of its chain: the file there is what gets
    // replaced, and every link stays.
    target = resolve_links(target);
    // Runs on the resolved target, because the new files are created beside it and not beside the
    // link.
    remove_stale_temps(target);

#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(target);
    struct stat st {};
    bool exists = false;
    if (::stat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(not_regular(st.st_mode));
        // `exists` and `st` are kept for the fchmod at the end; a target that is not there yet
        // leaves the new file with its default permissions.
        exists = true;
    } else if (errno != ENOENT) {
        return fail(os_error(errno));
    }
#else
    const QFileInfo info(target);
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("it is not a regular file"));
#endif

    const QFileInfo t(target);
    const QDir dir = t.absoluteDir();
    // Held in the member from here on, so that discard frees it whichever way open() ends.
    file = new QFile;
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        // For the target "vesk.ini" and the random number 48879 this gives
        // ".vesk.ini.new-0000beef". Being in the same folder keeps the later rename within one
        // file system.
        temp_name = dir.filePath(QStringLiteral(".%1.new-%2")
                                     .arg(t.fileName())
                                     .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        file->setFileName(temp_name);
        // NewOnly refuses a name already taken, so another writer's file is never opened.
        // Unbuffered sends each write straight to the OS, so its count and errno belong to that
        // call.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            break;
        // A name that exists was a clash and gets another try; one that does not means the folder
        // refused the file, and a new name would not help.
        if (!QFile::exists(temp_name)) {
            const QString reason = file->errorString();
            temp_name.clear();  // never created: nothing to remove
            return fail(reason);
        }
    }
    if (!file->isOpen()) {
        // Every name tried belongs to some other file, so the last one is forgotten before fail,
        // which would otherwise delete it.
        temp_name.clear();
        return fail(QStringLiteral("no free name for a new file beside it"));
    }
#ifdef Q_OS_UNIX
    // The replacement keeps the old file's permission bits.
    if (exists && ::fchmod(file->handle(), st.st_mode & 07777) != 0)
        return fail(os_error(errno));
#endif
    return true;
}

bool FileReplacement::write(QByteArrayView bytes)
{
    // After an earlier failure this repeats the first reason; "not open" is for a call before
    // open() or after commit().
    if (!file)
        return fail(why.isEmpty() ? QStringLiteral("not open") : why);
    if (bytes.isEmpty())
        return true;
    QString reason;
    qint64 n;
    if (seam.write) {
        n = seam.write(*file, bytes, &reason);
    } else {
        // A write cut short (the disk filled up part way) is tried again with the rest:
        // the second attempt fails with the OS's reason, which the first does not give.
        n = 0;
        while (n < bytes.size()) {
            // Cleared so that an old EFBIG is not blamed on this write.
            errno = 0;
            const qint64 w = file->write(bytes.data() + n, bytes.size() - n);
            // Zero bytes taken counts as a failure too; otherwise the loop would never end.
            if (w <= 0) {
                reason = file->errorString();
#ifdef Q_OS_UNIX
                if (errno == EFBIG) {
                    if (const QString limit = file_size_limit(); !limit.isEmpty())
                        reason += QStringLiteral(": ") + limit;
                }
#endif
                break;
            }
            n += w;
        }
    }
    if (n != bytes.size()) {
        // A count of 60 out of 100 with the reason "disk full" becomes "disk full (only 60 of 100
        // bytes written)". A count of -1 with a reason keeps that reason as it is, and -1 without
        // one becomes "short write (only 0 of 100 bytes written)".
        if (reason.isEmpty() || n >= 0)
            reason = QStringLiteral("%1 (only %2 of %3 bytes written)")
                         .arg(reason.isEmpty() ? QStringLiteral("short write") : reason)
                         .arg(std::max<qint64>(n, 0))
                         .arg(bytes.size());
        return fail(reason);
    }
    return true;
}

bool FileReplacement::commit()
{
    if (!file)
        return fail(why.isEmpty() ? QStringLiteral("not open") : why);
#ifdef Q_OS_UNIX
    // A file system that delays allocation reports a full disk here, not at the write.
    if (::fsync(file->handle()) != 0)
        return fail(os_error(errno));
#endif
    // Closed before the rename, since Windows does not rename an open file, and closing can itself
    // bring up an error while the old file is still in place.
    file->close();
    if (file->error() != QFileDevice::NoError)
        return fail(file->errorString());
    delete file;
    file = nullptr;

    std::error_code ec;
    // Unlike QFile::rename, this replaces an existing target. On POSIX systems the switch is
    // atomic: another process opening the name gets the whole old file or the whole new one.
    std::filesystem::rename(fs_path(temp_name), fs_path(target), ec);
    if (ec)
        return fail(QString::fromStdString(ec.message()));
    // The temporary name no longer exists; clearing it and setting `committed` leaves the
    // destructor nothing to undo.
    temp_name.clear();
    committed = true;
#ifdef Q_OS_UNIX
    // The rename itself reaches the disk with the folder.
    const int dfd = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    // Failing to open or sync the folder does not fail the commit, because the new file is already
    // in place under its name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
#endif
    return true;
}

bool replace_file(const QString& path, QByteArrayView bytes, QString* error, const WriteSeam& seam)
{
    FileReplacement r(path, seam);
    // The chain stops at the first step that fails, and that step's reason is the one copied out.
    // `error` is left untouched on success.
    const bool ok = r.open() && r.write(bytes) && r.commit();
    if (!ok && error)
        *error = r.error();
    return ok;
}

uint own_account()
{
#ifdef Q_OS_UNIX
    // The effective id, not the real one, is what the OS checks file access against.
    return uint(::geteuid());
#else
    return 0;
#endif
}

// Walks the links by hand, judges the file at the end, opens it, and judges the descriptor again
// before reading. On Unix a good read sets `size` to the number of bytes, and a file of the wrong
// type is Failed here, not NotRegular.
FileRead read_trusted_file(const QString& path, uint own_uid)
{
    FileRead r;
#ifdef Q_OS_UNIX
    // Links are followed one at a time, so each one's owner is seen; a chain this long
    // is a loop, as the kernel counts it.
    constexpr int max_links = 40;
    auto fail = [&](const QString& why) {
        r.status = FileRead::Status::Failed;
        r.error = why;
        return r;
    };
    auto trusted_owner = [&](uid_t uid) { return uid == 0 || uint(uid) == own_uid; };
    QString at = path;
    struct stat st {};
    for (int hop = 0;; ++hop) {
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0) {
            const int err = errno;
            // Only the first name can be Missing. Once a link has been followed, an absent target
            // is an error, and the message names where the link led.
            if (err == ENOENT && hop == 0) {
                r.status = FileRead::Status::Missing;
                r.error = os_error(err);
                return r;
            }
            return fail(hop == 0 ? os_error(err) : QStringLiteral("its link leads to %1: %2").arg(at, os_error(err)));
        }
        if (!S_ISLNK(st.st_mode))
            break;
        // The link's owner is checked before its target is read, so a link of another account is
        // refused without being followed.
        if (!trusted_owner(st.st_uid))
            return fail(QStringLiteral("the link %1 is owned by account %2, not by root or this station's account")
                            .arg(at)
                            .arg(st.st_uid));
        // Hops 0 to 39 may each follow a link, forty in all; a name that is still a link at hop 40
        // is refused.
        if (hop == max_links)
            return fail(QStringLiteral("it is a loop of links"));
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(fs_path(at), ec);
        if (ec)
            return fail(QStringLiteral("the link %1 cannot be read: %2").arg(at, QString::fromStdString(ec.message())));
        const QString next = QFile::decodeName(QByteArray::fromStdString(target.string()));
        // A relative target counts from the link's own folder: "/etc/p" pointing to "../x/p" gives
        // "/etc/../x/p". The dots are kept, so the OS resolves them through the real folders.
        at = QDir::isAbsolutePath(next) ? next : QFileInfo(at).dir().filePath(next);
    }
    // Used on both looks, so the two apply the same rules. Mode 0644 passes, 0664 is refused for
    // its group and 0666 for every account, as that test comes first.
    auto problem = [&](const struct stat& s) -> QString {
        if (!S_ISREG(s.st_mode))
            return not_regular(s.st_mode);
        if (!trusted_owner(s.st_uid))
            return QStringLiteral("it is owned by account %1, not by root or this station's account").arg(s.st_uid);
        if (s.st_mode & S_IWOTH)
            return QStringLiteral("it is writable by every account (mode %1)").arg(s.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (s.st_mode & S_IWGRP)
            return QStringLiteral("it is writable by its group (mode %1)").arg(s.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return {};
    };
    if (const QString bad = problem(st); !bad.isEmpty())
        return fail(bad);
    // O_NOFOLLOW makes the open fail if the last name has become a link since the walk.
    const int fd = ::open(QFile::encodeName(at).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(os_error(errno));
    struct stat held {};
    // Device and inode together identify a file; a difference means the name now leads to another
    // file than the one judged.
    if (::fstat(fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
        ::close(fd);
        return fail(QStringLiteral("it was replaced while it was read"));
    }
    // Its mode or owner may have changed since the look: judge the file held.
    if (const QString bad = problem(held); !bad.isEmpty()) {
        ::close(fd);
        return fail(bad);
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(f.errorString());
    }
    r.bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        // Cleared before fail, which returns a copy of `r` as it stands at that moment.
        r.bytes.clear();
        return fail(f.errorString());
    }
    r.size = r.bytes.size();
    return r;
#else
    Q_UNUSED(own_uid);
    // Owner and mode play no part here, and without a cap TooLarge cannot occur; `size` stays 0
    // after a good read.
    return read_regular_file(path);
#endif
}

} // namespace vesk
