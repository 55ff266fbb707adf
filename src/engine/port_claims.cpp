/*
 * Settles who holds a port in two stages: a mutex-guarded table keyed by device string decides
 * between threads, then a non-blocking flock decides between processes. The lock lasts as long as
 * the descriptor kept in the table entry. Neither claim nor release resolves links, so both need
 * the same string, normally from device_of.
 */
#include "engine/port_claims.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vesk {

PortClaims& PortClaims::instance()
{
    static PortClaims claims;
    return claims;
}

QString PortClaims::device_of(const QString& name)
{
    // canonicalFilePath is empty for a path that does not exist; the name itself then serves as
    // the key.
    const QString resolved = QFileInfo(name).canonicalFilePath();
    return resolved.isEmpty() ? name : resolved;
}

QString PortClaims::claim(const QString& device, bool* other_process)
{
    if (other_process)
        *other_process = false;
    {
        std::lock_guard g(lock);
        const auto it = held.find(device);
        if (it != held.end()) {
            if (it->owner != std::this_thread::get_id())
                return QStringLiteral("%1 is in use by another slot").arg(device);
            ++it->count;
            return {};
        }
        // Entered before the flock attempt, so other threads are refused while this one works
        // below without the mutex.
        held.insert(device, Holder{std::this_thread::get_id(), 1, -1});
    }
#ifdef Q_OS_UNIX
    // Opened before the port itself, which then puts the terminal in exclusive mode.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Read before close, which may overwrite errno.
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            if (busy) {
                std::lock_guard g(lock);
                held.remove(device);
                if (other_process)
                    *other_process = true;
                return QStringLiteral("%1 is in use by another process").arg(device);
            }
        } else {
            std::lock_guard g(lock);
            held[device].lock_fd = fd;
        }
    }
    // A device that cannot be opened for the lock fails at the port's own opening.
#endif
    return {};
}

void PortClaims::release(const QString& device)
{
    int fd = -1;
    {
        std::lock_guard g(lock);
        const auto it = held.find(device);
        if (it == held.end())
            return;
        // After two claims the first release leaves 1 and stops here; the second reaches 0 and
        // drops the entry.
        if (--it->count > 0)
            return;
        fd = it->lock_fd;
        held.erase(it);
    }
#ifdef Q_OS_UNIX
    if (fd >= 0)
        ::close(fd);  // drops the lock
#else
    (void)fd;
#endif
}

} // namespace vesk
