// The real vesk binary against vesk-sim with the line database on: a ten-board batch,
// a batch while the server is away and the next one catching up, continuous production,
// and the three questions of `vesk -line` answered from what the stations wrote.
#include "line/identity_lease.h"
#include "line/schema.h"
#include "station_fixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>
#include <QSet>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

using namespace e2e;
using namespace vesk;
using namespace vesk::test;

namespace {

QStringList journal_ids(const QString& path)
{
    QStringList ids;
    for (const QByteArray& line : read_all(path).split('\n'))
        if (!line.isEmpty())
            ids << QJsonDocument::fromJson(line).object().value("record_id").toString();
    return ids;
}

// Each station writes as its own role, a member of the line's station role; the
// database is made by its owner and the questions are the page role's.
class LineStation : public LineStationTest {
protected:
    void SetUp() override
    {
        station_role = true;
        LineStationTest::SetUp();
    }

    void write_settings(const QStringList& ports) { write_station(quarvk_general("0"), ports); }

    // Every id of the journal in the database, once, and nothing else.
    void expect_journal_in_database(int count)
    {
        const QStringList ids = journal_ids(work.filePath("vesk-records.jsonl"));
        ASSERT_EQ(ids.size(), count);
        EXPECT_EQ(scalar("SELECT count(*) FROM boards").toInt(), count);
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec("SELECT record_id::text FROM boards"));
        QSet<QString> in_db;
        while (q.next())
            in_db.insert(q.value(0).toString());
        for (const QString& id : ids)
            EXPECT_TRUE(in_db.contains(id)) << id.toStdString();
    }

