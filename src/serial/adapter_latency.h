// Low-latency mode of a USB serial adapter (Linux). Every transfer is stop-and-wait:
// after each block the host waits for one answer byte, and an adapter holds such a
// byte until its latency timer runs out (16 ms by default on the common chips). While
// a job holds the port, the driver's low-latency flag is set on the open descriptor
// and the adapter's "latency_timer" attribute in sysfs is set to 1 ms; both are put
// back as they were when the port closes.
//
// The sysfs root is "/sys", or the folder named by VESK_SYSFS_ROOT: tests and the
// simulator point it at a folder of their own, laid out as sysfs is:
//   <root>/class/tty/<tty name>/device/latency_timer
// where the tty name is the device path below /dev with '/' written as '!'
// ("/dev/ttyUSB0" -> "ttyUSB0", "/dev/pts/3" -> "pts!3"), as the kernel names it.
#pragma once

#include <QString>

#include <optional>

namespace vesk {

inline constexpr const char* sysfs_root_env = "VESK_SYSFS_ROOT";
// What the adapter's timer is set to while a job holds the port.
inline constexpr int low_latency_timer_ms = 1;

// The rule that lets members of the dialout group write the attribute.
inline constexpr const char* latency_udev_rule = "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", TEST==\"latency_timer\", RUN+=\"/bin/chgrp dialout /sys%p/latency_timer\", RUN+=\"/bin/chmod g+w /sys%p/latency_timer\"";

QString sysfs_root();
// The kernel's name of the tty behind a port path, symlinks resolved; empty when the
// path is not a device below /dev.
QString tty_name_of(const QString& port_path);
// The adapter's latency_timer attribute of that tty, symlinks resolved; empty when
// there is none.
QString latency_timer_path(const QString& tty_name);

struct LowLatencyReport {
    bool driver_flag = false;       // the driver took its low-latency flag
    enum class Timer {
        Absent,      // no latency_timer (not such an adapter, a pseudo-terminal)
        AlreadyLow,  // it was at 1 ms already: nothing to change
        Set,         // it was set to 1 ms and is put back later
        NotWritable, // it exists but cannot be written
    } timer = Timer::Absent;
    QString tty_name;
    QString timer_path;
    int timer_was_ms = 0;  // the value found, for Set and NotWritable
    QString error;         // why it could not be written
};

// Takes low latency for one open port and puts back what was there. Not thread-safe;
// it belongs to the port that owns it.
class AdapterLatency {
public:
    AdapterLatency() = default;
    ~AdapterLatency() = default;
    AdapterLatency(const AdapterLatency&) = delete;
    AdapterLatency& operator=(const AdapterLatency&) = delete;

    // Sets the flag on `fd` and the timer of the port's adapter. Safe to call again
    // (after a reopen): what was there before the first call is what is put back.
    LowLatencyReport take(int fd, const QString& port_path);
    // After the port was closed and opened again: sets the flag on the new descriptor.
    void retake(int fd);
    // Puts the flag (on `fd`, which must still be open; -1 when it is gone) and the
    // timer back. Does nothing when nothing was taken.
    void restore(int fd);
    bool taken() const { return flag_taken || timer_taken; }

private:
    bool flag_taken = false;
    bool flag_was_set = false;
    bool timer_taken = false;
    QString timer_path;
    int timer_was = 0;
};

// What a killed run leaves. Every timer a process set to 1 ms is listed, with the value
// it found, in a small state file of that process ("vesk-latency-<pid>") under the
// runtime folder: $XDG_RUNTIME_DIR, or "/tmp/vesk-<uid>" when that is not set. The
// file goes when its last timer is put back. The next take() of any process looks at
// the files of processes that are gone and puts back each timer still at 1 ms.
QString adapter_state_folder();
// Puts back the timers listed by processes that are gone and removes their files; the
// number of timers put back.
int recover_adapter_state();

// Puts back every timer this process holds at 1 ms, from a signal handler: only
// async-signal-safe calls (open, write, close), no locks, no allocation. The state file
// stays for the next run, which finds the timers already back.
void restore_taken_timers_from_signal() noexcept;

// Reads a latency_timer file: its whole-number value, or nothing.
std::optional<int> read_latency_timer(const QString& path);
// Writes a value; the error text on failure.
std::optional<QString> write_latency_timer(const QString& path, int ms);

} // namespace vesk
