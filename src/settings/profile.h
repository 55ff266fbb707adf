// The station profile: an INI file with vesk.ini's own sections and keys, holding what
// a line engineer decides for a station (chip, image, address, rate, keep options...).
// Every key it holds is pinned: it wins over vesk.ini, the window shows it read-only
// and "-set" refuses to change it. "[general] image_sha256" pins the image itself by
// its digest.
//
// Two profiles can apply. The site profile, /etc/vesk/profile.ini, applies whenever it
// exists, whatever vesk.ini says. A station profile named by "[station] profile" (a
// file, or "line:NAME" in the line database) adds pins of its own; with a site profile
// only one it names is taken ("[station] profile" of the site profile, or one of its
// "[station] accept_profiles"), and where both pin a key the site profile's value wins.
// A profile file is read only when no other account can have written it.
#pragma once

#include "settings/ini_store.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace vesk {

inline const QString default_profile_path = QStringLiteral("/etc/vesk/profile.ini");

// The site profile: where it is read from. Builds made for tests take
// VESK_SITE_PROFILE from the environment instead; a package never does (an operator's
// environment must not choose the line engineer's file).
QString site_profile_path();

struct Profile {
    // The station profile the keys came from ("line:NAME" for the line's); with only a
    // site profile, the site profile's path; empty: none.
    QString path;
    IniStore keys;  // every key here is pinned: the site profile's over the station's
    QString site_path;   // the site profile that applies; empty: none
    IniStore site_keys;  // the keys the site profile pins
    int version = 0;  // a line profile's version as read; 0 for a file
    // Why the named profile cannot be used; no batch or station starts with it set
    // (a station whose pinned settings went missing must not run on its own ones).
    QString error;

    bool active() const { return !path.isEmpty() && error.isEmpty(); }
    // The name the window shows: the file's name without its folder, or "line:NAME
    // version N" for a profile of the line database; "SITE and STATION" for two.
    QString name() const;
    // "NAME" of "line:NAME"; empty for a profile file.
    QString line_name() const;
    bool pinned(const QString& section, const QString& key) const;
    // The profile whose pin holds `key`: the site profile's path where it pins the key.
    QString pinned_by(const QString& section, const QString& key) const;
    // "[general] image_sha256", lower case; empty when the profile pins no image.
    QString approved_sha256() const;
    // "[general] release_keys": the PEM files of the Ed25519 public keys whose
    // signature an image needs; a relative path is taken from the profile file's folder
    // (from the working directory for a line profile). Empty: no signature is asked.
    QStringList release_keys() const;
    // `settings` with the site profile's pins over them: the database a station asks
    // for its line profile is the one the site profile pins, at the start and after.
    IniStore with_site_pins(const IniStore& settings) const;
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

// The site profile with the station profile `settings` (vesk.ini as read) names. A
// named profile that is missing or unreadable is an error; the site profile may be
// absent, but one that is there and cannot be read or trusted is an error too, and so
// is a station profile the site profile does not accept. "line:NAME" profiles are read
// from the line database; one that cannot be read (no database set, the server
// unreachable, no such profile) is an error too: pinned settings never fall back to the
// station's own.
//
// A process reads a line profile once and keeps what it read, so every part of one
// batch start runs on the same version; forget_line_profiles() makes the next load read
// it again (a new start), remember_line_profile() keeps a newer version a running
// station found.
Profile load_profile(const IniStore& settings);
// The same, with the site profile at `site` (empty: none) and files trusted when owned
// by root or `own_uid`.
Profile load_profile(const IniStore& settings, const QString& site, uint own_uid);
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

// "CHIP is pinned by the profile PATH; it was not changed" for "-set" and the window;
// PATH is the profile whose pin holds [section] key.
QString pinned_refusal(const QString& what, const Profile& profile, const QString& section, const QString& key);

} // namespace vesk