    // `vesk -produce` on the simulator's two boards until both are done, then the first
    // swapped for a new board and that one done; the station is then stopped.
    void produce_two_boards_and_a_swap(Sim& sim)
    {
        QProcess p;
        p.setProgram(VESK_BIN);
        p.setArguments({"-produce"});
        p.setWorkingDirectory(work.path());
        p.start();
        ASSERT_TRUE(p.waitForStarted(sim_start_ms));
        QString out;
        auto boards_done = [&](int n) {
            while (out.count(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d PORT\\d+ ", QRegularExpression::MultilineOption)) < n) {
                if (!p.waitForReadyRead(vesk_run_ms))
                    return false;
                out += QString::fromUtf8(p.readAllStandardOutput());
            }
            return true;
        };
        ASSERT_TRUE(boards_done(2)) << out.toStdString();
        ASSERT_TRUE(sim.act("swap 0"));
        ASSERT_TRUE(boards_done(3)) << out.toStdString();
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    }
};

TEST_F(LineStation, ten_board_batch_reaches_the_database_and_the_questions_answer)
{
    Sim sim(10, {"--fault", "6:wronghash"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 10);
    write_settings(sim.paths);
    RunResult init = init_line();
    ASSERT_EQ(init.exit_code, 0) << init.out.toStdString();
    EXPECT_EQ(init.out.trimmed(), QStringLiteral("line database schema %1 created").arg(line::schema_version));

    const RunResult r = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_FALSE(r.out.contains("cannot take records")) << r.out.toStdString();
    expect_journal_in_database(10);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE NOT ok AND station = 'line-e2e' AND slot = 7"), "1");
    EXPECT_EQ(scalar("SELECT mode FROM stations WHERE name = 'line-e2e'"), "idle");

    const RunResult status = as_page({"-line", "status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_TRUE(status.out.contains("line: 1 stations, 10 boards today, yield 90.0%")) << status.out.toStdString();
    const RunResult status_json = as_page({"-line", "status", "--json"});
    const QJsonObject st = QJsonDocument::fromJson(status_json.out.toUtf8()).array().at(0).toObject();
    EXPECT_EQ(st.value("station").toString(), "line-e2e");
    EXPECT_EQ(st.value("boards_today").toInt(), 10);
    EXPECT_EQ(st.value("failed_today").toInt(), 1);
    EXPECT_EQ(st.value("waiting").toInt(-1), 0);

    const QString id = journal_ids(work.filePath("vesk-records.jsonl")).value(3);
    const RunResult board = as_page({"-line", "board", id, "--json"});
    EXPECT_EQ(board.exit_code, 0);
    const QJsonArray history = QJsonDocument::fromJson(board.out.toUtf8()).array();
    ASSERT_EQ(history.size(), 1) << board.out.toStdString();
    EXPECT_EQ(history.at(0).toObject().value("record_id").toString(), id);
    EXPECT_EQ(history.at(0).toObject().value("station").toString(), "line-e2e");
    const RunResult board_text = as_page({"-line", "board", id});
    EXPECT_TRUE(board_text.out.contains(id)) << board_text.out.toStdString();
    const RunResult unknown = as_page({"-line", "board", "no-such-board"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out.trimmed(), "no record of board no-such-board in the line database");

    const RunResult failures = as_page({"-line", "failures", "--since", "1h", "--json"});
    const QJsonArray f = QJsonDocument::fromJson(failures.out.toUtf8()).object().value("failures").toArray();
    ASSERT_EQ(f.size(), 1) << failures.out.toStdString();
    EXPECT_EQ(f.at(0).toObject().value("station").toString(), "line-e2e");
    EXPECT_EQ(f.at(0).toObject().value("count").toInt(), 1);
    EXPECT_FALSE(f.at(0).toObject().value("status").toString().isEmpty());
    const RunResult failures_text = as_page({"-line", "failures"});
    EXPECT_TRUE(failures_text.out.contains(": 1\n")) << failures_text.out.toStdString();
}

TEST_F(LineStation, a_shift_of_two_lots_reaches_every_row_and_each_lot_is_found_whole)
{
    Sim sim(2, {}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_settings(sim.paths);
    ASSERT_EQ(init_line().exit_code, 0);
    for (const char* lot : {"L-A", "L-B"}) {
        const RunResult r =
            vesk({"-download", "--operator", "j.doe.4711", "--work-order", "WO-7", "--lot", lot, "--field", "shift=B"});
        ASSERT_EQ(statuses(r.out).mid(0, 2), (QStringList{"OK", "OK"})) << r.out.toStdString();
    }
    sim.stop();
    expect_journal_in_database(4);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE operator = 'j.doe.4711' AND work_order = 'WO-7' "
                     "AND fields->>'shift' = 'B'"),
              "4");
    QStringList lot_a;
    for (const QByteArray& line : read_all(work.filePath("vesk-records.jsonl")).split('\n'))
        if (const QJsonObject o = QJsonDocument::fromJson(line).object(); o.value("lot").toString() == "L-A")
            lot_a << o.value("record_id").toString();
    ASSERT_EQ(lot_a.size(), 2);
    const RunResult found = as_page({"-line", "boards", "--lot", "L-A", "--csv"});
    ASSERT_EQ(found.exit_code, 0) << found.out.toStdString();
    QStringList ids;
    for (const QString& row : found.out.split("\r\n", Qt::SkipEmptyParts).mid(1))
        ids << row.section(',', 0, 0);
    ids.sort();
    lot_a.sort();
    EXPECT_EQ(ids, lot_a) << found.out.toStdString();
    const RunResult verify = as_page({"-line", "verify", "--station", station});
    EXPECT_TRUE(verify.out.contains("chain of station line-e2e holds: 4 records in the line database"))
        << verify.out.toStdString();
    // The station's own role reads no rows: its folder's record file is checked, the
    // database's chains are not (exit 2).
    const RunResult own = vesk({"-line", "verify"});
    EXPECT_EQ(own.exit_code, 2) << own.out.toStdString();
    EXPECT_TRUE(own.out.contains("chain of station line-e2e holds: 4 records in vesk-records.jsonl")) << own.out.toStdString();
}

TEST_F(LineStation, batch_flashes_while_the_server_is_away_and_the_next_run_catches_up)
{
    Sim sim(3, {}, dump.path());
    write_settings(sim.paths);
    ASSERT_EQ(init_line().exit_code, 0);
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    const RunResult away = vesk({"-download"});
    ASSERT_TRUE(pg.up());
    EXPECT_EQ(statuses(away.out).mid(0, 3), (QStringList{"OK", "OK", "OK"})) << away.out.toStdString();
    EXPECT_TRUE(away.out.contains("cannot take records")) << away.out.toStdString();
    EXPECT_TRUE(away.out.contains(" waiting in vesk-records.jsonl, production goes on")) << away.out.toStdString();

    const RunResult back = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(statuses(back.out).mid(0, 3), (QStringList{"OK", "OK", "OK"}));
    QString error;
    ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    expect_journal_in_database(6);
}

TEST_F(LineStation, continuous_production_writes_each_board_once)
{
    QTemporaryDir links;
    const auto link = [&](int dev) { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); };
    Sim sim(2, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_settings({link(0), link(1)});
    ASSERT_EQ(init_line().exit_code, 0);

    produce_two_boards_and_a_swap(sim);
    if (HasFatalFailure())
        return;
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);

    expect_journal_in_database(3);
    EXPECT_EQ(scalar("SELECT count(*) FROM boards WHERE mode = 'continuous' AND board_count IS NOT NULL"), "3");
    EXPECT_EQ(scalar("SELECT sum(boards) FROM station_hours WHERE station = 'line-e2e'"), "3");
}

// Continuous production takes its numbers from the line's blocks, one per board.
TEST_F(LineStation, continuous_production_takes_a_leased_number_per_board)
{
    QTemporaryDir links;
    const auto link = [&](int dev) { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); };
    Sim sim(2, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    QByteArray image = make_image(4096, 27);
    image.replace(0x800, 0x40, QByteArray(0x40, char(0xFF)));
    write_all(work.filePath("fw.bin"), image);
    write_settings({link(0), link(1)});
    QFile ini(work.filePath("vesk.ini"));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("[identity]\naddress = 0x800\nformat = u32le\nfirst = 1000\nlast = 1999\nsource = line\nblock = 2\n");
    ini.close();
    ASSERT_EQ(init_line().exit_code, 0);

    produce_two_boards_and_a_swap(sim);
    if (HasFatalFailure())
        return;
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);

    expect_journal_in_database(3);
    // Three boards, three numbers of the line's blocks, each reported used.
    EXPECT_EQ(scalar("SELECT count(DISTINCT identity) FROM boards WHERE ok"), "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM boards b JOIN identity_numbers n ON n.number = b.identity::bigint "
                     "JOIN identity_leases l ON n.number BETWEEN l.lease_first AND l.lease_last "
                     "WHERE n.state = 'used' AND l.station = 'line-e2e'"),
              "3");
}

// Identity numbers leased from the line: a station goes on through an outage with the
// numbers it holds, each board a number of its own, then starts no new board with one
// line; back on the line it leases again. Every number is used once, and the database
// learns each one, the ones used while it was away included.
TEST_F(LineStation, identity_numbers_last_through_an_outage_then_no_new_board_starts)
{
    QByteArray image = make_image(4096, 27);
    image.replace(0x800, 0x40, QByteArray(0x40, char(0xFF)));
    write_all(work.filePath("fw.bin"), image);
    Sim sim(3, {"--identity-at", "0x800:14"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 3);
    write_settings(sim.paths);
    QFile ini(work.filePath("vesk.ini"));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    // No reserve beyond half a block: the numbers run out within a few batches.
    ini.write("[identity]\naddress = 0x800\nformat = text:VK24-%08u\nfirst = 1\nlast = 999\nsource = line\nblock = 5\n"
              "reserve_minutes = 0\n");
    ini.close();
    ASSERT_EQ(init_line().exit_code, 0);
    const QStringList three_ok{"OK", "OK", "OK"};

    const RunResult up = vesk({"-download"});
    EXPECT_EQ(statuses(up.out).mid(0, 3), three_ok) << up.out.toStdString();
    QString why;
    const auto state = line::parse_lease_state(read_all(work.filePath(line::identity_lease_state_name)), &why);
    ASSERT_TRUE(state) << why.toStdString();
    int held = 0;
    for (const auto& b : state->held)
        held += int(b.to - b.from + 1);
    ASSERT_GT(held, 0);

    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    int passed_away = 0;
    RunResult last;
    for (int run = 0; run < 4; ++run) {
        last = vesk({"-download"});
        const QStringList words = statuses(last.out).mid(0, 3);
        passed_away += int(words.count("OK"));
        if (words != three_ok) {
            for (const QString& w : words)
                EXPECT_TRUE(w == "OK" || w == "IDENTITY Fail" || w == "PARAM Fail") << last.out.toStdString();
            break;
        }
    }
    const RunResult refused = vesk({"-download"});
    ASSERT_TRUE(pg.up());
    EXPECT_EQ(passed_away, held) << last.out.toStdString();
    EXPECT_TRUE(last.out.contains("no new board starts until the line database answers")) << last.out.toStdString();
    // Nothing left: the next batch starts no board at all.
    EXPECT_EQ(statuses(refused.out).mid(0, 3), (QStringList{"PARAM Fail", "PARAM Fail", "PARAM Fail"}))
        << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("no new board starts until the line database answers")) << refused.out.toStdString();

    const RunResult back = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(statuses(back.out).mid(0, 3), three_ok) << back.out.toStdString();

    QStringList used;
    for (const QByteArray& line : read_all(work.filePath("vesk-records.jsonl")).split('\n')) {
        const QJsonObject id = QJsonDocument::fromJson(line).object().value("identity").toObject();
        if (id.value("state").toString() == "used")
            used << id.value("number").toString();
    }
    EXPECT_EQ(used.size(), 6 + held);
    EXPECT_EQ(QSet<QString>(used.begin(), used.end()).size(), used.size()) << used.join(' ').toStdString();
    QString error;
    ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used' AND station = 'line-e2e'").toInt(),
              used.size());
    for (const QString& n : used)
        EXPECT_EQ(scalar("SELECT station FROM identity_leases WHERE " + n + " BETWEEN lease_first AND lease_last"),
                  "line-e2e");
}

