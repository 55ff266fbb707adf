// QuarvK: the boot firmware reads short text commands, one per line, and answers with
// short fixed texts; images travel over XMODEM-1K after "fwd".
#pragma once

#include "soc/quarv.h"

#include <chrono>

namespace vesk {

class SocQuarvK : public SocQuarv {
public:
    explicit SocQuarvK(const ChipParams& params, const char* class_name = "SocQuarvK");

    std::unique_ptr<SocQuarv> clone() const override;
    int get_flash_pin_idx(const QString& pin_name) const override;

    bool discover() override;
    bool setup(int idx_br, int idx_pc, int idx_fc, int pin_idx) override;
    bool downloading(QByteArrayView fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb) override;
    QByteArray hash_calculating(QByteArrayView fw) override;
    bool verifing(quint32 offset, qint64 fw_len, const QByteArray& digest) override;
    bool erasing(const QString& mode, quint32 offset, quint32 size) override;
    void disconnect_reset() override;

    // A line of zero bytes before "ping" is skipped, but not without end: neither in
    // bytes nor in time.
    static constexpr int max_ping_zeros = 4096;
    // A device in download state answers the ping within milliseconds; the leading
    // zeros come from its UART waking up and arrive at once. Three seconds is far
    // beyond any real answer, yet a device that trickles zeros (one every 0.9 s
    // passes each 1 s read) no longer holds its slot for an hour: discovery ends
    // within this limit plus two read timeouts (the read that crosses it and the
    // read of the last three bytes), whatever the device sends.
    static constexpr std::chrono::seconds ping_answer_limit{3};
    static constexpr std::chrono::milliseconds ucfg_wait{300};
    static constexpr std::chrono::seconds erase_timeout{40};

protected:
    SocQuarvK(const SocQuarvK&) = default;

    bool _xmodem_send(QByteArrayView content, const ProgressCb& progress_cb);
    bool _change_uart_rate_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd);
    bool _send_uart_cfg_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd);
};

} // namespace vesk
