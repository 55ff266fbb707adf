// What a batch checks in the settings file before it runs. Reading stays lenient (a
// boolean that is not one reads as its fallback), but a kept area is never lost to a
// typo: a keep flag that is not a boolean, or a section or key that nearly names a
// known one (another case, blanks, a space for an underscore, an invisible
// character), refuses the batch with one line. Lesser slips are warnings.
#pragma once

#include "settings/ini_store.h"

#include <QString>
#include <QStringList>

namespace vesk {

struct SettingsCheck {
    QString refusal;       // one line; empty when a batch may run
    QStringList warnings;  // one line each, said once at the start
};

// How the front end reads the booleans of [general], [quarvv] and the slots: the
// command mode's ini_bool (malformed: False) or the window's configbool.
enum class BoolReading { Command, Window };

// `file_read`: the store came from a file (a missing key there is worth a warning; a
// store of defaults has every key).
SettingsCheck check_settings(const IniStore& store, BoolReading reading = BoolReading::Command, bool file_read = true);

// The name as a person reads it: lower case, without blanks, underscores, hyphens and
// invisible characters. Two names that agree here but differ in the file are a slip.
QString loose_name(const QString& name);

// Every section and key the program reads, as (section, key); the slot sections as
// "item1" to "item10". The settings page of the documentation lists each.
std::vector<std::pair<QString, QString>> known_settings_keys();

// The name with blanks at its ends and invisible characters shown as escapes, quoted.
QString shown_name(const QString& name);

} // namespace vesk
