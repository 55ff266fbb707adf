// Which adapter sits behind a port name: USB vendor and product id, serial number and
// the place on the bus, as far as the OS tells. Pseudo-terminals and ports the OS does
// not enumerate have none of it.
#pragma once

#include <QString>

#include <optional>

namespace vesk {

struct AdapterIdentity {
    std::optional<quint16> vendor_id;
    std::optional<quint16> product_id;
    QString serial_number;  // empty when the adapter has none or the OS does not say
    QString location;       // the USB port path ("1-1.4"), empty where the OS does not give it
};

// Looks the port up among the ports the OS enumerates, by name or by device path
// (links such as /dev/serial/by-id/... resolve to their device). Nothing when the OS
// does not list the port.
std::optional<AdapterIdentity> adapter_identity(const QString& port_name);

} // namespace vesk
