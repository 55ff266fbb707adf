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

namespace {

Outcome<int> read_timer_file(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Outcome<int>::failure(QString::fromLocal8Bit(std::strerror(errno)));
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    const int read_errno = errno;
    ::close(fd);
    if (n < 0)
        return Outcome<int>::failure(QString::fromLocal8Bit(std::strerror(read_errno)));
    bool ok = false;
    const int value = QByteArray(buf, n).trimmed().toInt(&ok);
    // The adapter's timer counts whole milliseconds from 1 to 255.
    if (!ok || value < 1 || value > 255)
        return Outcome<int>::failure(QStringLiteral("not a timer value"));
    return Outcome<int>::of(value);
}

Outcome<void> write_timer_file(const QString& path, int ms)
{
    const auto failed = [](int code) { return Outcome<void>::failure(QString::fromLocal8Bit(std::strerror(code))); };
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    const QByteArray text = QByteArray::number(ms) + '\n';
    const ssize_t n = ::write(fd, text.constData(), size_t(text.size()));
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (n != text.size())
        return failed(n < 0 ? write_errno : EIO);
    if (!closed)
        return failed(errno);
    return Outcome<void>::done();
}

// The driver's low-latency flag; nothing when the descriptor has no serial driver
// behind it (a pseudo-terminal) or the driver refuses it.
std::optional<bool> ioctl_flag(int fd)
{
    serial_struct ss{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return std::nullopt;
    return (ss.flags & ASYNC_LOW_LATENCY) != 0;
}

bool ioctl_set_flag(int fd, bool on)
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

class SystemDriver final : public AdapterDriver {
public:
    std::optional<bool> low_latency_flag(int fd) override { return ioctl_flag(fd); }
    bool set_low_latency_flag(int fd, bool on) override { return ioctl_set_flag(fd, on); }
    Outcome<int> read_timer(const QString& path) override { return read_timer_file(path); }
    Outcome<void> write_timer(const QString& path, int ms) override { return write_timer_file(path, ms); }
};

SystemDriver system_driver;
std::atomic<AdapterDriver*> driver_in_use{&system_driver};

AdapterDriver& driver() { return *driver_in_use.load(); }

} // namespace

void set_adapter_driver(AdapterDriver* d) { driver_in_use.store(d ? d : &system_driver); }

Outcome<int> read_latency_timer(const QString& path) { return driver().read_timer(path); }

Outcome<void> write_latency_timer(const QString& path, int ms) { return driver().write_timer(path, ms); }

namespace {

// What this process changed, in fixed storage a signal handler can read: a timer it
// set to 1 ms (its path and the value to write back) or a driver flag it set (the tty's
// name and the descriptor it is set on). Ten slots take one adapter each; the rest is
// room for a port reopened elsewhere.
constexpr int max_taken = 64;
struct Taken {
    std::atomic<bool> used{false};
    bool flag = false;    // a driver flag, not a timer
    std::atomic<int> fd{-1};  // the flag's descriptor
    char path[512];       // the timer's path, or the tty's name
    char was[16];         // the timer's value to write back, with its line end
};
Taken taken_table[max_taken];
std::mutex state_lock;  // the table's changes and this process's state file

const QByteArray flag_word = "flag";

QString state_file_of(const QString& folder, qint64 pid) { return folder + QStringLiteral("/vesk-latency-%1").arg(pid); }

// The boot a state file was written in: one of an earlier boot speaks of adapters that
// have been reset since (and of a process number that may be someone else's now).
QByteArray boot_id()
{
    QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

QByteArray state_lines_locked()
{
    QByteArray text;
    for (const Taken& t : taken_table) {
        if (!t.used.load())
            continue;
        if (t.flag)
            text += flag_word + '\t' + QByteArray(t.path) + "\t0\n";
        else
            text += QByteArray(t.path) + '\t' + QByteArray(t.was).trimmed() + '\n';
    }
    return text;
}

// A state file written beside and renamed over (removed when it lists nothing): its
// first line the boot, then one "<timer path>\t<ms>" line a timer and one
// "flag\t<tty name>\t0" line a driver flag that was off. False when it could not be
// made durable.
bool write_state_file(const QString& file, const QByteArray& lines)
{
    const QByteArray name = QFile::encodeName(file);
    if (lines.isEmpty())
        return ::unlink(name.constData()) == 0 || errno == ENOENT;
    const QByteArray text = "boot\t" + boot_id() + '\n' + lines;
    const QByteArray temp = name + ".new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.constData(), name.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

bool save_state_locked()
{
    const QString folder = adapter_state_folder();
    return !folder.isEmpty() && write_state_file(state_file_of(folder, ::getpid()), state_lines_locked());
}

// Noted before anything changes: false (and nothing noted) when the state file cannot
// take it, and the caller then leaves the adapter as it is.
bool note_taken(bool flag, const QString& what, int was, int fd)
{
    std::lock_guard g(state_lock);
    const QByteArray native = flag ? what.toUtf8() : QFile::encodeName(what);
    if (size_t(native.size()) >= sizeof Taken::path)
        return false;
    for (Taken& t : taken_table) {
        if (t.used.load())
            continue;
        std::memcpy(t.path, native.constData(), size_t(native.size()) + 1);
        std::snprintf(t.was, sizeof t.was, "%d\n", was);
        t.flag = flag;
        t.fd.store(fd);
        t.used.store(true);
        if (save_state_locked())
            return true;
        t.used.store(false);
        save_state_locked();
        return false;
    }
    return false;
}

void note_restored(bool flag, const QString& what)
{
    std::lock_guard g(state_lock);
    const QByteArray native = flag ? what.toUtf8() : QFile::encodeName(what);
    for (Taken& t : taken_table)
        if (t.used.load() && t.flag == flag && native == t.path) {
            t.used.store(false);
            break;
        }
    save_state_locked();
}

// A flag this process set on a port whose descriptor went before it could be cleared.
bool own_flag_left(const QString& tty)
{
    std::lock_guard g(state_lock);
    const QByteArray native = tty.toUtf8();
    for (Taken& t : taken_table)
        if (t.used.load() && t.flag && native == t.path && t.fd.load() < 0)
            return true;
    return false;
}

void note_flag_fd(const QString& tty, int fd)
{
    const QByteArray native = tty.toUtf8();
    for (Taken& t : taken_table)
        if (t.used.load() && t.flag && native == t.path)
            t.fd.store(fd);
}

} // namespace

QString adapter_state_folder()
{
    // A runtime folder of the account's own under /run where the session has one; else
    // the station's folder (the working directory, where vesk.ini is): both outlive a
    // service's private /tmp, which goes with the unit that was killed.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
    return QDir::currentPath();
}

int recover_adapter_state(int fd, const QString& tty_name)
{
    // The slots of a batch take their ports at once: one of them reads and rewrites a
    // gone process's file at a time.
    static std::mutex recover_lock;
    std::lock_guard g(recover_lock);
    const QString folder = adapter_state_folder();
    if (folder.isEmpty())
        return 0;
    int put_back = 0;
    const QByteArray boot = boot_id();
    const QStringList files = QDir(folder).entryList({QStringLiteral("vesk-latency-*")}, QDir::Files | QDir::NoSymLinks);
    for (const QString& file : files) {
        bool ok = false;
        const qint64 pid = file.mid(int(qstrlen("vesk-latency-"))).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid())
            continue;
        const QString path = QDir(folder).filePath(file);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        f.close();
        const bool same_boot = !lines.isEmpty() && lines[0].startsWith("boot\t") ? lines[0].mid(5) == boot : true;
        if (same_boot && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH))
            continue;  // still running (or not ours to judge): what it holds is its own
        QByteArray kept;
        for (const QByteArray& line : lines) {
            if (!same_boot)
                break;  // the adapters were reset by the boot since
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() == 3 && parts[0] == flag_word) {
                // A driver flag that run set, and that only a descriptor of its port can
                // clear: cleared when that port is the one being taken, else kept for
                // the run that takes it.
                if (QString::fromUtf8(parts[1]) != tty_name || fd < 0) {
                    kept += line + '\n';
                    continue;
                }
                if (driver().low_latency_flag(fd) == true && driver().set_low_latency_flag(fd, false))
                    ++put_back;
                continue;
            }
            if (parts.size() != 2)
                continue;
            const QString timer = QFile::decodeName(parts[0]);
            const int was = parts[1].toInt(&ok);
            // Only a timer still at what that run set is put back: anything else was
            // changed since by someone who meant it.
            if (!ok || was < 1 || was > 255 || read_latency_timer(timer).value_or(0) != low_latency_timer_ms)
                continue;
            if (write_latency_timer(timer, was).ok())
                ++put_back;
        }
        if (kept.isEmpty() || !write_state_file(path, kept))
            QFile::remove(path);
    }
    return put_back;
}

