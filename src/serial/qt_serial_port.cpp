#include "serial/qt_serial_port.h"

#include "serial/adapter_identity.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>
#include <optional>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <termios.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace vesk {
namespace {

QSerialPort::Parity qt_parity(Parity p)
{
    switch (p) {
    case Parity::Odd: return QSerialPort::OddParity;
    case Parity::Even: return QSerialPort::EvenParity;
    case Parity::None: break;
    }
    return QSerialPort::NoParity;
}

class QtSerialPort final : public SerialPort {
public:
    QtSerialPort(const QString& name, qint32 baud, std::chrono::milliseconds timeout)
        : port_name(name), settings{baud, Parity::None, FlowControl::None}, read_timeout(timeout)
    {
        port.setPortName(name);
        try {
            open_with(settings);
        } catch (...) {
            // No destructor runs: the settings found go back here, and the hold with them.
            release_hold();
            throw;
        }
    }

    ~QtSerialPort() override
    {
        if (port.isOpen())
            drain_before_close();
        if (port.isOpen()) {
            latency.restore(int(port.handle()));
            port.close();
        } else {
            latency.restore(-1);
        }
        release_hold();
    }

    QByteArray read(qsizetype n) override
    {
        QByteArray out;
        QDeadlineTimer deadline(read_timeout);
        while (out.size() < n) {
            if (port.bytesAvailable() > 0) {
                out += port.read(n - out.size());
                continue;
            }
            const qint64 left = deadline.remainingTime();
            if (left == 0 || !wait_ready(int(left)))
                break;
        }
        return out;
    }

    QByteArray read_waiting() override
    {
        wait_ready(0);
        return port.readAll();
    }

    qsizetype waiting() override
    {
        wait_ready(0);
        return port.bytesAvailable();
    }

    void write(QByteArrayView bytes) override
    {
        check_open(SerialOp::Write);
        if (port.write(bytes.constData(), bytes.size()) != bytes.size())
            fail(SerialOp::Write);
        // Hand the bytes to the driver at once; only what the OS does not take
        // is waited for. This keeps the turnaround after an ACK short.
        port.flush();
        QDeadlineTimer deadline(serial_write_timeout);
        while (port.bytesToWrite() > 0) {
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                throw SerialError(port_name, SerialOp::Write, QStringLiteral("timed out"),
                                  QStringLiteral("%1: write timed out").arg(port_name));
            if (!port.waitForBytesWritten(int(left)) && port.error() != QSerialPort::TimeoutError)
                fail(SerialOp::Write);
            port.clearError();
        }
    }

    void wait_sent() override
    {
        check_open(SerialOp::WaitSent);
        // write() has handed every byte to the OS; now wait until the OS queue is empty.
        QDeadlineTimer deadline(serial_write_timeout);
        while (os_queued() > 0) {
            if (deadline.hasExpired())
                throw SerialError(port_name, SerialOp::WaitSent, QStringLiteral("bytes not sent in time"),
                                  QStringLiteral("%1: bytes not sent in time").arg(port_name));
            QThread::usleep(sent_poll_step_us);
        }
#if defined(Q_OS_UNIX)
        // What is left sits in the UART's own FIFO; the serial core bounds this wait by
        // the FIFO's line time, and a pty has no FIFO at all.
        if (::tcdrain(int(port.handle())) != 0 && errno != EINTR)
            fail(SerialOp::WaitSent);
#endif
    }

    void discard_input() override
    {
        check_open(SerialOp::DiscardInput);
        if (!port.clear(QSerialPort::Input))
            fail(SerialOp::DiscardInput);
    }

    void discard_output() override
    {
        check_open(SerialOp::DiscardOutput);
        if (!port.clear(QSerialPort::Output))
            fail(SerialOp::DiscardOutput);
    }

    std::chrono::milliseconds timeout() const override { return read_timeout; }
    void set_timeout(std::chrono::milliseconds t) override { read_timeout = t; }

