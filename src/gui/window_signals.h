// SIGINT, SIGTERM and SIGHUP in the window: the first ends a running batch or station
// in order, as in the command mode ("Stopped", transfers cancelled the protocol's way,
// records written), then the window closes; a second ends the process at once (the
// adapters' timers put back first). The signal handler raises the batch stop and writes
// one byte to a pipe; the event loop reads it and emits `stop_requested`.
#pragma once

#include "engine/batch_stop.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vesk {

class WindowStopSignals : public QObject {
    Q_OBJECT
public:
    explicit WindowStopSignals(QObject* parent = nullptr);
    ~WindowStopSignals() override;

signals:
    void stop_requested();

private:
    int pipe_fds[2] = {-1, -1};
    std::unique_ptr<StopSignals> handlers;
    QSocketNotifier* notifier = nullptr;
};

} // namespace vesk
