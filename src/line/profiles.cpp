/*
 * Reads the newest stored version of a named profile over a short-lived connection. The name and
 * the settings are checked before anything is opened, then the schema version, and only then is
 * the profile asked for. Each failure comes back as text in the result's error, and version and
 * text are filled only when a row was found.
 */
#include "line/profiles.h"

#include "line/connection.h"
#include "line/schema.h"
#include "line/sync.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>

namespace vesk::line {
std::optional<QString> profile_name_refusal(const QString& name)
{
    const bool fits = !name.isEmpty() && name.size() <= 64
                      && std::all_of(name.begin(), name.end(), [](QChar c) {
                             // isLetterOrNumber also takes letters of other scripts, so the bound
                             // of 128 comes first: "é" is refused, "e" passes.
                             return (c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('.')
                                    || c == QLatin1Char('_') || c == QLatin1Char('-');
                         });
    if (fits)
        return std::nullopt;
    return QStringLiteral("profile name %1 is not 1 to 64 letters, digits, '.', '_' or '-'").arg(printable(name));
}

LineProfileRead read_profile(const QString& name, const IniStore& settings)
{
    LineProfileRead r;
    if (const auto bad = profile_name_refusal(name)) {
        r.error = *bad;
        return r;
    }
    const LineDbSettings s = line_db_settings(settings);
    if (s.database.isEmpty()) {
        r.error = QStringLiteral("no line database is set ([line] database)");
        return r;
    }
    QString error;
    const auto uri = parse_line_uri(s.database, &error);
    if (!uri) {
        r.error = error;
        return r;
    }
    // A connection of its own: any thread may read a profile. A profile is a few hundred
    // bytes read by its key: the station's statement limit bounds it.
    const QString conn = QStringLiteral("vesk-profile-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    if (!open_line_db(*uri, conn, &error)) {
        r.error = QStringLiteral("cannot connect to line database %1: %2").arg(uri->text, error);
        // A failed opening can leave the connection's name registered, so it is closed here too.
        close_line_db(conn);
        return r;
    }
    {
        // The handle and the query live in this block only and are gone before close_line_db: Qt
        // wants no query in use when a connection is removed. The false keeps this call from
        // opening the connection again.
        QSqlDatabase db = QSqlDatabase::database(conn, false);
        BoundedWork bound(conn);
        QSqlQuery q(db);
        if (const auto refusal = schema_refusal(read_schema_version(db))) {
            // A question cut off by the time bound fails like any other, so the bound's own reason
            // is preferred, here and for the query below.
            r.error = bound.cut() ? bound.cut_reason() : *refusal;
        } else {
            q.prepare(QStringLiteral("SELECT version, content FROM profiles WHERE name = ? "
                                     "ORDER BY version DESC LIMIT 1"));
            q.addBindValue(name);
            if (!q.exec())
                r.error = QStringLiteral("line database question failed: %1")
                              .arg(bound.cut() ? bound.cut_reason() : first_error_line(q.lastError()));
            else if (!q.next())
                r.error = QStringLiteral("the line database holds no profile %1").arg(name);
            else {
                r.version = q.value(0).toInt();
                r.text = q.value(1).toString();
            }
        }
    }
    close_line_db(conn);
    return r;
}

void install_profile_reader() { set_line_profile_reader(&read_profile); }

} // namespace vesk::line
