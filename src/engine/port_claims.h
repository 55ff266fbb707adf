// Ports held by the jobs of this process, and locked against other processes.
#pragma once

#include <QHash>
#include <QString>

#include <mutex>
#include <thread>

namespace vesk {

// Ports held by a job. A claim goes by the device itself, so a symlink (as the
// /dev/serial/by-id names are) and its target are one port. Inside the process a table
// of held devices keeps two slots apart; against other processes the holder keeps an
// exclusive lock on the device, which also binds a privileged process (the terminal's
// exclusive mode does not). A thread that holds a device may claim it again (a
// production slot holds its port from finding a board until the board is gone, and
// its port job claims it inside that); each claim is released once.
class PortClaims {
public:
    static PortClaims& instance();

    // The device a port name leads to (a link followed to its end).
    static QString device_of(const QString& name);

    // Empty when claimed; otherwise why not. `other_process`, when given, tells whether
    // another process holds the lock (the port is in use, not missing).
    QString claim(const QString& device, bool* other_process = nullptr);
    void release(const QString& device);

private:
    struct Holder {
        std::thread::id owner;
        int count = 0;
        int lock_fd = -1;
    };
    std::mutex lock;
    QHash<QString, Holder> held;
};

} // namespace vesk
