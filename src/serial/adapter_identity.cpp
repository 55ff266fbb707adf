/*
 * Finds the enumerated port that a name or device path refers to and copies its USB details from
 * Qt; the bus position comes from a separate walk up sysfs, and stays empty off Linux.
 */
#include "serial/adapter_identity.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

namespace vesk {
namespace {

QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    // A path that does not exist resolves to an empty string; keeping the original stops two
    // unresolvable names from comparing equal.
    return c.isEmpty() ? path : c;
}

// Linux: the tty's device link in sysfs leads through the USB device whose directory
// name is its place on the bus ("1-1.4"; the interface below it is "1-1.4:1.0").
QString usb_location(const QString& system_location)
{
#ifdef Q_OS_LINUX
    static const QRegularExpression usb_port(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    const QString tty = QFileInfo(system_location).fileName();
    QString dev = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(tty)).canonicalFilePath();
    // From ".../1-1.4/1-1.4:1.0/ttyUSB0" the climb passes "ttyUSB0" and "1-1.4:1.0" (the colon
    // fails the pattern) and returns "1-1.4"; "/" is its own parent, so it must end the loop.
    while (!dev.isEmpty() && dev != QStringLiteral("/")) {
        const QString name = QFileInfo(dev).fileName();
        if (usb_port.match(name).hasMatch())
            return name;
        dev = QFileInfo(dev).path();
    }
#else
    Q_UNUSED(system_location);
#endif
    return {};
}

} // namespace

std::optional<AdapterIdentity> adapter_identity(const QString& port_name)
{
    if (port_name.isEmpty())
        return std::nullopt;
    const QString wanted = canonical(port_name);
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (info.portName() != port_name && info.systemLocation() != port_name
            && canonical(info.systemLocation()) != wanted)
            continue;
        AdapterIdentity id;
        if (info.hasVendorIdentifier())
            id.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            id.product_id = info.productIdentifier();
        id.serial_number = info.serialNumber();
        // Takes the enumerated device path, since a by-id link's file name is no entry in
        // /sys/class/tty.
        id.location = usb_location(info.systemLocation());
        return id;
    }
    return std::nullopt;
}

} // namespace vesk
