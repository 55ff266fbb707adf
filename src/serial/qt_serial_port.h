// The SerialPort seam over QSerialPort in blocking use. Workers are QThreads, so the
// port's notifiers have the thread they need; every wait is bounded.
#pragma once

#include "serial/serial_port.h"

#include <QList>

namespace vesk {

// Opens `name` at `baud` with a read timeout and the default line format.
// Throws SerialError when the port cannot be opened (also for "NONE").
std::unique_ptr<SerialPort> open_qt_serial_port(const QString& name, qint32 baud,
                                                std::chrono::milliseconds timeout);

// A write that cannot leave the host within this time (a stalled handshake, an
// adapter that stopped taking bytes) is a failure of the port.
inline constexpr std::chrono::milliseconds serial_write_timeout{5000};

struct PortInfo {
    QString name;         // what a settings slot holds: "COM3", "/dev/ttyUSB0"
    QString description;
    QString hwid;
};

// The serial ports of this machine, sorted by name. Ports that the OS does not
// enumerate (pseudo-terminals, network serial servers, socat links) are added by
// path through the environment variable VESK_EXTRA_PORTS: a list of device paths
// separated by the platform's path-list separator (":" on Linux).
QList<PortInfo> list_ports();

inline constexpr const char* extra_ports_env = "VESK_EXTRA_PORTS";

} // namespace vesk
