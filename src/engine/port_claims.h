// Ports held by the jobs of this process, and locked against other processes.
#pragma once

#include <QSet>
#include <QString>

#include <mutex>

namespace vesk {

// Ports held by a job. A claim goes by the device itself, so a symlink (as the
// /dev/serial/by-id names are) and its target are one port. Inside the process a set
// of held devices keeps two slots apart; against other processes the job holds an
// exclusive lock on the device, which also binds a privileged process (the terminal's
// exclusive mode does not).
class PortClaims {
public:
    static PortClaims& instance();

    // The device a port name leads to (a link followed to its end).
    static QString device_of(const QString& name);

    // Empty when claimed; otherwise why not. `lock_fd` receives the lock's descriptor.
    QString claim(const QString& device, int& lock_fd);
    void release(const QString& device, int lock_fd);

private:
    std::mutex lock;
    QSet<QString> held;
};

} // namespace vesk
