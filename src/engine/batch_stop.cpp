#include "engine/batch_stop.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <csignal>
#include <signal.h>
#endif

namespace vesk {

BatchStop& BatchStop::instance()
{
    static BatchStop stop;
    return stop;
}

#ifdef Q_OS_UNIX
namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM};
struct sigaction saved[2];

// Only async-signal-safe calls: an atomic store, sigaction and raise.
extern "C" void on_stop_signal(int sig)
{
    BatchStop& stop = BatchStop::instance();
    if (!stop.requested()) {
        stop.request();
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

} // namespace

StopSignals::StopSignals()
{
    BatchStop::instance().reset();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Blocking reads resume by themselves; the workers see the flag between reads.
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i)
        sigaction(stop_signals[i], &sa, &saved[i]);
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 2; ++i)
        sigaction(stop_signals[i], &saved[i], nullptr);
}
#else
StopSignals::StopSignals() { BatchStop::instance().reset(); }
StopSignals::~StopSignals() = default;
#endif

} // namespace vesk
