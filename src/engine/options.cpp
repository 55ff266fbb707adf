#include "engine/options.h"

namespace vesk {

std::optional<quint32> parse_hex(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1StringView("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    if (t.isEmpty())
        return std::nullopt;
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

} // namespace vesk
