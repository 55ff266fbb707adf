#include "engine/batch_stop.h"

#include <QtGlobal>

#include "serial/adapter_latency.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <signal.h>
#include <unistd.h>
#endif

namespace vesk {

BatchStop& BatchStop::instance()
{
    static BatchStop stop;
    return stop;
}

#ifdef Q_OS_UNIX
namespace {

// A closed terminal (SIGHUP) and a reader gone from a pipe (SIGPIPE, "vesk -download |
// head") stop the batch in order like Ctrl-C does: the devices get their cancel, the
// adapters their old timer, and the record and the status list are written.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int stop_signal_count = int(sizeof stop_signals / sizeof stop_signals[0]);
struct sigaction saved[stop_signal_count];

constexpr char stopping_line[] = "\nstopping after the current step\n";

// The handler's own memory of the first signal: in the window the batch stop may also
// come from the Stop control, which is no first signal.
std::atomic<bool> signal_seen{false};
std::atomic<int> notify_to{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

// Only async-signal-safe calls: atomic stores, write, sigaction, raise, and the
// adapters' own signal-safe restore.
extern "C" void on_stop_signal(int sig)
{
    const int saved_errno = errno;
    BatchStop& stop = BatchStop::instance();
    if (!signal_seen.exchange(true)) {
        stop.request();
        if (const int fd = notify_to.load(); fd >= 0) {
            const char byte = 1;
            const ssize_t n = ::write(fd, &byte, 1);
            (void)n;
        }
        // Said at once: the current step may take a while to end. Not on a broken pipe,
        // where standard output is the very thing that is gone.
        if (sig != SIGPIPE) {
            const ssize_t n = ::write(STDOUT_FILENO, stopping_line, sizeof stopping_line - 1);
            (void)n;
        }
        errno = saved_errno;
        return;
    }
    // Every further write to a gone reader raises SIGPIPE again: that is no second
    // request from the operator.
    if (sig == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    // The operator insists: the adapters get their timers back before the process goes.
    restore_taken_timers_from_signal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

} // namespace

StopSignals::StopSignals(int notify_fd)
{
    BatchStop::instance().reset();
    signal_seen.store(false);
    notify_to.store(notify_fd);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Blocking reads resume by themselves; the workers see the flag between reads.
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < stop_signal_count; ++i)
        sigaction(stop_signals[i], &sa, &saved[i]);
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < stop_signal_count; ++i)
        sigaction(stop_signals[i], &saved[i], nullptr);
    notify_to.store(-1);
}
#else
StopSignals::StopSignals(int) { BatchStop::instance().reset(); }
StopSignals::~StopSignals() = default;
#endif

} // namespace vesk
