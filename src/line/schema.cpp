/*
 * Creates and upgrades the line database's schema and judges whether a schema found there fits
 * this program. init_schema runs the steps above the version it finds and then stores the new
 * version, all in one transaction, so a failure leaves the database as it was. The check is split
 * in two: read_schema_version turns the database into a SchemaState, and schema_refusal turns that
 * state into a reason or nothing. init_schema uses both itself.
 */
#include "line/schema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace vesk::line {
namespace {

// One step per schema version: the statements that take the schema from the version
// before to this one. A new version appends a step; a step once released never changes.
struct Step {
    // The version reached once the step is done. Steps must stand in rising order, because
    // init_schema runs them as listed.
    int version;
    // Run one by one in this order; an index, trigger or foreign key needs its table made by an
    // earlier statement.
    std::vector<const char*> statements;
};

// A new step needs schema_version raised with it. init_schema runs each step above the version
// found but stores schema_version: a step 3 added while the constant stays 2 would run on a
// version 2 database, leave the stored number at 2, and be tried again at the next init.
const std::vector<Step>& steps()
{
    // Both ends of a range or lease belong to it ('[]'): leases 1-10 and 10-19 clash, 1-10 and
    // 11-20 do not. A range 1-100 starts with next at 1 or above and is used up at 101, which is
    // why the CHECK allows last + 1. The hour trigger runs once per INSERT statement: of five
    // records sent with two already there, it counts three. Hours are cut in UTC, so the session's
    // time zone does not move a board to another row.
    static const std::vector<Step> all = {
        {1,
         {
             R"sql(CREATE TABLE stations (
                name text PRIMARY KEY,
                host text NOT NULL DEFAULT '',
                app_version text NOT NULL DEFAULT '',
                first_contact timestamptz NOT NULL DEFAULT now(),
                last_contact timestamptz NOT NULL DEFAULT now(),
                waiting integer,
                mode text))sql",
             R"sql(CREATE TABLE boards (
                record_id uuid PRIMARY KEY,
                station text NOT NULL,
                slot smallint,
                board_count integer,
                mode text,
                command text,
                chip text,
                image_name text,
                image_size bigint,
                image_sha256 text,
                loader_sha256 text,
                status text NOT NULL,
                ok boolean NOT NULL,
                started timestamptz,
                ended timestamptz NOT NULL,
                elapsed_s double precision,
                adapter text,
                identity text,
                record jsonb NOT NULL,
                received timestamptz NOT NULL DEFAULT now()))sql",
             "CREATE INDEX boards_ended ON boards (ended DESC)",
             "CREATE INDEX boards_failed ON boards (ended) INCLUDE (status, station) WHERE NOT ok",
             "CREATE INDEX boards_station_ended ON boards (station, ended DESC)",
             "CREATE INDEX boards_identity ON boards (identity) WHERE identity IS NOT NULL",
             R"sql(CREATE TABLE station_hours (
                station text NOT NULL,
                hour timestamptz NOT NULL,
                boards integer NOT NULL,
                passed integer NOT NULL,
                PRIMARY KEY (station, hour)))sql",
             "CREATE INDEX station_hours_hour ON station_hours (hour)",
             // Counts only the rows the statement really inserted: a record sent twice
             // (ON CONFLICT DO NOTHING) is counted once.
             R"sql(CREATE FUNCTION vesk_count_hours() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  INSERT INTO station_hours AS h (station, hour, boards, passed)
                    SELECT station, date_trunc('hour', ended AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
                           count(*), count(*) FILTER (WHERE ok)
                    FROM new_boards GROUP BY 1, 2 ORDER BY 1, 2
                  ON CONFLICT (station, hour) DO UPDATE
                    SET boards = h.boards + EXCLUDED.boards, passed = h.passed + EXCLUDED.passed;
                  RETURN NULL;
                END $$)sql",
             "CREATE TRIGGER boards_count_hours AFTER INSERT ON boards REFERENCING NEW TABLE AS new_boards "
             "FOR EACH STATEMENT EXECUTE FUNCTION vesk_count_hours()",
         }},
        {2,
         {
             // The line's identity numbers: one counter per range. Ranges never overlap,
             // so a number names its range, and two ranges can never give one number.
             R"sql(CREATE TABLE identity_ranges (
                first bigint NOT NULL,
                last bigint NOT NULL,
                next bigint NOT NULL,
                created timestamptz NOT NULL DEFAULT now(),
                PRIMARY KEY (first, last),
                CHECK (first <= last AND last < 9223372036854775807 AND next BETWEEN first AND last + 1),
                EXCLUDE USING gist (int8range(first, last, '[]') WITH &&)))sql",
             // Every block a station leased, never two over one number.
             R"sql(CREATE TABLE identity_leases (
                lease_first bigint PRIMARY KEY,
                lease_last bigint NOT NULL,
                range_first bigint NOT NULL,
                range_last bigint NOT NULL,
                station text NOT NULL,
                leased timestamptz NOT NULL DEFAULT now(),
                FOREIGN KEY (range_first, range_last) REFERENCES identity_ranges (first, last),
                CHECK (range_first <= lease_first AND lease_first <= lease_last AND lease_last <= range_last),
                EXCLUDE USING gist (int8range(lease_first, lease_last, '[]') WITH &&)))sql",
             "CREATE INDEX identity_leases_station ON identity_leases (station, leased DESC)",
             // What became of each leased number: used (its board holds it, verified), void
             // (its board failed after the bytes may have reached the flash) or lost (the
             // station stopped between taking it and its board's end).
             R"sql(CREATE TABLE identity_numbers (
                number bigint PRIMARY KEY,
                state text NOT NULL CHECK (state IN ('used', 'void', 'lost')),
                station text NOT NULL,
                reported timestamptz NOT NULL DEFAULT now()))sql",
         }},
    };
    return all;
}

