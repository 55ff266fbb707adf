#include "gui/window_signals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk {

WindowStopSignals::WindowStopSignals(QObject* parent) : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_fds[0] = pipe_fds[1] = -1;
        return;  // the toolkit's default: the signal ends the process
    }
    handlers = std::make_unique<StopSignals>(pipe_fds[1]);
    notifier = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(pipe_fds[0], bytes, sizeof bytes) > 0) {
        }
        emit stop_requested();
    });
#endif
}

WindowStopSignals::~WindowStopSignals()
{
    handlers.reset();  // the handlers go before the pipe they write to
#ifdef Q_OS_UNIX
    for (int fd : pipe_fds)
        if (fd >= 0)
            ::close(fd);
#endif
}

} // namespace vesk
