// The line's roles against a real server: what a station's role and the page's role may
// do is decided by the server (each forbidden statement refused by it, the data left as
// it was), a station's own work goes on, a database of the schema before the roles is
// brought to the new one with every row, and a server that stops answering is said within
// the connection's bound.
#include "line/schema.h"
#include "line/web_metrics.h"
#include "line/web_queries.h"
#include "line_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace vesk;
using namespace vesk::test;

namespace {

// Two rows of boards as the sync sends them.
const char* two_boards = R"([{"record_id":"00000000-0000-4000-8000-00000000000a","status":"OK","ok":true,)"
                         R"("end":"2026-01-02T10:15:00Z","record":{}},)"
                         R"({"record_id":"00000000-0000-4000-8000-00000000000b","status":"Verify Fail",)"
                         R"("ok":false,"end":"2026-01-02T10:16:00Z","record":{}}])";

class RolesTest : public LineRolesTest {
protected:
    void SetUp() override
    {
        LineRolesTest::SetUp();
        if (HasFatalFailure())
            return;
        QSqlDatabase d = db();
        QString error;
        ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
        for (const char* station : {"st_a", "st_b"})
            ASSERT_TRUE(make_login_role(station, QStringLiteral("vesk_station"), &error)) << error.toStdString();
        ASSERT_TRUE(make_login_role(QStringLiteral("vesk_page"), {}, &error)) << error.toStdString();
        // What the owner (this test's superuser) holds before any station writes.
        exec_ok("INSERT INTO boards (record_id, station, status, ok, ended, record) VALUES "
                "('00000000-0000-4000-8000-000000000001', 'st_b', 'OK', true, now(), '{}')");
        exec_ok("INSERT INTO stations (name) VALUES ('st_b')");
        exec_ok("SELECT * FROM vesk_claim_instance('st_b', 'inst-b', 'pc8', '/srv/b')");
        exec_ok("SELECT * FROM vesk_lease_block('st_b', 'inst-b', 1, 1000, 10)");
        exec_ok("INSERT INTO profiles (name, version, content) VALUES ('smt3', 1, '[general]')");
    }

    // Everything the tables hold, as one text: what a refused statement must leave alone.
    QString everything()
    {
        return scalar("SELECT md5(string_agg(t, '|' ORDER BY t)) FROM ("
                      "SELECT 'b' || b::text AS t FROM boards b UNION ALL SELECT 's' || s::text FROM stations s "
                      "UNION ALL SELECT 'h' || h::text FROM station_hours h "
                      "UNION ALL SELECT 'r' || r::text FROM identity_ranges r "
                      "UNION ALL SELECT 'l' || l::text FROM identity_leases l "
                      "UNION ALL SELECT 'n' || n::text FROM identity_numbers n "
                      "UNION ALL SELECT 'p' || p::text FROM profiles p "
                      "UNION ALL SELECT 'i' || i::text FROM station_instances i "
                      "UNION ALL SELECT 'x' || x::text FROM identity_refused x "
                      "UNION ALL SELECT 'v' || v.version FROM vesk_schema v) AS all_rows");
    }