// A station folder for the identity cases: fw.bin with room for a u32le identity at
// 0x800, boards on `ports`, numbers leased from this test's database in blocks of
// `block`; `station` empty: the default name.
class LineIdentityStation : public LineStation {
protected:
    void SetUp() override
    {
        LineStation::SetUp();
        if (HasFatalFailure())
            return;
        image.replace(0x800, 0x40, QByteArray(0x40, char(0xFF)));
    }

    void write_folder(const QString& folder, const QStringList& ports, const QString& station, int block,
                      const QByteArray& extra = {})
    {
        write_all(QDir(folder).filePath("fw.bin"), image);
        QByteArray s = settings_file(quarvk_general("0"), ports);
        s += "[identity]\naddress = 0x800\nformat = u32le\nfirst = 1000\nlast = 999999\nsource = line\nblock = " +
             QByteArray::number(block) + "\n" + extra;
        s += "[line]\ndatabase = " + uri_text.toUtf8() + "\n";
        if (!station.isEmpty())
            s += "station = " + station.toUtf8() + "\n";
        write_all(QDir(folder).filePath("vesk.ini"), s);
    }

    // One batch in `folder` on `boards` simulated boards: the statuses, and the number
    // each board holds in its flash (0 for one that holds none).
    struct Batch {
        QStringList statuses;
        std::vector<quint32> flashed;
        QString out;
    };
    Batch batch(const QString& folder, int boards, const QString& station, int block, const QByteArray& extra = {})
    {
        Batch b;
        QTemporaryDir flash_dump;
        Sim sim(boards, {"--identity-at", "0x800:4"}, flash_dump.path());
        if (int(sim.paths.size()) != boards) {
            ADD_FAILURE() << "the simulator did not start";
            return b;
        }
        write_folder(folder, sim.paths, station, block, extra);
        const RunResult r = run_vesk(folder, {"-download"});
        sim.stop();
        EXPECT_EQ(sim.violations(), 0);
        b.out = r.out;
        b.statuses = statuses(r.out).mid(0, boards);
        for (int dev = 0; dev < boards; ++dev) {
            const QByteArray at = sim.flash(dev).mid(0x800, 4);
            const quint32 n = at.size() == 4 && at != QByteArray(4, char(0xFF))
                                  ? qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(at.constData()))
                                  : 0;
            b.flashed.push_back(n);
        }
        return b;
    }

    QTemporaryDir copy;  // a second station folder
};

