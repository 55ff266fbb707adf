/*
 * Works out which settings are pinned on a station and lays them over the station's own.
 * load_effective_settings reads the settings file, load_profile picks the site and station
 * profiles and merges their keys, and apply_profile writes the result over the settings; the order
 * matters, because the choice of profile is itself read from the settings. Failures travel as text
 * in Profile::error, which makes active() false and so turns off the pin queries and
 * apply_profile. Profiles named "line:" come through a reader that must be registered first, and
 * their texts sit in a process-wide cache that shares one mutex with that reader.
 */
#include "settings/profile.h"

#include <QDir>
#include <QFileInfo>

#include "settings/safe_file.h"

#include <map>
#include <mutex>

namespace vesk {
namespace {

const QString station_section = QStringLiteral("station");
const QString profile_key = QStringLiteral("profile");
const QString accept_key = QStringLiteral("accept_profiles");
// Matched with case, so "Line:A" is taken as a file name.
const QString line_prefix = QStringLiteral("line:");

struct LineProfiles {
    // Guards both fields below. It is not recursive, so no function here holds it while calling
    // the reader or another function that takes it.
    std::mutex lock;
    LineProfileReader reader;
    std::map<QString, LineProfileRead> read;  // by name: what this process runs on
};

LineProfiles& line_profiles()
{
    // Built on first use, so it exists even when a static initializer elsewhere registers the
    // reader.
    static LineProfiles p;
    return p;
}

// The profile's keys, or the reason they cannot be used.
bool parse_profile_text(const QString& text, Profile& p)
{
    // p.path must be set before the call, since the message names it. On failure p.keys is left as
    // it was.
    IniStore::ParseError e;
    const std::optional<IniStore> store = IniStore::parse(text, &e);
    if (!store) {
        p.error = QStringLiteral("cannot read profile %1: line %2: %3").arg(p.path).arg(e.line).arg(e.what);
        return false;
    }
    p.keys = *store;
    return true;
}

} // namespace

QString Profile::name() const
{
    const QString own = path.startsWith(line_prefix) ? QStringLiteral("%1 version %2").arg(path).arg(version)
                                                     : QFileInfo(path).fileName();
    // With the site profile alone, path equals site_path and the file is named once. Otherwise
    // both show, as in "profile.ini and line:A version 3".
    if (site_path.isEmpty() || path == site_path)
        return own;
    return QStringLiteral("%1 and %2").arg(QFileInfo(site_path).fileName(), own);
}

QString Profile::line_name() const { return path.startsWith(line_prefix) ? path.mid(line_prefix.size()) : QString(); }

void set_line_profile_reader(LineProfileReader reader)
{
    LineProfiles& lp = line_profiles();
    std::lock_guard g(lp.lock);
    lp.reader = std::move(reader);
    // The kept texts came from the previous reader, so they go with it.
    lp.read.clear();
}

LineProfileRead read_line_profile(const QString& name, const IniStore& settings)
{
    LineProfileReader reader;
    {
        LineProfiles& lp = line_profiles();
        std::lock_guard g(lp.lock);
        // Copied under the lock and called after it is released: a slow database then does not
        // hold up other threads.
        reader = lp.reader;
    }
    // Calling an empty std::function would throw, so the absence of a reader becomes an ordinary
    // error.
    if (!reader) {
        LineProfileRead r;
        r.error = QStringLiteral("this vesk cannot reach the line database");
        return r;
    }
    return reader(name, settings);
}

void forget_line_profiles()
{
    LineProfiles& lp = line_profiles();
    std::lock_guard g(lp.lock);
    lp.read.clear();
}

void remember_line_profile(const QString& name, const LineProfileRead& read)
{
    // A failed read does not replace a good text kept earlier, and a name without one is tried
    // again on the next load.
    if (!read.error.isEmpty())
        return;
    LineProfiles& lp = line_profiles();
    std::lock_guard g(lp.lock);
    lp.read[name] = read;
}

bool Profile::pinned(const QString& section, const QString& key) const
{
    return active() && keys.value(section, key.toLower()).has_value();
}

QString Profile::pinned_by(const QString& section, const QString& key) const
{
    // Falls through to path even when no profile holds the key, so the answer means something only
    // for a key that is pinned.
    if (!site_path.isEmpty() && site_keys.value(section, key.toLower()).has_value())
        return site_path;
    return path;
}

QString Profile::approved_sha256() const
{
    if (!active())
        return {};
    return keys.value(QStringLiteral("general"), QStringLiteral("image_sha256")).value_or(QString()).trimmed().toLower();
}

QStringList Profile::release_keys() const
{
    QStringList files;
    if (!active())
        return files;
    const QString text = keys.value(QStringLiteral("general"), QStringLiteral("release_keys")).value_or(QString());
    // Relative to the folder of the profile file that pins the key.
    const QString from = pinned_by(QStringLiteral("general"), QStringLiteral("release_keys"));
    // With /etc/vesk/profile.ini pinning "a.pem, ../b.pem", the files are /etc/vesk/a.pem and
    // /etc/b.pem. An absolute entry keeps its own folder.
    const QDir base = from.startsWith(line_prefix) ? QDir::current() : QFileInfo(from).absoluteDir();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString file = part.trimmed();
        // SkipEmptyParts drops "" but not " ", which would otherwise resolve to the base folder
        // itself.
        if (!file.isEmpty())
            files << QDir::cleanPath(base.absoluteFilePath(file));
    }
    return files;
}

