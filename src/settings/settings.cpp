/*
 * Turns settings texts into table indexes and booleans, builds the two default sets and works out
 * a station's name. The choice tables are static lists built on first use, and a text's place in
 * its list is its index. Both default sets come from one table, where a mark on each key decides
 * whether only the window gets it. A station's name is taken from the store when one is given, and
 * is otherwise derived from the host name and the folder.
 */
#include "settings/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace vesk {

namespace Utility {

const QStringList& baudrate_texts()
{
    // The order is the index: "1000000" gives 4. Inserting an entry shifts the ones after it, and
    // the first entry is what an unknown text falls back to.
    static const QStringList t{QStringLiteral("115200"),  QStringLiteral("230400"),  QStringLiteral("460800"),
                               QStringLiteral("921600"),  QStringLiteral("1000000"), QStringLiteral("1500000"),
                               QStringLiteral("2000000"), QStringLiteral("3000000")};
    return t;
}

const QStringList& parity_texts()
{
    static const QStringList t{QStringLiteral("NONE"), QStringLiteral("ODD"), QStringLiteral("EVEN")};
    return t;
}

const QStringList& flowcontrol_texts()
{
    static const QStringList t{QStringLiteral("NONE"), QStringLiteral("HW(RTS/CTS)")};
    return t;
}

static int index_in(const QStringList& table, const QString& text)
{
    const qsizetype i = table.indexOf(text);
    // indexOf gives -1 for an unknown text, which becomes 0, so a baud rate of "9600" selects
    // 115200. Callers cannot tell this from a real match on the first entry.
    return i < 0 ? 0 : int(i);
}

int get_baudrate_idx(const QString& text) { return index_in(baudrate_texts(), text); }
int get_parity_idx(const QString& text) { return index_in(parity_texts(), text); }
int get_flowcontrol_idx(const QString& text) { return index_in(flowcontrol_texts(), text); }

// Not interchangeable with ini_bool: "0" and "off" are true here and false there, and the empty
// text is false here but malformed there. Blanks are not trimmed, so "no " with a trailing blank
// is true.
bool configbool(const QString& text)
{
    const QString t = text.toLower();
    return !(t == QLatin1StringView("false") || t == QLatin1StringView("no") || t.isEmpty());
}

std::optional<bool> ini_bool(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1StringView("1") || t == QLatin1StringView("yes") || t == QLatin1StringView("true") ||
        t == QLatin1StringView("on"))
        return true;
    if (t == QLatin1StringView("0") || t == QLatin1StringView("no") || t == QLatin1StringView("false") ||
        t == QLatin1StringView("off"))
        return false;
    return std::nullopt;
}

// Both readers lower the case first, so either one reads these texts back to the same value.
QString bool_text(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

} // namespace Utility

QString item_section(int slot) { return QStringLiteral("item%1").arg(slot + 1); }

namespace {

// The two default sets, in the order in which they are written. The window's set
// differs in three points: verification, the "ui" theme and each slot's serial number.
enum Where { file_and_window, window_only };

// The texts are read as Latin-1 when the set is built, so entries outside that range would come
// out wrong.
struct DefaultKey {
    const char* section;
    const char* key;
    const char* value;
    Where where;
};

constexpr DefaultKey general_defaults[] = {
    {"general", "baudrate", "1000000", file_and_window},
    {"general", "parity", "NONE", file_and_window},
    {"general", "flowcontrol", "NONE", file_and_window},
    {"general", "fw_name", "please select downloading firmware", file_and_window},
    {"general", "offset", "0", file_and_window},
    {"general", "length", "0", file_and_window},
    {"general", "keep_data", "True", file_and_window},
    {"general", "keep_wifi_cal", "True", file_and_window},
    {"general", "reset_dev", "False", file_and_window},
    {"general", "factory_mode", "False", file_and_window},
    {"general", "verification", "True", window_only},
    {"general", "save_log", "True", file_and_window},
    {"general", "chip_select", "QuarvK", file_and_window},
    {"general", "flash_pin", "DualIOS0", file_and_window},
    {"quarvv", "download_mode", "1", file_and_window},
    {"quarvv", "chip_erase", "False", file_and_window},
    {"ui", "theme", "light", window_only},
};

// Keys are set in table order, followed by the sections "item1" to "item10". For the window, each
// slot also gets its serial between "active" and "port", from "1" for slot 0 to "10" for slot 9.
IniStore defaults(bool window)
{
    IniStore s;
    for (const DefaultKey& d : general_defaults)
        if (window || d.where == file_and_window)
            s.set(QLatin1StringView(d.section), QLatin1StringView(d.key), QLatin1StringView(d.value));
    for (int i = 0; i < max_item; ++i) {
        s.set(item_section(i), QStringLiteral("active"), QStringLiteral("False"));
        if (window)
            s.set(item_section(i), QStringLiteral("serial"), QString::number(i + 1));
        s.set(item_section(i), QStringLiteral("port"), QStringLiteral("NONE"));
    }
    return s;
}

} // namespace

IniStore default_settings_file() { return defaults(false); }

IniStore window_defaults() { return defaults(true); }

QString default_station_name(const QString& folder)
{
    const QString dir = folder.isEmpty() ? QDir::currentPath() : folder;
    // The canonical path resolves links, so one folder reached by two routes keeps one name. It is
    // empty for a folder that does not exist, and the absolute path is hashed instead. Changing
    // what is hashed would rename the stations that rely on the default.
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    const QByteArray path = QFile::encodeName(canonical.isEmpty() ? QFileInfo(dir).absoluteFilePath() : canonical);
    // Two folders on one PC are two stations: the folder's path, hashed, tells them apart.
    return QSysInfo::machineHostName() + QLatin1Char('-')
           + QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(8));
}

QString station_name(const IniStore& store, const QString& folder)
{
    // Trimmed first, so a name of nothing but blanks counts as not given, just like a missing key.
    const QString named = store.value(QStringLiteral("line"), QStringLiteral("station")).value_or(QString()).trimmed();
    return named.isEmpty() ? default_station_name(folder) : named;
}

} // namespace vesk
