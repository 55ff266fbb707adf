// The line database's schema against a real server: made from nothing, made again
// without change, a newer one refused, the hour counts kept from the rows really inserted.
#include "line/schema.h"
#include "line_support.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace vesk;
using namespace vesk::test;

namespace {

class SchemaTest : public LineDbTest {};

TEST_F(SchemaTest, empty_database_has_no_schema_and_is_refused)
{
    QSqlDatabase d = db();
    const line::SchemaState s = line::read_schema_version(d);
    ASSERT_TRUE(s.ok) << s.error.toStdString();
    EXPECT_FALSE(s.version);
    EXPECT_EQ(line::schema_refusal(s).value_or(QString()).toStdString(),
              "line database has no schema: run vesk -line init");
}

TEST_F(SchemaTest, init_creates_the_schema_and_a_second_init_changes_nothing)
{
    QSqlDatabase d = db();
    QString error;
    std::optional<int> from = 99;
    ASSERT_TRUE(line::init_schema(d, &error, &from)) << error.toStdString();
    EXPECT_FALSE(from);
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema").toInt(), line::schema_version);
    EXPECT_FALSE(line::schema_refusal(line::read_schema_version(d)));
    ASSERT_TRUE(line::init_schema(d, &error, &from)) << error.toStdString();
    EXPECT_EQ(from, line::schema_version);
    EXPECT_EQ(scalar("SELECT count(*) FROM vesk_schema"), "1");
}

TEST_F(SchemaTest, newer_schema_is_refused_and_left_alone)
{
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    QSqlQuery q(d);
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE vesk_schema SET version = %1").arg(line::schema_version + 1)));
    EXPECT_FALSE(line::init_schema(d, &error));
    EXPECT_TRUE(error.contains("is newer than this vesk knows")) << error.toStdString();
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema").toInt(), line::schema_version + 1);
    EXPECT_TRUE(line::schema_refusal(line::read_schema_version(d)).value_or(QString()).contains("newer"));
}

TEST_F(SchemaTest, hour_counts_take_only_rows_really_inserted)
{
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    const char* insert = "INSERT INTO boards (record_id, station, status, ok, ended, record) VALUES "
                         "('00000000-0000-4000-8000-000000000001', 's1', 'OK', true, '2026-01-02 10:15Z', '{}'), "
                         "('00000000-0000-4000-8000-000000000002', 's1', 'Verify Fail', false, '2026-01-02 10:45Z', '{}'), "
                         "('00000000-0000-4000-8000-000000000003', 's1', 'OK', true, '2026-01-02 11:05Z', '{}') "
                         "ON CONFLICT (record_id) DO NOTHING";
    QSqlQuery q(d);
    ASSERT_TRUE(q.exec(QString::fromLatin1(insert)));
    ASSERT_TRUE(q.exec(QString::fromLatin1(insert)));  // sent again after a lost answer
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "3");
    EXPECT_EQ(scalar("SELECT string_agg(boards || '/' || passed, ' ' ORDER BY hour) FROM station_hours"),
              "2/1 1/1");
}