QString site_profile_path()
{
#ifdef VESK_SITE_PROFILE_FROM_ENV
    if (const QString test_site = qEnvironmentVariable("VESK_SITE_PROFILE"); !test_site.isEmpty())
        return test_site;
#endif
    return default_profile_path;
}

namespace {

// The keys of a profile file, read as load_profile takes it: a file of comments only
// (the shipped example) pins nothing. False: nothing there.
bool read_profile_file(const QString& path, uint own_uid, Profile& p, bool missing_is_error)
{
    // There are three outcomes: true when at least one key is held, false with p.error set when
    // the file cannot be used, and false with no error when there is nothing to pin. Callers have
    // to look at both.
    const IniFileResult r = load_trusted_ini_file(path, own_uid);
    switch (r.status) {
    case IniFileResult::Status::Ok: {
        p.keys = r.store;
        bool any = false;
        for (const IniStore::Section& s : p.keys.sections())
            any = any || !s.keys.isEmpty();
        return any;
    }
    case IniFileResult::Status::Missing:
        if (missing_is_error)
            p.error = QStringLiteral("profile %1 is missing").arg(path);
        return false;
    case IniFileResult::Status::Unreadable:
        p.error = QStringLiteral("profile %1 is not used: %2").arg(path, r.error);
        return false;
    case IniFileResult::Status::Unparsable:
        p.error = QStringLiteral("cannot read profile %1: %2").arg(path, r.error);
        return false;
    }
    return false;
}

void read_line_profile_into(const QString& path, const IniStore& settings, Profile& p)
{
    const QString name = path.mid(line_prefix.size()).trimmed();
    if (name.isEmpty()) {
        p.error = QStringLiteral("profile %1 names no profile: give line:NAME").arg(path);
        return;
    }
    // Holds a copy, so the lock is free again before the database read and before
    // remember_line_profile, which takes the same lock.
    std::optional<LineProfileRead> known;
    {
        LineProfiles& lp = line_profiles();
        std::lock_guard g(lp.lock);
        if (const auto it = lp.read.find(name); it != lp.read.end())
            known = it->second;
    }
    // The cache is keyed by name alone: a hit ignores `settings`, so a changed database setting
    // has no effect on a kept name until forget_line_profiles.
    if (!known) {
        known = read_line_profile(name, settings);
        if (!known->error.isEmpty()) {
            p.error = QStringLiteral("cannot read profile %1: %2").arg(path, known->error);
            return;
        }
        remember_line_profile(name, *known);
    }
    p.version = known->version;
    parse_profile_text(known->text, p);  // a profile of the line pins what it holds, even nothing
}

// The names a site profile accepts as station profiles, as compared: "line:NAME", or a
// file's absolute path.
QString compared_name(const QString& name)
{
    // Makes different spellings compare equal: "line: A" becomes "line:A", and "/p/x/../b.ini"
    // becomes "/p/b.ini". Symbolic links are not resolved.
    const QString n = name.trimmed();
    if (n.startsWith(line_prefix))
        return line_prefix + n.mid(line_prefix.size()).trimmed();
    return QDir::cleanPath(QFileInfo(n).absoluteFilePath());
}

} // namespace

IniStore Profile::with_site_pins(const IniStore& settings) const
{
    IniStore asked = settings;
    for (const IniStore::Section& s : site_keys.sections())
        for (const auto& [key, value] : s.keys)
            asked.set(s.name, key, value);
    return asked;
}

Profile load_profile(const IniStore& settings) { return load_profile(settings, site_profile_path(), own_account()); }

