#include "soc/zykxmodem.h"

#include "soc/printable.h"

#include <algorithm>
#include <cstring>

namespace vesk {
namespace {

constexpr quint32 mib = 1024 * 1024;

// The received bytes as they can be shown in a diagnostic line.
QString shown(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("nothing");
    return printable(bytes);
}

void put_le(QByteArray& out, quint32 value, int width)
{
    for (int i = 0; i < width; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

} // namespace

quint8 ZYKXMODEM::rate_index(qint32 rate)
{
    const auto at = std::find(rom_rates.begin(), rom_rates.end(), rate);
    return at == rom_rates.end() ? default_baud_idx : quint8(at - rom_rates.begin());
}

ZYKXMODEM::ZYKXMODEM(Getc getc, Putc putc, Pause pause, Mode mode, char pad, quint8 init_baud_idx)
    : getc(std::move(getc))
    , putc(std::move(putc))
    , pause(std::move(pause))
    , mode(mode)
    , pad(pad)
    , init_baud_idx(init_baud_idx)
    , target_baud_idx(init_baud_idx)
{
}

void ZYKXMODEM::abort() { putc(XmodemSender::abort_sequence()); }

bool ZYKXMODEM::get_char_forever(char tc, quint32 units, Passes passes)
{
    const auto deadline = now() + silent_line_limit * std::max<quint32>(units, 1);
    for (;;) {
        if (stopped())
            return false;
        QByteArray b;
        try {
            b = getc(1);
        } catch (const SerialError&) {
            return false;
        }
        if (!b.isEmpty() && b.front() == tc)
            return true;
        // A device says nothing but NAK while it waits or works; any other byte where its
        // answer should be is not from a device speaking this link (a floating or miswired
        // line), and an ACK found later among such bytes proves nothing.
        if (!b.isEmpty() && b.front() != NAK && passes == Passes::Beacons) {
            qCCritical(lc_xmodem, "expected %s; got %s", qPrintable(shown(QByteArray(1, tc))),
                       qPrintable(shown(b)));
            return false;
        }
        // Beacons and silence alike: only the clock ends the wait.
        if (now() >= deadline)
            return false;
    }
}

bool ZYKXMODEM::handshake1()
{
    if (!get_char_forever(NAK))
        return false;
    if (target_baud_idx != init_baud_idx) {
        const char cmd[] = {BAUDSET, char(target_baud_idx)};
        try {
            putc(QByteArrayView(cmd, sizeof cmd));
        } catch (const SerialError&) {
            return false;
        }
        if (!get_char_forever(ACK))
            return false;
    }
    return !stopped();
}

bool ZYKXMODEM::handshake2()
{
    if (stopped())
        return false;
    const char cmd = BAUDCHK;
    try {
        putc(QByteArrayView(&cmd, 1));
    } catch (const SerialError&) {
        return false;
    }
    return get_char_forever(ACK) && !stopped();
}

void ZYKXMODEM::build_frame(QByteArrayView chunk, quint8 sequence, quint32 block_addr)
{
    const qsizetype size = block_size();
    frame.resize(frame_overhead + size);
    char* f = frame.data();
    const auto head = XmodemSender::header(mode == Mode::Xmodem1k ? STX : SOH, sequence);
    std::copy(head.begin(), head.end(), f);
    char* body = f + head.size();
    for (int i = 0; i < 4; ++i)
        body[i] = char((block_addr >> (8 * i)) & 0xFF);
    std::memcpy(body + 4, chunk.data(), size_t(chunk.size()));
    std::memset(body + 4 + chunk.size(), pad, size_t(size - chunk.size()));
    // The sum covers the address and the data, not the header.
    f[frame.size() - 1] = char(XmodemSender::checksum(QByteArrayView(body, 4 + size)));
}

bool ZYKXMODEM::trans(QByteArrayView stream, quint32 start, int retry, const ProgressCb& callback)
{
    const qsizetype size = block_size();
    addr = start;
    int error_count = 0;
    int success_count = 0;
    int total_packets = 0;
    int silent_attempts = 0;
    quint8 sequence = 1;  // wraps from 255 to 0 by its type
    qCDebug(lc_xmodem, "Begin start sequence, packet_size=%d", int(size));

    for (qsizetype pos = 0; pos < stream.size(); pos += size) {
        ++total_packets;
        build_frame(stream.sliced(pos, std::min(size, stream.size() - pos)), sequence, addr);
        addr += quint32(size);
        for (;;) {
            // Between frames and between the tries of one: a device that answers NAK
            // thousands of times must not hold a stop for the whole retry limit.
            if (stopped()) {
                qCWarning(lc_xmodem, "send: stopped at block %d, aborting.", int(sequence));
                abort();
                return false;
            }
            qCDebug(lc_xmodem, "send: block %d", int(sequence));
            putc(frame);
            pause(frame_pause);
            const QByteArray answer = getc(1);
            // The receiver answers a frame with one byte and then waits for the next
            // frame (beaconing NAK at most): an ACK with other bytes behind it, or a byte
            // that is neither ACK nor NAK, is a line that carries something other than
            // this receiver.
            if (!answer.isEmpty() && answer.front() != ACK && answer.front() != NAK) {
                qCCritical(lc_xmodem, "send error: expected ACK or NAK; got %s for block %d, aborting.",
                           qPrintable(shown(answer)), int(sequence));
                abort();
                return false;
            }
            if (answer.size() == 1 && answer.front() == ACK && trailing) {
                const QByteArray behind = trailing();
                if (std::any_of(behind.begin(), behind.end(), [](char c) { return c != NAK; })) {
                    qCCritical(lc_xmodem, "send error: ACK for block %d followed by %s, aborting.", int(sequence),
                               qPrintable(shown(behind)));
                    abort();
                    return false;
                }
            }
            if (answer.size() == 1 && answer.front() == ACK) {
                ++success_count;
                if (callback)
                    callback(total_packets, success_count, error_count);
                error_count = 0;
                silent_attempts = 0;
                ++sequence;
                break;
            }
            qCCritical(lc_xmodem, "send error: expected ACK; got %s for block %d", qPrintable(shown(answer)),
                       int(sequence));
            ++error_count;
            silent_attempts = answer.isEmpty() ? silent_attempts + 1 : 0;
            if (callback)
                callback(total_packets, success_count, error_count);
            if (error_count > retry) {
                qCCritical(lc_xmodem, "send error: NAK received %d times, aborting.", error_count);
                abort();
                return false;
            }
            if (silent_attempts >= silent_attempts_limit) {
                qCCritical(lc_xmodem, "send error: no answer to %d attempts in a row, aborting.", silent_attempts);
                abort();
                return false;
            }
        }
    }

    qCDebug(lc_xmodem, "send: at EOF");
    const char eot = EOT;
    for (;;) {
        if (stopped()) {
            qCWarning(lc_xmodem, "send: stopped before EOT, aborting.");
            abort();
            return false;
        }
        qCDebug(lc_xmodem, "sending EOT, awaiting ACK");
        putc(QByteArrayView(&eot, 1));
        const QByteArray answer = getc(1);
        if (answer.size() == 1 && answer.front() == ACK) {
            qCInfo(lc_xmodem, "Transmission successful (ACK received).");
            return true;
        }
        if (!answer.isEmpty() && answer.front() != NAK) {
            qCCritical(lc_xmodem, "send error: expected ACK or NAK after EOT; got %s, aborting.",
                       qPrintable(shown(answer)));
            abort();
            return false;
        }
        qCCritical(lc_xmodem, "send error: expected ACK; got %s", qPrintable(shown(answer)));
        ++error_count;
        silent_attempts = answer.isEmpty() ? silent_attempts + 1 : 0;
        if (error_count > retry || silent_attempts >= silent_attempts_limit) {
            qCWarning(lc_xmodem, "EOT was not ACKd, aborting transfer");
            abort();
            return false;
        }
    }
}

bool ZYKXMODEM::write_status_reg(quint8 cmd, int length, std::array<quint8, 2> val, int retry)
{
    if (length != 1 && length != 2)
        return false;
    QByteArray out;
    out += WRITESTATUS;
    out += char(cmd);
    out += char(length);
    for (int i = 0; i < length; ++i)
        out += char(val[size_t(i)]);
    for (int attempt = 0; attempt < retry && !stopped(); ++attempt) {
        if (!get_char_forever(NAK))
            continue;
        try {
            putc(out);
        } catch (const SerialError&) {
            continue;
        }
        if (get_char_forever(ACK))
            return true;
    }
    return false;
}

bool ZYKXMODEM::eraseflash(quint32 start, quint32 len4k, bool support_large_capacity)
{
    if (len4k > max_sectors)
        return false;  // the count field is 16 bits; never cut it
    if (!get_char_forever(NAK))
        return false;
    QByteArray out;
    out += XMERASE;
    put_le(out, start, support_large_capacity ? 4 : 3);
    put_le(out, len4k, 2);
    try {
        putc(out);
    } catch (const SerialError&) {
        return false;
    }
    // One unit of the wait per 10 sectors: the erase takes longer the more it erases.
    return get_char_forever(ACK, len4k / 10 + 1);
}

std::optional<quint32> ZYKXMODEM::checksum(quint32 start, quint32 length, bool support_large_capacity)
{
    if (!get_char_forever(NAK))
        return std::nullopt;
    const int width = support_large_capacity ? 4 : 3;
    QByteArray out;
    out += CHECKSUM;
    put_le(out, start, width);
    put_le(out, length, width);
    try {
        putc(out);
    } catch (const SerialError&) {
        return std::nullopt;
    }
    try {
        // One unit of the wait per MiB summed. Beacons queued before the device took
        // the command, and any noise, are passed over on the way to the marker: the sum
        // that follows is compared with the image's, so noise cannot pass for it.
        if (!get_char_forever(CHECKSUM, length / mib + 1, Passes::Anything))
            return std::nullopt;
        const QByteArray sum = getc(4);
        if (sum.size() != 4)
            return std::nullopt;
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value |= quint32(quint8(sum[i])) << (8 * i);
        return value;
    } catch (const SerialError&) {
        return std::nullopt;
    }
}

} // namespace vesk
