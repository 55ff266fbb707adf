// Retention with the line on, the real vesk binary against vesk-sim and a private
// PostgreSQL: a rotated record file whose records the line database holds goes at the
// next batch's start; one it does not hold stays (nor one whose record the database
// refused, its id there with other content), and so does every file while the database
// cannot be asked.
#include "records/record_chain.h"
#include "records/record_chain_state.h"
#include "station_fixture.h"

#include <QUuid>

using namespace e2e;
using namespace vesk;
using namespace vesk::test;

namespace {

class LineRetention : public LineStationTest {
protected:
    void SetUp() override
    {
        station_role = true;  // the question is asked as the station's own role
        LineStationTest::SetUp();
    }

    // `n` records of the station that ended `days_ago` days ago, chained on from `prev`
    // (which becomes the last one's digest).
    QByteArray old_records(int n, int days_ago, QByteArray& prev)
    {
        QByteArray out;
        const QDateTime end = QDateTime::currentDateTimeUtc().addDays(-days_ago);
        for (int i = 0; i < n; ++i) {
            const QJsonObject o{{"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                {"start", end.addSecs(-20).toString(Qt::ISODateWithMs)},
                                {"end", end.toString(Qt::ISODateWithMs)},
                                {"station", station},
                                {"command", "download"},
                                {"status", "OK"},
                                {"ok", true},
                                {"prev_sha256", QString::fromLatin1(prev)}};
            const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
            out += line + '\n';
            prev = chain_digest(line);
        }
        return out;
    }
};

TEST_F(LineRetention, a_sent_rotated_file_goes_and_an_unsent_one_stays)
{
    Sim sim(1, {}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    const RunResult init = init_line();
    ASSERT_EQ(init.exit_code, 0) << init.out.toStdString();
    const QString journal = work.filePath("vesk-records.jsonl");

    // Old records in the journal, sent by the sync of a batch that starts no board (its
    // image is missing), then rotated away.
    QByteArray prev = chain_start;
    write_all(journal, old_records(3, 40, prev));
    QStringList general = quarvk_general("0");
    general.replaceInStrings("fw_name = fw.bin", "fw_name = missing.bin");
    write_station(general, sim.paths, "[record]\nkeep_days = 30\n");
    const RunResult sent = vesk({"-download"});
    ASSERT_EQ(scalar("SELECT count(*) FROM boards"), "3") << sent.out.toStdString();
    ASSERT_TRUE(QFile::rename(journal, journal + ".1"));
    ASSERT_TRUE(write_chain_state(journal, station, ChainHead{prev, "x", 0, 0, 0, 0}, nullptr));
    // Another old file of the station that never reached the database (off the chain the
    // sync follows, so it never reads it).
    QByteArray elsewhere = chain_digest("a line of a file gone");
    write_all(journal + ".2", old_records(2, 35, elsewhere));
    // An old file whose record the database refused: its id is in the database with
    // other content. The file holds that record's only copy.
    QFile sent_file(journal + ".1");
    ASSERT_TRUE(sent_file.open(QIODevice::ReadOnly));
    QJsonObject refused = QJsonDocument::fromJson(sent_file.readLine()).object();
    refused.insert("status", "Verify Fail");
    refused.insert("ok", false);
    refused.insert("prev_sha256", QString::fromLatin1(elsewhere));
    write_all(journal + ".3", QJsonDocument(refused).toJson(QJsonDocument::Compact) + '\n');

    // A database that cannot be asked keeps both.
    write_station(quarvk_general("0"), sim.paths, "[record]\nkeep_days = 30\n", "postgresql://vesk@127.0.0.1:1/none");
    const RunResult away = vesk({"-download"});
    EXPECT_EQ(statuses(away.out).value(0), "OK") << away.out.toStdString();
    EXPECT_TRUE(QFile::exists(journal + ".1"));
    EXPECT_TRUE(QFile::exists(journal + ".2"));
    EXPECT_TRUE(QFile::exists(journal + ".3"));
    EXPECT_FALSE(away.out.contains("keep_days = 30: removed")) << away.out.toStdString();

    write_station(quarvk_general("0"), sim.paths, "[record]\nkeep_days = 30\n");
    const RunResult r = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(journal + ".1")) << r.out.toStdString();
    EXPECT_TRUE(QFile::exists(journal + ".2")) << "its records are in no database";
    EXPECT_TRUE(QFile::exists(journal + ".3")) << "its record is in no database: another is under its id";
    EXPECT_TRUE(QFile::exists(journal));
    EXPECT_TRUE(r.out.contains("[record] keep_days = 30: removed 1 record file whose records ended more than 30 days "
                               "ago, every record of them in the line database (vesk-records.jsonl.1)"))
        << r.out.toStdString();
    // The boards of both batches reached the database, after the three sent before.
    EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "5");
}

} // namespace

VESK_LINE_TEST_MAIN
