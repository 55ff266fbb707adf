/*
 * Turns typed hexadecimal text into a 32-bit value, and tells why a flash range or a chip erase
 * cannot go ahead. The checks return that reason as text, empty when there is none.
 * chip_range_problem() runs range_problem() first, so its own sums work on bounded values.
 */
#include "engine/options.h"

#include <QStringList>

namespace vesk {

std::optional<quint32> parse_hex(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1StringView("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    if (t.isEmpty())
        return std::nullopt;
    // toULongLong() accepts a plus sign and a prefix of its own in base 16, so each character is
    // checked first: "+10" and "0x0x10" are refused here.
    for (QChar c : t)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return std::nullopt;
    bool ok = false;
    const qulonglong v = t.toULongLong(&ok, 16);
    if (!ok || v > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(v);
}

QString range_problem(quint64 offset, quint64 size, const QString& what)
{
    constexpr quint64 address_space = 0x100000000ull;
    // Testing size first keeps the subtraction from wrapping, where offset + size could overflow.
    // Offset 0xFFFFF000 with size 0x1000 ends exactly at 4 GiB and passes; size 0x1001 is refused.
    if (size < address_space && offset <= address_space - size)
        return {};
    return QStringLiteral("%1 range 0x%2 + 0x%3 bytes does not fit the 32-bit address space")
        .arg(what)
        .arg(offset, 0, 16)
        .arg(size, 0, 16);
}

QString chip_range_problem(quint64 offset, quint64 size, const QString& what, const QString& chip,
                           quint32 flash_base)
{
    if (QString why = range_problem(offset, size, what); !why.isEmpty())
        return why;
    if (offset < flash_base)
        return QStringLiteral("%1 address 0x%2 lies below the flash base 0x%3 of %4")
            .arg(what)
            .arg(offset, 0, 16)
            .arg(flash_base, 0, 16)
            .arg(chip);
    // Widened before adding, as a high base would wrap in 32 bits. The end is exclusive and may
    // equal the limit: base 0x8000000 gives 0x18000000.
    const quint64 limit = quint64(flash_base) + max_flash_span;
    if (offset + size > limit)
        return QStringLiteral("%1 range 0x%2 + 0x%3 bytes ends at 0x%4, past the limit 0x%5 (%6 MiB from the flash "
                              "base 0x%7 of %8)")
            .arg(what)
            .arg(offset, 0, 16)
            .arg(size, 0, 16)
            .arg(offset + size, 0, 16)
            .arg(limit, 0, 16)
            .arg(max_flash_span >> 20)
            .arg(flash_base, 0, 16)
            .arg(chip);
    return {};
}

QString chip_erase_refusal(const SocQuarv& chip, const Options& opts)
{
    if (!chip.chip_erase)
        return {};
    QStringList kept;
    if (opts.keep_data && chip.data_area)
        kept << QStringLiteral("keep_data = True");
    if (opts.keep_wifi_cal && chip.cal_area)
        kept << QStringLiteral("keep_wifi_cal = True");
    if (kept.isEmpty())
        return {};
    return QStringLiteral("chip_erase = True erases the whole flash of %1, which %2 asks to keep: nothing is run")
        .arg(chip.name, kept.join(QStringLiteral(" and ")));
}

} // namespace vesk
