// The flash-loader family: QuarvT, QuarvM, TX6130 and TX6120. The chip's ROM takes an
// address-carrying XMODEM upload into RAM; the driver uploads the maker's flash loader
// there, and the loader then erases, writes and sums the flash over the same link
// (ZYKXMODEM). One class holds the whole behaviour; what differs between members is
// the member's data (LoaderMember), handed down by each class of the tree.
#pragma once

#include "soc/quarv.h"
#include "soc/zykxmodem.h"

#include <chrono>
#include <memory>

namespace vesk {

// What one member of the family does differently.
struct LoaderMember {
    bool long_form = false;                       // erase and checksum with 32-bit fields
    std::chrono::milliseconds switch_pause{0};    // after moving the port to the target rate
    int retry_limit = 4;                          // per frame, for the loader and the image
    quint32 checksum_rebase = 0;                  // subtracted from the checksum's address
    bool checksum_empties_output = false;         // empty the output too before the checksum
    std::chrono::milliseconds checksum_pause{0};  // before the checksum command
};

class SocQuarvT : public SocQuarv {
public:
    static constexpr LoaderMember member_data{};

    explicit SocQuarvT(const ChipParams& params, const char* class_name = "SocQuarvT",
                       const LoaderMember& member = member_data);

    std::unique_ptr<SocQuarv> clone() const override;

    static quint8 get_baudrate_idx(qint32 rate) { return ZYKXMODEM::rate_index(rate); }

    bool discover() override;
    // The ROM and the loader beacon NAK while idle: listening is enough, and the reboot
    // request discover may send would restart a board that is only slow to beacon.
    bool still_answers() override;
    bool setup(int idx_br, int idx_pc, int idx_fc, int pin_idx) override;
    bool downloading(QByteArrayView fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb) override;
    QByteArray hash_calculating(QByteArrayView fw) override;  // the 32-bit sum, 4 bytes little-endian
    bool verifing(quint32 offset, qint64 fw_len, const QByteArray& digest) override;
    bool erasing(const QString& mode, quint32 offset, quint32 size) override;
    void disconnect_reset() override;

    // The sum of the bytes as 32-bit little-endian words, the tail padded with zeros.
    static quint32 checksum_of(QByteArrayView fw);

    static constexpr qint32 reboot_rate = 115200;  // the application console's rate
    static constexpr std::chrono::milliseconds nak_period{200};
    static constexpr std::chrono::milliseconds reboot_gap{20};
    static constexpr std::chrono::milliseconds loader_start{20};  // before talking to the loader
    static constexpr char ESC = 0x1B;
    static constexpr quint8 status_write_cmd = 0x01;  // flash command of the status-register write
    static constexpr int status_write_attempts = 3;

    const LoaderMember& member() const { return variant; }
    qint32 target_rate = 0;

protected:
    SocQuarvT(const SocQuarvT& other);

    void _update_baudrate(qint32 rate);
    int _get_nak_cnt(std::chrono::milliseconds period = nak_period);
    bool _download_content(ZYKXMODEM& link, QByteArrayView image, quint32 addr, const ProgressCb& callback = {});

private:
    bool fits(quint64 addr, quint64 len, const QString& what) const;

    LoaderMember variant;
    std::unique_ptr<ZYKXMODEM> modem;  // made by setup, for this copy's job only
};

class SocQuarvM : public SocQuarvT {
public:
    static constexpr LoaderMember member_data{};

    explicit SocQuarvM(const ChipParams& params, const char* class_name = "SocQuarvM",
                       const LoaderMember& member = member_data)
        : SocQuarvT(params, class_name, member) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::unique_ptr<SocQuarv>(new SocQuarvM(*this)); }

protected:
    SocQuarvM(const SocQuarvM&) = default;
};

// The large-capacity chips: 32-bit erase and checksum fields, a settling pause after
// the rate switch, many NAKs tolerated per frame, and the checksum addressed from the
// flash's own offset 0.
class SocTX6130 : public SocQuarvM {
public:
    static constexpr LoaderMember member_data{.long_form = true,
                                              .switch_pause = std::chrono::milliseconds(500),
                                              .retry_limit = 5000,
                                              .checksum_rebase = 0x08000000,
                                              .checksum_empties_output = true,
                                              .checksum_pause = std::chrono::milliseconds(2000)};

    explicit SocTX6130(const ChipParams& params, const char* class_name = "SocTX6130",
                       const LoaderMember& member = member_data)
        : SocQuarvM(params, class_name, member) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::unique_ptr<SocQuarv>(new SocTX6130(*this)); }

protected:
    SocTX6130(const SocTX6130&) = default;
};

class SocTX6120 : public SocTX6130 {
public:
    static constexpr LoaderMember member_data = SocTX6130::member_data;

    explicit SocTX6120(const ChipParams& params, const char* class_name = "SocTX6120",
                       const LoaderMember& member = member_data)
        : SocTX6130(params, class_name, member) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::unique_ptr<SocQuarv>(new SocTX6120(*this)); }

protected:
    SocTX6120(const SocTX6120&) = default;
};

} // namespace vesk