Profile load_profile(const IniStore& settings, const QString& site, uint own_uid)
{
    Profile p;
    Profile site_read;
    if (!site.isEmpty()) {
        site_read.path = site;
        // A site file that is missing or holds no keys leaves site_path empty, and everything
        // below then behaves as if there were no site profile.
        if (read_profile_file(site, own_uid, site_read, false)) {
            p.site_path = site;
            p.site_keys = site_read.keys;
        } else if (!site_read.error.isEmpty()) {
            // A site profile that is there but cannot be used: no station runs without it.
            p.path = site;
            p.error = site_read.error;
            return p;
        }
    }

    // Which station profile: the site profile's own choice, else vesk.ini's when the
    // site profile accepts it.
    const std::optional<QString> site_named = p.site_keys.value(station_section, profile_key);
    const std::optional<QString> own_named = settings.value(station_section, profile_key);
    const QString own = own_named ? own_named->trimmed() : QString();
    // Presence decides, not content: an empty "profile =" in the site profile still overrides the
    // station's choice.
    QString station = site_named ? site_named->trimmed() : own;
    // Without a site profile any name is taken, and without a name in the settings there is
    // nothing to refuse.
    if (!p.site_path.isEmpty() && !own.isEmpty()) {
        bool accepted = site_named && compared_name(*site_named) == compared_name(own);
        if (!site_named) {
            // With "line:A, /p/b.ini" in the list, a station naming "line: A" is accepted, since
            // both sides go through compared_name.
            const QString list = p.site_keys.value(station_section, accept_key).value_or(QString());
            for (const QString& entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
                accepted = accepted || (!entry.trimmed().isEmpty() && compared_name(entry) == compared_name(own));
        }
        if (!accepted) {
            // path carries the refused name for display, while the error keeps the profile
            // inactive.
            p.path = own;
            p.error = site_named ? QStringLiteral("profile %1 is not used: the site profile %2 names %3 "
                                                  "([station] profile) in its place")
                                       .arg(own, p.site_path, site_named->trimmed())
                                 : QStringLiteral("profile %1 is not used: the site profile %2 does not accept it "
                                                  "([station] accept_profiles)")
                                       .arg(own, p.site_path);
            return p;
        }
    }

    if (station.isEmpty()) {
        // The site profile alone, or "profile =" with nothing and no site profile: the
        // station runs on vesk.ini alone.
        if (!p.site_path.isEmpty()) {
            p.path = p.site_path;
            p.keys = p.site_keys;
        }
        return p;
    }

    // Read into a separate Profile, so a failed read leaves no half-filled keys in p.
    Profile st;
    st.path = station;
    if (station.startsWith(line_prefix)) {
        read_line_profile_into(station, p.with_site_pins(settings), st);
    }
    else if (!read_profile_file(station, own_uid, st, true) && st.error.isEmpty())
        st.path.clear();  // comments only: it pins nothing
    if (!st.error.isEmpty()) {
        p.path = station;
        p.error = st.error;
        return p;
    }
    p.version = st.version;
    // An empty path marks a station file without keys, so the site profile stands alone. A line
    // profile keeps its path even when its text is empty, and so still counts as active.
    if (st.path.isEmpty()) {
        if (!p.site_path.isEmpty()) {
            p.path = p.site_path;
            p.keys = p.site_keys;
        }
        return p;
    }
    p.path = station;
    // Station keys go in first so that the site's overwrite them: rate = 2 here and rate = 1 in
    // the site profile leave 1.
    p.keys = st.keys;
    // A pin of the site profile always wins.
    for (const IniStore::Section& s : p.site_keys.sections())
        for (const auto& [key, value] : s.keys)
            p.keys.set(s.name, key, value);
    // A profile does not choose another profile.
    return p;
}

void apply_profile(IniStore& settings, const Profile& profile)
{
    // An unusable profile leaves the settings unpinned, so callers must check profile.error before
    // running on them.
    if (!profile.active())
        return;
    // The two keys that select a profile are skipped, so the settings keep the station's own
    // choice; other [station] keys are applied.
    for (const IniStore::Section& s : profile.keys.sections())
        for (const auto& [key, value] : s.keys)
            if (!(s.name == station_section && (key == profile_key || key == accept_key)))
                settings.set(s.name, key, value);
}

EffectiveSettings load_effective_settings(const QString& path)
{
    EffectiveSettings e;
    e.file = load_ini_file(path);
    // A missing settings file still gets its pins. For the other failures the profile stays empty
    // with no error, so file.status has to be checked first.
    if (e.file.status == IniFileResult::Status::Ok || e.file.status == IniFileResult::Status::Missing) {
        e.profile = load_profile(e.file.store);
        // Overwrites the store in place: from here on it no longer shows what the file itself
        // holds.
        apply_profile(e.file.store, e.profile);
    }
    return e;
}

QString pinned_refusal(const QString& what, const Profile& profile, const QString& section, const QString& key)
{
    return QStringLiteral("%1 is pinned by the profile %2; it was not changed").arg(what, profile.pinned_by(section, key));
}

} // namespace vesk