// A station folder copied with its lease state to another path is a station of its own:
// it leases its own numbers, the original goes on with the blocks it holds, and no
// number reaches two boards (as the boards' flash holds them).
TEST_F(LineIdentityStation, a_copied_folder_leases_its_own_numbers_and_no_board_gets_one_twice)
{
    write_folder(work.path(), {}, {}, 10);
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    const QStringList three_ok{"OK", "OK", "OK"};
    std::vector<quint32> all;
    const auto add = [&](const Batch& b) {
        EXPECT_EQ(b.statuses, three_ok) << b.out.toStdString();
        all.insert(all.end(), b.flashed.begin(), b.flashed.end());
    };
    add(batch(work.path(), 3, {}, 10));
    for (const QString& name : QDir(work.path()).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(work.filePath(name), copy.filePath(name))) << name.toStdString();
    const Batch first_of_copy = batch(copy.path(), 3, {}, 10);
    add(first_of_copy);
    EXPECT_TRUE(first_of_copy.out.contains("this folder is a copy; those numbers stay with that instance"))
        << first_of_copy.out.toStdString();
    add(batch(work.path(), 3, {}, 10));
    add(batch(copy.path(), 3, {}, 10));

    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_EQ(std::set<quint32>(all.begin(), all.end()).size(), all.size()) << "a number reached two boards";
    // Two stations, each of its own instance; every board's number in a lease of the
    // instance that reported it, nothing refused.
    EXPECT_EQ(scalar("SELECT count(*) FROM station_instances"), "2");
    EXPECT_EQ(scalar("SELECT count(DISTINCT station) FROM identity_numbers WHERE state = 'used'"), "2");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers n JOIN identity_leases l ON n.number BETWEEN "
                     "l.lease_first AND l.lease_last WHERE l.instance = n.instance AND n.state = 'used'"),
              "12");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_refused"), "0");
}

