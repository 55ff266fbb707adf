// The one seam between the drivers and a serial line. Drivers, the port job and the
// device check talk to a device only through SerialPort; tests put an in-memory fake
// behind it, the program puts the Qt SerialPort adapter (qt_serial_port.h).
#pragma once

#include "serial/adapter_latency.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vesk {

// Which physical adapter serves a port, as far as the OS tells: a USB adapter has
// vendor and product id and mostly a serial number; a pseudo-terminal has none.
struct AdapterIdentity {
    std::optional<quint16> vendor_id;
    std::optional<quint16> product_id;
    QString serial_number;
    QString location;     // the device path the OS gives ("/dev/ttyUSB0"), or the USB port path ("1-1.4") for the record
    QString description;
};

enum class Parity { None, Odd, Even };
enum class FlowControl { None, RtsCts };

struct LineSettings {
    qint32 baud = 115200;
    Parity parity = Parity::None;
    FlowControl flow = FlowControl::None;
    bool operator==(const LineSettings&) const = default;
};

// What was being done to a port when it failed.
enum class SerialOp { Open, Read, Write, WaitSent, DiscardInput, DiscardOutput, Reopen, Close, LowLatency };
// The operation's word in a port's error text ("wait sent").
QString serial_op_word(SerialOp op);

// A failure of the port itself (it cannot be opened, written, read, or it went away).
// A read that runs out of time is not a failure: it returns fewer bytes. It carries
// the port, the operation and the reason; what() is the line the console and the run
// log show, "<port>: <operation>: <reason>" unless the thrower words it otherwise.
class SerialError : public std::runtime_error {
public:
    SerialError(QString port, SerialOp op, QString reason);
    // `text`: the line as shown, where the usual form does not fit it.
    SerialError(QString port, SerialOp op, QString reason, const QString& text);

    const QString& port() const { return port_name; }
    SerialOp operation() const { return op; }
    const QString& reason() const { return why; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    QString port_name;
    SerialOp op;
    QString why;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual QByteArray read(qsizetype n) = 0;          // up to n bytes; waits at most timeout() for all of them
    virtual QByteArray read_waiting() = 0;             // what has arrived, without waiting
    virtual qsizetype waiting() = 0;
    virtual void write(QByteArrayView bytes) = 0;      // all of them, or SerialError
    // Returns once the bytes written so far have left the host, within a bound of its
    // own (SerialError past it). A discard right after a write can otherwise drop the
    // tail of a command that the device must see, on a UART and on a pty alike.
    virtual void wait_sent() = 0;
    virtual void discard_input() = 0;
    virtual void discard_output() = 0;
    virtual std::chrono::milliseconds timeout() const = 0;
    virtual void set_timeout(std::chrono::milliseconds) = 0;
    virtual void reopen(const LineSettings&) = 0;      // close, set rate/parity/flow control, open again
    virtual void pause(std::chrono::milliseconds) = 0; // the protocol's fixed waits
    virtual void close() = 0;

    virtual QString name() const = 0;
    virtual LineSettings line_settings() const = 0;

    // Asks the adapter for low latency while the port stays open (see
    // adapter_latency.h); what was there is put back when the port closes, on every
    // path. A port without such an adapter reports that nothing was taken.
    virtual LowLatencyReport take_low_latency() { return {}; }
    virtual AdapterIdentity adapter_identity() const { return {}; }

    // The clock that bounds a device's answers as a whole, where a read timeout only
    // bounds one read; a port in virtual time gives its own clock.
    virtual std::chrono::steady_clock::time_point time_now() const { return std::chrono::steady_clock::now(); }
};

// Opens a named port at a rate with a read timeout and the default line format
// (8 data bits, no parity, one stop bit, no flow control). Throws SerialError.
using PortOpener = std::function<std::unique_ptr<SerialPort>(const QString& name, qint32 baud,
                                                             std::chrono::milliseconds timeout)>;

} // namespace vesk
