#include "settings/settings_check.h"

#include "settings/settings.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace vesk {
namespace {

const QString general = QStringLiteral("general");

// Covers format characters such as a zero-width space, control characters, and spaces such as the
// no-break space. The plain space is left out because it can be seen between quotes.
bool invisible(QChar c)
{
    return c.category() == QChar::Other_Format || c.category() == QChar::Other_Control
           || (c.isSpace() && c != QLatin1Char(' '));
}

struct KnownKey {
    QString section;
    QString key;
};

// Every key the program reads beyond the default sets: the optional sections, and what
// a profile alone holds. One row per key; a section not in the default sets is known
// by its rows.
constexpr const char* optional_keys[][2] = {
    {"general", "image_sha256"},
    {"general", "release_keys"},
    {"adapter", "low_latency"},
    {"record", "enabled"},
    {"record", "file"},
    {"record", "keep_days"},
    {"production", "continuous"},
    {"station", "profile"},
    {"station", "accept_profiles"},
    {"log", "folder"},
    {"log", "keep_days"},
    {"line", "database"},
    {"line", "station"},
    {"line", "station_role"},
    {"line", "page_role"},
    {"identity", "address"},
    {"identity", "first"},
    {"identity", "last"},
    {"identity", "source"},
    {"identity", "format"},
    {"identity", "mac_base"},
    {"identity", "block"},
    {"identity", "reserve_minutes"},
    {"trace", "operator"},
    {"trace", "work_order"},
    {"trace", "lot"},
    {"trace", "fields"},
    {"trace", "require"},
};

std::vector<KnownKey> known_keys()
{
    std::vector<KnownKey> keys;
    const IniStore defaults = window_defaults();
    for (const IniStore::Section& s : defaults.sections())
        for (const auto& kv : s.keys)
            keys.push_back({s.name, kv.first});
    for (const auto& k : optional_keys)
        keys.push_back({QLatin1StringView(k[0]), QLatin1StringView(k[1])});
    return keys;
}

// One letter added, dropped or changed, or two neighbours swapped, turns `a` into `b` (the names as loose_name
// gives them): a key typed with one slip.
bool one_edit_apart(const QString& a, const QString& b)
{
    if (a == b || std::abs(a.size() - b.size()) > 1)
        return false;
    const QString& longer = a.size() >= b.size() ? a : b;
    const QString& shorter = a.size() >= b.size() ? b : a;
    qsizetype i = 0;
    while (i < shorter.size() && shorter[i] == longer[i])
        ++i;
    // Past the first difference the rest must agree: shifted by one for a letter added
    // or dropped, in place for one changed.
    if (longer.size() != shorter.size())
        return QStringView(longer).mid(i + 1) == QStringView(shorter).mid(i);
    if (QStringView(longer).mid(i + 1) == QStringView(shorter).mid(i + 1))
        return true;
    // Two neighbours typed the other way round count as one slip too.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && QStringView(a).mid(i + 2) == QStringView(b).mid(i + 2);
}

// The booleans other than the keep flags, with what a malformed value reads as.
struct OtherBool {
    const char* section;  // nullptr: every slot section
    const char* key;
    // Used when the window's reading does not apply to the key.
    bool fallback;
};
constexpr OtherBool other_bools[] = {
    {"general", "reset_dev", false},   {"general", "factory_mode", false}, {"general", "verification", false},
    {"general", "save_log", false},    {"quarvv", "chip_erase", false},    {nullptr, "active", false},
    {"adapter", "low_latency", true},  {"record", "enabled", true},        {"production", "continuous", false},
};

// Kept out of other_bools because a malformed value here refuses instead of falling back.
constexpr const char* keep_keys[] = {"keep_data", "keep_wifi_cal"};

} // namespace

std::vector<std::pair<QString, QString>> known_settings_keys()
{
    std::vector<std::pair<QString, QString>> out;
    for (const KnownKey& k : known_keys())
        out.emplace_back(k.section, k.key);
    return out;
}

// "Keep-Data" and "keep data" both become "keepdata", the same as keep_data. The isSpace test is
// needed as well, since invisible() lets the plain space through.
QString loose_name(const QString& name)
{
    QString out;
    for (QChar c : name)
        if (!c.isSpace() && !invisible(c) && c != QLatin1Char('_') && c != QLatin1Char('-'))
            out += c.toLower();
    return out;
}

