#include "engine/port_check.h"

#include "engine/port_claims.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

// What a slot's port is when it can never hold a board, for a refusal; empty when it
// may (a missing node included: a board that brings its own port may come later).
QString odd_port(const QString& port)
{
    if (port == no_port_name)
        return QStringLiteral("no port");
#ifdef Q_OS_UNIX
    struct stat st {};
    const QByteArray path = QFile::encodeName(port);
    if (::stat(path.constData(), &st) != 0)
        return {};
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO, not a serial port");
    if (S_ISREG(st.st_mode))
        return QStringLiteral("a regular file, not a serial port");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder, not a serial port");
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("not a serial port");
    // A device that is no terminal (/dev/null, /dev/zero) takes every byte and never
    // answers. A port another process holds in exclusive mode cannot be opened to
    // ask: it is in use, which the slot says while it runs.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? QStringLiteral("not open to this user (%1)").arg(QString::fromLocal8Bit(strerror(errno)))
                               : QString();
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (!terminal)
        return QStringLiteral("a device that is no serial port");
#endif
    return {};
}

// The device a port name leads to, for telling two names of one device apart: the
// node at the end of its links, and where both are devices, the device number (two
// nodes made for one device).
struct DeviceKey {
    QString path;
    quint64 rdev = 0;
    bool is_device = false;
};

DeviceKey device_key(const QString& port)
{
    DeviceKey k{PortClaims::device_of(port), 0, false};
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(port).constData(), &st) == 0 && S_ISCHR(st.st_mode)) {
        k.rdev = quint64(st.st_rdev);
        k.is_device = true;
    }
#endif
    return k;
}

} // namespace

QString port_refusal(const PortSlots& items)
{
    std::array<DeviceKey, max_slots> keys;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].active)
            continue;
        if (const QString odd = odd_port(items[i].port); !odd.isEmpty())
            return QStringLiteral("continuous production cannot use PORT%1 %2: it is %3").arg(i + 1).arg(items[i].port, odd);
        keys[i] = device_key(items[i].port);
        // Two loops on one device would both find every board there, and one's check
        // would write into the other's transfer.
        for (size_t j = 0; j < i; ++j) {
            if (!items[j].active)
                continue;
            const bool same = keys[j].path == keys[i].path
                              || (keys[j].is_device && keys[i].is_device && keys[j].rdev == keys[i].rdev);
            if (same)
                return QStringLiteral("continuous production needs one slot per port: PORT%1 %2 and PORT%3 %4 lead to "
                                      "the same device %5")
                    .arg(j + 1)
                    .arg(items[j].port)
                    .arg(i + 1)
                    .arg(items[i].port, keys[i].path);
        }
    }
    return {};
}

} // namespace vesk
