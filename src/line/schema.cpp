#include "line/schema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace vesk::line {
namespace {

// One step per schema version: the statements that take the schema from the version
// before to this one. A new version appends a step; a step once released never changes.
struct Step {
    int version;
    std::vector<const char*> statements;
};

const std::vector<Step>& steps()
{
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
        {3,
         {
             // Station profiles: every stored version kept, the newest one in force.
             R"sql(CREATE TABLE profiles (
                name text NOT NULL CHECK (name <> ''),
                version integer NOT NULL CHECK (version > 0),
                content text NOT NULL,
                stored timestamptz NOT NULL DEFAULT now(),
                stored_by text NOT NULL DEFAULT current_user,
                PRIMARY KEY (name, version)))sql",
         }},
        {4,
         {
             // A station instance: one station folder on one machine, known by the id it
             // made at its first start. A name belongs to one instance, so two folders
             // never merge into one station.
             R"sql(CREATE TABLE station_instances (
                instance text PRIMARY KEY CHECK (instance <> ''),
                station text NOT NULL UNIQUE CHECK (station <> ''),
                machine text NOT NULL,
                folder text NOT NULL,
                first_seen timestamptz NOT NULL DEFAULT now(),
                last_seen timestamptz NOT NULL DEFAULT now()))sql",
             // A lease belongs to one instance. Leases made before instances existed keep
             // no instance until the station that holds them names itself (it takes over
             // the leases of its name that have none); every new lease names one.
             "ALTER TABLE identity_leases ADD COLUMN instance text REFERENCES station_instances (instance)",
             "ALTER TABLE identity_leases ADD CONSTRAINT identity_leases_instance CHECK (instance IS NOT NULL) NOT VALID",
             "ALTER TABLE identity_leases ADD CONSTRAINT identity_leases_owned UNIQUE (lease_first, lease_last, instance)",
             "CREATE INDEX identity_leases_instance_first ON identity_leases (instance, lease_first)",
             // A report names the lease its number lies in and the instance that holds it:
             // a report from any other instance is refused by the key, whatever the client.
             "ALTER TABLE identity_numbers ADD COLUMN instance text, ADD COLUMN lease_first bigint, "
             "ADD COLUMN lease_last bigint",
             R"sql(UPDATE identity_numbers n SET lease_first = l.lease_first, lease_last = l.lease_last
                FROM identity_leases l WHERE n.number BETWEEN l.lease_first AND l.lease_last)sql",
             "ALTER TABLE identity_numbers ADD CONSTRAINT identity_numbers_lease FOREIGN KEY "
             "(lease_first, lease_last, instance) REFERENCES identity_leases (lease_first, lease_last, instance)",
             "ALTER TABLE identity_numbers ADD CONSTRAINT identity_numbers_owned CHECK (instance IS NOT NULL AND "
             "lease_first IS NOT NULL AND number BETWEEN lease_first AND lease_last) NOT VALID",
             // Reports the line refused (a number another instance holds, or one reported
             // already): kept for the page and the line engineer, never in identity_numbers.
             R"sql(CREATE TABLE identity_refused (
                number bigint NOT NULL,
                state text NOT NULL,
                station text NOT NULL,
                instance text NOT NULL,
                holder text,
                reason text NOT NULL,
                reported timestamptz NOT NULL DEFAULT now()))sql",
             "CREATE INDEX identity_refused_reported ON identity_refused (reported DESC)",
             // A board's number of a line range, taken from its record as it is stored: two
             // boards never hold one number of one range. Boards stored before this step
             // that share one keep their rows; each after the first is marked a clash and
             // stays out of the constraint.
             "ALTER TABLE boards ADD COLUMN identity_number bigint, ADD COLUMN identity_range bigint, "
             "ADD COLUMN identity_clash boolean NOT NULL DEFAULT false",
             R"sql(CREATE FUNCTION vesk_board_identity() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  NEW.identity_number := CASE WHEN NEW.record->'identity'->>'number' ~ '^[0-9]{1,18}$'
                    THEN (NEW.record->'identity'->>'number')::bigint END;
                  NEW.identity_range := (SELECT r.first FROM identity_ranges r
                    WHERE NEW.identity_number BETWEEN r.first AND r.last);
                  RETURN NEW;
                END $$)sql",
             "CREATE TRIGGER boards_identity_number BEFORE INSERT ON boards FOR EACH ROW "
             "EXECUTE FUNCTION vesk_board_identity()",
             R"sql(UPDATE boards b SET identity_number = (b.record->'identity'->>'number')::bigint
                WHERE b.record->'identity'->>'number' ~ '^[0-9]{1,18}$')sql",
             R"sql(UPDATE boards b SET identity_range = r.first FROM identity_ranges r
                WHERE b.identity_number BETWEEN r.first AND r.last)sql",
             R"sql(UPDATE boards b SET identity_range = NULL, identity_clash = true
                WHERE b.identity_range IS NOT NULL AND EXISTS (SELECT 1 FROM boards o
                  WHERE o.identity_range = b.identity_range AND o.identity_number = b.identity_number
                    AND (o.received, o.record_id) < (b.received, b.record_id)))sql",
             "ALTER TABLE boards ADD CONSTRAINT boards_identity_once UNIQUE (identity_range, identity_number)",
         }},
    };
    return all;
}

// A fixed key of the advisory lock that keeps two `-line init` runs apart.
constexpr qint64 init_lock_key = 0x7665736b6c696e65;  // "vesk" "line"

QString sql_error(const QSqlQuery& q) { return q.lastError().text().trimmed(); }

} // namespace

SchemaState read_schema_version(QSqlDatabase& db)
{
    SchemaState s;
    QSqlQuery q(db);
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

bool init_schema(QSqlDatabase& db, QString* error, std::optional<int>* from, int target)
{
    auto fail = [&](const QString& why) {
        db.rollback();
        if (error)
            *error = why;
        return false;
    };
    if (!db.transaction())
        return fail(db.lastError().text().trimmed());
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(init_lock_key)))
        return fail(sql_error(q));
    // No notice for a table that is there already: the driver would print it.
    if (!q.exec(QStringLiteral("SET LOCAL client_min_messages = warning")))
        return fail(sql_error(q));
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
    target = std::min(target, schema_version);
    for (const Step& step : steps()) {
        if (step.version <= found || step.version > target)
            continue;
        for (const char* statement : step.statements)
            if (!q.exec(QString::fromUtf8(statement)))
                return fail(QStringLiteral("schema step %1: %2").arg(step.version).arg(sql_error(q)));
    }
    if (found < target) {
        q.prepare(QStringLiteral("INSERT INTO vesk_schema (version) VALUES (?) "
                                 "ON CONFLICT (one) DO UPDATE SET version = EXCLUDED.version, upgraded = now()"));
        q.addBindValue(target);
        if (!q.exec())
            return fail(sql_error(q));
    }
    if (!db.commit())
        return fail(db.lastError().text().trimmed());
    return true;
}

} // namespace vesk::line
