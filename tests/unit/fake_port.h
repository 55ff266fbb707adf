// In-memory serial port for driver and engine tests: no OS device. A scripted device
// answers what the code under test writes; time is virtual, so a 1 s read timeout or a
// 40 s erase window costs nothing, and the fixed waits are recorded instead of slept.
//
//   device(fn)          the peer: called with every write, its answer is queued for reading
//   feed(bytes, after)  bytes that arrive `after` from now on the virtual clock
//   written(), writes() everything sent, as one stream and write by write
//   events()            every call on the port, in order ("write", "read", "discard_input", ...)
//   pauses()            every fixed wait asked for
//   reopens()           the line settings of every reopen; timeouts(): every set_timeout
//   fail_after(n)       the cable is pulled once n bytes have been written
//   fail_reads(), fail_reads_after(n), fail_discard_input(), fail_discard_output(),
//   fail_reopen(), fail_close()
//
// A pulled cable makes every I/O call throw SerialError (read, read_waiting, waiting,
// write, discards, reopen). Host-side state stays usable: timeout(), set_timeout(),
// pause() and the getters never throw, and close() throws only under fail_close(),
// since closing a handle whose adapter vanished is not an error on the hosts we run on.
//
// One thread at a time: a port belongs to one job, as in the program.
#pragma once

