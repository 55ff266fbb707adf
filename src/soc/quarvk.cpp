#include "soc/quarvk.h"

#include "soc/printable.h"

#include "common/console.h"
#include "soc/xmodem.h"

#include <QCryptographicHash>

#include <algorithm>
#include <vector>

namespace vesk {
namespace {

// The boot firmware's answers.
const QByteArray ping_answer = QByteArrayLiteral("ping");
const QByteArray ok_answer = QByteArrayLiteral("OK");
// The trailing blank belongs to the header: six bytes come before the digest, and leaving it out
// would shift the digest by one.
const QByteArray hash_header = QByteArrayLiteral("hashs ");
// The digest arrives as raw bytes, not as hex text, so SHA-256 takes 32.
constexpr qsizetype digest_size = 32;


QString to_hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// Puts the read timeout back on every path out of the erase, the failing ones too.
class TimeoutRestore {
public:
    // Saves the timeout in force at construction, so the guard must be created before the timeout
    // is changed.
    TimeoutRestore(SerialPort& port)
        : port(port)
        , saved(port.timeout())
    {
    }
    ~TimeoutRestore()
    {
        // A destructor must not let an exception out: that would end the program.
        try {
            port.set_timeout(saved);
        } catch (const SerialError&) {
            // The port is gone; the caller learns that from the result already.
        }
    }
    // A copy would restore the timeout a second time, at a moment nobody expects.
    TimeoutRestore(const TimeoutRestore&) = delete;
    TimeoutRestore& operator=(const TimeoutRestore&) = delete;

private:
    SerialPort& port;
    std::chrono::milliseconds saved;
};

} // namespace

SocQuarvK::SocQuarvK(const ChipParams& params, const char* class_name)
    : SocQuarv(class_name, params)
{
}

std::unique_ptr<SocQuarv> SocQuarvK::clone() const
{
    // The copy constructor is protected, so make_unique cannot reach it.
    return std::unique_ptr<SocQuarv>(new SocQuarvK(*this));
}

int SocQuarvK::get_flash_pin_idx(const QString& pin_name) const
{
    // The position in the list is the pin number: for QuarvK "QuadIOS0" gives 1. An unknown name
    // falls back to 0, the first pin set.
    const auto idx = flash_pins.indexOf(pin_name);
    return idx < 0 ? 0 : int(idx);
}

bool SocQuarvK::discover()
{
    if (!ser)
        return false;
    try {
        // Old bytes in the input would be taken for the answer. This comes before the write, so
        // the answer itself cannot be thrown away.
        ser->discard_input();
        ser->write(QByteArrayView("ping\n"));
    } catch (const SerialError&) {
        log(QStringLiteral("ping send cmd except"));
        return false;
    }

    QByteArray answer;
    try {
        // The device may put out zero bytes before it answers; a line that does so
        // without end, or too slowly, is as good as silent.
        const auto deadline = ser->time_now() + ping_answer_limit;
        // An empty read ends the wait at once. The count stops a fast run of zeros and the
        // deadline a slow one; both are tested only on a zero byte, so a real first byte is
        // accepted even when it comes late.
        for (int zeros = 0;;) {
            answer = ser->read(1);
            if (answer.isEmpty()
                || (answer.front() == '\0' && (++zeros > max_ping_zeros || ser->time_now() >= deadline))) {
                log(QStringLiteral("ping timeout"));
                return false;
            }
            if (answer.front() != '\0')
                break;
        }
        // The first byte is already in hand, so three more complete the word: after 00 00 'p' the
        // loop leaves "p" and this adds "ing".
        answer += ser->read(3);
    } catch (const SerialError&) {
        log(QStringLiteral("ping timeout"));
        return false;
    }

    if (answer == ping_answer) {
        log(QStringLiteral("ping ok"));
        return true;
    }
    log(QStringLiteral("ping fail"));
    return false;
}

bool SocQuarvK::setup(int idx_br, int idx_pc, int idx_fc, int /*pin_idx*/)
{
    // The indexes are checked before they reach the tables and before anything is sent, so a
    // refused call leaves device and port as they were. Indexes 3, 0, 0 send "ucfg 921600 0 0".
    if (idx_br < 0 || size_t(idx_br) >= table_baudrate.size() || idx_pc < 0
        || size_t(idx_pc) >= table_parity.size() || idx_fc < 0 || size_t(idx_fc) >= table_flowcontrol.size())
        return false;
    // Parity and flow control go out as their table indexes, the rate as its value.
    const QByteArray cmd = "ucfg " + QByteArray::number(table_baudrate[size_t(idx_br)]) + ' '
                           + QByteArray::number(idx_pc) + ' ' + QByteArray::number(idx_fc) + '\n';
    return _send_uart_cfg_cmd(idx_br, idx_pc, idx_fc, cmd);
}

// True means only that the command went out and our port was reopened with the new settings;
// whether the device followed is for the caller to find out. The indexes must already be in range,
// as setup() ensures.
bool SocQuarvK::_change_uart_rate_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd)
{
    if (!ser)
        return false;
    try {
        ser->write(cmd);
    } catch (const SerialError&) {
        log(QStringLiteral("ucfg send cmd except"));
        return false;
    }
    // The device needs the time to switch its own side before we switch ours.
    ser->pause(ucfg_wait);
    const LineSettings line{table_baudrate[size_t(idx_br)], table_parity[size_t(idx_pc)],
                            table_flowcontrol[size_t(idx_fc)]};
    console::out_line(QStringLiteral("chage rate to %1").arg(line.baud));
    try {
        // The port keeps its object, so ser stays valid for the steps that follow.
        ser->reopen(line);
    } catch (const SerialError&) {
        return false;
    }
    return true;
}

