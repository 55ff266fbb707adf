#include "settings/ini_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace vesk {
namespace {

#ifdef Q_OS_WIN
constexpr QLatin1StringView line_end("\r\n");
#else
constexpr QLatin1StringView line_end("\n");
#endif

} // namespace

std::optional<IniStore> IniStore::parse(const QString& text, ParseError* error)
{
    auto fail = [&](int line, const QString& what) -> std::optional<IniStore> {
        if (error)
            *error = {line, what};
        return std::nullopt;
    };

    IniStore store;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineno = i + 1;
        const QString line = lines[i].trimmed();  // also drops a '\r' of a CRLF file
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2);
            if (store.find(name))
                return fail(lineno, QStringLiteral("section [%1] given twice").arg(name));
            store.secs.append({name, {}});
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        qsizetype sep = eq;
        if (sep < 0 || (colon >= 0 && colon < sep))
            sep = colon;
        if (sep <= 0)
            return fail(lineno, QStringLiteral("not a section, a setting or a comment"));
        if (store.secs.isEmpty())
            return fail(lineno, QStringLiteral("a setting before the first section"));
        const QString key = line.left(sep).trimmed().toLower();
        if (key.isEmpty())
            return fail(lineno, QStringLiteral("a setting without a key"));
        Section& sec = store.secs.last();
        for (const auto& kv : sec.keys)
            if (kv.first == key)
                return fail(lineno, QStringLiteral("key %1 given twice in [%2]").arg(key, sec.name));
        sec.keys.append({key, line.mid(sep + 1).trimmed()});
    }
    return store;
}

IniStore::Section* IniStore::find(const QString& section)
{
    for (Section& s : secs)
        if (s.name == section)
            return &s;
    return nullptr;
}

const IniStore::Section* IniStore::find(const QString& section) const
{
    for (const Section& s : secs)
        if (s.name == section)
            return &s;
    return nullptr;
}

bool IniStore::has_section(const QString& section) const { return find(section) != nullptr; }

std::optional<QString> IniStore::value(const QString& section, const QString& key) const
{
    const Section* s = find(section);
    if (!s)
        return std::nullopt;
    const QString k = key.toLower();
    for (const auto& kv : s->keys)
        if (kv.first == k)
            return kv.second;
    return std::nullopt;
}

void IniStore::set(const QString& section, const QString& key, const QString& value)
{
    Section* s = find(section);
    if (!s) {
        secs.append({section, {}});
        s = &secs.last();
    }
    const QString k = key.toLower();
    for (auto& kv : s->keys) {
        if (kv.first == k) {
            kv.second = value;
            return;
        }
    }
    s->keys.append({k, value});
}

void IniStore::set_default(const QString& section, const QString& key, const QString& value)
{
    if (!this->value(section, key))
        set(section, key, value);
}

QString IniStore::serialize() const
{
    QString out;
    for (const Section& s : secs) {
        out += QLatin1Char('[') + s.name + QLatin1Char(']') + line_end;
        for (const auto& kv : s.keys)
            out += kv.first + QLatin1StringView(" = ") + kv.second + line_end;
        out += line_end;
    }
    return out;
}

IniFileResult load_ini_file(const QString& path)
{
    IniFileResult r;
    QFile f(path);
    if (!f.exists()) {
        r.status = IniFileResult::Status::Missing;
        return r;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        r.status = IniFileResult::Status::Unreadable;
        r.error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return r;
    }
    IniStore::ParseError err;
    auto store = IniStore::parse(QString::fromUtf8(f.readAll()), &err);
    if (!store) {
        r.status = IniFileResult::Status::Unparsable;
        r.error = QStringLiteral("%1:%2: %3").arg(QFileInfo(path).fileName()).arg(err.line).arg(err.what);
        return r;
    }
    r.store = std::move(*store);
    return r;
}

bool save_ini_file(const IniStore& store, const QString& path, QString* error)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    f.write(store.serialize().toUtf8());
    if (!f.commit()) {
        if (error)
            *error = f.errorString();
        return false;
    }
    return true;
}

} // namespace vesk