void restore_taken_from_signal() noexcept
{
    // Flags first: while a driver's flag is set, its timer reads 1 whatever it holds.
    for (Taken& t : taken_table) {
        if (!t.used.load() || !t.flag)
            continue;
        const int fd = t.fd.load();
        serial_struct ss{};
        if (fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) != 0) {
            ss.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(fd, TIOCSSERIAL, &ss);
        }
    }
    for (Taken& t : taken_table) {
        if (!t.used.load() || t.flag)
            continue;
        const int fd = ::open(t.path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::write(fd, t.was, std::strlen(t.was));
        (void)n;
        ::close(fd);
    }
}

void restore_taken_timers_from_signal() noexcept { restore_taken_from_signal(); }

LowLatencyReport AdapterLatency::take(int fd, const QString& port_path)
{
    LowLatencyReport report;
    report.tty_name = tty_name_of(port_path);
    report.timer_path = latency_timer_path(report.tty_name);
    // What a killed run left changed goes back first, so this run finds the true values.
    recover_adapter_state(fd, report.tty_name);
    if (!flag_taken && fd >= 0 && own_flag_left(report.tty_name) && driver().set_low_latency_flag(fd, false))
        note_restored(true, report.tty_name);

    if (timer_taken || flag_taken) {
        // Taken again (a second step of the job): what was found the first time.
        report.flag_found = flag_found;
        report.driver_flag = flag_taken;
        report.timer = timer_taken ? LowLatencyReport::Timer::Set : timer_state;
        report.timer_was_ms = timer_was;
        return report;
    }
    // Both as found, before either changes: while the driver's flag is set, some
    // drivers report a timer of 1 ms whatever the adapter holds.
    report.flag_found = driver().low_latency_flag(fd);
    flag_found = report.flag_found;
    const int timer_now = report.timer_path.isEmpty() ? 0 : read_latency_timer(report.timer_path).value_or(0);  // 0: none

    // Each change is noted in the state file before it is made: a kill right after it
    // still leaves the note the next run reads.
    if (report.flag_found) {
        if (*report.flag_found) {
            report.driver_flag = true;  // on already: nothing to put back
        } else if (!note_taken(true, report.tty_name, 0, fd)) {
            report.unnoted = true;
        } else if (driver().set_low_latency_flag(fd, true)) {
            flag_taken = true;
            flag_tty = report.tty_name;
            report.driver_flag = true;
        } else {
            note_restored(true, report.tty_name);
        }
    }

    if (report.unnoted) {
        // Nothing more is changed that a kill could leave changed.
        report.timer_was_ms = timer_now;
        report.timer = timer_now == 0                     ? LowLatencyReport::Timer::Absent
                       : timer_now <= low_latency_timer_ms ? LowLatencyReport::Timer::AlreadyLow
                                                           : LowLatencyReport::Timer::NotWritable;
        return report;
    }
    if (timer_now == 0) {
        timer_state = LowLatencyReport::Timer::Absent;
        return report;  // no attribute: not such an adapter
    }
    report.timer_was_ms = timer_now;
    timer_was = timer_now;
    if (timer_now <= low_latency_timer_ms) {
        report.timer = timer_state = LowLatencyReport::Timer::AlreadyLow;
        return report;
    }
    if (!note_taken(false, report.timer_path, timer_now, -1)) {
        report.unnoted = true;
        report.timer = timer_state = LowLatencyReport::Timer::NotWritable;
        report.error = QStringLiteral("cannot note it in %1 to put it back after any end")
                           .arg(state_file_of(adapter_state_folder(), ::getpid()));
        return report;
    }
    if (const Outcome<void> written = write_latency_timer(report.timer_path, low_latency_timer_ms); !written.ok()) {
        note_restored(false, report.timer_path);
        report.timer = timer_state = LowLatencyReport::Timer::NotWritable;
        report.error = written.error();
        return report;
    }
    timer_taken = true;
    timer_path = report.timer_path;
    report.timer = LowLatencyReport::Timer::Set;
    return report;
}