bool SocQuarvK::_send_uart_cfg_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd)
{
    if (!_change_uart_rate_cmd(idx_br, idx_pc, idx_fc, cmd))
        return false;
    QByteArray answer;
    try {
        // This is read after the switch, so a correct OK shows that both sides now agree on the
        // line settings.
        answer = ser->read(ok_answer.size());
    } catch (const SerialError&) {
        log(QStringLiteral("ucfg timeout"));
        return false;
    }
    if (answer == ok_answer) {
        log(QStringLiteral("ucfg success"));
        return true;
    }
    log(QStringLiteral("ucfg fail"));
    return false;
}

bool SocQuarvK::downloading(QByteArrayView fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb)
{
    return downloading_blocks(ViewSource(fw), offset, pin_idx, progress_cb);
}

bool SocQuarvK::downloading_blocks(const ImageSource& fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb)
{
    if (!ser)
        return false;
    log(QStringLiteral("download to offset %1 length %2").arg(hex0x(offset)).arg(fw.size()));
    const QByteArray cmd = "fwd 0 " + QByteArray::number(pin_idx) + ' ' + QByteArray::number(offset, 16) + " \n";
    try {
        ser->write(cmd);
    } catch (const SerialError&) {
        log(QStringLiteral("downloading send cmd except"));
        return false;
    }
    return _xmodem_send(fw, progress_cb);
}

bool SocQuarvK::_xmodem_send(const ImageSource& content, const ProgressCb& progress_cb)
{
    if (!ser)
        return false;
    XmodemSender sender(*ser, stop);
    switch (sender.send(content, progress_cb)) {
    case XmodemSender::Result::Sent:
        break;
    case XmodemSender::Result::GaveUp:
        log(QStringLiteral("xmodem transfer fail"));
        return false;
    case XmodemSender::Result::Stopped:
        log(QStringLiteral("xmodem transfer stopped"));
        return false;
    case XmodemSender::Result::PortFailed:
        log(QStringLiteral("xmodem transfer except, maybe losing uart adapter"));
        return false;
    }

    QByteArray answer;
    try {
        answer = ser->read(ok_answer.size());
    } catch (const SerialError&) {
        log(QStringLiteral("download ack timeout"));
        return false;
    }
    if (answer == ok_answer) {
        log(QStringLiteral("download success"));
        return true;
    }
    log(QStringLiteral("download fail"));
    console::out_line(printable(answer));
    return false;
}