    // Each statement as `role`: refused by the server for want of a privilege, nothing changed.
    void expect_refused(const QString& role, const std::vector<const char*>& statements)
    {
        const QString c = connect_as(role);
        for (const char* sql : statements) {
            const QString before = everything();
            QSqlQuery q(QSqlDatabase::database(c, false));
            EXPECT_FALSE(q.exec(QString::fromUtf8(sql))) << role.toStdString() << ": " << sql;
            EXPECT_EQ(q.lastError().nativeErrorCode().toStdString(), "42501")
                << role.toStdString() << ": " << sql << ": " << q.lastError().text().toStdString();
            EXPECT_EQ(everything(), before) << sql;
        }
    }

};

TEST_F(RolesTest, a_station_role_cannot_touch_what_is_not_its_own)
{
    expect_refused("st_a", {
        "UPDATE boards SET status = 'TAMPERED', ok = true WHERE station = 'st_b'",
        "UPDATE boards SET ok = true",
        "DELETE FROM boards",
        "DELETE FROM identity_leases",
        "UPDATE identity_ranges SET next = 1",
        "DELETE FROM identity_ranges",
        "INSERT INTO identity_ranges (first, last, next) VALUES (5000, 6000, 5000)",
        "INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, station) "
        "VALUES (11, 20, 1, 1000, 'st_a')",
        "INSERT INTO boards (record_id, station, status, ok, ended, record) "
        "VALUES ('00000000-0000-4000-8000-000000000002', 'st_a', 'OK', true, now(), '{}')",
        "INSERT INTO station_hours VALUES ('st_a', now(), 1000, 1000)",
        "UPDATE stations SET mode = 'idle' WHERE name = 'st_b'",
        "INSERT INTO profiles (name, version, content) VALUES ('smt3', 2, '[general]')",
        "UPDATE vesk_schema SET version = 1",
        "TRUNCATE boards",
        "CREATE TABLE boards2 (x int)",
        // The functions take no other station's name.
        "SELECT vesk_add_boards('st_b', '[{\"record_id\":\"00000000-0000-4000-8000-000000000003\","
        "\"status\":\"OK\",\"ok\":true,\"end\":\"2026-01-02T10:15:00Z\",\"record\":{}}]')",
        "SELECT vesk_station_contact('st_b', 'h', 'v', 0, 'idle')",
        "SELECT * FROM vesk_lease_block('st_b', 'inst-b', 1, 1000, 10)",
        "SELECT vesk_report_numbers('st_b', 'inst-b', '[{\"n\":\"1\",\"s\":\"void\",\"f\":\"1\",\"l\":\"10\"}]', "
        "'[]')",
        "SELECT * FROM vesk_claim_instance('st_b', 'inst-x', 'pc7', '/srv/a')",
        "SELECT vesk_station_may_write('st_b')",
        // Nor another station's instance under its own name.
        "SELECT * FROM vesk_claim_instance('st_a', 'inst-b', 'pc7', '/srv/a')",
        "SELECT * FROM vesk_lease_block('st_a', 'inst-b', 1, 1000, 10)",
        "SELECT vesk_report_numbers('st_a', 'inst-b', '[{\"n\":\"1\",\"s\":\"void\",\"f\":\"1\",\"l\":\"10\"}]', "
        "'[]')",
        // Instances, leases and reports are written by the functions alone.
        "INSERT INTO station_instances (instance, station, machine, folder) VALUES ('inst-a', 'st_a', 'm', 'f')",
        "UPDATE identity_leases SET instance = NULL",
        "UPDATE station_instances SET station = 'st_a'",
        "INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last) "
        "VALUES (2, 'used', 'st_b', 'inst-b', 1, 10)",
        "DELETE FROM identity_refused",
    });
}

TEST_F(RolesTest, the_page_role_only_reads_and_answers_every_question_of_the_page)
{
    expect_refused("vesk_page", {
        "INSERT INTO boards (record_id, station, status, ok, ended, record) "
        "VALUES ('00000000-0000-4000-8000-000000000002', 'st_a', 'OK', true, now(), '{}')",
        "UPDATE boards SET ok = false",
        "DELETE FROM boards",
        "UPDATE stations SET mode = 'idle'",
        "DELETE FROM station_hours",
        "UPDATE vesk_schema SET version = 1",
        "SELECT * FROM profiles",
        "SELECT vesk_add_boards('vesk_page', '[]')",
        "SELECT vesk_station_contact('vesk_page', 'h', 'v', 0, 'idle')",
        "SELECT * FROM vesk_lease_block('vesk_page', 'inst-p', 1, 1000, 10)",
        "SELECT vesk_report_numbers('vesk_page', 'inst-p', '[]', '[]')",
        "SELECT * FROM vesk_claim_instance('vesk_page', 'inst-p', 'm', 'f')",
        "SELECT * FROM station_instances",
        "SELECT * FROM identity_refused",
        "UPDATE identity_leases SET station = 'st_b'",
        "DELETE FROM identity_numbers",
        "CREATE TABLE boards2 (x int)",
    });
    const QString c = connect_as("vesk_page");
    QSqlDatabase d = QSqlDatabase::database(c, false);
    EXPECT_FALSE(line::schema_refusal(line::read_schema_version(d)));
    line::Statements st(d);
    QString error;
    const auto stations = line::stations_answer(st, line::local_day_start(QDateTime::currentDateTime()), &error);
    ASSERT_TRUE(stations) << error.toStdString();
    EXPECT_TRUE(QJsonDocument(*stations).toJson().contains("st_b"));
    const auto boards = line::boards_answer(st, std::nullopt, &error);
    ASSERT_TRUE(boards) << error.toStdString();
    EXPECT_EQ(boards->value("boards").toArray().size(), 1);
    const auto board = line::board_answer(st, QStringLiteral("00000000-0000-4000-8000-000000000001"), &error);
    ASSERT_TRUE(board) << error.toStdString();
    EXPECT_TRUE(line::failures_answer(st, &error)) << error.toStdString();
    const auto metrics = line::metrics_answer(st, &error);
    ASSERT_TRUE(metrics) << error.toStdString();
    EXPECT_TRUE(metrics->contains("vesk_identity_numbers_left"));
}

TEST_F(RolesTest, a_station_role_writes_its_own_records_leases_and_row)
{
    const QString c = connect_as("st_a");
    QSqlQuery q(QSqlDatabase::database(c, false));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(two_boards)) && q.next())
        << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toInt(), 2);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(two_boards)) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0) << "a record sent again is added once";
    // The same id with other content is another record: refused, not dropped.
    QString other = QString::fromLatin1(two_boards);
    other.replace(QStringLiteral("\"Verify Fail\""), QStringLiteral("\"OK\"")).replace(QStringLiteral("\"record\":{}}]"), QStringLiteral("\"record\":{\"status\":\"OK\"}}]"));
    EXPECT_FALSE(q.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(other)));
    EXPECT_EQ(q.lastError().nativeErrorCode(), QStringLiteral("23505")) << q.lastError().text().toStdString();
    EXPECT_TRUE(q.lastError().text().contains("with other content")) << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec("SELECT vesk_station_contact('st_a', 'pc7', '1.2', 3, 'batch')"));
    ASSERT_TRUE(q.exec("SELECT count(*) FROM vesk_claim_instance('st_a', 'inst-a', 'pc7', '/srv/a')") && q.next())
        << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toInt(), 0) << "the name is free";
    ASSERT_TRUE(q.exec("SELECT block_first, block_last FROM vesk_lease_block('st_a', 'inst-a', 1, 1000, 10)") && q.next())
        << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toLongLong(), 11) << "after st_b's block 1..10";
    EXPECT_EQ(q.value(1).toLongLong(), 20);
    ASSERT_TRUE(q.exec("SELECT vesk_report_numbers('st_a', 'inst-a', "
                       "'[{\"n\":\"11\",\"s\":\"used\",\"f\":\"11\",\"l\":\"20\"}]', "
                       "'[{\"n\":\"3\",\"s\":\"used\",\"h\":\"inst-b\",\"r\":\"leased to another station instance\"}]')"))
        << q.lastError().text().toStdString();
    // A number of st_b's lease is refused by the key, even when sent as its own.
    EXPECT_FALSE(q.exec("SELECT vesk_report_numbers('st_a', 'inst-a', "
                        "'[{\"n\":\"2\",\"s\":\"used\",\"f\":\"1\",\"l\":\"10\"}]', '[]')"));
    // A range used up: no block.
    ASSERT_TRUE(q.exec("SELECT count(*) FROM vesk_lease_block('st_a', 'inst-a', 2000, 2004, 10)") && q.next());
    ASSERT_TRUE(q.exec("SELECT count(*) FROM vesk_lease_block('st_a', 'inst-a', 2000, 2004, 10)") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    // The name st_a is held by inst-a: another instance of st_a is told which holds it.
    ASSERT_TRUE(q.exec("SELECT holder_instance FROM vesk_claim_instance('st_a', 'inst-a2', 'pc9', '/srv/c')") && q.next());
    EXPECT_EQ(q.value(0).toString(), "inst-a");
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE station = 'st_a'"), "2");
    EXPECT_EQ(scalar("SELECT sum(boards) || '/' || sum(passed) FROM station_hours WHERE station = 'st_a'"), "2/1");
    EXPECT_EQ(scalar("SELECT host || ' ' || waiting || ' ' || mode FROM stations WHERE name = 'st_a'"), "pc7 3 batch");
    EXPECT_EQ(scalar("SELECT string_agg(lease_first || '-' || lease_last || ' ' || station, ',' ORDER BY lease_first) "
                     "FROM identity_leases"),
              "1-10 st_b,11-20 st_a,2000-2004 st_a");
    EXPECT_EQ(scalar("SELECT next FROM identity_ranges WHERE first = 1"), "21");
    EXPECT_EQ(scalar("SELECT station || ' ' || state || ' ' || instance FROM identity_numbers"), "st_a used inst-a");
    EXPECT_EQ(scalar("SELECT number || ' ' || station || ' ' || holder FROM identity_refused"), "3 st_a inst-b");
    EXPECT_EQ(scalar("SELECT string_agg(instance || ' ' || station, ',' ORDER BY instance) FROM station_instances"),
              "inst-a st_a,inst-b st_b");
}