    void reopen(const LineSettings& ls) override
    {
        if (port.isOpen()) {
            // The new rate must not reach the line before the last command has left it.
            wait_sent();
            port.close();
        }
        open_with(ls);
    }

    void pause(std::chrono::milliseconds t) override { QThread::msleep(static_cast<unsigned long>(t.count())); }

    void close() override
    {
        // The last close of the session: what was written leaves the line first, at the
        // session's rate; then the port closes and its settings go back (release_hold).
        if (!port.isOpen()) {
            latency.restore(-1);
            release_hold();
            return;
        }
        drain_before_close();
        if (!port.isOpen()) {
            release_hold();
            return;  // the drain found the port gone and closed it
        }
        latency.restore(int(port.handle()));
        port.clearError();
        port.close();
        release_hold();
        if (port.error() != QSerialPort::NoError)
            fail(SerialOp::Close);
    }

    QString name() const override { return port_name; }
    LineSettings line_settings() const override { return settings; }

    LowLatencyReport take_low_latency() override
    {
        check_open(SerialOp::LowLatency);
        return latency.take(int(port.handle()), port_name);
    }

    AdapterIdentity adapter_identity() const override { return port_adapter(port_name); }

private:
    // All line settings go in while the port is closed and reach the device in the
    // open; a pty refuses some settings changed one by one on an open port.
    void open_with(const LineSettings& ls)
    {
        preset_line(ls);
        port.setBaudRate(ls.baud);
        port.setDataBits(QSerialPort::Data8);
        port.setParity(qt_parity(ls.parity));
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(ls.flow == FlowControl::RtsCts ? QSerialPort::HardwareControl
                                                             : QSerialPort::NoFlowControl);
        if (!port.open(QIODevice::ReadWrite))
            fail(SerialOp::Open);
        // A driver may drop its low-latency flag with the descriptor that set it.
        latency.retake(int(port.handle()));
        settings = ls;
    }

