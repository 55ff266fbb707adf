// The identity's bytes and its settings: the format a board's number is written in, the
// MAC block beside it, section "identity" read and checked, and the source it names.
// The local source's state file lives in identity_local.cpp.
#include "identity/identity.h"

#include "records/record.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <mutex>

namespace vesk {
namespace {

const QString section = QStringLiteral("identity");

int digits(quint64 n)
{
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

std::optional<quint64> parse_mac(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return std::nullopt;
    quint64 v = 0;
    for (const QString& p : parts) {
        bool ok = false;
        const uint b = p.toUInt(&ok, 16);
        if (p.size() != 2 || !ok)
            return std::nullopt;
        v = (v << 8) | b;
    }
    return v;
}

QString mac_text(const std::array<quint8, 6>& m)
{
    QStringList parts;
    for (quint8 b : m)
        parts << QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char(':'));
}

std::mutex factory_lock;
LineIdentityFactory line_factory;

} // namespace

std::optional<quint64> parse_decimal(const QString& text)
{
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const quint64 v = text.toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(v) : std::nullopt;
}

void set_line_identity_factory(LineIdentityFactory factory)
{
    std::lock_guard g(factory_lock);
    line_factory = std::move(factory);
}

std::optional<IdentityFormat> IdentityFormat::parse(const QString& format, const QString& mac_base, quint64 first,
                                                    quint64 last, QString* error)
{
    IdentityFormat f;
    f.first = first;
    const auto refuse = [&](const QString& why) {
        *error = QStringLiteral("identity format %1: %2").arg(format, why);
        return std::nullopt;
    };
    if (format == QLatin1StringView("u32le")) {
        f.kind = Kind::U32le;
        f.field_size = 4;
        if (last > 0xFFFFFFFFull)
            return refuse(QStringLiteral("last %1 does not fit 32 bits").arg(last));
    } else if (format == QLatin1StringView("u64le")) {
        f.kind = Kind::U64le;
        f.field_size = 8;
    } else if (format.startsWith(QLatin1StringView("text:"))) {
        f.kind = Kind::Text;
        const QString pattern = format.mid(5);
        int fields = 0;
        QString* part = &f.prefix;
        const auto at = [&](qsizetype k) { return k < pattern.size() ? pattern[k] : QChar(); };
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            const QChar c = pattern[i];
            if (c.unicode() < 0x20 || c.unicode() > 0x7E)
                return refuse(QStringLiteral("only printable ASCII is written into a board"));
            if (c != QLatin1Char('%')) {
                *part += c;
                continue;
            }
            if (at(i + 1) == QLatin1Char('%')) {
                *part += c;
                ++i;
                continue;
            }
            qsizetype j = i + 1;
            if (at(j) == QLatin1Char('0')) {
                f.zero_pad = true;
                ++j;
            }
            QString w;
            while (at(j).isDigit())
                w += pattern[j++];
            if (at(j) != QLatin1Char('u') || w.size() > 2)
                return refuse(QStringLiteral("the counter field is %u, %Nu or %0Nu (%% for a percent sign)"));
            f.width = w.toInt();
            if (!w.isEmpty() && (f.width < 1 || f.width > 20))
                return refuse(QStringLiteral("a counter field holds 1 to 20 digits"));
            if (++fields > 1)
                return refuse(QStringLiteral("one counter field only"));
            part = &f.suffix;
            i = j;
        }
        if (fields == 0)
            return refuse(QStringLiteral("no counter field (%u, %Nu or %0Nu): every board would get the same text"));
        if (f.width != 0 && digits(last) > f.width)
            return refuse(QStringLiteral("the counter field holds %1 digits; last %2 needs %3").arg(f.width).arg(last).arg(digits(last)));
        const qint64 longest = f.prefix.size() + std::max(f.width, digits(last)) + f.suffix.size();
        if (longest > max_text)
            return refuse(QStringLiteral("the text of last %1 has %2 characters; at most %3 are written").arg(last).arg(longest).arg(max_text));
        f.field_size = longest + 1;
    } else {
        *error = QStringLiteral("identity format %1 is none of text:PATTERN, u32le, u64le").arg(format);
        return std::nullopt;
    }
    if (!mac_base.isEmpty()) {
        const auto base = parse_mac(mac_base);
        if (!base)
            return (*error = QStringLiteral("identity mac_base %1 is not XX:XX:XX:XX:XX:XX").arg(mac_base), std::nullopt);
        if ((*base >> 40) & 1)
            return (*error = QStringLiteral("identity mac_base %1 is a group address; a board needs an individual one").arg(mac_base),
                    std::nullopt);
        // A block of addresses is counted in its last three bytes: a carry into the first
        // three would leave the maker's (or the local) prefix and can make a group address.
        const quint64 nic = *base & 0xFFFFFF;
        if (last - first > 0xFFFFFF - nic)
            return (*error = QStringLiteral("identity mac_base %1 has room for %2 boards in its last three bytes, "
                                            "first..last asks %3")
                                 .arg(mac_base)
                                 .arg(0xFFFFFF - nic + 1)
                                 .arg(last - first == std::numeric_limits<quint64>::max() ? QStringLiteral("2^64")
                                                                                           : QString::number(last - first + 1)),
                    std::nullopt);
        f.mac = *base;
    }
    return f;
}