#include "serial/serial_port.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class FakePort : public SerialPort {
public:
    using ms = std::chrono::milliseconds;
    // Bytes in (one write), bytes out (queued for reading at once; may be empty).
    using Device = std::function<QByteArray(const QByteArray& written)>;

    explicit FakePort(LineSettings line = {}, ms read_timeout = std::chrono::seconds(1),
                      QString port_name = QStringLiteral("FAKE0"))
        : line(line)
        , read_timeout(read_timeout)
        , port_name(std::move(port_name))
    {
    }

    // --- the peer
    void device(Device fn) { peer = std::move(fn); }
    void feed(QByteArrayView bytes, ms after = ms{0})
    {
        if (bytes.isEmpty())
            return;
        Chunk c{clock + after, bytes.toByteArray(), 0};
        // Kept in arrival order; equal times keep the order they were fed in.
        auto at = std::upper_bound(inbox.begin(), inbox.end(), c.ready_at,
                                   [](ms t, const Chunk& x) { return t < x.ready_at; });
        inbox.insert(at, std::move(c));
    }

    // --- faults
    void fail_after(qint64 n)
    {
        write_limit = n;
        if (total_written >= n)
            cable_pulled = true;
    }
    void pull_cable() { cable_pulled = true; }
    void fail_reads(bool on = true) { reads_fail = on; }
    void fail_reads_after(int reads) { reads_left = reads; }  // that many more read() calls work
    void fail_discard_input(bool on = true) { discard_input_fails = on; }
    void fail_discard_output(bool on = true) { discard_output_fails = on; }
    void fail_reopen(bool on = true) { reopen_fails = on; }
    void fail_close(bool on = true) { close_fails = on; }

    // --- records
    bool pulled() const { return cable_pulled; }
    const QByteArray& written() const { return all_written; }
    const QList<QByteArray>& writes() const { return write_list; }
    const QStringList& events() const { return event_list; }
    const std::vector<ms>& pauses() const { return pause_list; }
    const std::vector<LineSettings>& reopens() const { return reopen_list; }
    const std::vector<ms>& timeouts() const { return timeout_list; }
    bool closed() const { return !open; }
    int close_count() const { return closes; }
    ms now() const { return clock; }  // the virtual clock
    qsizetype unread() const          // queued bytes not read yet, arrived or not
    {
        qsizetype n = 0;
        for (const Chunk& c : inbox)
            n += c.left();
        return n;
    }

    // --- SerialPort
    QByteArray read(qsizetype n) override
    {
        usable("read", reads_fail || reads_left == 0);
        if (reads_left)
            --*reads_left;
        QByteArray out;
        const ms deadline = clock + read_timeout;
        while (out.size() < n && !inbox.empty() && inbox.front().ready_at <= deadline) {
            Chunk& c = inbox.front();
            clock = std::max(clock, c.ready_at);
            const qsizetype take = std::min(n - out.size(), c.left());
            out.append(c.bytes.constData() + c.pos, take);
            c.pos += take;
            if (c.left() == 0)
                inbox.pop_front();
        }
        if (out.size() < n)
            clock = deadline;  // the read waited its whole timeout
        return out;
    }

    QByteArray read_waiting() override
    {
        usable("read_waiting", reads_fail);
        QByteArray out;
        while (!inbox.empty() && inbox.front().ready_at <= clock) {
            const Chunk& c = inbox.front();
            out.append(c.bytes.constData() + c.pos, c.left());
            inbox.pop_front();
        }
        return out;
    }

    qsizetype waiting() override
    {
        usable("waiting", reads_fail);
        qsizetype n = 0;
        for (const Chunk& c : inbox)
            if (c.ready_at <= clock)
                n += c.left();
        return n;
    }

    void write(QByteArrayView bytes) override
    {
        usable("write", false);
        if (write_limit && total_written + bytes.size() >= *write_limit) {
            const qsizetype room = qsizetype(*write_limit - total_written);
            record_write(bytes.first(room));
            cable_pulled = true;
            if (room < bytes.size())
                throw fault(SerialOp::Write, "cable pulled", "fake port: cable pulled during write");
            return;  // the last byte made it; nothing comes back any more
        }
        record_write(bytes);
        if (peer)
            feed(peer(write_list.back()));
    }

    // Every byte is delivered the moment it is written, so there is nothing to wait
    // for; the call is recorded so that a test can see it came before a discard.
    void wait_sent() override { usable("wait_sent", false); }

    void discard_input() override
    {
        usable("discard_input", discard_input_fails);
        // Only what has arrived is dropped; bytes still on their way come later.
        discard_arrived();
    }

    void discard_output() override { usable("discard_output", discard_output_fails); }

    ms timeout() const override { return read_timeout; }
    void set_timeout(ms t) override
    {
        event_list << QStringLiteral("set_timeout");
        timeout_list.push_back(t);
        read_timeout = t;
    }

    void reopen(const LineSettings& settings) override
    {
        usable("reopen", reopen_fails, /*needs_open=*/false);
        reopen_list.push_back(settings);
        line = settings;
        open = true;
        // Closing drops what the driver had buffered.
        discard_arrived();
    }

    void pause(ms t) override
    {
        event_list << QStringLiteral("pause");
        pause_list.push_back(t);
        clock += t;
    }

    void close() override
    {
        event_list << QStringLiteral("close");
        if (close_fails)
            throw fault(SerialOp::Close, "failed", "fake port: close failed");
        open = false;
        ++closes;
    }

    QString name() const override { return port_name; }
    LineSettings line_settings() const override { return line; }
    std::chrono::steady_clock::time_point time_now() const override { return std::chrono::steady_clock::time_point(clock); }

private:
    struct Chunk {
        ms ready_at;
        QByteArray bytes;
        qsizetype pos;
        qsizetype left() const { return bytes.size() - pos; }
    };

    void usable(const char* op, bool op_fails, bool needs_open = true)
    {
        event_list << QString::fromLatin1(op);
        const QString name = QString::fromLatin1(op);
        if (cable_pulled)
            throw fault(op_of(name), "cable pulled", "fake port: cable pulled (" + name + ")");
        if (op_fails)
            throw fault(op_of(name), "failed", "fake port: " + name + " failed");
        if (needs_open && !open)
            throw fault(op_of(name), "port is closed", "fake port: " + name + " on a closed port");
    }

    SerialError fault(SerialOp op, const QString& reason, const QString& text) const
    {
        return SerialError(port_name, op, reason, text);
    }
    static SerialOp op_of(const QString& name)
    {
        if (name == "write")
            return SerialOp::Write;
        if (name == "wait_sent")
            return SerialOp::WaitSent;
        if (name == "discard_input")
            return SerialOp::DiscardInput;
        if (name == "discard_output")
            return SerialOp::DiscardOutput;
        if (name == "reopen")
            return SerialOp::Reopen;
        return SerialOp::Read;  // read, read_waiting, waiting
    }

    void record_write(QByteArrayView bytes)
    {
        all_written.append(bytes);
        write_list.append(bytes.toByteArray());
        total_written += bytes.size();
    }

    void discard_arrived()
    {
        while (!inbox.empty() && inbox.front().ready_at <= clock)
            inbox.pop_front();
    }

    LineSettings line;
    ms read_timeout;
    QString port_name;
    Device peer;
    std::deque<Chunk> inbox;
    ms clock{0};
    bool open = true;
    int closes = 0;

    std::optional<qint64> write_limit;
    qint64 total_written = 0;
    bool cable_pulled = false;
    bool reads_fail = false;
    std::optional<int> reads_left;
    bool discard_input_fails = false;
    bool discard_output_fails = false;
    bool reopen_fails = false;
    bool close_fails = false;

    QByteArray all_written;
    QList<QByteArray> write_list;
    QStringList event_list;
    std::vector<ms> pause_list;
    std::vector<LineSettings> reopen_list;
    std::vector<ms> timeout_list;
};