    // QSerialPort puts back, at once, the line settings it found when it opened the
    // port whenever it closes it; bytes still on their way out would then leave at the
    // old rate. So the settings it finds are made the session's own: a descriptor of
    // ours, held from the first open to the end, sets them while the port is closed
    // (everything written before was drained), and the put-back at the close changes
    // nothing. It also keeps the device open across a reopen, so the modem lines do
    // not drop in between. Where this cannot be done the close still drains first.
    // The settings the port had before the first open are kept, and release_hold()
    // puts them back after the last close: the host is left as it was found.
    void preset_line(const LineSettings& ls)
    {
#if defined(Q_OS_LINUX)
        if (hold_fd < 0) {
            hold_fd = ::open(QFile::encodeName(port_name).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios found{};
            if (hold_fd >= 0 && ::tcgetattr(hold_fd, &found) == 0)
                found_line = found;
        }
        if (hold_fd < 0)
            return;
        termios t{};
        const speed_t speed = speed_code(ls.baud);
        if (::tcgetattr(hold_fd, &t) != 0 || speed == 0)
            return;
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (ls.flow == FlowControl::RtsCts)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~tcflag_t(CRTSCTS);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(hold_fd, TCSANOW, &t);  // a refusal leaves only the drain to guard the close
#else
        (void)ls;
#endif
    }

    // After the port's last close, which drained what was written (within
    // serial_write_timeout): the settings found at the first open go back, at once (a
    // wait for output here could be held without end by a line whose flow control
    // stopped it), and then the descriptor that held the device closes. A port that
    // vanished refuses them; there is nothing left to put back.
    void release_hold()
    {
#if defined(Q_OS_LINUX)
        if (hold_fd >= 0) {
            if (found_line)
                (void)::tcsetattr(hold_fd, TCSANOW, &*found_line);
            ::close(hold_fd);
        }
        hold_fd = -1;
        found_line.reset();
#endif
    }

#if defined(Q_OS_LINUX)
    static speed_t speed_code(qint32 rate)
    {
        static constexpr std::pair<qint32, speed_t> codes[] = {
            {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
            {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
            {921600, B921600},   {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
            {2500000, B2500000}, {3000000, B3000000}, {4000000, B4000000}};
        for (const auto& [r, code] : codes)
            if (r == rate)
                return code;
        return 0;
    }
#endif

    // Before a close: the last command (a reset, a "disc") leaves the line first,
    // within wait_sent's bound. A port that cannot send any more is closed all the
    // same; its failure shows at the next step that uses it.
    void drain_before_close() noexcept
    {
        try {
            wait_sent();
        } catch (const SerialError&) {
        } catch (...) {
        }
    }

    // Bytes the OS still holds for sending.
    qint64 os_queued()
    {
#if defined(Q_OS_UNIX)
        int queued = 0;
        if (::ioctl(int(port.handle()), TIOCOUTQ, &queued) != 0)
            fail(SerialOp::WaitSent);
        return queued;
#elif defined(Q_OS_WIN)
        COMSTAT stat{};
        DWORD errors = 0;
        if (!::ClearCommError(port.handle(), &errors, &stat))
            fail(SerialOp::WaitSent);
        return qint64(stat.cbOutQue);
#else
        return 0;
#endif
    }

    // Short against a byte's line time at the slowest rate (87 us at 115200 bit/s is the
    // order), long enough not to spin.
    static constexpr unsigned long sent_poll_step_us = 200;

    // Waits for bytes; false on a timeout, SerialError when the port failed.
    bool wait_ready(int ms)
    {
        check_open(SerialOp::Read);
        if (port.waitForReadyRead(ms))
            return true;
        const auto err = port.error();
        port.clearError();
        if (err == QSerialPort::TimeoutError || err == QSerialPort::NoError)
            return port.bytesAvailable() > 0;
        throw SerialError(port_name, SerialOp::Read, port.errorString());
    }

    void check_open(SerialOp op)
    {
        if (!port.isOpen())
            throw SerialError(port_name, op, QStringLiteral("port is closed"),
                              QStringLiteral("%1: port is closed").arg(port_name));
    }

    [[noreturn]] void fail(SerialOp op)
    {
        const QString reason = port.errorString();
        port.clearError();
        if (port.isOpen() && op != SerialOp::Close) {
            latency.restore(int(port.handle()));
            port.close();
        } else if (!port.isOpen()) {
            latency.restore(-1);
        }
        throw SerialError(port_name, op, reason);
    }

    QSerialPort port;
    int hold_fd = -1;  // see preset_line
#if defined(Q_OS_LINUX)
    std::optional<termios> found_line;  // the port's settings before our first open
#endif
    AdapterLatency latency;  // put back before every close of the port
    QString port_name;
    LineSettings settings;
    std::chrono::milliseconds read_timeout;
};

QString hwid_of(const QSerialPortInfo& info)
{
    if (!info.hasVendorIdentifier())
        return QStringLiteral("n/a");
    QString id = QStringLiteral("USB VID:PID=%1:%2")
                     .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                     .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'))
                     .toUpper();
    if (!info.serialNumber().isEmpty())
        id += QStringLiteral(" SER=") + info.serialNumber();
    return id;
}

} // namespace

std::unique_ptr<SerialPort> open_qt_serial_port(const QString& name, qint32 baud, std::chrono::milliseconds timeout)
{
    if (name.isEmpty() || name == QLatin1StringView("NONE"))
        throw SerialError(name, SerialOp::Open, QStringLiteral("no port assigned"), QStringLiteral("no port assigned"));
    return std::make_unique<QtSerialPort>(name, baud, timeout);
}

QList<PortInfo> list_ports()
{
    QList<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        const QString name = info.portName();
#else
        const QString name = info.systemLocation();
#endif
        ports.append({name, info.description().isEmpty() ? QStringLiteral("n/a") : info.description(),
                      hwid_of(info)});
    }
    const QString extra = qEnvironmentVariable(extra_ports_env);
    for (const QString& path : extra.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        const bool known = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == path; });
        if (!known && QFileInfo::exists(path))
            ports.append({path, QStringLiteral("added by path"), QStringLiteral("n/a")});
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
    return ports;
}

} // namespace vesk
