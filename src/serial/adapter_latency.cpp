#include "serial/adapter_latency.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vesk {

QString sysfs_root()
{
    const QString root = qEnvironmentVariable(sysfs_root_env);
    return root.isEmpty() ? QStringLiteral("/sys") : root;
}

QString tty_name_of(const QString& port_path)
{
    const QFileInfo info(port_path);
    const QString real = info.exists() ? info.canonicalFilePath() : port_path;
    const QString dev = QStringLiteral("/dev/");
    if (!real.startsWith(dev) || real.size() == dev.size())
        return {};
    QString name = real.mid(dev.size());
    name.replace(QLatin1Char('/'), QLatin1Char('!'));
    return name;
}

QString latency_timer_path(const QString& tty_name)
{
    if (tty_name.isEmpty())
        return {};
    const QFileInfo attr(sysfs_root() + QStringLiteral("/class/tty/") + tty_name + QStringLiteral("/device/latency_timer"));
    if (!attr.exists())
        return {};
    return attr.canonicalFilePath();
}

#ifdef Q_OS_LINUX

std::optional<int> read_latency_timer(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    bool ok = false;
    const int value = QByteArray(buf, n).trimmed().toInt(&ok);
    // The adapter's timer counts whole milliseconds from 1 to 255.
    if (!ok || value < 1 || value > 255)
        return std::nullopt;
    return value;
}

std::optional<QString> write_latency_timer(const QString& path, int ms)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const QByteArray text = QByteArray::number(ms) + '\n';
    const ssize_t n = ::write(fd, text.constData(), size_t(text.size()));
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (n != text.size())
        return QString::fromLocal8Bit(std::strerror(n < 0 ? write_errno : EIO));
    if (!closed)
        return QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

namespace {

// The driver's low-latency flag; nothing when the descriptor has no serial driver
// behind it (a pseudo-terminal) or the driver refuses it.
std::optional<bool> get_flag(int fd)
{
    serial_struct ss{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return std::nullopt;
    return (ss.flags & ASYNC_LOW_LATENCY) != 0;
}

bool set_flag(int fd, bool on)
{
    serial_struct ss{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return false;
    if (((ss.flags & ASYNC_LOW_LATENCY) != 0) == on)
        return true;
    if (on)
        ss.flags |= ASYNC_LOW_LATENCY;
    else
        ss.flags &= ~ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

} // namespace

LowLatencyReport AdapterLatency::take(int fd, const QString& port_path)
{
    LowLatencyReport report;
    if (!flag_taken) {
        if (const auto was = get_flag(fd); was && set_flag(fd, true)) {
            flag_taken = true;
            flag_was_set = *was;
        }
    }
    report.driver_flag = flag_taken;

    report.tty_name = tty_name_of(port_path);
    report.timer_path = latency_timer_path(report.tty_name);
    if (timer_taken) {
        report.timer = LowLatencyReport::Timer::Set;
        report.timer_was_ms = timer_was;
        return report;
    }
    const auto now = report.timer_path.isEmpty() ? std::nullopt : read_latency_timer(report.timer_path);
    if (!now)
        return report;  // no attribute: not such an adapter
    report.timer_was_ms = *now;
    if (*now <= low_latency_timer_ms) {
        report.timer = LowLatencyReport::Timer::AlreadyLow;
        return report;
    }
    if (const auto error = write_latency_timer(report.timer_path, low_latency_timer_ms)) {
        report.timer = LowLatencyReport::Timer::NotWritable;
        report.error = *error;
        return report;
    }
    timer_taken = true;
    timer_path = report.timer_path;
    timer_was = *now;
    report.timer = LowLatencyReport::Timer::Set;
    return report;
}

void AdapterLatency::retake(int fd)
{
    if (flag_taken)
        set_flag(fd, true);
}

void AdapterLatency::restore(int fd)
{
    if (flag_taken && !flag_was_set)
        set_flag(fd, false);
    flag_taken = false;
    if (timer_taken)
        write_latency_timer(timer_path, timer_was);  // nothing more to do when the adapter went away
    timer_taken = false;
}

#else

std::optional<int> read_latency_timer(const QString&) { return std::nullopt; }
std::optional<QString> write_latency_timer(const QString&, int) { return QStringLiteral("not supported"); }
LowLatencyReport AdapterLatency::take(int, const QString&) { return {}; }
void AdapterLatency::retake(int) {}
void AdapterLatency::restore(int) {}

#endif

} // namespace vesk
