/*
 * Brings the line database to a wanted schema version, gives its two roles their rights, and
 * judges whether a version found can be worked with. init_schema does the writing in one
 * transaction: lock, search_path, version table, missing steps, new version number, then roles and
 * privileges, so a failure undoes all of it. A reader calls read_schema_version and hands the
 * result to schema_refusal, where an empty answer means go on. role_statements gives the making of
 * the roles as text, for someone who may run it.
 */
#include "line/schema.h"

#include "line/connection.h"
#include "line/schema_steps.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace vesk::line {
namespace {

// A fixed key of the advisory lock that keeps two `-line init` runs apart.
constexpr qint64 init_lock_key = 0x7665736b6c696e65;  // "vesk" "line"

QString sql_error(const QSqlQuery& q) { return first_error_line(q.lastError()); }

// Makes a name an SQL identifier, with inner quotes doubled: a"b becomes "a""b". Needed because
// identifiers cannot be bound as query values.
QString quoted(const QString& name)
{
    QString q = name;
    return QLatin1Char('"') + q.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// What each role may do, given again on every init: whatever was granted to these roles
// before is taken back first, so the list below is all they have.
QStringList privilege_statements(const LineRoles& roles, const QString& schema)
{
    // The names are put in by one arg call with several values, which fills all places in one
    // pass: a "%2" inside a role name stays as it is.
    const QString st = quoted(roles.station), pg = quoted(roles.page), sc = quoted(schema);
    return {
        QStringLiteral("REVOKE ALL ON ALL TABLES IN SCHEMA %1 FROM %2, %3").arg(sc, st, pg),
        QStringLiteral("REVOKE ALL ON ALL FUNCTIONS IN SCHEMA %1 FROM %2, %3").arg(sc, st, pg),
        QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2, %3").arg(sc, st, pg),
        // A station: the version check, its profile, the ranges its lease is checked
        // against, the leases and reports its own reports are sorted by, and its writes
        // through the functions.
        QStringLiteral("GRANT SELECT ON vesk_schema, profiles, identity_ranges, identity_leases, identity_numbers "
                       "TO %1")
            .arg(st),
        QStringLiteral("GRANT EXECUTE ON FUNCTION vesk_add_boards(text, jsonb), "
                       "vesk_station_contact(text, text, text, bigint, text), "
                       "vesk_claim_instance(text, text, text, text), vesk_report_numbers(text, text, jsonb, jsonb), "
                       "vesk_lease_block(text, text, bigint, bigint, bigint), vesk_records_held(text, uuid[], text[]), "
                       "vesk_chain_head(text) TO %1")
            .arg(st),
        // The page and the operator's questions: read what they show (the identity
        // tables for the numbers each station has left, in the page's metrics).
        QStringLiteral("GRANT SELECT ON vesk_schema, stations, boards, station_hours, identity_ranges, "
                       "identity_leases, identity_numbers, chain_heads, chain_breaks TO %1")
            .arg(pg),
    };
}

// The role `name` exists; otherwise it is made when the owner may make roles.
bool ensure_role(QSqlQuery& q, const QString& name, const QString& attributes, QString* error)
{
    // One question answers three things: whether the role is there, whether the current user may
    // make roles, and who that user is, for the message.
    q.prepare(QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = ?), "
                             "(SELECT rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user), "
                             "current_user"));
    q.addBindValue(name);
    if (!q.exec() || !q.next()) {
        *error = sql_error(q);
        return false;
    }
    // A role that exists is left as it is; the attributes count only for one made here.
    if (q.value(0).toBool())
        return true;
    if (!q.value(1).toBool()) {
        *error = QStringLiteral("role %1 does not exist and %2 may not make roles: have the statements of "
                                "vesk -line init --sql run, then run vesk -line init again")
                     .arg(quoted(name), q.value(2).toString());
        return false;
    }
    if (!q.exec(QStringLiteral("CREATE ROLE %1 %2").arg(quoted(name), attributes))) {
        *error = sql_error(q);
        return false;
    }
    return true;
}

