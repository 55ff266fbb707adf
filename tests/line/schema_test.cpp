// The line database's schema against a real server: made from nothing, made again
// without change, a newer one refused, the hour counts kept from the rows really inserted.
#include "line/schema.h"
#include "line_support.h"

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
