#include "soc/flash_map.h"

#include <algorithm>

namespace vesk {
namespace {

constexpr quint64 address_space = 0x100000000ull;

quint64 round_up(quint64 n, quint64 unit) { return (n + unit - 1) / unit * unit; }

} // namespace

QString hex0x(quint64 value) { return QStringLiteral("0x") + QString::number(value, 16); }

QString Span::text() const { return QStringLiteral("[%1,%2)").arg(hex0x(from), hex0x(to)); }

std::optional<Area> FlashMap::kept(KeepAsk ask) const
{
    std::optional<Area> keep;
    if (keeps_data(ask))
        keep = *data_area;
    if (keeps_cal(ask)) {
        const Area cal = *cal_area;
        if (!keep)
            keep = cal;
        else if (cal.start == keep->end)
            keep->end = cal.end;
        else if (cal.end == keep->start)
            keep->start = cal.start;
    }
    return keep;
}

KeepRange FlashMap::kept_for(quint64 addr, quint64 size, KeepAsk ask) const
{
    const std::optional<Area> keep = kept(ask);
    if (!keep || addr + size <= keep->start || addr >= keep->end)
        return keep ? KeepRange{false, keep->start, keep->end} : KeepRange{};
    return {true, keep->start, keep->end};
}

QString FlashMap::range_problem(quint64 addr, quint64 size, const QString& what) const
{
    if (size >= address_space || addr > address_space - size)
        return QStringLiteral("%1 range 0x%2 + 0x%3 bytes does not fit the 32-bit address space")
            .arg(what)
            .arg(addr, 0, 16)
            .arg(size, 0, 16);
    if (below_base(addr))
        return QStringLiteral("%1 address 0x%2 lies below the flash base 0x%3 of %4")
            .arg(what)
            .arg(addr, 0, 16)
            .arg(base, 0, 16)
            .arg(chip);
    const quint64 limit = window_end();
    if (addr + size > limit)
        return QStringLiteral("%1 range 0x%2 + 0x%3 bytes ends at 0x%4, past the limit 0x%5 (%6 MiB from the flash "
                              "base 0x%7 of %8)")
            .arg(what)
            .arg(addr, 0, 16)
            .arg(size, 0, 16)
            .arg(addr + size, 0, 16)
            .arg(limit, 0, 16)
            .arg(max_flash_span >> 20)
            .arg(base, 0, 16)
            .arg(chip);
    return {};
}

FlashPlan FlashMap::passes(quint64 from, quint64 to, KeepAsk ask) const
{
    FlashPlan plan;
    plan.keep = kept_for(from, to - from, ask);
    if (!plan.keep.enabled) {
        plan.pass1 = {from, to};
        plan.pass2 = {to, to};
        return plan;
    }
    plan.pass1 = {from, std::max<quint64>(from, std::min<quint64>(plan.keep.start, to))};
    const quint64 p2_start = std::max<quint64>(plan.keep.end, from);
    plan.pass2 = {p2_start, std::max(to, p2_start)};
    return plan;
}

QString FlashMap::sector_problem(const Span& first, const Span& second, KeepAsk ask) const
{
    if (sector == 0)
        return {};
    for (const Span& erase : {first, second}) {
        // The device erases the given count of whole sectors from the sector that
        // holds the address, and any further sector that count reaches into.
        const quint64 count = (erase.size() + sector - 1) / sector;
        if (count == 0)
            continue;
        const quint64 from = erase.from / sector * sector;
        const quint64 to = round_up(erase.from + count * sector, sector);
        const KeepRange hit = kept_for(from, to - from, ask);
        if (!hit.enabled)
            continue;
        return QStringLiteral("the erase of [%1,%2] in whole %3-byte sectors would reach into the kept range [%4,%5]")
            .arg(hex0x(from), hex0x(to))
            .arg(sector)
            .arg(hex0x(hit.start), hex0x(hit.end));
    }
    return {};
}

FlashPlan FlashMap::write_plan(quint32 offset, quint64 size, KeepAsk ask) const
{
    FlashPlan plan = passes(offset, quint64(offset) + size, ask);
    if (plan.refused = range_problem(offset, size, QStringLiteral("write")); !plan.refused.isEmpty())
        return plan;
    // The fill of a part's last block lands right after the part. A part that ends at
    // the kept start, or a one-pass write that ends just before it, must end on a block
    // boundary, or the fill would be written into the kept range.
    KeepRange hit = plan.keep;
    std::optional<quint64> spill_from;
    if (!plan.keep.enabled) {
        hit = kept_for(offset, round_up(size, transfer_block), ask);
        if (hit.enabled)
            spill_from = quint64(offset) + size;
    } else if (offset < plan.keep.start && (plan.keep.start - offset) % transfer_block != 0) {
        spill_from = plan.keep.start;
    }
    if (spill_from) {
        plan.refused = QStringLiteral("the last block before %1 would reach into the kept range [%2,%3]: "
                                      "start the write on a %4-byte boundary below it")
                           .arg(hex0x(*spill_from), hex0x(hit.start), hex0x(hit.end))
                           .arg(transfer_block);
        return plan;
    }
    // The loader family erases what each pass will hold before it writes it.
    plan.refused = sector_problem(plan.pass1, plan.pass2, ask);
    return plan;
}

FlashPlan FlashMap::erase_plan(quint32 offset, quint64 size, KeepAsk ask) const
{
    FlashPlan plan = passes(offset, quint64(offset) + size, ask);
    if (plan.refused = range_problem(offset, size, QStringLiteral("erase")); !plan.refused.isEmpty())
        return plan;
    plan.refused = sector_problem(plan.pass1, plan.pass2, ask);
    return plan;
}

QString FlashMap::identity_problem(quint64 address, quint64 size, KeepAsk ask, std::optional<Span> write) const
{
    const Span id{address, address + size};
    if (QString why = range_problem(address, size, QStringLiteral("identity")); !why.isEmpty())
        return why;
    const auto touches = [&](const std::optional<Area>& area, bool kept, const char* what) -> QString {
        if (!kept || id.to <= area->start || id.from >= area->end)
            return {};
        return QStringLiteral("identity %1 would touch the kept %2 area %3 of %4")
            .arg(id.text(), QLatin1StringView(what), Span{area->start, area->end}.text(), chip);
    };
    if (QString why = touches(data_area, keeps_data(ask), "data"); !why.isEmpty())
        return why;
    if (QString why = touches(cal_area, keeps_cal(ask), "calibration"); !why.isEmpty())
        return why;
    if (write && !write->contains(id))
        return QStringLiteral("identity %1 lies outside the image's range %2: it is patched into bytes the image "
                              "leaves blank")
            .arg(id.text(), write->text());
    return {};
}

} // namespace vesk