// Two folders under one station name: the second starts no board, with one line naming
// both folders.
TEST_F(LineIdentityStation, two_folders_under_one_name_the_second_is_refused_at_its_start)
{
    write_folder(work.path(), {}, "st", 10);
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    EXPECT_EQ(batch(work.path(), 2, "st", 10).statuses, (QStringList{"OK", "OK"}));
    const Batch second = batch(copy.path(), 2, "st", 10);
    EXPECT_EQ(second.statuses, (QStringList{"PARAM Fail", "PARAM Fail"})) << second.out.toStdString();
    const QString work_real = QFileInfo(work.path()).canonicalFilePath();
    const QString copy_real = QFileInfo(copy.path()).canonicalFilePath();
    const QRegularExpression line(QStringLiteral("station name st is held by station instance \\S+ \\(folder %1 on "
                                                 "machine \\S*\\); this station instance \\S+ \\(folder %2 on machine "
                                                 "\\S*\\) cannot use it: set \\[line\\] station to a name of its own\n")
                                      .arg(QRegularExpression::escape(work_real), QRegularExpression::escape(copy_real)));
    EXPECT_EQ(int(second.out.count(line)), 1) << second.out.toStdString();
    EXPECT_EQ(second.flashed, (std::vector<quint32>{0, 0}));
    // The first station goes on.
    EXPECT_EQ(batch(work.path(), 2, "st", 10).statuses, (QStringList{"OK", "OK"}));
}

