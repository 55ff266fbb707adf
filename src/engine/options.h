// The twelve run options a batch hands to each of its workers, in their fixed order:
// 0 baud-rate, 1 parity, 2 flow-control, 3 chip and 4 flash-pin indexes; 5 keep data,
// 6 reset device, 7 verification, 8 keep Wi-Fi calibration; 9 offset and 10 length
// (hexadecimal texts); 11 erase.
#pragma once

#include "settings/trace.h"
#include "soc/quarv.h"

#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>

namespace vesk {

struct IdentityRun;

struct Options {
    int idx_br = 0;
    int idx_pr = 0;
    int idx_fc = 0;
    int idx_ic = 0;
    int idx_fp = 0;
    bool keep_data = false;
    bool reset_dev = false;
    bool verification = false;
    bool keep_wifi_cal = false;
    QString offset = QStringLiteral("0");
    QString length = QStringLiteral("0");
    bool erase = false;
    // Not one of the twelve: the "adapter" section's "low_latency" key, on unless the
    // operator turned it off.
    bool low_latency = true;
    // The SHA-256 (hex) of the image the station's profile approves; empty: any image.
    QString approved_sha256 = {};
    // The release keys the station's profile pins: an image is taken only with a
    // signature by one of them beside it. Empty: no signature is asked.
    QStringList release_keys = {};
    // Who runs the batch and under what order, as the front end resolved them (the
    // settings, its pins, the command line or the window's shift): every record carries them.
    TraceValues trace = {};
    // Not settings of their own: what the batch's start found. The identity each board
    // takes a number from (nothing: none is written).
    std::shared_ptr<const IdentityRun> identity{};
    // Why the batch as a whole cannot run, said once for the batch: the settings refused
    // (by the front end before the batch starts), an image that is not the approved one
    // or identity settings the batch's start refused. Every active slot then ends
    // "PARAM Fail" with this line without opening its port.
    QString refusal{};
};

// "not the approved image: sha256 ..." when `image` is not the one `approved_sha256`
// names; empty when it is, or when no image is pinned.
QString image_digest_refusal(const QString& approved_sha256, const QByteArray& image);

inline constexpr int max_slots = 10;
using PortSlots = std::array<PortSlot, max_slots>;

// A hexadecimal text, with or without "0x"; nothing for any other text, and for a
// value that does not fit a 32-bit flash address.
std::optional<quint32> parse_hex(const QString& text);

// What the options ask the chip's flash map to keep.
inline KeepAsk keep_asked(const Options& opts) { return {opts.keep_data, opts.keep_wifi_cal}; }

// A chip erase clears the whole flash, kept areas too: with keep_data or keep_wifi_cal
// on for an area the run keeps, the two cannot both be honoured. The one line that says
// so, naming both settings; empty when they agree.
QString chip_erase_refusal(const SocQuarv& chip, const Options& opts);

} // namespace vesk