// A station's own temporary table named as a table of the line does not catch what the
// functions write: their search_path is fixed, pg_temp last.
TEST_F(RolesTest, a_station_cannot_stand_a_table_of_its_own_in_for_the_line)
{
    const QString c = connect_as("st_a");
    QSqlQuery q(QSqlDatabase::database(c, false));
    ASSERT_TRUE(q.exec("CREATE TEMP TABLE boards (record_id uuid UNIQUE, station text, slot smallint, "
                       "board_count integer, mode text, command text, chip text, image_name text, image_size bigint, "
                       "image_sha256 text, loader_sha256 text, status text, ok boolean, started timestamptz, "
                       "ended timestamptz, elapsed_s double precision, adapter text, identity text, record jsonb)"))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec("CREATE TEMP TABLE identity_ranges (first bigint, last bigint, next bigint, "
                       "UNIQUE (first, last))"));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(two_boards)))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec("SELECT * FROM vesk_claim_instance('st_a', 'inst-a', 'pc7', '/srv/a')"));
    ASSERT_TRUE(q.exec("SELECT * FROM vesk_lease_block('st_a', 'inst-a', 1, 1000, 10)"))
        << q.lastError().text().toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM public.boards WHERE station = 'st_a'"), "2");
    EXPECT_EQ(scalar("SELECT next FROM public.identity_ranges WHERE first = 1"), "21");
    ASSERT_TRUE(q.exec("SELECT count(*) FROM pg_temp.boards") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

// Privileges granted to a role by hand before are taken back by the next init: the list
// init gives is all a role has.
TEST_F(RolesTest, init_takes_back_what_was_granted_by_hand)
{
    exec_ok("GRANT UPDATE, DELETE ON boards, identity_ranges TO vesk_station");
    exec_ok("GRANT INSERT ON boards TO vesk_page");
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    expect_refused("st_a", {"UPDATE identity_ranges SET next = 1", "DELETE FROM boards"});
    expect_refused("vesk_page", {"INSERT INTO boards (record_id, station, status, ok, ended, record) "
                                 "VALUES ('00000000-0000-4000-8000-000000000002', 'x', 'OK', true, now(), '{}')"});
}

class MigrationTest : public LineDbTest {};

// A database of the schema before the roles, with rows in every table, is brought to the
// new schema by one init: every row kept, the roles' rules in force. An init that fails
// part way leaves the old schema as it was.
TEST_F(MigrationTest, previous_schema_keeps_every_row_and_a_failed_step_changes_nothing)
{
    QSqlDatabase d = db();
    QString error;
    // Schema 3, as the vesk before station instances and roles left it.
    const int previous = 3;
    ASSERT_TRUE(line::init_schema(d, &error, nullptr, previous)) << error.toStdString();
    QSqlQuery q(d);
    for (const char* sql : {
             "INSERT INTO boards (record_id, station, status, ok, ended, record) SELECT "
             "('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 'st-' || (i % 3), "
             "CASE WHEN i % 7 = 0 THEN 'Verify Fail' ELSE 'OK' END, i % 7 <> 0, "
             "'2026-01-02 10:00Z'::timestamptz + i * interval '1 minute', jsonb_build_object('i', i) "
             "FROM generate_series(1, 500) AS i",
             "INSERT INTO stations (name, host, waiting, mode) VALUES ('st-0', 'a', 0, 'idle'), ('st-1', 'b', 2, 'batch')",
             "INSERT INTO identity_ranges (first, last, next) VALUES (1, 1000, 101)",
             "INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, station) "
             "VALUES (1, 50, 1, 1000, 'st-0'), (51, 100, 1, 1000, 'st-1')",
             "INSERT INTO identity_numbers (number, state, station) VALUES (1, 'used', 'st-0'), (51, 'void', 'st-1')",
             "INSERT INTO profiles (name, version, content) VALUES ('smt3', 1, 'a'), ('smt3', 2, 'b')",
         })
        ASSERT_TRUE(q.exec(QString::fromUtf8(sql))) << sql << ": " << q.lastError().text().toStdString();
    // Every row by the columns schema 3 had (later steps add columns).
    const QString rows_sql =
        "SELECT md5(string_agg(t, '|' ORDER BY t)) FROM ("
        "SELECT 'b' || row(record_id, station, slot, board_count, mode, command, chip, image_name, image_size, "
        "image_sha256, loader_sha256, status, ok, started, ended, elapsed_s, adapter, identity, record, received)::text "
        "AS t FROM boards "
        "UNION ALL SELECT 's' || s::text FROM stations s UNION ALL SELECT 'h' || h::text FROM station_hours h "
        "UNION ALL SELECT 'r' || r::text FROM identity_ranges r "
        "UNION ALL SELECT 'l' || row(lease_first, lease_last, range_first, range_last, station, leased)::text "
        "FROM identity_leases "
        "UNION ALL SELECT 'n' || row(number, state, station, reported)::text FROM identity_numbers "
        "UNION ALL SELECT 'p' || p::text FROM profiles p) AS all_rows";
    const QString rows = scalar(rows_sql);
    ASSERT_NE(rows, "<error>");

    // Roles the server cannot take: the whole init is undone.
    EXPECT_FALSE(
        line::init_schema(d, &error, nullptr, line::schema_version, line::LineRoles{"pg_station", "vesk_page"}));
    EXPECT_TRUE(error.contains("pg_")) << error.toStdString();
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema").toInt(), previous);
    EXPECT_EQ(scalar("SELECT to_regproc('vesk_add_boards') IS NULL"), "true");

    std::optional<int> from;
    ASSERT_TRUE(line::init_schema(d, &error, &from)) << error.toStdString();
    EXPECT_EQ(from, previous);
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema").toInt(), line::schema_version);
    EXPECT_EQ(scalar(rows_sql), rows);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "500");
    EXPECT_EQ(scalar("SELECT sum(boards) FROM station_hours"), "500");
    // The counter goes on from where the old stations left it; a station's old blocks
    // become its instance's.
    ASSERT_TRUE(q.exec("SELECT * FROM vesk_claim_instance('st-0', 'inst-0', 'pc', '/srv')"));
    ASSERT_TRUE(q.exec("SELECT block_first FROM vesk_lease_block('st-0', 'inst-0', 1, 1000, 10)") && q.next())
        << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toLongLong(), 101);
    EXPECT_EQ(scalar("SELECT instance FROM identity_leases WHERE lease_first = 1"), "inst-0");
}

