// What the settings file holds and how its texts are read: the lookups from texts to
// table indexes, the two boolean readings, and the default sets of both front ends.
#pragma once

#include "settings/ini_store.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

inline constexpr int max_item = 10;
inline const QString settings_file_name = QStringLiteral("vesk.ini");

namespace Utility {
// Exact, case-sensitive; 0 for any text not in the table.
int get_baudrate_idx(const QString& text);
int get_parity_idx(const QString& text);
int get_flowcontrol_idx(const QString& text);

const QStringList& baudrate_texts();     // "115200" ... "3000000"
const QStringList& parity_texts();       // "NONE", "ODD", "EVEN"
const QStringList& flowcontrol_texts();  // "NONE", "HW(RTS/CTS)"

// The window's and "-set"'s reading: false only for "false", "no" and the empty text.
bool configbool(const QString& text);
// The command mode's reading: 1/yes/true/on and 0/no/false/off, any case;
// anything else is malformed.
std::optional<bool> ini_bool(const QString& text);
QString bool_text(bool value);  // "True" / "False"
} // namespace Utility

// Section name of a port slot: slot 0 is "item1".
QString item_section(int slot);

// The file the command mode writes when there is none.
IniStore default_settings_file();
// The keys the window adds when the file lacks them.
IniStore window_defaults();

// The station's name on the line when "[line] station" gives none: the host name and a
// digest of the station folder's path (the working directory when `folder` is empty),
// so two station folders on one PC are two stations. The records and the line sync
// name a station alike.
QString default_station_name(const QString& folder = {});
// "[line] station" of `store`, or the default name.
QString station_name(const IniStore& store, const QString& folder = {});

} // namespace vesk