// Runs inside init_schema's transaction, so a role made here goes again if a later statement
// fails. The names are checked before the first change.
bool apply_roles(QSqlQuery& q, const LineRoles& roles, QString* error)
{
    for (const QString& name : {roles.station, roles.page})
        if (const auto refused = role_name_refusal(name)) {
            *error = *refused;
            return false;
        }
    if (roles.station == roles.page) {
        *error = QStringLiteral("the station role and the page role are both %1: each needs its own").arg(roles.station);
        return false;
    }
    if (!q.exec(QStringLiteral("SELECT current_user, current_schema()")) || !q.next()) {
        *error = sql_error(q);
        return false;
    }
    const QString owner = q.value(0).toString(), schema = q.value(1).toString();
    // The statements below first revoke everything from both roles; run on the owner, they would
    // take its rights to its own tables.
    if (owner == roles.station || owner == roles.page) {
        *error = QStringLiteral("vesk -line init runs as the owner of the line database, not as the role %1").arg(owner);
        return false;
    }
    if (!ensure_role(q, roles.station, QStringLiteral("NOLOGIN"), error)
        || !ensure_role(q, roles.page, QStringLiteral("LOGIN"), error))
        return false;
    // The order matters: the revokes come first in the list, and after the grants they would undo
    // them.
    for (const QString& statement : privilege_statements(roles, schema))
        if (!q.exec(statement)) {
            *error = sql_error(q);
            return false;
        }
    return true;
}

} // namespace

std::optional<QString> role_name_refusal(const QString& name)
{
    // The server cuts longer identifiers to 63 bytes, so two long names could become one. Bytes
    // are counted, not characters: 32 times "é" is 64 bytes and refused.
    if (name.isEmpty() || name.toUtf8().size() > 63 || name.contains(QChar(0)))
        return QStringLiteral("role name \"%1\" is not 1 to 63 bytes").arg(name);
    if (name.startsWith(QLatin1String("pg_"), Qt::CaseInsensitive))
        return QStringLiteral("role name \"%1\" starts with pg_, which the server keeps for its own").arg(name);
    return std::nullopt;
}

// The names are quoted as init quotes them, so init then finds these roles and need not make them.
// The last two lines are SQL comments, a pattern to fill in for each station.
QStringList role_statements(const LineRoles& roles)
{
    return {
        QStringLiteral("CREATE ROLE %1 NOLOGIN;").arg(quoted(roles.station)),
        QStringLiteral("CREATE ROLE %1 LOGIN;").arg(quoted(roles.page)),
        QStringLiteral("-- one for each station, named as the [line] station it sets:"),
        QStringLiteral("-- CREATE ROLE \"STATION\" LOGIN IN ROLE %1;").arg(quoted(roles.station)),
    };
}

// Has three outcomes: ok false with an error when a question failed, ok without a version when
// there is no schema yet, and ok with the version.
SchemaState read_schema_version(QSqlDatabase& db)
{
    SchemaState s;
    QSqlQuery q(db);
    // to_regclass gives null for a missing table where a plain SELECT would fail; inside
    // init_schema's transaction such a failure would make the server refuse every statement after
    // it.
    if (!q.exec(QStringLiteral("SELECT to_regclass('vesk_schema') IS NOT NULL")) || !q.next()) {
        s.error = sql_error(q);
        return s;
    }
    if (!q.value(0).toBool()) {
        s.ok = true;
        return s;
    }
    if (!q.exec(QStringLiteral("SELECT version FROM vesk_schema"))) {
        s.error = sql_error(q);
        return s;
    }
    s.ok = true;
    // A table without a row leaves the version empty, just as no table does; init_schema counts
    // both as 0.
    if (q.next())
        s.version = q.value(0).toInt();
    return s;
}

