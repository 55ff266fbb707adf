#include "serial/adapter_identity.h"

#include "serial/adapter_latency.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

namespace vesk {
namespace {

// No attribute of an adapter is longer: a product name or a serial number.
constexpr qint64 attribute_max = 256;

QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    // A path that does not exist resolves to an empty string; keeping the original stops two
    // unresolvable names from comparing equal.
    return c.isEmpty() ? path : c;
}

// What the OS tells of the adapter behind one port.
struct Listed {
    bool listed = false;  // the OS lists the port
    AdapterIdentity id;   // location: the device path
    QString usb_place;    // "1-1.4", empty where no USB device is behind it
};

std::optional<quint16> hex_id(const QByteArray& text)
{
    bool ok = false;
    const uint v = text.toUInt(&ok, 16);
    if (!ok || v > 0xFFFF)
        return std::nullopt;
    return quint16(v);
}

#ifdef Q_OS_LINUX

// The tty's device link in sysfs leads through the USB device whose directory name is
// its place on the bus ("1-1.4"; the interface below it is "1-1.4:1.0"); the device's
// attributes are in that directory. A pseudo-terminal is no device of a bus.
Listed look_up(const QString& port_name, const AttributeReader& read)
{
    Listed out;
    out.id.location = canonical(port_name);
    const QString tty = tty_name_of(port_name);
    if (tty.isEmpty() || tty.startsWith(QLatin1StringView("pts!")))
        return out;
    QString dev = QFileInfo(sysfs_root() + QStringLiteral("/class/tty/%1/device").arg(tty)).canonicalFilePath();
    if (dev.isEmpty())
        return out;
    out.listed = true;
    static const QRegularExpression usb_port(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    while (!dev.isEmpty() && dev != QStringLiteral("/")) {
        const QString name = QFileInfo(dev).fileName();
        if (usb_port.match(name).hasMatch()) {
            out.usb_place = name;
            out.id.vendor_id = hex_id(read(dev + QStringLiteral("/idVendor")));
            out.id.product_id = hex_id(read(dev + QStringLiteral("/idProduct")));
            out.id.serial_number = QString::fromUtf8(read(dev + QStringLiteral("/serial")));
            out.id.description = QString::fromUtf8(read(dev + QStringLiteral("/product")));
            break;
        }
        dev = QFileInfo(dev).path();
    }
    return out;
}

#else

Listed look_up(const QString& port_name, const AttributeReader&)
{
    Listed out;
    const QString real = canonical(port_name);
    out.id.location = real;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (info.portName() != port_name && info.systemLocation() != port_name && info.systemLocation() != real
            && canonical(info.systemLocation()) != real)
            continue;
        out.listed = true;
        if (info.hasVendorIdentifier())
            out.id.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            out.id.product_id = info.productIdentifier();
        out.id.serial_number = info.serialNumber();
        out.id.description = info.description();
        if (!info.systemLocation().isEmpty())
            out.id.location = info.systemLocation();
        break;
    }
    return out;
}

#endif

} // namespace

QByteArray read_attribute_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(attribute_max).trimmed();
}

std::optional<AdapterIdentity> adapter_identity(const QString& port_name, const AttributeReader& read)
{
    if (port_name.isEmpty())
        return std::nullopt;
    const Listed l = look_up(port_name, read);
    if (!l.listed)
        return std::nullopt;
    AdapterIdentity id = l.id;
    id.location = l.usb_place;
    return id;
}

AdapterIdentity port_adapter(const QString& port_name, const AttributeReader& read)
{
    return look_up(port_name, read).id;
}

} // namespace vesk
