#include "soc/quarvt.h"

#include "common/console.h"

namespace vesk {
namespace {

constexpr quint64 address_space = quint64(1) << 32;

quint64 round_up(quint64 n, quint64 unit) { return (n + unit - 1) / unit * unit; }

} // namespace

SocQuarvT::SocQuarvT(const ChipParams& params, const char* class_name, const LoaderMember& member)
    : SocQuarv(class_name, params)
    , variant(member)
{
}

// A copy takes the parameters, never the link: the link's functions are bound to the
// port of the copy that made it.
SocQuarvT::SocQuarvT(const SocQuarvT& other)
    : SocQuarv(other)
    , target_rate(other.target_rate)
    , variant(other.variant)
{
}

std::unique_ptr<SocQuarv> SocQuarvT::clone() const { return std::unique_ptr<SocQuarv>(new SocQuarvT(*this)); }

bool SocQuarvT::fits(quint64 addr, quint64 len, const QString& what) const
{
    if (addr + len <= address_space)
        return true;
    log(QStringLiteral("%1 of %2 bytes at %3 runs past the 32-bit address space").arg(what).arg(len).arg(hex0x(addr)));
    return false;
}

void SocQuarvT::_update_baudrate(qint32 rate)
{
    log(QStringLiteral("rate update %1").arg(rate));
    LineSettings line = ser->line_settings();
    line.baud = rate;
    ser->reopen(line);
    // What arrived while the two sides were at different rates is no answer to anything.
    ser->discard_input();
}

int SocQuarvT::_get_nak_cnt(std::chrono::milliseconds period)
{
    int count = 0;
    try {
        ser->pause(period);
        // What has arrived, in one bounded read: a device that chatters without end
        // cannot keep the count going.
        const QByteArray heard = ser->read_waiting();
        for (char c : heard)
            if (c == ZYKXMODEM::NAK)
                ++count;
        // A chip in its download mode says NAK and nothing else: NAKs among other bytes
        // are a floating or miswired line, not a device.
        if (count != heard.size()) {
            log(QStringLiteral("ping: %1 of %2 bytes heard are not NAK").arg(heard.size() - count).arg(heard.size()));
            return 0;
        }
    } catch (const SerialError&) {
        log(QStringLiteral("ping except: get nak"));
    }
    return count;
}

bool SocQuarvT::discover()
{
    if (!ser)
        return false;
    log(QStringLiteral("start ping"));
    if (_get_nak_cnt() > 0) {
        log(QStringLiteral("ping ok"));
        return true;
    }
    log(QStringLiteral("ping reboot uartburn"));
    try {
        _update_baudrate(reboot_rate);
        ser->write(QByteArrayView("\x1b\r\n"));
        ser->pause(reboot_gap);
        ser->write(QByteArrayView("reboot uartburn\r\n"));
        ser->pause(reboot_gap);
    } catch (const SerialError&) {
        return false;
    }
    if (_get_nak_cnt() == 0) {
        log(QStringLiteral("no nak after reboot to uartburn"));
        return false;
    }
    log(QStringLiteral("ping ok"));
    return true;
}

bool SocQuarvT::still_answers()
{
    if (!ser)
        return false;
    // Only beacons sent while it listens count: ones left from before would answer for
    // a board already taken off.
    try {
        ser->discard_input();
    } catch (const SerialError&) {
        return false;
    }
    return _get_nak_cnt() > 0;
}

bool SocQuarvT::_download_content(ZYKXMODEM& link, QByteArrayView image, quint32 addr, const ProgressCb& callback)
{
    try {
        log(QStringLiteral("handshake1"));
        if (!link.handshake1()) {
            log(QStringLiteral("handshake1 fail"));
            return false;
        }
        _update_baudrate(target_rate);
        if (variant.switch_pause.count() > 0)
            ser->pause(variant.switch_pause);
        log(QStringLiteral("handshake2"));
        if (!link.handshake2()) {
            log(QStringLiteral("handshake2 fail"));
            return false;
        }
        ser->discard_input();
        ser->discard_output();
        log(QStringLiteral("download flash loader"));
        return link.trans(image, addr, variant.retry_limit, callback);
    } catch (const SerialError&) {
        log(QStringLiteral("except download content"));
        return false;
    }
}

bool SocQuarvT::setup(int idx_br, int /*idx_pc*/, int /*idx_fc*/, int /*pin_idx*/)
{
    if (!ser || idx_br < 0 || size_t(idx_br) >= table_baudrate.size() || !loader_dst)
        return false;
    // Without the loader there is nothing to talk to after the upload: say so and
    // send nothing, rather than upload an empty loader and wait on its silence.
    if (!fw_loader || fw_loader->isEmpty()) {
        if (fw_loader)
            log(QStringLiteral("the flash loader of %1 is empty").arg(name));
        else
            log(loader_missing.isEmpty() ? QStringLiteral("no flash loader for %1").arg(name) : loader_missing);
        return false;
    }
    if (!fits(*loader_dst, quint64(round_up(quint64(fw_loader->size()), 1024)), QStringLiteral("flash loader")))
        return false;
    try {
        _update_baudrate(init_baud);
        target_rate = table_baudrate[size_t(idx_br)];
        log(QStringLiteral("init zyk xmodem"));
        SerialPort* port = ser;
        modem = std::make_unique<ZYKXMODEM>([port](qsizetype n) { return port->read(n); },
                                            [port](QByteArrayView b) { port->write(b); },
                                            [port](std::chrono::milliseconds t) { port->pause(t); },
                                            ZYKXMODEM::Mode::Xmodem1k, char(0xFF), get_baudrate_idx(init_baud));
        modem->set_target_baud_idx(get_baudrate_idx(target_rate));
        modem->set_now([port] { return port->time_now(); });
        modem->set_trailing([port] { return port->read_waiting(); });
        modem->set_stop(stop);
        if (!_download_content(*modem, *fw_loader, *loader_dst)) {
            log(QStringLiteral("xmodem fail"));
            return false;
        }
        ser->pause(loader_start);
        _update_baudrate(init_baud);
        return modem->write_status_reg(status_write_cmd, 1, {0x00, 0x00}, status_write_attempts);
    } catch (const SerialError&) {
        log(QStringLiteral("except ucfg"));
        return false;
    }
}

bool SocQuarvT::downloading(QByteArrayView fw, quint32 offset, int /*pin_idx*/, const ProgressCb& progress_cb)
{
    if (!ser || !modem)
        return false;
    // The link writes whole 1 KiB blocks; all of them must lie in the address space,
    // and the erase count must fit its field.
    if (!fits(offset, round_up(quint64(fw.size()), 1024), QStringLiteral("image")))
        return false;
    const quint64 sectors = round_up(quint64(fw.size()), ZYKXMODEM::sector_size) / ZYKXMODEM::sector_size;
    if (sectors > ZYKXMODEM::max_sectors) {
        log(QStringLiteral("image of %1 bytes needs %2 sectors erased, more than one erase can ask for")
                .arg(fw.size())
                .arg(sectors));
        return false;
    }
    // A write over flash that was not erased keeps only the bits both agree on: an
    // unconfirmed erase fails the download rather than leave a board half written.
    erase_failure.clear();
    if (!modem->eraseflash(offset, quint32(sectors), variant.long_form)) {
        erase_failure = QStringLiteral("erase of %1 sectors at %2 before download not confirmed")
                            .arg(sectors)
                            .arg(hex0x(offset));
        log(QStringLiteral("erase before download fail"));
        log(erase_failure);
        return false;
    }
    const bool ok = _download_content(*modem, fw, offset, progress_cb);
    try {
        _update_baudrate(init_baud);
    } catch (const SerialError&) {
        return false;
    }
    return ok;
}

quint32 SocQuarvT::checksum_of(QByteArrayView fw)
{
    quint32 sum = 0;
    for (qsizetype i = 0; i < fw.size(); ++i)
        sum += quint32(quint8(fw[i])) << (8 * (i % 4));
    return sum;
}

QByteArray SocQuarvT::hash_calculating(QByteArrayView fw)
{
    const quint32 sum = checksum_of(fw);
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((sum >> (8 * i)) & 0xFF);
    return out;
}

bool SocQuarvT::verifing(quint32 offset, qint64 fw_len, const QByteArray& digest)
{
    if (!ser || !modem || digest.size() != 4 || fw_len < 0)
        return false;
    const quint64 field_max = variant.long_form ? 0xFFFFFFFFull : ZYKXMODEM::short_field_max;
    if (quint64(fw_len) > field_max) {
        log(QStringLiteral("checksum of %1 bytes does not fit the command's length field").arg(fw_len));
        return false;
    }
    if (!fits(offset, quint64(fw_len), QStringLiteral("checksum")))
        return false;
    quint32 src = 0;
    for (int i = 0; i < 4; ++i)
        src |= quint32(quint8(digest[i])) << (8 * i);

    try {
        ser->discard_input();
        if (variant.checksum_empties_output)
            ser->discard_output();
    } catch (const SerialError&) {
        return false;
    }
    const quint32 addr = offset - variant.checksum_rebase;  // modulo 2^32
    if (variant.checksum_pause.count() > 0)
        ser->pause(variant.checksum_pause);
    const std::optional<quint32> dst = modem->checksum(addr, quint32(fw_len), variant.long_form);

    log(QStringLiteral("SRC checksum: %1").arg(hex0x(src)));
    log(QStringLiteral("DST checksum: %1").arg(hex0x(dst.value_or(0xFFFFFFFFu))));
    // A failed exchange never verifies, even against an image whose sum is 0xFFFFFFFF.
    if (dst && *dst == src) {
        log(QStringLiteral("checksum match"));
        return true;
    }
    log(QStringLiteral("checksum mismatch"));
    return false;
}

bool SocQuarvT::erasing(const QString& mode, quint32 offset, quint32 size)
{
    if (mode == QLatin1String("chip")) {
        console::out_line(QStringLiteral("No support chip erase function"));
        return false;
    }
    if (mode != QLatin1String("sector") || !ser || !modem)
        return false;
    const quint64 sectors = round_up(size, ZYKXMODEM::sector_size) / ZYKXMODEM::sector_size;
    if (sectors > ZYKXMODEM::max_sectors) {
        log(QStringLiteral("erase of %1 bytes needs %2 sectors, more than one erase can ask for").arg(size).arg(sectors));
        return false;
    }
    if (!fits(offset, sectors * ZYKXMODEM::sector_size, QStringLiteral("erase")))
        return false;
    return modem->eraseflash(offset, quint32(sectors), variant.long_form);
}

void SocQuarvT::disconnect_reset()
{
    if (!ser)
        return;
    log(QStringLiteral("reset target"));
    try {
        const char esc = ESC;
        ser->write(QByteArrayView(&esc, 1));
    } catch (const SerialError&) {
        // The reset is the last word; a port that fails here changes nothing.
    }
}

} // namespace vesk