// The tests build on each other: version is empty after a failed read, so ok comes first, and it
// is dereferenced only once it is known to be there. Only an equal version passes.
std::optional<QString> schema_refusal(const SchemaState& state)
{
    if (!state.ok)
        return QStringLiteral("cannot read the line database's schema version (%1)").arg(state.error);
    if (!state.version)
        return QStringLiteral("line database has no schema: run vesk -line init");
    if (*state.version > schema_version)
        return QStringLiteral("line database schema %1 is newer than this vesk knows (%2): update vesk")
            .arg(*state.version)
            .arg(schema_version);
    if (*state.version < schema_version)
        return QStringLiteral("line database schema %1 is older than this vesk needs (%2): run vesk -line init")
            .arg(*state.version)
            .arg(schema_version);
    return std::nullopt;
}

// Can be run again: at the newest version no step is left, and only the roles and their rights are
// set anew. `from` gets the version found before the steps, empty for a new database, and keeps it
// even if a later step fails.
bool init_schema(QSqlDatabase& db, QString* error, std::optional<int>* from, int target, const LineRoles& roles)
{
    // The reason is put together by the caller before the rollback runs, so the query's error is
    // still the one that counts. The rollback also gives up the advisory lock.
    auto fail = [&](const QString& why) {
        db.rollback();
        if (error)
            *error = why;
        return false;
    };
    if (!db.transaction())
        return fail(first_error_line(db.lastError()));
    QSqlQuery q(db);
    // Held until the transaction ends and taken before the version is read: a second run waits
    // here, then finds the version the first one stored.
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(init_lock_key)))
        return fail(sql_error(q));
    // No notice for a table that is there already: the driver would print it.
    if (!q.exec(QStringLiteral("SET LOCAL client_min_messages = warning")))
        return fail(sql_error(q));
    // The functions keep the search_path they are made with: the schema's own and
    // nothing before it (pg_temp last, so no temporary table can stand in for one).
    if (!q.exec(QStringLiteral("SELECT current_schema()")) || !q.next())
        return fail(sql_error(q));
    // current_schema() is null when no schema on the search_path exists; there would be no place
    // to create the tables in.
    if (q.value(0).isNull())
        return fail(QStringLiteral("the owner's search_path names no schema of the line database"));
    // LOCAL ends with the transaction, so the connection gets its own search_path back.
    if (!q.exec(QStringLiteral("SET LOCAL search_path = %1, pg_temp").arg(quoted(q.value(0).toString()))))
        return fail(sql_error(q));
    // The key can only be true, so the table holds one row at most. It is made before the version
    // is read, and a new one is still empty then.
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS vesk_schema ("
                               "one boolean PRIMARY KEY DEFAULT true CHECK (one), "
                               "version integer NOT NULL, "
                               "upgraded timestamptz NOT NULL DEFAULT now())")))
        return fail(sql_error(q));
    const SchemaState state = read_schema_version(db);
    if (!state.ok)
        return fail(state.error);
    if (from)
        *from = state.version;
    const int found = state.version.value_or(0);
    if (found > schema_version)
        return fail(*schema_refusal(state));
    // A target above the known version is cut to it. One below the version found runs no step and
    // does not lower the stored number.
    target = std::min(target, schema_version);
    for (const SchemaStep& step : schema_steps()) {
        // With version 2 found and target 4, steps 3 and 4 run, in the order of the list.
        if (step.version <= found || step.version > target)
            continue;
        for (const char* statement : step.statements)
            if (!q.exec(QString::fromUtf8(statement)))
                return fail(QStringLiteral("schema step %1: %2").arg(step.version).arg(sql_error(q)));
    }
    // The first run inserts the row; later ones meet the conflict on `one` and update it.
    if (found < target) {
        q.prepare(QStringLiteral("INSERT INTO vesk_schema (version) VALUES (?) "
                                 "ON CONFLICT (one) DO UPDATE SET version = EXCLUDED.version, upgraded = now()"));
        q.addBindValue(target);
        if (!q.exec())
            return fail(sql_error(q));
    }
    // The grants name tables and functions of the full schema, some of which an earlier target may
    // not have made yet; the server would refuse them.
    if (target == schema_version) {
        QString why;
        if (!apply_roles(q, roles, &why))
            return fail(why);
    }
    if (!db.commit())
        return fail(first_error_line(db.lastError()));
    return true;
}

} // namespace vesk::line