QByteArray SocQuarvK::hash_calculating(QByteArrayView fw)
{
    // Raw bytes, the same form the device sends, so verifing() can compare the two directly.
    return QCryptographicHash::hash(fw, QCryptographicHash::Sha256);
}

QByteArray SocQuarvK::hash_calculating_blocks(const ImageSource& fw)
{
    // Stored bytes are hashed where they lie; only produced bytes pass the scratch.
    constexpr qint64 piece = 64 * 1024;
    std::vector<char> scratch(size_t(std::min(piece, std::max<qint64>(fw.size(), 1))));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 pos = 0; pos < fw.size();) {
        const QByteArrayView bytes = fw.chunk(pos, piece, scratch);
        hash.addData(bytes);
        pos += bytes.size();
    }
    return hash.result();
}

bool SocQuarvK::verifing(quint32 /*offset*/, qint64 fw_len, const QByteArray& digest)
{
    device_digest.clear();
    if (!ser)
        return false;
    // Only the length goes out: the query has no offset field.
    const QByteArray cmd = "hashq " + QByteArray::number(fw_len) + " 0 0 \n";
    try {
        ser->write(cmd);
    } catch (const SerialError&) {
        log(QStringLiteral("verifing send cmd except"));
        return false;
    }

    QByteArray header;
    QByteArray remote;
    try {
        TimeoutRestore restore(*ser);
        const qint64 mib = (fw_len + (1 << 20) - 1) >> 20;
        ser->set_timeout(ser->timeout() + hash_time_per_mib * mib);
        header = ser->read(hash_header.size());
        remote = ser->read(digest_size);
    } catch (const SerialError&) {
        log(QStringLiteral("get remote hash timeout"));
        return false;
    }

    log(QStringLiteral("SRC hash: %1").arg(to_hex(digest)));
    log(QStringLiteral("DST hash: %1").arg(to_hex(remote)));
    if (header != hash_header) {
        log(QStringLiteral("wrong response"));
        return false;
    }
    device_digest = remote;
    if (remote == digest) {
        log(QStringLiteral("hash match"));
        return true;
    }
    log(QStringLiteral("hash mismatch"));
    return false;
}

bool SocQuarvK::erasing(const QString& mode, quint32 offset, quint32 size)
{
    if (!ser)
        return false;
    offset = flash_map().console_offset(offset);

    QByteArray cmd;
    if (mode == QLatin1String("chip"))
        cmd = QByteArrayLiteral("ceras 0 0\n");
    else if (mode == QLatin1String("sector"))
        cmd = "seras " + QByteArray::number(offset, 16) + ' ' + QByteArray::number(size, 16) + " 0 0\n";
    else
        return false;

    // Discard before the write: discarding output right after it could drop the command.
    try {
        ser->discard_input();
        ser->discard_output();
    } catch (const SerialError&) {
        return false;
    }
    try {
        ser->write(cmd);
    } catch (const SerialError&) {
        log(QStringLiteral("erasing send cmd except"));
        return false;
    }

    QByteArray answer;
    try {
        TimeoutRestore restore(*ser);
        ser->set_timeout(erase_timeout);
        answer = ser->read(ok_answer.size());
    } catch (const SerialError&) {
        log(QStringLiteral("%1 erase exception").arg(mode));
        return false;
    }
    if (answer == ok_answer) {
        log(QStringLiteral("%1 erase success").arg(mode));
        return true;
    }
    log(QStringLiteral("%1 erase fail").arg(mode));
    return false;
}

void SocQuarvK::disconnect_reset()
{
    if (!ser)
        return;
    try {
        // No answer is awaited, and with no result to return, a failed write can only be logged.
        ser->write(QByteArrayView("disc\n"));
    } catch (const SerialError&) {
        log(QStringLiteral("disc send cmd except"));
    }
}

} // namespace vesk