// An outage the reserve covers: every board of every batch meanwhile is programmed with
// a number of its own; none fails for want of one.
TEST_F(LineIdentityStation, an_outage_the_reserve_covers_programs_every_board)
{
    write_folder(work.path(), {}, {}, 5);
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    std::vector<quint32> all;
    const Batch before = batch(work.path(), 3, {}, 5);
    EXPECT_EQ(before.statuses, (QStringList{"OK", "OK", "OK"})) << before.out.toStdString();
    all.insert(all.end(), before.flashed.begin(), before.flashed.end());
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    // Six batches away: more than a block's boards, far fewer than 30 minutes' worth.
    std::vector<Batch> away;
    for (int run = 0; run < 6; ++run)
        away.push_back(batch(work.path(), 3, {}, 5));
    ASSERT_TRUE(pg.up());
    for (const Batch& b : away) {
        EXPECT_EQ(b.statuses, (QStringList{"OK", "OK", "OK"})) << b.out.toStdString();
        EXPECT_FALSE(b.out.contains("IDENTITY Fail")) << b.out.toStdString();
        all.insert(all.end(), b.flashed.begin(), b.flashed.end());
    }
    const Batch back = batch(work.path(), 3, {}, 5);
    all.insert(all.end(), back.flashed.begin(), back.flashed.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_EQ(std::set<quint32>(all.begin(), all.end()).size(), all.size()) << "a number reached two boards";
    QString error;
    ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    // The numbers used while away reach the database once it is back.
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'").toInt(), int(all.size()));
}

// A longer outage in continuous production: once the numbers held are used, the next
// board waits on its slot (said once, with the time the database went away), is neither
// started nor counted, and is programmed as soon as the database is back.
TEST_F(LineIdentityStation, with_no_number_left_the_slots_wait_and_production_resumes_when_the_server_is_back)
{
    QTemporaryDir links;
    const auto link = [&](int dev) { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); };
    // Half a block of three is one number: two are held after a first board.
    const QByteArray no_reserve = "reserve_minutes = 0\n";
    write_folder(work.path(), {}, "line-e2e", 3, no_reserve);
    ASSERT_EQ(vesk({"-line", "init"}).exit_code, 0);
    ASSERT_EQ(batch(work.path(), 1, "line-e2e", 3, no_reserve).statuses, QStringList{"OK"});

    QTemporaryDir flash_dump;
    Sim sim(2, {"--control", "--links", links.path(), "--flash-size", "65536", "--identity-at", "0x800:4"},
            flash_dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_folder(work.path(), {link(0), link(1)}, "line-e2e", 3, no_reserve);
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    // Back up whatever happens here: the program's other cases use the server.
    struct ServerBack {
        PgServer& pg;
        bool up = false;
        void operator()()
        {
            if (!up)
                up = pg.up();
        }
        ~ServerBack() { (*this)(); }
    } server_back{pg};

    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-produce"});
    p.setWorkingDirectory(work.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    QString out;
    const QRegularExpression board_line("^\\d\\d:\\d\\d:\\d\\d PORT\\d+ ", QRegularExpression::MultilineOption);
    const auto until = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (!p.waitForReadyRead(vesk_run_ms))
                return false;
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return true;
    };
    const QString waiting = "no identity numbers left: line database unreachable since ";
    EXPECT_TRUE(until([&] { return out.count(board_line) >= 2; })) << out.toStdString();
    ASSERT_TRUE(sim.act("swap 0"));
    // The new board waits: said once, and no board line for it.
    const bool said = until([&] { return out.contains(waiting); });
    p.waitForReadyRead(3000);
    out += QString::fromUtf8(p.readAllStandardOutput());
    const int lines_while_away = int(out.count(board_line));
    server_back();
    ASSERT_TRUE(server_back.up);
    EXPECT_TRUE(said) << out.toStdString();
    EXPECT_EQ(lines_while_away, 2) << out.toStdString();
    // Back: the waiting board is programmed.
    EXPECT_TRUE(until([&] { return out.count(board_line) >= 3; })) << out.toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    out += QString::fromUtf8(p.readAllStandardOutput());
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(int(out.count(waiting)), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("identity numbers available again: production goes on")) << out.toStdString();
    EXPECT_FALSE(out.contains("IDENTITY Fail")) << out.toStdString();

    // Every record a board programmed with a number of its own; none failed.
    QStringList numbers;
    int records = 0;
    for (const QByteArray& line : read_all(work.filePath("vesk-records.jsonl")).split('\n')) {
        const QJsonObject rec = QJsonDocument::fromJson(line).object();
        if (rec.isEmpty())
            continue;
        ++records;
        EXPECT_TRUE(rec.value("ok").toBool()) << line.toStdString();
        numbers << rec.value("identity").toObject().value("number").toString();
    }
    EXPECT_EQ(records, 4);  // the first batch's board and the three produced
    EXPECT_EQ(QSet<QString>(numbers.begin(), numbers.end()).size(), 4) << numbers.join(' ').toStdString();
}

TEST_F(LineStation, bad_settings_and_arguments_get_one_clear_line)
{
    struct Case {
        QStringList args;
        QByteArray line_section;
        const char* said;
    };
    const Case cases[] = {
        {{"-line", "status"}, "database = postgresql://vesk:secret@127.0.0.1/vesk\n", "carries a password"},
        {{"-line", "status"}, "database = host=127.0.0.1 user=vesk password=secret dbname=vesk\n", "carries a password"},
        {{"-line", "status"}, "database = postgresql://vesk@127.0.0.1/vesk?PASSWORD=secret\n", "carries a password"},
        {{"-line", "status"}, "database = not a uri\n", "malformed line database URI"},
        {{"-line", "status"}, "", "no line database: set [line] database"},
        {{"-line", "frob"}, "", "usage: vesk -line init"},
        {{"-line", "failures", "--since", "soon"}, "", "--since soon is not a time"},
        {{"-line", "failures", "--since"}, "", "--since needs a time"},
        {{"-line", "status"}, "database = @URI@\n", "has no schema: run vesk -line init"},
    };
    const auto bare = line_server().new_database();
    ASSERT_TRUE(bare);
    for (const Case& c : cases) {
        QByteArray section = c.line_section;
        section.replace("@URI@", bare->toUtf8());
        write_all(work.filePath("vesk.ini"), settings_file(quarvk_general("0"), {}) + "[line]\n" + section);
        const RunResult r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.said;
        EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(c.said)) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("secret"));
    }
    // A batch with a refused URI still flashes and keeps its records in the file.
    Sim sim(1, {}, dump.path());
    write_all(work.filePath("vesk.ini"), settings_file(quarvk_general("0"), sim.paths) +
                                             "[line]\ndatabase = postgresql://vesk:secret@127.0.0.1/vesk\n");
    const RunResult r = vesk({"-download"});
    sim.stop();
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("carries a password")) << r.out.toStdString();
    EXPECT_EQ(journal_ids(work.filePath("vesk-records.jsonl")).size(), 1);
}

} // namespace

VESK_LINE_TEST_MAIN
