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
    const QString resolved = QFileInfo(name).canonicalFilePath();
    return resolved.isEmpty() ? name : resolved;
}

QString PortClaims::claim(const QString& device, int& lock_fd)
{
    {
        std::lock_guard g(lock);
        if (held.contains(device))
            return QStringLiteral("%1 is in use by another slot").arg(device);
        held.insert(device);
    }
    lock_fd = -1;
#ifdef Q_OS_UNIX
    // Opened before the port itself, which then puts the terminal in exclusive mode.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            if (busy) {
                release(device, -1);
                return QStringLiteral("%1 is in use by another process").arg(device);
            }
        } else {
            lock_fd = fd;
        }
    }
    // A device that cannot be opened for the lock fails at the port's own opening.
#endif
    return {};
}

void PortClaims::release(const QString& device, int lock_fd)
{
#ifdef Q_OS_UNIX
    if (lock_fd >= 0)
        ::close(lock_fd);  // drops the lock
#else
    (void)lock_fd;
#endif
    std::lock_guard g(lock);
    held.remove(device);
}

} // namespace vesk
