// Station profiles kept in the line database ("[station] profile = line:NAME").
//
// A profile is stored as versions: each `vesk -line profile NAME FILE` adds the next
// version of NAME (table profiles, schema 3); a version once stored never changes. A
// station reads the newest version at its start and runs on it; continuous production
// looks for a newer one between boards (Station).
#pragma once

#include "settings/ini_store.h"
#include "settings/profile.h"

#include <QString>

#include <optional>

namespace vesk::line {

// The newest version of profile `name` in the database `settings` ([line] database)
// names. Bounded in time by the connection's bounds and a statement timeout.
LineProfileRead read_profile(const QString& name, const IniStore& settings);

// Makes read_profile the process's line profile reader (settings/profile.h).
void install_profile_reader();

// A profile name: letters, digits, '.', '_' and '-', 1 to 64 of them; the reason otherwise.
std::optional<QString> profile_name_refusal(const QString& name);

} // namespace vesk::line
