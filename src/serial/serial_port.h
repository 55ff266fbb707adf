// The one seam between the drivers and a serial line. Drivers, the port job and the
// device check talk to a device only through SerialPort; tests put an in-memory fake
// behind it, the program puts the Qt SerialPort adapter (qt_serial_port.h).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vesk {

enum class Parity { None, Odd, Even };
enum class FlowControl { None, RtsCts };

struct LineSettings {
    qint32 baud = 115200;
    Parity parity = Parity::None;
    FlowControl flow = FlowControl::None;
    bool operator==(const LineSettings&) const = default;
};

// A failure of the port itself (it cannot be opened, written, read, or it went away).
// A read that runs out of time is not a failure: it returns fewer bytes.
class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual QByteArray read(qsizetype n) = 0;          // up to n bytes; waits at most timeout() for all of them
    virtual QByteArray read_waiting() = 0;             // what has arrived, without waiting
    virtual qsizetype waiting() = 0;
    virtual void write(QByteArrayView bytes) = 0;      // all of them, or SerialError
    virtual void discard_input() = 0;
    virtual void discard_output() = 0;
    virtual std::chrono::milliseconds timeout() const = 0;
    virtual void set_timeout(std::chrono::milliseconds) = 0;
    virtual void reopen(const LineSettings&) = 0;      // close, set rate/parity/flow control, open again
    virtual void pause(std::chrono::milliseconds) = 0; // the protocol's fixed waits
    virtual void close() = 0;

    virtual QString name() const = 0;
    virtual LineSettings line_settings() const = 0;

    // The clock that bounds a device's answers as a whole, where a read timeout only
    // bounds one read; a port in virtual time gives its own clock.
    virtual std::chrono::steady_clock::time_point time_now() const { return std::chrono::steady_clock::now(); }
};

// Opens a named port at a rate with a read timeout and the default line format
// (8 data bits, no parity, one stop bit, no flow control). Throws SerialError.
using PortOpener = std::function<std::unique_ptr<SerialPort>(const QString& name, qint32 baud,
                                                             std::chrono::milliseconds timeout)>;

} // namespace vesk