// An owner that may not make roles gets one line naming the statements for IT; once IT
// has run them, the same init goes through.
TEST_F(MigrationTest, an_owner_without_the_right_to_make_roles_is_sent_to_the_printed_statements)
{
    PgServer& pg = line_server();
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const line::LineRoles roles{"st_" + tag, "page_" + tag};
    const QString owner = "owner_" + tag;
    QString error;
    ASSERT_TRUE(make_login_role(owner, {}, &error)) << error.toStdString();
    const QString dbname = uri_text.mid(uri_text.lastIndexOf('/') + 1);
    ASSERT_TRUE(pg.psql(QStringLiteral("ALTER DATABASE %1 OWNER TO %2").arg(dbname, owner)));
    ASSERT_TRUE(pg.psql(QStringLiteral("ALTER SCHEMA public OWNER TO %1").arg(owner)));
    const auto u = line::parse_line_uri(uri_as(uri_text, owner), &error);
    ASSERT_TRUE(u) << error.toStdString();
    const QString c = conn + "-owner";
    ASSERT_TRUE(line::open_line_db(*u, c, &error)) << error.toStdString();
    {
        QSqlDatabase d = QSqlDatabase::database(c, false);
        EXPECT_FALSE(line::init_schema(d, &error, nullptr, line::schema_version, roles));
        EXPECT_EQ(error.toStdString(), QStringLiteral("role \"%1\" does not exist and %2 may not make roles: have the "
                                                      "statements of vesk -line init --sql run, then run vesk -line "
                                                      "init again")
                                           .arg(roles.station, owner)
                                           .toStdString());
        EXPECT_EQ(scalar("SELECT to_regclass('boards') IS NULL"), "true") << "nothing made";
        for (const QString& statement : line::role_statements(roles)) {
            if (!statement.startsWith("--")) {
                ASSERT_TRUE(pg.psql(statement)) << statement.toStdString() << ": " << pg.error().toStdString();
            }
        }
        ASSERT_TRUE(line::init_schema(d, &error, nullptr, line::schema_version, roles)) << error.toStdString();
    }
    line::close_line_db(c);
    EXPECT_EQ(scalar(QStringLiteral("SELECT has_function_privilege('%1', 'vesk_add_boards(text, jsonb)', 'EXECUTE')")
                         .arg(roles.station)),
              "true");
    EXPECT_EQ(scalar(QStringLiteral("SELECT has_table_privilege('%1', 'boards', 'SELECT')").arg(roles.page)), "true");
    EXPECT_EQ(scalar(QStringLiteral("SELECT has_table_privilege('%1', 'boards', 'INSERT')").arg(roles.page)), "false");
}