QString shown_name(const QString& name)
{
    QString out;
    for (QChar c : name)
        out += invisible(c) ? QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')) : QString(c);
    return QLatin1Char('"') + out + QLatin1Char('"');
}

SettingsCheck check_settings(const IniStore& store, BoolReading reading, bool file_read)
{
    SettingsCheck check;
    const std::vector<KnownKey> known = known_keys();
    auto refuse = [&](const QString& why) {
        if (check.refusal.isEmpty())
            check.refusal = QStringLiteral("%1: %2: nothing is run").arg(settings_file_name, why);
    };

    for (const IniStore::Section& s : store.sections()) {
        // A section that nearly names a known one hides its keys from the program.
        QString meant;
        bool exact = false;
        for (const KnownKey& k : known) {
            if (k.section == s.name)
                exact = true;
            else if (meant.isEmpty() && loose_name(k.section) == loose_name(s.name))
                meant = k.section;
        }
        if (!exact && !meant.isEmpty()) {
            refuse(QStringLiteral("section [%1] is not [%2]").arg(shown_name(s.name).mid(1).chopped(1), meant));
            continue;
        }
        if (!exact)
            continue;
        for (const auto& kv : s.keys) {
            QString near;
            bool found = false;
            for (const KnownKey& k : known) {
                if (k.section != s.name)
                    continue;
                if (k.key == kv.first)
                    found = true;
                else if (near.isEmpty() && (loose_name(k.key) == loose_name(kv.first)
                                            || one_edit_apart(loose_name(k.key), loose_name(kv.first))))
                    near = k.key;
            }
            if (!found && !near.isEmpty())
                refuse(QStringLiteral("[%1] key %2 is not %3").arg(s.name, shown_name(kv.first), near));
        }
    }

    QStringList missing;
    for (const char* key : keep_keys) {
        const auto v = store.value(general, QLatin1StringView(key));
        if (!v) {
            missing << QLatin1StringView(key);
            continue;
        }
        if (!Utility::ini_bool(*v))
            refuse(QStringLiteral("[general] %1 = %2 is not True or False, and a kept area is never guessed")
                       .arg(QLatin1StringView(key), shown_name(*v)));
    }
    if (file_read && !missing.isEmpty() && store.has_section(general))
        check.warnings << QStringLiteral("%1 has no %2 in [general]: read as False, that area is written over")
                              .arg(settings_file_name, missing.join(QStringLiteral(" and ")));

    // The run log keeps every log for a value that is not a whole number of days.
    if (const auto days = store.value(QStringLiteral("log"), QStringLiteral("keep_days"))) {
        bool ok = false;
        const int n = days->trimmed().toInt(&ok);
        if (!ok || n < 0)
            check.warnings << QStringLiteral("%1: [log] keep_days = %2 is not a whole number of days; every run log is kept")
                                  .arg(settings_file_name, shown_name(*days));
    }
    // So does the record's retention: nothing is removed on a value it cannot read.
    if (const auto days = store.value(QStringLiteral("record"), QStringLiteral("keep_days"))) {
        bool ok = false;
        const int n = days->trimmed().toInt(&ok);
        if (!ok || n < 0)
            check.warnings << QStringLiteral("%1: [record] keep_days = %2 is not a whole number of days; every record "
                                             "file and run log is kept")
                                  .arg(settings_file_name, shown_name(*days));
    }

    for (const OtherBool& b : other_bools) {
        for (const IniStore::Section& s : store.sections()) {
            const bool slot = !b.section && s.name.startsWith(QLatin1StringView("item"));
            if (!slot && s.name != QLatin1StringView(b.section ? b.section : ""))
                continue;
            const auto v = store.value(s.name, QLatin1StringView(b.key));
            if (!v || Utility::ini_bool(*v))
                continue;
            const bool front_end_key = slot || s.name == general || s.name == QLatin1StringView("quarvv");
            const bool read_as =
                front_end_key && reading == BoolReading::Window ? Utility::configbool(*v) : b.fallback;
            check.warnings << QStringLiteral("%1: [%2] %3 = %4 is not True or False; read as %5")
                                  .arg(settings_file_name, s.name, QLatin1StringView(b.key), shown_name(*v),
                                       Utility::bool_text(read_as));
        }
    }
    return check;
}

} // namespace vesk