QString IdentityFormat::text(quint64 n) const
{
    QString number = QString::number(n);
    if (number.size() < width)
        number = QString(width - number.size(), zero_pad ? QLatin1Char('0') : QLatin1Char(' ')) + number;
    return prefix + number + suffix;
}

std::array<quint8, 6> IdentityFormat::mac_of(quint64 n) const
{
    const quint64 v = *mac + (n - first);
    std::array<quint8, 6> m{};
    for (int i = 0; i < 6; ++i)
        m[size_t(i)] = quint8(v >> (8 * (5 - i)));
    return m;
}

QByteArray IdentityFormat::bytes(quint64 n) const
{
    QByteArray out;
    if (kind == Kind::Text) {
        out = text(n).toLatin1();
        out.append(QByteArray(field_size - out.size(), '\0'));
    } else {
        for (int i = 0; i < field_size; ++i)
            out.append(char(quint8(n >> (8 * i))));
    }
    if (mac) {
        const auto m = mac_of(n);
        out.append(reinterpret_cast<const char*>(m.data()), 6);
    }
    return out;
}

QString IdentityFormat::shown(quint64 n) const
{
    QString s = kind == Kind::Text ? text(n) : QString::number(n);
    if (mac)
        s += QLatin1Char(' ') + mac_text(mac_of(n));
    return s;
}

IdentityRead identity_settings(const IniStore& store)
{
    IdentityRead r;
    if (!store.has_section(section))
        return r;
    const auto get = [&](const char* key) { return store.value(section, QLatin1StringView(key)).value_or(QString()).trimmed(); };
    IdentitySettings s;
    const QString address = get("address");
    QString hex = address;
    if (hex.startsWith(QLatin1StringView("0x")) || hex.startsWith(QLatin1StringView("0X")))
        hex = hex.mid(2);
    bool ok = false;
    const uint a = hex.toUInt(&ok, 16);
    if (!ok || hex.isEmpty() || hex.size() > 8) {
        r.refused = QStringLiteral("identity address %1 is not a hexadecimal flash address").arg(address);
        return r;
    }
    s.address = a;
    const auto first = parse_decimal(get("first"));
    const auto last = parse_decimal(get("last"));
    if (!first || !last) {
        r.refused = QStringLiteral("identity first %1 and last %2 must be decimal numbers").arg(get("first"), get("last"));
        return r;
    }
    if (*first > *last) {
        r.refused = QStringLiteral("identity first %1 lies above last %2").arg(*first).arg(*last);
        return r;
    }
    if (*last == std::numeric_limits<quint64>::max()) {
        // The state's next number must be able to lie one past last.
        r.refused = QStringLiteral("identity last must lie below %1").arg(*last);
        return r;
    }
    s.first = *first;
    s.last = *last;
    s.source = get("source");
    if (s.source.isEmpty())
        s.source = QStringLiteral("local");
    s.format_text = get("format");
    s.mac_base = get("mac_base");
    if (const QString block = get("block"); !block.isEmpty()) {
        const auto b = parse_decimal(block);
        if (!b || *b < 1 || *b > IdentitySettings::max_block) {
            r.refused = QStringLiteral("identity block %1 must be a number of 1 to %2").arg(block).arg(IdentitySettings::max_block);
            return r;
        }
        s.block = *b;
    }
    if (const QString minutes = get("reserve_minutes"); !minutes.isEmpty()) {
        const auto m = parse_decimal(minutes);
        if (!m || *m > IdentitySettings::max_reserve_minutes) {
            r.refused = QStringLiteral("identity reserve_minutes %1 must be a number of 0 to %2")
                            .arg(minutes)
                            .arg(IdentitySettings::max_reserve_minutes);
            return r;
        }
        s.reserve_minutes = *m;
    }
    auto f = IdentityFormat::parse(s.format_text, s.mac_base, s.first, s.last, &r.refused);
    if (!f)
        return r;
    s.format = std::make_shared<const IdentityFormat>(std::move(*f));
    if (const RecordSettings rec = record_settings(store); rec.enabled)
        s.records = rec.file;
    r.settings = std::move(s);
    return r;
}

std::shared_ptr<IdentitySource> make_identity_source(const IdentitySettings& settings, const QString& folder,
                                                     QString* refused)
{
    if (settings.source == QLatin1StringView("local"))
        return std::make_shared<LocalIdentitySource>(
            QDir(folder).filePath(identity_state_name), settings.first, settings.last,
            settings.records.isEmpty() ? QString() : QDir(folder).filePath(settings.records));
    if (settings.source == QLatin1StringView("line")) {
        LineIdentityFactory factory;
        {
            std::lock_guard g(factory_lock);
            factory = line_factory;
        }
        if (factory)
            return factory(settings, folder, refused);
        *refused = QStringLiteral("identity source line needs the line database, which this program does not have; "
                                  "use source = local");
        return nullptr;
    }
    *refused = QStringLiteral("identity source %1 is none of local, line").arg(settings.source);
    return nullptr;
}

} // namespace vesk
