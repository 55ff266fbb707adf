#include "serial/adapter_latency.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/serial.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// The timers this process holds at 1 ms, in fixed storage a signal handler can read.
// Ten slots take one adapter each; the rest is room for a port reopened elsewhere.
constexpr int max_taken_timers = 32;
struct TakenTimer {
    std::atomic<bool> used{false};
    char path[512];
    char was[16];  // the value to write back, with its line end
};
TakenTimer taken_timers[max_taken_timers];
std::mutex state_lock;  // the table's changes and this process's state file

QString state_file_of(qint64 pid) { return adapter_state_folder() + QStringLiteral("/vesk-latency-%1").arg(pid); }

// This process's state file rewritten from the table: one "<path>\t<ms>" line a timer,
// written beside and renamed over, or removed when no timer is held.
void save_state_locked()
{
    QByteArray text;
    for (const TakenTimer& t : taken_timers)
        if (t.used.load())
            text += QByteArray(t.path) + '\t' + QByteArray(t.was).trimmed() + '\n';
    const QString folder = adapter_state_folder();
    if (folder.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(state_file_of(::getpid()));
    if (text.isEmpty()) {
        ::unlink(name.constData());
        return;
    }
    const QByteArray temp = name + ".new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    if (!ok || ::rename(temp.constData(), name.constData()) != 0)
        ::unlink(temp.constData());
}

void note_taken(const QString& path, int was)
{
    std::lock_guard g(state_lock);
    const QByteArray native = QFile::encodeName(path);
    for (TakenTimer& t : taken_timers) {
        if (t.used.load() || size_t(native.size()) >= sizeof t.path)
            continue;
        std::memcpy(t.path, native.constData(), size_t(native.size()) + 1);
        std::snprintf(t.was, sizeof t.was, "%d\n", was);
        t.used.store(true);
        break;
    }
    save_state_locked();
}

void note_restored(const QString& path)
{
    std::lock_guard g(state_lock);
    const QByteArray native = QFile::encodeName(path);
    for (TakenTimer& t : taken_timers)
        if (t.used.load() && native == t.path) {
            t.used.store(false);
            break;
        }
    save_state_locked();
}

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

QString adapter_state_folder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
    // A folder of this user's own: another user's folder or link under the name is
    // never written into.
    const QString own = QStringLiteral("/tmp/vesk-%1").arg(::getuid());
    const QByteArray native = QFile::encodeName(own);
    ::mkdir(native.constData(), 0700);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return {};
    return own;
}

int recover_adapter_state()
{
    const QString folder = adapter_state_folder();
    if (folder.isEmpty())
        return 0;
    int put_back = 0;
    const QStringList files = QDir(folder).entryList({QStringLiteral("vesk-latency-*")}, QDir::Files);
    for (const QString& file : files) {
        bool ok = false;
        const qint64 pid = file.mid(int(qstrlen("vesk-latency-"))).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;  // still running (or not ours to judge): its timers are its own
        const QString path = QDir(folder).filePath(file);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        f.close();
        for (const QByteArray& line : lines) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() != 2)
                continue;
            const QString timer = QFile::decodeName(parts[0]);
            const int was = parts[1].toInt(&ok);
            // Only a timer still at what that run set is put back: anything else was
            // changed since by someone who meant it.
            if (!ok || was < 1 || was > 255 || read_latency_timer(timer) != low_latency_timer_ms)
                continue;
            if (!write_latency_timer(timer, was))
                ++put_back;
        }
        QFile::remove(path);
    }
    return put_back;
}

void restore_taken_timers_from_signal() noexcept
{
    for (TakenTimer& t : taken_timers) {
        if (!t.used.load())
            continue;
        const int fd = ::open(t.path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::write(fd, t.was, std::strlen(t.was));
        (void)n;
        ::close(fd);
    }
}

LowLatencyReport AdapterLatency::take(int fd, const QString& port_path)
{
    // What a killed run left at 1 ms goes back first, so this run finds the true value.
    recover_adapter_state();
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
    // Listed before it changes: a kill right after the write still leaves the record.
    note_taken(report.timer_path, *now);
    if (const auto error = write_latency_timer(report.timer_path, low_latency_timer_ms)) {
        note_restored(report.timer_path);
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
    if (timer_taken) {
        write_latency_timer(timer_path, timer_was);  // nothing more to do when the adapter went away
        note_restored(timer_path);
    }
    timer_taken = false;
}

#else

QString adapter_state_folder() { return {}; }
int recover_adapter_state() { return 0; }
void restore_taken_timers_from_signal() noexcept {}
std::optional<int> read_latency_timer(const QString&) { return std::nullopt; }
std::optional<QString> write_latency_timer(const QString&, int) { return QStringLiteral("not supported"); }
LowLatencyReport AdapterLatency::take(int, const QString&) { return {}; }
void AdapterLatency::retake(int) {}
void AdapterLatency::restore(int) {}

#endif

} // namespace vesk
