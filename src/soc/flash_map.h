// One chip's flash as every layer sees it: the window its addresses may use, the areas
// a run can keep, the sector its device erases, and the rules that combine them (the
// range a run keeps, the passes of a write or an erase around it, where an identity
// may go). The chip's catalogue row feeds it through its driver's parameters
// (SocQuarv::flash_map()); the front ends, the batch start, the job, the identity and
// the drivers ask it and keep no rule of their own. Each refusal is said here, in one
// line.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace vesk {

// A half-open flash range [start, end) in the model's download address space.
struct Area {
    quint32 start = 0;
    quint32 end = 0;
    bool operator==(const Area&) const = default;
};

// "0x" and lower-case hex without leading zeros: 0x0, 0x1000
QString hex0x(quint64 value);

// A transfer writes whole blocks: the device does not know the image's length and
// stores the fill of the last block too.
inline constexpr qint64 transfer_block = 1024;

// No serial NOR part holds more than 256 MiB: a range that ends further than this past
// the chip's flash base names no flash, and a length there would stream hours of fill.
inline constexpr quint64 max_flash_span = quint64(256) * 1024 * 1024;

// The kept range of one write or erase (enabled: the range meets it).
struct KeepRange {
    bool enabled = false;
    quint32 start = 0;
    quint32 end = 0;
};

// What a run asks to keep: the settings keep_data and keep_wifi_cal.
struct KeepAsk {
    bool data = false;
    bool cal = false;
};

// [from, to) in the chip's address space; empty when to is not above from.
struct Span {
    quint64 from = 0;
    quint64 to = 0;
    quint64 size() const { return to > from ? to - from : 0; }
    bool contains(const Span& inner) const { return inner.from >= from && inner.to <= to; }
    QString text() const;  // "[0x1000,0x2000)"
    bool operator==(const Span&) const = default;
};

// A write or an erase as the chip carries it out: the kept range it goes around and
// its two passes, the first ending at the kept start and the second beginning at the
// kept end (without a kept range the first is the whole range and the second empty;
// an empty second pass starts at the kept end, as the run log says it), or the one
// line that says why it cannot be carried out.
struct FlashPlan {
    KeepRange keep;
    Span pass1;
    Span pass2;
    QString refused;
};

struct FlashMap {
    QString chip;                    // the model's name, as refusals say it
    quint32 base = 0;                // the address of flash offset 0
    std::optional<Area> data_area;   // the user-data area a run can keep
    std::optional<Area> cal_area;    // the Wi-Fi calibration area
    bool cal_keepable = false;       // the calibration area can be kept at all
    quint32 sector = 0;              // the device erases whole sectors of this size (0: exactly the range asked)

    // The chip's flash window: [base, window_end()).
    quint64 window_end() const { return quint64(base) + max_flash_span; }
    bool below_base(quint64 addr) const { return addr < base; }

    // Whether a run can keep each area on this chip at all (the front ends offer the
    // choice only then), and whether a run with `ask` keeps it.
    bool can_keep_data() const { return data_area.has_value(); }
    bool can_keep_cal() const { return cal_keepable && cal_area.has_value(); }
    bool keeps_data(KeepAsk ask) const { return ask.data && can_keep_data(); }
    bool keeps_cal(KeepAsk ask) const { return ask.cal && can_keep_cal(); }

    // The range a run with `ask` keeps: the data area, the calibration area, or both
    // joined (a chip's two areas touch); none when it keeps nothing.
    std::optional<Area> kept(KeepAsk ask) const;
    // That range for a write or erase of `size` bytes at `addr`: not enabled when the
    // range misses it.
    KeepRange kept_for(quint64 addr, quint64 size, KeepAsk ask) const;

    // Why `size` bytes at `addr` cannot be carried out on this chip: the range must
    // lie in the 32-bit address space (its size too: the devices take a 32-bit length)
    // and in the chip's flash window (from the base, where below it the device still
    // reaches its flash through the low address bits with no kept range guarding it,
    // up to max_flash_span past it). `what` names the range ("write", "erase",
    // "identity"). Empty when it can.
    QString range_problem(quint64 addr, quint64 size, const QString& what) const;

    // A download of `size` bytes (the padded or cut image) at `offset`: the window,
    // then the fill of the last block before the kept range, then the device's
    // sector erases, none of which may reach into the kept range.
    FlashPlan write_plan(quint32 offset, quint64 size, KeepAsk ask) const;
    // An erase of `size` bytes at `offset`: the window, then the device's sectors.
    FlashPlan erase_plan(quint32 offset, quint64 size, KeepAsk ask) const;

    // Why an identity of `size` bytes at `address` cannot go into a run with `ask`:
    // outside the window, touching an area the run keeps (whether or not the image
    // reaches it), or, when the write range is known, outside it (the identity is
    // patched into the image's bytes, so it goes out in the image's own passes).
    QString identity_problem(quint64 address, quint64 size, KeepAsk ask, std::optional<Span> write) const;

    // The address the console family's commands take for `addr`: the offset in the
    // flash for an address above the base; the base itself and any address below it go
    // out as they are, as that driver has always sent them (both chips of the family
    // have base 0, where every address is its own offset).
    quint32 console_offset(quint32 addr) const { return addr > base ? addr - base : addr; }

private:
    // The first of the two passes whose erase, rounded out to the device's sectors,
    // reaches into the kept range: its line; empty when neither does.
    QString sector_problem(const Span& first, const Span& second, KeepAsk ask) const;
    FlashPlan passes(quint64 from, quint64 to, KeepAsk ask) const;
};

} // namespace vesk
