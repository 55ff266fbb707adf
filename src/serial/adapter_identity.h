// Which adapter sits behind a port name: USB vendor and product id, serial number and
// the place on the bus, as far as the OS tells. Pseudo-terminals and ports the OS does
// not enumerate have none of it.
//
// On Linux only the one port's attributes are read from sysfs (under VESK_SYSFS_ROOT
// when set, as the adapter's latency timer is): a handful of files, however many serial
// ports the system has. Elsewhere the OS's port enumeration is asked.
#pragma once

#include "serial/serial_port.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vesk {

// Reads one attribute file whole (empty when it cannot be read): the seam every file
// the identity opens goes through.
using AttributeReader = std::function<QByteArray(const QString& path)>;
QByteArray read_attribute_file(const QString& path);

// The record's form: the place on the bus as the location ("1-1.4"). Looks the port up
// by name or by device path (links such as /dev/serial/by-id/... resolve to their
// device). Nothing when the OS does not list the port (a pseudo-terminal, a name with no
// device behind it).
std::optional<AdapterIdentity> adapter_identity(const QString& port_name,
                                                const AttributeReader& read = read_attribute_file);

// The job's form: the device path as the location ("/dev/ttyUSB0"), the adapter's
// description, and for a port the OS does not list the location alone.
AdapterIdentity port_adapter(const QString& port_name, const AttributeReader& read = read_attribute_file);

} // namespace vesk
