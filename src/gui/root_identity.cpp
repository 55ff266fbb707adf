// The window's line about the station's identity numbers: the next one and how many
// are left, read from the state beside "vesk.ini" whenever a board takes one.
#include "gui/root.h"

#include "identity/identity_run.h"
#include "settings/ini_store.h"
#include "settings/profile.h"
#include "settings/settings.h"

#include <QDir>

namespace vesk {

void Root::refresh_identity()
{
    // With the station profile on top: it may pin the identity settings.
    const EffectiveSettings ini = load_effective_settings(settings_file_name);
    put_identity_line(ini.file.error.isEmpty() && ini.profile.error.isEmpty()
                          ? identity_outlook_line(ini.file.store, QDir::currentPath())
                          : QString());
}

} // namespace vesk
