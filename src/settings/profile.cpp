#include "settings/profile.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <mutex>

namespace vesk {
namespace {

const QString station_section = QStringLiteral("station");
const QString profile_key = QStringLiteral("profile");
const QString line_prefix = QStringLiteral("line:");

struct LineProfiles {
    std::mutex lock;
    LineProfileReader reader;
    std::map<QString, LineProfileRead> read;  // by name: what this process runs on
};

LineProfiles& line_profiles()
{
    static LineProfiles p;
    return p;
}

// The profile's keys, or the reason they cannot be used.
bool parse_profile_text(const QString& text, Profile& p)
{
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
    if (path.startsWith(line_prefix))
        return QStringLiteral("%1 version %2").arg(path).arg(version);
    return QFileInfo(path).fileName();
}

QString Profile::line_name() const { return path.startsWith(line_prefix) ? path.mid(line_prefix.size()) : QString(); }

void set_line_profile_reader(LineProfileReader reader)
{
    LineProfiles& lp = line_profiles();
    std::lock_guard g(lp.lock);
    lp.reader = std::move(reader);
    lp.read.clear();
}

LineProfileRead read_line_profile(const QString& name, const IniStore& settings)
{
    LineProfileReader reader;
    {
        LineProfiles& lp = line_profiles();
        std::lock_guard g(lp.lock);
        reader = lp.reader;
    }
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
    const QDir base = line_name().isEmpty() ? QFileInfo(path).absoluteDir() : QDir::current();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString file = part.trimmed();
        if (!file.isEmpty())
            files << QDir::cleanPath(base.absoluteFilePath(file));
    }
    return files;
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
        const QString name = path.mid(line_prefix.size()).trimmed();
        if (name.isEmpty()) {
            p.error = QStringLiteral("profile %1 names no profile: give line:NAME").arg(path);
            return p;
        }
        std::optional<LineProfileRead> known;
        {
            LineProfiles& lp = line_profiles();
            std::lock_guard g(lp.lock);
            if (const auto it = lp.read.find(name); it != lp.read.end())
                known = it->second;
        }
        if (!known) {
            known = read_line_profile(name, settings);
            if (!known->error.isEmpty()) {
                p.error = QStringLiteral("cannot read profile %1: %2").arg(path, known->error);
                return p;
            }
            remember_line_profile(name, *known);
        }
        p.version = known->version;
        parse_profile_text(known->text, p);
        return p;  // a profile of the line pins what it holds, even nothing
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