// What a job gets when the test keeps the port: a handle that forwards every call, so
// the test can still look at the port after the job has closed and dropped it.
class FakePortHandle final : public SerialPort {
public:
    explicit FakePortHandle(std::shared_ptr<FakePort> port) : port(std::move(port)) {}
    QByteArray read(qsizetype n) override { return port->read(n); }
    QByteArray read_waiting() override { return port->read_waiting(); }
    qsizetype waiting() override { return port->waiting(); }
    void write(QByteArrayView bytes) override { port->write(bytes); }
    void wait_sent() override { port->wait_sent(); }
    void discard_input() override { port->discard_input(); }
    void discard_output() override { port->discard_output(); }
    std::chrono::milliseconds timeout() const override { return port->timeout(); }
    void set_timeout(std::chrono::milliseconds t) override { port->set_timeout(t); }
    void reopen(const LineSettings& settings) override { port->reopen(settings); }
    void pause(std::chrono::milliseconds t) override { port->pause(t); }
    void close() override { port->close(); }
    QString name() const override { return port->name(); }
    LineSettings line_settings() const override { return port->line_settings(); }
    std::chrono::steady_clock::time_point time_now() const override { return port->time_now(); }

private:
    std::shared_ptr<FakePort> port;
};

// The receiving end of XMODEM for device scripts, written from the wire rules alone
// (bitwise CRC, no sender code), so a misreading shared with the sender cannot pass.
namespace xmodem_peer {

inline constexpr char STX = 0x02;
inline constexpr char EOT = 0x04;
inline constexpr char ACK = 0x06;
inline constexpr char NAK = 0x15;
inline constexpr char CAN = 0x18;

inline quint16 crc16(QByteArrayView data)
{
    quint16 crc = 0;
    for (char c : data) {
        crc ^= quint16(quint8(c) << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

struct Frame {
    quint8 number = 0;
    bool complement_ok = false;  // the third byte is 255 minus the number
    bool check_ok = false;       // CRC-16 (high byte first) or the one-byte sum
    QByteArray data;             // the 1024 data bytes
};

// One write of the sender parsed as a 1024-byte block, or nothing if it is not one.
inline std::optional<Frame> parse(const QByteArray& w, bool crc = true)
{
    const qsizetype size = 3 + 1024 + (crc ? 2 : 1);
    if (w.size() != size || w[0] != STX)
        return std::nullopt;
    Frame f;
    f.number = quint8(w[1]);
    f.complement_ok = quint8(w[2]) == quint8(255 - f.number);
    f.data = w.mid(3, 1024);
    if (crc) {
        const quint16 got = quint16((quint8(w[3 + 1024]) << 8) | quint8(w[3 + 1024 + 1]));
        f.check_ok = got == crc16(f.data);
    } else {
        quint8 sum = 0;
        for (char c : f.data)
            sum = quint8(sum + quint8(c));
        f.check_ok = quint8(w[3 + 1024]) == sum;
    }
    return f;
}

} // namespace xmodem_peer

} // namespace vesk
