#include "engine/options.h"

#include <QCryptographicHash>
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

QString image_digest_refusal(const QString& approved_sha256, const QByteArray& image)
{
    const QString approved = approved_sha256.trimmed().toLower();
    if (approved.isEmpty())
        return {};
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    if (digest == approved)
        return {};
    return QStringLiteral("not the approved image: sha256 %1, the profile approves %2").arg(digest, approved);
}

QString chip_erase_refusal(const SocQuarv& chip, const Options& opts)
{
    if (!chip.chip_erase)
        return {};
    const FlashMap map = chip.flash_map();
    QStringList kept;
    if (map.keeps_data(keep_asked(opts)))
        kept << QStringLiteral("keep_data = True");
    if (map.keeps_cal(keep_asked(opts)))
        kept << QStringLiteral("keep_wifi_cal = True");
    if (kept.isEmpty())
        return {};
    return QStringLiteral("chip_erase = True erases the whole flash of %1, which %2 asks to keep: nothing is run")
        .arg(chip.name, kept.join(QStringLiteral(" and ")));
}

} // namespace vesk
