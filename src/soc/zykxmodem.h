// The host side of the extended XMODEM link of the flash-loader chips: XMODEM-1K
// frames that carry their 4-byte target address, always the one-byte sum, 0xFF fill,
// a pause after every frame, and single-byte commands (rate change, status register,
// sector erase, checksum). It owns no port: the driver hands it a read, a write and a
// pause function on its own port. It takes the block header, the sum, the abort
// sequence and the diagnostic category from the XMODEM sender; its transfer loop and
// its commands are its own.
#pragma once

#include "soc/quarv.h"
#include "soc/xmodem.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <chrono>
#include <atomic>
#include <functional>
#include <optional>

namespace vesk {

class ZYKXMODEM {
public:
    // Up to n bytes; empty when the read timed out. May throw SerialError.
    using Getc = std::function<QByteArray(qsizetype n)>;
    // All of the bytes, or SerialError.
    using Putc = std::function<void(QByteArrayView bytes)>;
    using Pause = std::function<void(std::chrono::milliseconds)>;
    // The clock that bounds the waits; the port's own, so a port in virtual time
    // bounds them in virtual time.
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    enum class Mode { Xmodem, Xmodem1k };  // 128-byte or 1024-byte blocks

    static constexpr char SOH = XmodemSender::SOH;
    static constexpr char STX = XmodemSender::STX;
    static constexpr char EOT = XmodemSender::EOT;
    static constexpr char ACK = XmodemSender::ACK;
    static constexpr char NAK = XmodemSender::NAK;
    static constexpr char CAN = XmodemSender::CAN;
    static constexpr char BAUDSET = 0x05;
    static constexpr char BAUDCHK = 0x07;
    static constexpr char XMERASE = 0x17;
    static constexpr char XMREAD = 0x19;      // defined by the device; never sent
    static constexpr char XMREADV2 = 0x20;    // defined by the device; never sent
    static constexpr char READSTATUS = 0x21;  // defined by the device; never sent
    static constexpr char WRITESTATUS = 0x26;
    static constexpr char CHECKSUM = 0x27;    // also the marker before the device's sum
    static constexpr char TXREG = 0x29;       // defined by the device; never sent
    static constexpr char RXREG = 0x31;       // defined by the device; never sent

    // The ROM's rate indexes: BAUDSET names a rate by its position here. The odd
    // values (380400, 1444400, 3692300) are the ROM's own.
    static constexpr std::array<qint32, 35> rom_rates{
        110,    300,     600,     1200,    2400,    4800,    9600,    14400,   19200,
        28800,  38400,   57600,   76800,   115200,  128000,  153600,  230400,  380400,
        460800, 500000,  921600,  1000000, 1382400, 1444400, 1500000, 1843200, 2000000,
        2100000, 2764800, 3000000, 3250000, 3692300, 3750000, 4000000, 6000000};
    static constexpr quint8 default_baud_idx = 13;  // 115200
    // The ROM rate index of `rate`; a rate the ROM does not know gives 115200's.
    static quint8 rate_index(qint32 rate);

    static constexpr qsizetype frame_overhead = 3 + 4 + 1;  // header, address, sum
    static constexpr quint32 sector_size = 4096;
    static constexpr quint32 max_sectors = 0xFFFF;         // the erase's 16-bit count
    static constexpr quint32 short_field_max = 0xFFFFFF;   // a 24-bit field of the short form

    // The device may rely on this pause after every frame to write it to flash.
    static constexpr std::chrono::milliseconds frame_pause{20};
    // One wait for an awaited byte ends this long after it began, per unit of work:
    // the callers give one unit per 10 sectors of erase and per MiB of checksum. NOR
    // flash erases a 4 KiB sector in about 50 ms and at worst 400 ms by its makers'
    // figures, so 10 sectors take at most 4 s; the loader sums 1 MiB in well under a
    // second. Six seconds covers either with half again as margin. The bound is time
    // alone: a device that beacons NAK while it works (every few milliseconds, as fast
    // as it likes) neither ends the wait early nor stretches it; a byte that is neither
    // a beacon nor the answer ends it unanswered. A read that is under way when the time runs out is let finish, so
    // a wait ends at most one read timeout (1 s) after its deadline.
    static constexpr std::chrono::milliseconds silent_line_limit{6000};
    // A transfer ends when the device stays silent through this many attempts in a
    // row, whatever its retry limit: the large retry limits are for devices that
    // answer NAK many times, not for devices that have gone away.
    static constexpr int silent_attempts_limit = 5;

    ZYKXMODEM(Getc getc, Putc putc, Pause pause, Mode mode = Mode::Xmodem, char pad = char(0xFF),
              quint8 init_baud_idx = default_baud_idx);

    void set_now(Now fn) { now = std::move(fn); }
    // Takes what has arrived after a frame's ACK, without waiting: NAK beacons there are
    // passed over, any other byte means the ACK came from a line that carries more than
    // the receiver's answer, and it is not taken. Without it that check is left out.
    using Trailing = std::function<QByteArray()>;
    void set_trailing(Trailing fn) { trailing = std::move(fn); }
    // Looked at before every frame, every try of a frame, every EOT and between the
    // reads of every wait: once it is raised a transfer ends with two CAN bytes and a
    // wait ends unanswered.
    void set_stop(const std::atomic<bool>* flag) { stop = flag; }
    bool stopped() const { return stop && stop->load(); }

    void set_target_baud_idx(quint8 idx) { target_baud_idx = idx; }
    void set_init_baud_idx(quint8 idx) { init_baud_idx = idx; }
    quint8 target_idx() const { return target_baud_idx; }
    quint8 init_idx() const { return init_baud_idx; }

    bool handshake1();  // awaits NAK; BAUDSET when the target differs from the initial rate
    bool handshake2();  // BAUDCHK at the new rate

    // Sends `stream` as address-carrying frames from `addr`. `callback` gets (blocks
    // taken so far, blocks acknowledged, failed attempts of this block) after every
    // attempt. A SerialError from the read or write function is not caught here.
    bool trans(QByteArrayView stream, quint32 addr, int retry = 16, const ProgressCb& callback = {});

    bool write_status_reg(quint8 cmd, int length, std::array<quint8, 2> val, int retry = 1);
    bool eraseflash(quint32 addr, quint32 len4k, bool support_large_capacity = false);
    // The device's sum of `length` bytes at `addr`; empty when the exchange failed
    // (told apart from a true sum of 0xFFFFFFFF).
    std::optional<quint32> checksum(quint32 addr, quint32 length, bool support_large_capacity = false);

    // What a wait passes over on its way to the awaited byte.
    enum class Passes {
        Beacons,   // NAK only: any other byte ends the wait unanswered
        Anything,  // every byte (an answer whose value is checked on its own)
    };
    // Waits for the byte `tc` for `units` times silent_line_limit.
    bool get_char_forever(char tc, quint32 units = 1, Passes passes = Passes::Beacons);

    qsizetype block_size() const { return mode == Mode::Xmodem1k ? 1024 : 128; }

private:
    void build_frame(QByteArrayView chunk, quint8 sequence, quint32 block_addr);
    void abort();

    Getc getc;
    Putc putc;
    Pause pause;
    Now now = [] { return std::chrono::steady_clock::now(); };
    Trailing trailing;
    const std::atomic<bool>* stop = nullptr;
    Mode mode;
    char pad;
    quint8 init_baud_idx;
    quint8 target_baud_idx;
    quint32 addr = 0;
    QByteArray frame;  // built once per block, written again unchanged on a retry
};

} // namespace vesk
