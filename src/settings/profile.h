// The station profile: an INI file with vesk.ini's own sections and keys, holding what
// a line engineer decides for a station (chip, image, address, rate, keep options...).
// Every key it holds is pinned: it wins over vesk.ini, the window shows it read-only
// and "-set" refuses to change it. "[general] image_sha256" pins the image itself by
// its digest. vesk.ini names the profile with "[station] profile"; without that key
// the site-wide /etc/vesk/profile.ini is taken when it exists.
#pragma once

#include "settings/ini_store.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace vesk {

inline const QString default_profile_path = QStringLiteral("/etc/vesk/profile.ini");

struct Profile {
    QString path;   // the file the keys came from ("line:NAME" for the line's); empty: none
    IniStore keys;  // every key here is pinned
    int version = 0;  // a line profile's version as read; 0 for a file
    // Why the named profile cannot be used; no batch or station starts with it set
    // (a station whose pinned settings went missing must not run on its own ones).
    QString error;

    bool active() const { return !path.isEmpty() && error.isEmpty(); }
    // The name the window shows: the file's name without its folder, or "line:NAME
    // version N" for a profile of the line database.
    QString name() const;
    // "NAME" of "line:NAME"; empty for a profile file.
    QString line_name() const;
    bool pinned(const QString& section, const QString& key) const;
    // "[general] image_sha256", lower case; empty when the profile pins no image.
    QString approved_sha256() const;
    // "[general] release_keys": the PEM files of the Ed25519 public keys whose
    // signature an image needs; a relative path is taken from the profile file's folder
    // (from the working directory for a line profile). Empty: no signature is asked.
    QStringList release_keys() const;
};

// A profile kept in the line database: the text of its newest version.
struct LineProfileRead {
    QString text;
    int version = 0;
    QString error;  // why it cannot be read (no database set, unreachable, no such profile)
};
// Reads profile NAME from the line database `settings` ([line] database) names. The line
// module sets it; every read is bounded in time by the database connection's bounds.
using LineProfileReader = std::function<LineProfileRead(const QString& name, const IniStore& settings)>;
void set_line_profile_reader(LineProfileReader reader);
// The newest version of line profile `name`, read now; an error without a reader.
LineProfileRead read_line_profile(const QString& name, const IniStore& settings);

// The profile `settings` (vesk.ini as read) names, or the site-wide one. A profile named
// in vesk.ini that is missing or unreadable is an error; the site-wide one may be absent.
// "line:NAME" profiles are read from the line database; one that cannot be read (no
// database set, the server unreachable, no such profile) is an error too: pinned
// settings never fall back to the station's own.
//
// A process reads a line profile once and keeps what it read, so every part of one
// batch start runs on the same version; forget_line_profiles() makes the next load read
// it again (a new start), remember_line_profile() keeps a newer version a running
// station found.
Profile load_profile(const IniStore& settings);
void forget_line_profiles();
void remember_line_profile(const QString& name, const LineProfileRead& read);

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
