#include "soc/xmodem.h"

#include "common/console.h"

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lc_xmodem, "vesk.xmodem", QtWarningMsg)

namespace vesk {
namespace {

// Entry i is what byte i leaves after eight shifts through the polynomial: 1 starts as 0x0100,
// reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
constexpr std::array<quint16, 256> make_crc_table()
{
    std::array<quint16, 256> table{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = quint16(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
        table[size_t(i)] = crc;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

constexpr char cancel_pair[] = {XmodemSender::CAN, XmodemSender::CAN};

} // namespace

XmodemSender::XmodemSender(SerialPort& port, const std::atomic<bool>* stop)
    : port(port)
    , stop(stop)
{
}

quint16 XmodemSender::crc16(QByteArrayView data)
{
    quint16 crc = 0;
    // The top byte of the running CRC selects the entry: from 0, byte 0x01 gives 0x1021, and a
    // following 0x10 cancels that top byte and gives 0x2100.
    for (char c : data)
        crc = quint16((crc << 8) ^ crc_table[((crc >> 8) ^ quint8(c)) & 0xFF]);
    return crc;
}

quint8 XmodemSender::checksum(QByteArrayView data)
{
    quint8 sum = 0;
    for (char c : data)
        sum = quint8(sum + quint8(c));
    return sum;
}

XmodemSender::Result XmodemSender::send(QByteArrayView content, const ProgressCb& progress)
{
    return send(ViewSource(content), progress);
}

XmodemSender::Result XmodemSender::send(const ImageSource& content, const ProgressCb& progress)
{
    error_text.clear();
    stopped = false;
    try {
        if (!wait_for_start() || !send_blocks(content, progress) || !send_eot())
            return stopped ? Result::Stopped : Result::GaveUp;
        return Result::Sent;
    } catch (const SerialError& e) {
        error_text = e.text();
        return Result::PortFailed;
    }
}

std::optional<char> XmodemSender::read_byte()
{
    const QByteArray b = port.read(1);
    if (b.isEmpty())
        return std::nullopt;
    return b.front();
}

QByteArrayView XmodemSender::abort_sequence() { return QByteArrayView(cancel_pair, sizeof cancel_pair); }

void XmodemSender::abort() { port.write(abort_sequence()); }

bool XmodemSender::stopping()
{
    if (!stop || !stop->load())
        return false;
    stopped = true;
    abort();
    return true;
}

bool XmodemSender::wait_for_start()
{
    // Silence, stray bytes and a first CAN all count here; the fifth such read gives up.
    int errors = 0;
    bool cancelled = false;
    for (;;) {
        if (stopping())
            return false;
        if (const auto b = read_byte()) {
            if (*b == CRC_START) {
                use_crc = true;
                return true;
            }
            if (*b == NAK) {
                use_crc = false;
                return true;
            }
            if (*b == EOT)
                return false;
            if (*b == CAN) {
                console::err_line(QStringLiteral("received CAN"));
                // One CAN may be line noise; two mean the receiver really cancelled.
                if (cancelled)
                    return false;
                cancelled = true;
            }
        }
        if (++errors >= error_limit) {
            abort();
            return false;
        }
    }
}

void XmodemSender::build_frame(const ImageSource& content, qint64 pos, qint64 len, quint8 number)
{
    char* f = frame.data();
    const auto head = header(STX, number);
    std::copy(head.begin(), head.end(), f);
    char* payload = f + header_size;
    content.copy_to(pos, len, payload);
    std::memset(payload + len, FILL, size_t(block_size - len));
    const QByteArrayView data(payload, block_size);
    if (use_crc) {
        const quint16 crc = crc16(data);
        f[header_size + block_size] = char(crc >> 8);
        f[header_size + block_size + 1] = char(crc & 0xFF);
    } else {
        f[header_size + block_size] = char(checksum(data));
    }
}

bool XmodemSender::send_blocks(const ImageSource& content, const ProgressCb& progress)
{
    const QByteArrayView wire(frame.data(), use_crc ? crc_frame_size : sum_frame_size);
    int total = 0;
    int delivered = 0;
    quint8 number = 1;  // wraps from 255 to 0 by its type
    for (qsizetype pos = 0; pos < content.size(); pos += block_size, ++number) {
        build_frame(content, pos, std::min(block_size, content.size() - pos), number);
        ++total;
        int errors = 0;
        for (;;) {
            if (stopping())
                return false;
            port.write(wire);
            const auto answer = read_byte();
            if (answer == ACK) {
                ++delivered;
                if (progress)
                    progress(total, delivered, errors);
                break;
            }
            ++errors;
            if (progress)
                progress(total, delivered, errors);
            if (errors >= error_limit) {
                abort();
                return false;
            }
        }
    }
    return true;
}

bool XmodemSender::send_eot()
{
    const char eot = EOT;
    // Receivers commonly NAK the first EOT, so it is repeated under the same limit as a block.
    for (int errors = 0;;) {
        if (stopping())
            return false;
        port.write(QByteArrayView(&eot, 1));
        if (read_byte() == ACK)
            return true;
        if (++errors >= error_limit) {
            abort();
            return false;
        }
    }
}

} // namespace vesk