void AdapterLatency::retake(int fd)
{
    if (flag_taken) {
        driver().set_low_latency_flag(fd, true);
        std::lock_guard g(state_lock);
        note_flag_fd(flag_tty, fd);
    }
}

void AdapterLatency::restore(int fd)
{
    // The flag first: while it is set, the timer written back would not show.
    if (flag_taken) {
        if (fd >= 0 && driver().set_low_latency_flag(fd, false))
            note_restored(true, flag_tty);
        else {
            // The descriptor is gone with the port: the note stays for the next run
            // that takes this port, and no signal handler may use the old number.
            std::lock_guard g(state_lock);
            note_flag_fd(flag_tty, -1);
        }
    }
    flag_taken = false;
    if (timer_taken) {
        (void)write_latency_timer(timer_path, timer_was);  // nothing more to do when the adapter went away
        note_restored(false, timer_path);
    }
    timer_taken = false;
}

#else

void set_adapter_driver(AdapterDriver*) {}
QString adapter_state_folder() { return {}; }
int recover_adapter_state(int, const QString&) { return 0; }
void restore_taken_timers_from_signal() noexcept {}
Outcome<int> read_latency_timer(const QString&) { return Outcome<int>::failure(QStringLiteral("not supported")); }
Outcome<void> write_latency_timer(const QString&, int) { return Outcome<void>::failure(QStringLiteral("not supported")); }
LowLatencyReport AdapterLatency::take(int, const QString&) { return {}; }
void AdapterLatency::retake(int) {}
void AdapterLatency::restore(int) {}

#endif

} // namespace vesk
