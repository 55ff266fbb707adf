// The sender side of XMODEM-1K: 1024-byte blocks, CRC-16 or the one-byte sum as the
// receiver asks. A small class of its own over a SerialPort, shared by the console
// drivers' image transfer and the dual-mode loader upload. Every wait is a read on
// the port, so the port's read timeout bounds it; nothing here sleeps.
#pragma once

#include "serial/serial_port.h"
#include "soc/quarv.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <atomic>
#include <optional>

namespace vesk {

class XmodemSender {
public:
    enum class Result {
        Sent,        // every block and the EOT acknowledged
        GaveUp,      // the receiver cancelled, never started, or the retry limit ran out
        PortFailed,  // the port threw SerialError; port_error() has its text
        Stopped,     // the stop flag was raised: two CAN bytes ended the transfer
    };

    static constexpr char SOH = 0x01;
    static constexpr char STX = 0x02;
    static constexpr char EOT = 0x04;
    static constexpr char ACK = 0x06;
    static constexpr char NAK = 0x15;
    static constexpr char CAN = 0x18;
    static constexpr char CRC_START = 'C';
    static constexpr char FILL = 0x1A;

    static constexpr qsizetype block_size = 1024;
    static constexpr qsizetype header_size = 3;  // STX, number, 255 - number
    static constexpr qsizetype crc_frame_size = header_size + block_size + 2;
    static constexpr qsizetype sum_frame_size = header_size + block_size + 1;
    // Failed attempts tolerated per block, at the start and at the end; the next
    // one gives up with two CAN bytes.
    static constexpr int retry_limit = 4;
    static constexpr int error_limit = retry_limit + 1;

    // `stop`, when given, is looked at before every write: once it is set the
    // transfer ends the way the protocol ends one, with two CAN bytes.
    explicit XmodemSender(SerialPort& port, const std::atomic<bool>* stop = nullptr);

    // Sends `content` whole. `progress` (may be empty) is called after every answer
    // to a block with (blocks taken, blocks delivered, failed attempts of this block).
    Result send(QByteArrayView content, const ProgressCb& progress = {});

    // The SerialError text of the last PortFailed result.
    const QString& port_error() const { return error_text; }
    // Whether the last send ran in CRC-16 mode (false: the one-byte sum).
    bool crc_mode() const { return use_crc; }

    static quint16 crc16(QByteArrayView data);  // poly 0x1021, init 0
    static quint8 checksum(QByteArrayView data); // sum modulo 256

private:
    bool wait_for_start();  // false: gave up (two CAN already written where due)
    bool send_blocks(QByteArrayView content, const ProgressCb& progress);
    bool send_eot();
    void build_frame(QByteArrayView chunk, quint8 number);
    std::optional<char> read_byte();  // empty when the read timed out
    void abort();
    bool stopping();  // the stop flag is set: two CAN bytes go out

    SerialPort& port;
    const std::atomic<bool>* stop;
    bool stopped = false;
    std::array<char, crc_frame_size> frame{};  // reused for every block: no allocation per block
    QString error_text;
    bool use_crc = true;
};

} // namespace vesk
