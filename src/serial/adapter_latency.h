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

#include "common/outcome.h"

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
    std::optional<bool> flag_found;  // the driver's low-latency flag as found; nothing without one
    bool driver_flag = false;        // the flag is on while the job holds the port
    enum class Timer {
        Absent,      // no latency_timer (not such an adapter, a pseudo-terminal)
        AlreadyLow,  // it was at 1 ms already: nothing to change
        Set,         // it was set to 1 ms and is put back later
        NotWritable, // it exists but cannot be written
    } timer = Timer::Absent;
    QString tty_name;
    QString timer_path;
    int timer_was_ms = 0;  // the value found, for Set, AlreadyLow and NotWritable
    QString error;         // why it could not be written
    bool unnoted = false;  // the state file could not take a note: left as found
};

// The driver's side of an adapter: its low-latency flag (on an open descriptor) and its
// latency timer (a sysfs attribute). The system's uses the serial ioctls and the file;
// a test puts in a model of a driver where a pseudo-terminal has none.
class AdapterDriver {
public:
    virtual ~AdapterDriver() = default;
    virtual std::optional<bool> low_latency_flag(int fd) = 0;
    virtual bool set_low_latency_flag(int fd, bool on) = 0;
    virtual Outcome<int> read_timer(const QString& path) = 0;
    virtual Outcome<void> write_timer(const QString& path, int ms) = 0;
};
// nullptr: the system's again.
void set_adapter_driver(AdapterDriver* driver);

// Takes low latency for one open port and puts back what was there. Not thread-safe;
// it belongs to the port that owns it.
class AdapterLatency {
public:
    AdapterLatency() = default;
    ~AdapterLatency() = default;
    AdapterLatency(const AdapterLatency&) = delete;
    AdapterLatency& operator=(const AdapterLatency&) = delete;

    // Reads the flag on `fd` and the timer of the port's adapter as found, notes what it
    // will change in the state file, then sets both. Safe to call again (after a
    // reopen): what was there before the first call is what is put back.
    LowLatencyReport take(int fd, const QString& port_path);
    // After the port was closed and opened again: sets the flag on the new descriptor.
    void retake(int fd);
    // Puts the flag (on `fd`, which must still be open; -1 when it is gone) and the
    // timer back. Does nothing when nothing was taken.
    void restore(int fd);
    bool taken() const { return flag_taken || timer_taken; }

private:
    bool flag_taken = false;  // set by this take, and put back off
    std::optional<bool> flag_found;
    QString flag_tty;
    bool timer_taken = false;
    LowLatencyReport::Timer timer_state = LowLatencyReport::Timer::Absent;
    QString timer_path;
    int timer_was = 0;
};

// What a killed run leaves. Every timer a process set to 1 ms is listed, with the value
// it found, and every driver flag it turned on, in a small state file of that process
// ("vesk-latency-<pid>", with the boot it was written in) in $XDG_RUNTIME_DIR (under
// /run) or, where that is not set, the station's folder (the working directory). The
// note is made before the change; the file goes when all is put back. The next take()
// of any process looks at the files of processes that are gone and puts back each
// timer still at 1 ms, and the flag of the port it takes; a flag of another port stays
// noted for the run that takes that port (only a descriptor of a port can clear it).
QString adapter_state_folder();
// Puts back what processes that are gone left changed and removes their files (a flag
// of a port other than `tty_name`, open on `fd`, stays noted); how many were put back.
int recover_adapter_state(int fd = -1, const QString& tty_name = {});

// Puts back every driver flag and timer this process holds, from a signal handler: only
// async-signal-safe calls (ioctl, open, write, close), no locks, no allocation. The
// state file stays for the next run, which finds them already back.
void restore_taken_timers_from_signal() noexcept;

// Reads a latency_timer file: its whole-number value (1 to 255 ms), or why there is none.
Outcome<int> read_latency_timer(const QString& path);
// Writes a value: done, or why it was not.
Outcome<void> write_latency_timer(const QString& path, int ms);

} // namespace vesk