class HungServerTest : public LineDbTest {};

// A server whose processes are stopped still takes every byte (its kernel answers for
// it): only the client's own bound ends the statement. A station's connection says so
// within the statement limit and its grace, then reconnects once the server is back.
TEST_F(HungServerTest, a_stopped_server_is_said_within_the_bound_on_a_station_connection)
{
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    ASSERT_TRUE(make_login_role("st_a", QStringLiteral("vesk_station"), &error)) << error.toStdString();
    const auto u = line::parse_line_uri(uri_as(uri_text, "st_a"), &error);
    ASSERT_TRUE(u);
    const QString c = conn + "-station";
    ASSERT_TRUE(line::open_line_db(*u, c, &error)) << error.toStdString();
    QSqlQuery q(QSqlDatabase::database(c, false));
    ASSERT_TRUE(q.exec("SELECT pg_backend_pid()") && q.next());
    const qint64 backend = q.value(0).toLongLong();
    const qint64 postmaster = postmaster_pid();
    ASSERT_GT(postmaster, 0);
    qint64 elapsed_ms = 0;
    bool cut = false;
    QString said;
    {
        // The backend of the station and the server's postmaster (no new connection either).
        const StoppedServer stopped({backend, postmaster});
        QElapsedTimer t;
        t.start();
        line::BoundedWork bound(c);
        const bool answered = q.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(two_boards));
        elapsed_ms = t.elapsed();
        EXPECT_FALSE(answered);
        cut = bound.cut();
        said = bound.cut_reason();
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(said.toStdString(), "the line database is not answering (nothing within 2.5 s)");
    const auto bound_ms = (line::station_statement_limit + line::cut_grace).count();
    std::printf("a stopped server said after %lld ms (bound %lld ms)\n", qint64(elapsed_ms), qint64(bound_ms));
    EXPECT_GE(elapsed_ms, bound_ms - 50) << "never before the bound";
    // Waiting, not timing: far beyond the bound would be a wait without one.
    EXPECT_LT(elapsed_ms, bound_ms + 20000);
    line::close_line_db(c);
    ASSERT_TRUE(line::open_line_db(*u, c, &error)) << error.toStdString();
    QSqlQuery again(QSqlDatabase::database(c, false));
    EXPECT_TRUE(again.exec(QStringLiteral("SELECT vesk_add_boards('st_a', '%1')").arg(two_boards)))
        << again.lastError().text().toStdString();
    line::close_line_db(c);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "2");
}

} // namespace

VESK_LINE_TEST_MAIN
