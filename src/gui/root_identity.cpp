// The window's line about the station's identity numbers: the next one and how many
// are left, read from the state beside "vesk.ini" whenever a board takes one.
#include "gui/root.h"

#include "engine/identity_run.h"
#include "settings/ini_store.h"
#include "settings/settings.h"

#include <QDir>

namespace vesk {

void Root::refresh_identity()
{
    const IniFileResult ini = load_ini_file(settings_file_name);
    put_identity_line(ini.error.isEmpty() ? identity_outlook_line(ini.store, QDir::currentPath()) : QString());
}

} // namespace vesk