// A fixed key of the advisory lock that keeps two `-line init` runs apart.
constexpr qint64 init_lock_key = 0x7665736b6c696e65;  // "vesk" "line"

QString sql_error(const QSqlQuery& q) { return q.lastError().text().trimmed(); }

} // namespace

// Has three outcomes: not ok with an error, ok without a version, and ok with one. No version
// means that the table is missing or has no row yet, as in init_schema just after it creates the
// table.
SchemaState read_schema_version(QSqlDatabase& db)
{
    SchemaState s;
    QSqlQuery q(db);
    // to_regclass gives NULL for a missing table, where selecting from it would be an error and
    // look like a failed read.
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
    if (q.next())
        s.version = q.value(0).toInt();
    return s;
}

// `ok` is tested first, because a failed read leaves the version empty too and would pass for a
// database without a schema. With schema_version 2, a found 1 is older, 3 is newer, and 2 gives
// nothing.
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

// On a database already at schema_version this runs no step and stores nothing. `from` is filled
// as soon as the version is read, so it can hold a value even when a later step fails.
bool init_schema(QSqlDatabase& db, QString* error, std::optional<int>* from)
{
    // PostgreSQL rolls back table changes like any other, so this undoes the steps already run.
    // The reason is built before the call, and so before the rollback can touch the query's or
    // connection's last error.
    auto fail = [&](const QString& why) {
        db.rollback();
        if (error)
            *error = why;
        return false;
    };
    if (!db.transaction())
        return fail(db.lastError().text().trimmed());
    QSqlQuery q(db);
    // Held until commit or rollback, so no unlock is needed. A second init waits here, then finds
    // the version the first one stored and has nothing left to do.
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(init_lock_key)))
        return fail(sql_error(q));
    // No notice for a table that is there already: the driver would print it.
    if (!q.exec(QStringLiteral("SET LOCAL client_min_messages = warning")))
        return fail(sql_error(q));
    // The key `one` can only be true, so the table can never hold a second row.
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS vesk_schema ("
                               "one boolean PRIMARY KEY DEFAULT true CHECK (one), "
                               "version integer NOT NULL, "
                               "upgraded timestamptz NOT NULL DEFAULT now())")))
        return fail(sql_error(q));
    // Read under the lock; a version read earlier could be out of date by the time the steps run.
    const SchemaState state = read_schema_version(db);
    if (!state.ok)
        return fail(state.error);
    if (from)
        *from = state.version;
    // No version counts as 0: a new database gets steps 1 and 2, one at version 1 gets only step
    // 2.
    const int found = state.version.value_or(0);
    if (found > schema_version)
        return fail(*schema_refusal(state));
    for (const Step& step : steps()) {
        if (step.version <= found)
            continue;
        for (const char* statement : step.statements)
            if (!q.exec(QString::fromUtf8(statement)))
                return fail(QStringLiteral("schema step %1: %2").arg(step.version).arg(sql_error(q)));
    }
    // Stored after the steps and in the same transaction, so the number and the tables change
    // together. The first init inserts the row, later upgrades meet the conflict on `one` and
    // update it.
    if (found < schema_version) {
        q.prepare(QStringLiteral("INSERT INTO vesk_schema (version) VALUES (?) "
                                 "ON CONFLICT (one) DO UPDATE SET version = EXCLUDED.version, upgraded = now()"));
        q.addBindValue(schema_version);
        if (!q.exec())
            return fail(sql_error(q));
    }
    // Until here other connections see none of the changes; the commit also frees the advisory
    // lock.
    if (!db.commit())
        return fail(db.lastError().text().trimmed());
    return true;
}

} // namespace vesk::line
