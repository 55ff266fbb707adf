// Which adapter sits behind a port name: USB vendor and product id, serial number and
// the place on the bus, as far as the OS tells. Pseudo-terminals and ports the OS does
// not enumerate have none of it.
#pragma once

#include "serial/serial_port.h"

#include <QString>

#include <optional>

namespace vesk {

// Looks the port up among the ports the OS enumerates, by name or by device path
// (links such as /dev/serial/by-id/... resolve to their device). Nothing when the OS
// does not list the port.
std::optional<AdapterIdentity> adapter_identity(const QString& port_name);

} // namespace vesk