// A line database of schema 3 with leases, reports and boards, two of them with one
// number (stored before the line refused it): the upgrade keeps every row, marks the
// later board, and from then on the constraints refuse a number twice or a foreign report.
TEST_F(SchemaTest, upgrade_keeps_every_row_and_then_refuses_a_number_twice)
{
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error, nullptr, 3)) << error.toStdString();
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema"), "3");
    QSqlQuery q(d);
    for (const char* sql : {
             "INSERT INTO identity_ranges (first, last, next) VALUES (5000, 5999, 5010)",
             "INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, station) "
             "VALUES (5000, 5004, 5000, 5999, 'a'), (5005, 5009, 5000, 5999, 'b')",
             "INSERT INTO identity_numbers (number, state, station) VALUES (5002, 'used', 'a'), (5003, 'used', 'a')",
             "INSERT INTO boards (record_id, station, status, ok, ended, identity, record, received) VALUES "
             "('00000000-0000-4000-8000-000000000001', 'a', 'OK', true, '2026-01-02 10:15Z', '5002', "
             " '{\"identity\": {\"number\": \"5002\", \"state\": \"used\"}}', '2026-01-02 10:16Z'), "
             "('00000000-0000-4000-8000-000000000002', 'a-copy', 'OK', true, '2026-01-02 10:20Z', '5002', "
             " '{\"identity\": {\"number\": \"5002\", \"state\": \"used\"}}', '2026-01-02 10:21Z'), "
             "('00000000-0000-4000-8000-000000000003', 'b', 'OK', true, '2026-01-02 10:25Z', NULL, '{}', "
             " '2026-01-02 10:26Z')",
         })
        ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << q.lastError().text().toStdString();
    std::optional<int> from;
    ASSERT_TRUE(line::init_schema(d, &error, &from)) << error.toStdString();
    EXPECT_EQ(from, 3);
    EXPECT_EQ(scalar("SELECT version FROM vesk_schema").toInt(), line::schema_version);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers"), "2");
    EXPECT_EQ(scalar("SELECT string_agg(station || ' ' || coalesce(identity_range::text, '-') || ' ' || "
                     "identity_clash, ', ' ORDER BY received) FROM boards WHERE identity_number = 5002"),
              "a 5000 false, a-copy - true");
    EXPECT_EQ(scalar("SELECT string_agg(number || ' ' || lease_first || '-' || lease_last, ', ' ORDER BY number) "
                     "FROM identity_numbers"),
              "5002 5000-5004, 5003 5000-5004");

    // From now on, each row a statement the database must refuse.
    ASSERT_TRUE(q.exec("INSERT INTO station_instances (instance, station, machine, folder) VALUES "
                       "('ia', 'a', 'm1', '/st/a'), ('ib', 'b', 'm1', '/st/b')"));
    ASSERT_TRUE(q.exec("UPDATE identity_leases SET instance = 'ia' WHERE station = 'a'"));
    ASSERT_TRUE(q.exec("UPDATE identity_leases SET instance = 'ib' WHERE station = 'b'"));
    ASSERT_TRUE(q.exec("INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last) "
                       "VALUES (5000, 'used', 'a', 'ia', 5000, 5004)"));
    const char* refused[] = {
        // another instance's number, named with its own instance
        "INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last) "
        "VALUES (5001, 'used', 'b', 'ib', 5000, 5004)",
        // a number outside the lease it names
        "INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last) "
        "VALUES (5007, 'used', 'a', 'ia', 5000, 5004)",
        // a report without its lease
        "INSERT INTO identity_numbers (number, state, station) VALUES (5006, 'used', 'b')",
        // a number reported twice
        "INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last) "
        "VALUES (5000, 'void', 'a', 'ia', 5000, 5004)",
        // a lease without an instance
        "INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, station) "
        "VALUES (5010, 5014, 5000, 5999, 'a')",
        // a second instance under a held name
        "INSERT INTO station_instances (instance, station, machine, folder) VALUES ('ic', 'a', 'm2', '/st/a')",
        // a second board with a number of the range
        "INSERT INTO boards (record_id, station, status, ok, ended, record) VALUES "
        "('00000000-0000-4000-8000-000000000004', 'b', 'OK', true, now(), "
        "'{\"identity\": {\"number\": \"5002\", \"state\": \"used\"}}')",
    };
    for (const char* sql : refused)
        EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
    // A number outside every line range (a station's own source) is not the line's to refuse.
    for (const char* id : {"5", "6"})
        EXPECT_TRUE(q.exec(QStringLiteral("INSERT INTO boards (record_id, station, status, ok, ended, record) VALUES "
                                          "('00000000-0000-4000-8000-00000000001%1', 's', 'OK', true, now(), "
                                          "'{\"identity\": {\"number\": \"17\"}}')")
                               .arg(QLatin1String(id))))
            << q.lastError().text().toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE identity_number = 17 AND identity_range IS NULL"), "2");
}

TEST_F(SchemaTest, questions_use_their_indexes)
{
    QSqlDatabase d = db();
    QString error;
    ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    QSqlQuery q(d);
    ASSERT_TRUE(q.exec("SET enable_seqscan = off"));
    // Each row: a question and the index its plan must name.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT * FROM boards WHERE identity = 'X1'", "boards_identity"},
        {"SELECT * FROM boards WHERE record_id = '00000000-0000-4000-8000-000000000001'", "boards_pkey"},
        {"SELECT * FROM boards ORDER BY ended DESC LIMIT 50", "boards_ended"},
        {"SELECT status, station, count(*) FROM boards WHERE NOT ok AND ended >= now() - interval '24 hours' "
         "GROUP BY 1, 2",
         "boards_failed"},
        {"SELECT * FROM boards WHERE station = 's1' ORDER BY ended DESC LIMIT 50", "boards_station_ended"},
        {"SELECT station, sum(boards) FROM station_hours WHERE hour >= now() - interval '1 day' GROUP BY 1",
         "station_hours"},
    };
    for (const auto& [sql, index] : cases) {
        ASSERT_TRUE(q.exec(QStringLiteral("EXPLAIN ") + QString::fromLatin1(sql))) << sql;
        QString plan;
        while (q.next())
            plan += q.value(0).toString() + QLatin1Char('\n');
        EXPECT_TRUE(plan.contains(QLatin1String(index))) << sql << "\n" << plan.toStdString();
    }
}

} // namespace

VESK_LINE_TEST_MAIN
