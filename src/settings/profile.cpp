#include "settings/profile.h"

#include <QFileInfo>

namespace vesk {
namespace {

const QString station_section = QStringLiteral("station");
const QString profile_key = QStringLiteral("profile");
const QString line_prefix = QStringLiteral("line:");

} // namespace

QString Profile::name() const { return QFileInfo(path).fileName(); }

bool Profile::pinned(const QString& section, const QString& key) const
{
    return active() && keys.value(section, key.toLower()).has_value();
}

QString Profile::approved_sha256() const
{
    if (!active())
        return {};
    return keys.value(QStringLiteral("general"), QStringLiteral("image_sha256")).value_or(QString()).trimmed().toLower();
}

Profile load_profile(const IniStore& settings)
{
    Profile p;
    const std::optional<QString> named = settings.value(station_section, profile_key);
    const QString path = named ? named->trimmed() : default_profile_path;
    if (path.isEmpty())
        return p;  // "profile =" with nothing: the station runs on vesk.ini alone
    p.path = path;
    if (path.startsWith(line_prefix)) {
        p.error = QStringLiteral("profile %1 is kept in the line database, which this vesk cannot reach; "
                                 "name a profile file instead")
                      .arg(path);
        return p;
    }
    const IniFileResult r = load_ini_file(path);
    switch (r.status) {
    case IniFileResult::Status::Ok: {
        p.keys = r.store;
        // A profile of comments only (the shipped example) pins nothing: no profile.
        bool any = false;
        for (const IniStore::Section& s : p.keys.sections())
            any = any || !s.keys.isEmpty();
        if (!any)
            p.path.clear();
        break;
    }
    case IniFileResult::Status::Missing:
        if (!named)
            p.path.clear();  // no site-wide profile: nothing is pinned
        else
            p.error = QStringLiteral("profile %1 is missing").arg(path);
        break;
    case IniFileResult::Status::Unreadable:
    case IniFileResult::Status::Unparsable:
        p.error = QStringLiteral("cannot read profile %1: %2").arg(path, r.error);
        break;
    }
    // A profile does not choose another profile.
    return p;
}

void apply_profile(IniStore& settings, const Profile& profile)
{
    if (!profile.active())
        return;
    for (const IniStore::Section& s : profile.keys.sections())
        for (const auto& [key, value] : s.keys)
            if (!(s.name == station_section && key == profile_key))
                settings.set(s.name, key, value);
}

EffectiveSettings load_effective_settings(const QString& path)
{
    EffectiveSettings e;
    e.file = load_ini_file(path);
    if (e.file.status == IniFileResult::Status::Ok || e.file.status == IniFileResult::Status::Missing) {
        e.profile = load_profile(e.file.store);
        apply_profile(e.file.store, e.profile);
    }
    return e;
}

QString pinned_refusal(const QString& what, const Profile& profile)
{
    return QStringLiteral("%1 is pinned by the profile %2; it was not changed").arg(what, profile.path);
}

} // namespace vesk
