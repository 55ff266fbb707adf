// The station profile: an INI file with vesk.ini's own sections and keys, holding what
// a line engineer decides for a station (chip, image, address, rate, keep options...).
// Every key it holds is pinned: it wins over vesk.ini, the window shows it read-only
// and "-set" refuses to change it. "[general] image_sha256" pins the image itself by
// its digest. vesk.ini names the profile with "[station] profile"; without that key
// the site-wide /etc/vesk/profile.ini is taken when it exists.
#pragma once

#include "settings/ini_store.h"

#include <QString>

namespace vesk {

inline const QString default_profile_path = QStringLiteral("/etc/vesk/profile.ini");

struct Profile {
    QString path;   // the file the keys came from; empty: no profile
    IniStore keys;  // every key here is pinned
    // Why the named profile cannot be used; no batch or station starts with it set
    // (a station whose pinned settings went missing must not run on its own ones).
    QString error;

    bool active() const { return !path.isEmpty() && error.isEmpty(); }
    // The name the window shows: the file's name without its folder.
    QString name() const;
    bool pinned(const QString& section, const QString& key) const;
    // "[general] image_sha256", lower case; empty when the profile pins no image.
    QString approved_sha256() const;
};

// The profile `settings` (vesk.ini as read) names, or the site-wide one. A profile named
// in vesk.ini that is missing or unreadable is an error; the site-wide one may be absent.
// "line:NAME" profiles live in the line database, which this station does not reach:
// an error too, with one line saying so.
Profile load_profile(const IniStore& settings);

// Sets every pinned key on `settings`.
void apply_profile(IniStore& settings, const Profile& profile);

// vesk.ini at `path` as read, with the profile it names applied on top: what a batch
// runs with. A file that cannot be read comes back as load_ini_file reports it.
struct EffectiveSettings {
    IniFileResult file;
    Profile profile;
};
EffectiveSettings load_effective_settings(const QString& path);

// "CHIP is pinned by the profile PATH; it was not changed" for "-set" and the window.
QString pinned_refusal(const QString& what, const Profile& profile);

} // namespace vesk
