// The journal's sync into a real PostgreSQL server, through the faults a line meets:
// every record arrives exactly once, nothing blocks the station, each problem is said
// once. Waits are for an outcome, bounded generously; no case asserts on timing.
#include "records/record.h"
#include "records/record_chain.h"
#include "line/chain_verify.h"
#include "line/schema.h"
#include "line/sync.h"
#include "line_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace vesk;
using namespace vesk::test;

namespace {

// Long enough for a busy 2-core machine and a few retry pauses; an outcome that has not
// come by then will not come.
constexpr std::chrono::seconds outcome_wait{90};

bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + outcome_wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(50);
    }
    return true;
}

class SyncTest : public LineDbTest {
protected:
    void SetUp() override
    {
        LineDbTest::SetUp();
        if (HasFatalFailure())
            return;
        QSqlDatabase d = db();
        QString error;
        ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
        journal = folder.filePath("vesk-records.jsonl");
        file = RecordFile::open(journal);
        ASSERT_TRUE(file);
    }
    void TearDown() override
    {
        syncs.clear();
        LineDbTest::TearDown();
    }

    line::LineSync& start(const QString& station = "st1", const QString& path = {}, line::LineUri u = {},
                          std::function<void(const std::vector<QString>&)> committed = {})
    {
        line::LineSync::Config c;
        c.uri = u.host.isEmpty() ? uri : u;
        c.station = station;
        c.journal = path.isEmpty() ? journal : path;
        c.mode = "batch";
        c.committed = std::move(committed);
        c.say = [this](const QString& l) {
            std::lock_guard g(said_lock);
            said << l;
        };
        syncs.push_back(std::make_unique<line::LineSync>(c));
        return *syncs.back();
    }

    // Appends `n` records as the engine does and tells the syncs.
    QStringList append(int n, std::shared_ptr<RecordFile> to = nullptr, const QString& station = {})
    {
        if (!to)
            to = file;
        QStringList ids;
        for (int i = 0; i < n; ++i) {
            UnitRecord r;
            r.record_id = QUuid::createUuid();
            r.start = r.end = QDateTime::currentDateTimeUtc();
            r.command = "download";
            r.chip = "QuarvK";
            r.station = station;
            r.num = i % 10;
            r.status = i % 7 == 3 ? "Verify Fail" : "OK";
            r.ok = r.status == "OK";
            EXPECT_TRUE(to->append(record_line(r)));
            ids << r.record_id.toString(QUuid::WithoutBraces);
            for (auto& s : syncs)
                s->record_appended(to->path());
        }
        return ids;
    }

    // `n` records of `station` chained as the engine writes them, into `to`.
    QStringList append_chained(int n, RecordFile& to, const QString& station)
    {
        QStringList ids;
        for (int i = 0; i < n; ++i) {
            UnitRecord r;
            r.record_id = QUuid::createUuid();
            r.start = r.end = QDateTime::currentDateTimeUtc();
            r.command = "download";
            r.chip = "QuarvK";
            r.station = station;
            r.num = i % 10;
            r.status = "OK";
            r.ok = true;
            EXPECT_TRUE(to.append_record(station, [&](const QByteArray& prev) { return chained_record_line(r, prev); }));
            ids << r.record_id.toString(QUuid::WithoutBraces);
            for (auto& s : syncs)
                s->record_appended(to.path());
        }
        return ids;
    }

    // The station's rows in the order they arrived.
    QStringList arrived(const QString& station)
    {
        QSqlQuery q(db());
        q.prepare("SELECT record_id::text FROM boards WHERE station = ? ORDER BY arrived");
        q.addBindValue(station);
        EXPECT_TRUE(q.exec());
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // The station's chain holds in the database, and the database noted no break.
    void expect_chain_holds(const QString& station)
    {
        QSqlDatabase d = db();
        QString error;
        const auto reports = line::verify_database(d, station, &error);
        ASSERT_TRUE(reports) << error.toStdString();
        ASSERT_EQ(reports->size(), 1u);
        EXPECT_FALSE(reports->front().broken) << line::chain_report_line(reports->front()).toStdString();
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM chain_breaks WHERE station = '%1'").arg(station)).toStdString(),
                  "0");
    }

    // The sync of `station` on `path` read everything: its cursor at the end of the file
    // at the name, nothing waiting.
    bool caught_up(line::LineSync& s, const QString& path, const QString& station)
    {
        const line::JournalCursor c = line::read_journal_cursor(path, station);
        return s.state().waiting == 0 && c.file && c.file == line::file_id_at(path) && c.offset == QFile(path).size();
    }

    qint64 rows(const QString& where = "true") { return scalar("SELECT count(*) FROM boards WHERE " + where).toLongLong(); }
    // Every id once: the rows of these ids, and no row twice.
    void expect_once(const QStringList& ids)
    {
        EXPECT_EQ(rows(), ids.size());
        EXPECT_EQ(scalar("SELECT count(DISTINCT record_id) FROM boards").toLongLong(), ids.size());
        std::set<QString> in_db;
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec("SELECT record_id::text FROM boards"));
        while (q.next())
            in_db.insert(q.value(0).toString());
        for (const QString& id : ids)
            EXPECT_TRUE(in_db.count(id)) << "missing " << id.toStdString();
    }
    QStringList said_lines()
    {
        std::lock_guard g(said_lock);
        return said;
    }

    QTemporaryDir folder;
    QString journal;
    std::shared_ptr<RecordFile> file;
    std::vector<std::unique_ptr<line::LineSync>> syncs;
    std::mutex said_lock;
    QStringList said;
};

TEST_F(SyncTest, records_arrive_once_and_the_station_row_says_where_from)
{
    auto& s = start();
    const QStringList ids = append(25);
    ASSERT_TRUE(eventually([&] { return rows() == 25 && s.state().waiting == 0; })) << rows();
    expect_once(ids);
    EXPECT_EQ(scalar("SELECT name || ' ' || mode || ' ' || waiting FROM stations"), "st1 batch 0");
    EXPECT_EQ(scalar("SELECT sum(boards) || '/' || sum(passed) FROM station_hours"),
              QString("25/%1").arg(25 - rows("status = 'Verify Fail'")));
    EXPECT_EQ(line::read_cursor(journal, "st1"), QFile(journal).size());
    EXPECT_TRUE(s.state().last_contact.isValid());
}

// Each row a fault of the server or the network while a station keeps appending; the
// records of before, during and after all arrive once.
TEST_F(SyncTest, records_arrive_once_across_server_faults)
{
    PgServer& pg = line_server();
    struct Fault {
        const char* name;
        std::function<void()> hit;
        std::function<void()> heal;
    };
    const Fault faults[] = {
        {"server stopped mid-stream, started again", [&] { pg.down(); }, [&] { pg.up(); }},
        {"server killed during syncs, started again", [&] { pg.kill(); }, [&] { pg.up(); }},
        {"connections dropped by the server",
         [&] {
             pg.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vesk' "
                     "AND pid <> pg_backend_pid()");
         },
         [] {}},
    };
    auto& s = start();
    QStringList ids;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // A stream of appends while the fault hits: some syncs are in their commit then.
        std::atomic<bool> stop{false};
        std::mutex ids_lock;
        std::thread writer([&] {
            while (!stop) {
                const QStringList more = append(3);
                std::lock_guard g(ids_lock);
                ids += more;
                QThread::msleep(5);
            }
        });
        QThread::msleep(300);
        f.hit();
        QThread::msleep(300);
        stop = true;
        writer.join();
        ids += append(10);  // written while the server is away
        f.heal();
        // The connection of this test is gone with the server: a new one.
        line::close_line_db(conn);
        QString error;
        ASSERT_TRUE(eventually([&] { return line::open_line_db(uri, conn, &error); })) << error.toStdString();
        ASSERT_TRUE(eventually([&] { return rows() == ids.size() && s.state().waiting == 0; }))
            << rows() << " of " << ids.size();
        expect_once(ids);
    }
}

TEST_F(SyncTest, station_killed_before_its_cursor_moved_sends_again_without_doubles)
{
    const QStringList ids = append(30);
    {
        auto& s = start();
        ASSERT_TRUE(eventually([&] { return rows() == 30 && s.state().waiting == 0; }));
        syncs.clear();
    }
    // As after a kill between the commit and the cursor: the cursor is behind the database.
    QString error;
    ASSERT_TRUE(line::write_cursor(journal, "st1", 0, &error));
    const QStringList more = append(5);  // appended, then killed before any sync
    auto& s = start();
    ASSERT_TRUE(eventually([&] { return rows() == 35 && s.state().waiting == 0; }));
    expect_once(ids + more);
}

TEST_F(SyncTest, two_stations_at_once_each_arrive_once)
{
    const QString other = folder.filePath("other.jsonl");
    auto other_file = RecordFile::open(other);
    ASSERT_TRUE(other_file);
    start("st1");
    start("st2", other);
    QStringList ids;
    std::thread a([&] { ids += append(120); });
    const QStringList b = append(120, other_file);
    a.join();
    ASSERT_TRUE(eventually([&] { return rows() == 240; })) << rows();
    expect_once(ids + b);
    EXPECT_EQ(rows("station = 'st1'"), 120);
    EXPECT_EQ(rows("station = 'st2'"), 120);
}

// A throw on a sync's thread (here an allocation failure right after its first commit)
// ends that sync alone, said once: the process goes on, another station's sync keeps
// sending, the station's records stay in its journal, and the next start sends them once.
TEST_F(SyncTest, a_throw_on_the_sync_thread_ends_that_sync_alone_and_the_records_wait)
{
    const QString other = folder.filePath("other.jsonl");
    auto other_file = RecordFile::open(other);
    ASSERT_TRUE(other_file);
    std::atomic<int> commits{0};
    auto& failing = start("st1", {}, {}, [&](const std::vector<QString>&) {
        ++commits;
        throw std::bad_alloc();
    });
    auto& healthy = start("st2", other);
    QStringList ids = append(5);
    ASSERT_TRUE(eventually([&] { return !failing.state().problem.isEmpty(); }));
    EXPECT_EQ(commits.load(), 1);
    const qint64 sent = rows("station = 'st1'");  // the commit before the throw stands
    EXPECT_GE(sent, 1);
    const QStringList ended = said_lines().filter("line sync ended by std::bad_alloc");
    ASSERT_EQ(ended.size(), 1) << said_lines().join('\n').toStdString();
    EXPECT_EQ(ended[0].toStdString(),
              ("line sync ended by std::bad_alloc; the records not sent wait in " + journal + " for the next start")
                  .toStdString());

    // The other station's sync goes on; this one sends nothing more.
    ids += append(3);
    const QStringList theirs = append(4, other_file, "st2");
    ASSERT_TRUE(eventually([&] { return rows("station = 'st2'") == 4 && healthy.state().waiting == 0; }));
    EXPECT_EQ(rows("station = 'st1'"), sent) << "nothing is sent after the throw";
    EXPECT_GT(failing.state().waiting, 0);
    EXPECT_FALSE(failing.finish(std::chrono::milliseconds(200))) << "its records still wait";
    EXPECT_EQ(said_lines().filter("line sync ended by").size(), 1) << "said once";

    // The next start sends what waited, and nothing twice.
    auto& again = start("st1");
    ASSERT_TRUE(eventually([&] { return rows("station = 'st1'") == 8 && again.state().waiting == 0; }));
    expect_once(ids + theirs);
}

// The journal rotated (renamed, the station's next record in a new file at its name)
// while the server is stopped: with the sync running through it, started again after
// it, or started on a cursor of an earlier version (a byte offset alone). Every record
// of both files reaches the database once, the old file's last ones included, and the
// new file from its first line.
TEST_F(SyncTest, a_journal_rotated_while_the_server_is_stopped_arrives_once)
{
    PgServer& pg = line_server();
    enum class Sync { running, restarted, earlier_cursor };
    for (const Sync how : {Sync::running, Sync::restarted, Sync::earlier_cursor}) {
        SCOPED_TRACE(int(how));
        auto* s = &start();
        QStringList ids = append(6);
        ASSERT_TRUE(eventually([&] { return rows() == ids.size() && s->state().waiting == 0; })) << rows();
        if (how == Sync::earlier_cursor) {
            syncs.clear();
            QString error;
            ASSERT_TRUE(line::write_cursor(journal, "st1", QFile(journal).size(), &error));
        }
        pg.down();
        if (how == Sync::earlier_cursor) {
            s = &start();
            // Its first look takes the cursor for the file at the name, and says so in it.
            ASSERT_TRUE(eventually([&] { return line::read_journal_cursor(journal, "st1").file.has_value(); }));
        }
        ids += append(5);  // sent to no one yet: the cursor stays in the old file
        if (how == Sync::restarted)
            syncs.clear();
        const QString old_name = journal + QStringLiteral(".%1").arg(int(how));
        ASSERT_TRUE(QFile::rename(journal, old_name));
        ids += append(3);  // the station's next records go into a new file at the name
        ASSERT_LT(QFile(journal).size(), QFile(old_name).size()) << "shorter than the old cursor's offset";
        if (how == Sync::restarted)
            s = &start();
        pg.up();
        line::close_line_db(conn);
        QString error;
        ASSERT_TRUE(eventually([&] { return line::open_line_db(uri, conn, &error); })) << error.toStdString();
        ASSERT_TRUE(eventually([&] { return rows() == ids.size() && s->state().waiting == 0; }))
            << rows() << " of " << ids.size();
        expect_once(ids);
        const line::JournalCursor c = line::read_journal_cursor(journal, "st1");
        EXPECT_EQ(c.offset, QFile(journal).size());
        EXPECT_EQ(c.file, line::file_id_at(journal)) << "the cursor names the new file";
        syncs.clear();
        QSqlQuery(db()).exec("DELETE FROM boards");
        QSqlQuery(db()).exec("DELETE FROM station_hours");
    }
}

// The cursor's file moved out of the journal's folder while no sync ran: said once, and
// the file at the name is read from its start, never from the other file's offset.
TEST_F(SyncTest, a_cursor_whose_file_left_the_folder_reads_the_new_journal_from_its_start)
{
    auto* s = &start();
    QStringList ids = append(4);
    ASSERT_TRUE(eventually([&] { return rows() == ids.size() && s->state().waiting == 0; })) << rows();
    syncs.clear();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::rename(journal, elsewhere.filePath("archived.jsonl")));
    ids += append(2);
    s = &start();
    ASSERT_TRUE(eventually([&] { return rows() == ids.size() && s->state().waiting == 0; })) << rows();
    expect_once(ids);
    syncs.clear();
    EXPECT_EQ(said_lines().filter("is no longer beside").size(), 1) << said_lines().join('\n').toStdString();
}

// As logrotate rotates: FILE.N to FILE.N+1, ..., FILE to FILE.1; the station's next
// record makes a new file at the name.
void rotate(const QString& path)
{
    int last = 1;
    while (QFile::exists(path + QStringLiteral(".%1").arg(last)))
        ++last;
    for (int i = last - 1; i >= 1; --i)
        ASSERT_TRUE(QFile::rename(path + QStringLiteral(".%1").arg(i), path + QStringLiteral(".%1").arg(i + 1)));
    ASSERT_TRUE(QFile::rename(path, path + ".1"));
}

// The journal rotated more than once while the sync was stopped or lagged behind (the
// server away): the files between the one the cursor names and the one at the name are
// sent too, each of them, in the chain's order, before the file at the name. Every
// record arrives once and the chain holds.
TEST_F(SyncTest, a_journal_rotated_twice_or_more_arrives_whole_in_chain_order)
{
    PgServer& pg = line_server();
    struct Case {
        const char* name;
        bool running;  // the sync runs (holding the first file) while the server is away
        int rotations;
    };
    const Case cases[] = {
        {"sync stopped, two rotations", false, 2},
        {"sync running, server away, two rotations", true, 2},
        {"sync stopped, three rotations", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("vesk-records.jsonl");
        const QString station = QStringLiteral("rot%1").arg(&c - cases);
        auto f = RecordFile::open(path);
        ASSERT_TRUE(f);
        auto* s = &start(station, path);
        QStringList ids = append_chained(4, *f, station);
        ASSERT_TRUE(eventually([&] { return caught_up(*s, path, station); })) << rows();
        if (c.running)
            pg.down();
        else
            syncs.clear();
        ids += append_chained(3, *f, station);  // not sent yet: the cursor stays in this file
        for (int i = 0; i < c.rotations; ++i) {
            rotate(path);
            ids += append_chained(2 + i, *f, station);  // into the new file at the name
        }
        if (c.running) {
            pg.up();
            line::close_line_db(conn);
            QString error;
            ASSERT_TRUE(eventually([&] { return line::open_line_db(uri, conn, &error); })) << error.toStdString();
        } else {
            s = &start(station, path);
        }
        ASSERT_TRUE(eventually([&] { return caught_up(*s, path, station); }));
        EXPECT_EQ(arrived(station).join(QLatin1Char(' ')).toStdString(), ids.join(QLatin1Char(' ')).toStdString());
        expect_chain_holds(station);
        EXPECT_TRUE(said_lines().filter("chain").isEmpty()) << said_lines().join('\n').toStdString();
        syncs.clear();
    }
}

// A sync that ends between its commit and its cursor in the middle of the catch-up (here
// by a throw right after the first commit of a file between, as a kill leaves it): the
// cursor names that file, and the next start goes on there; nothing is lost or doubled.
TEST_F(SyncTest, a_sync_ended_in_the_middle_of_the_catch_up_goes_on_there)
{
    auto* s = &start();
    QStringList ids = append_chained(3, *file, "st1");
    ASSERT_TRUE(eventually([&] { return caught_up(*s, journal, "st1"); }));
    syncs.clear();
    ids += append_chained(2, *file, "st1");
    rotate(journal);
    const QStringList between = append_chained(3, *file, "st1");
    ids += between;
    rotate(journal);
    ids += append_chained(2, *file, "st1");
    const auto between_file = line::file_id_at(journal + ".1");
    ASSERT_TRUE(between_file);

    std::atomic<bool> thrown{false};
    auto& failing = start("st1", {}, {}, [&](const std::vector<QString>& sent) {
        if (std::find(sent.begin(), sent.end(), between.front()) != sent.end()) {
            thrown = true;
            throw std::bad_alloc();
        }
    });
    ASSERT_TRUE(eventually([&] { return !failing.state().problem.isEmpty(); }));
    EXPECT_TRUE(thrown.load());
    syncs.clear();
    EXPECT_EQ(rows(), 8) << "the commit before the end stands";
    const line::JournalCursor c = line::read_journal_cursor(journal, "st1");
    EXPECT_EQ(c.file, between_file) << "the cursor names the file between";
    EXPECT_EQ(c.offset, 0);

    s = &start();
    ASSERT_TRUE(eventually([&] { return caught_up(*s, journal, "st1"); }));
    expect_once(ids);
    EXPECT_EQ(arrived("st1").join(QLatin1Char(' ')).toStdString(), ids.join(QLatin1Char(' ')).toStdString());
    expect_chain_holds("st1");
}

// A file between that does not go on from the chain (the one between them is gone): it
// is not sent, the file at the name is, and what was left is said once.
TEST_F(SyncTest, a_file_between_off_the_chain_is_left_and_said_once)
{
    auto* s = &start();
    QStringList ids = append_chained(2, *file, "st1");
    ASSERT_TRUE(eventually([&] { return caught_up(*s, journal, "st1"); }));
    syncs.clear();
    ids += append_chained(1, *file, "st1");
    rotate(journal);
    append_chained(2, *file, "st1");  // removed below
    rotate(journal);
    const QStringList off_chain = append_chained(2, *file, "st1");
    rotate(journal);
    ids += append_chained(2, *file, "st1");
    ASSERT_TRUE(QFile::remove(journal + ".2"));

    s = &start();
    ASSERT_TRUE(eventually([&] { return caught_up(*s, journal, "st1"); }));
    EXPECT_EQ(arrived("st1").join(QLatin1Char(' ')).toStdString(), ids.join(QLatin1Char(' ')).toStdString());
    const QStringList left = said_lines().filter("goes on from the last of");
    ASSERT_EQ(left.size(), 1) << said_lines().join('\n').toStdString();
    EXPECT_EQ(left[0].toStdString(),
              QStringLiteral("the chain of station st1's records goes on from the last of vesk-records.jsonl.3 in no "
                             "file beside %1: %1 is read next, and the records of station st1 in "
                             "vesk-records.jsonl.1 that the line database does not hold stay unsent")
                  .arg(journal)
                  .toStdString());
    // The first record of the file at the name breaks the chain the database holds.
    EXPECT_EQ(said_lines().filter("breaks station st1's chain").size(), 1) << said_lines().join('\n').toStdString();
}

// Whether the database holds a record file's lines, as retention asks before it removes
// the file: only a row of the record's id with that very line holds it. A record the
// database refused (its id there with other content) or a row kept without its line
// (stored before lines were kept) holds nothing, so the file and its only copy stay.
TEST_F(SyncTest, records_are_held_only_as_the_very_lines_the_database_holds)
{
    auto& s = start();
    append_chained(3, *file, "st1");
    ASSERT_TRUE(eventually([&] { return caught_up(s, journal, "st1"); }));
    QFile f(journal);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<QByteArray> sent;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (!l.isEmpty())
            sent.push_back(l);
    ASSERT_EQ(sent.size(), 3u);
    QByteArray refused = sent[1];
    refused.replace("\"status\":\"OK\"", "\"status\":\"Verify Fail\"");
    ASSERT_NE(refused, sent[1]);
    QByteArray unknown = sent[2];
    unknown.replace(line::board_row(sent[2], nullptr)->value("record_id").toString().toLatin1(),
                    QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());

    struct Case {
        const char* name;
        std::vector<QByteArray> lines;
        bool held;
    };
    const Case cases[] = {
        {"the lines sent", sent, true},
        {"a line sent twice in the file", {sent[0], sent[0]}, true},
        {"a record refused for its content", {sent[0], refused}, false},
        {"the sent line and the refused one under its id", {sent[1], refused}, false},
        {"a record the database never had", {unknown}, false},
        {"no record at all", {QByteArray("not a record")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString why;
        const auto held = s.records_held(c.lines, &why);
        ASSERT_TRUE(held) << why.toStdString();
        EXPECT_EQ(*held, c.held);
    }
    // A row without its line, as rows stored before lines were kept are.
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE boards SET line = NULL WHERE record_id = '%1'")
                           .arg(line::board_row(sent[0], nullptr)->value("record_id").toString())));
    QString why;
    EXPECT_EQ(s.records_held({sent[0]}, &why), std::optional(false)) << why.toStdString();
    EXPECT_EQ(s.records_held({sent[1], sent[2]}, &why), std::optional(true)) << why.toStdString();
}

// Two station folders that share one record file, each with its sync: every record is
// filed under the station that wrote it, whichever sync sent it.
TEST_F(SyncTest, stations_sharing_one_journal_each_keep_their_records)
{
    start("st1");
    start("st2");
    auto second = RecordFile::open(journal);
    ASSERT_TRUE(second);
    QStringList ids;
    std::thread a([&] { ids += append(60, file, "st1"); });
    const QStringList b = append(40, second, "st2");
    a.join();
    ASSERT_TRUE(eventually([&] { return rows() == 100; })) << rows();
    expect_once(ids + b);
    EXPECT_EQ(rows("station = 'st1'"), 60);
    EXPECT_EQ(rows("station = 'st2'"), 40);
}

// Each row a server the station cannot use: the records wait in the journal, the problem
// is said once, and they arrive once the cause is gone.
TEST_F(SyncTest, unusable_server_keeps_records_waiting_until_it_is_usable)
{
    PgServer& pg = line_server();
    // A role whose password in the pass file is not the server's: a wrong password.
    const QString role = QString("r_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    ASSERT_TRUE(pg.psql(QString("CREATE ROLE %1 LOGIN SUPERUSER PASSWORD 'right'").arg(role)));
    {
        QFile f(pg.passfile());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QString("127.0.0.1:%1:*:%2:wrong\n").arg(pg.port()).arg(role).toUtf8());
    }
    line::LineUri wrong_user = uri;
    wrong_user.user = role;
    struct Case {
        const char* name;
        line::LineUri where;
        const char* said;
    };
    line::LineUri no_listener = uri;
    no_listener.port = 1;
    line::LineUri no_route = uri;
    no_route.host = "192.0.2.1";  // TEST-NET-1: no host answers there
    const Case cases[] = {
        {"wrong password", wrong_user, "password authentication failed"},
        {"nobody listening on the port", no_listener, "cannot take records"},
        {"an address nobody answers on", no_route, "cannot take records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString j = dir.filePath("j.jsonl");
        auto f = RecordFile::open(j);
        ASSERT_TRUE(f);
        said.clear();
        append(4, f);
        auto& s = start(QString("st-%1").arg(&c - cases), j, c.where);
        ASSERT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
        EXPECT_EQ(s.state().waiting, 4);
        EXPECT_FALSE(s.state().problem.isEmpty());
        const QString line = said_lines().value(0);
        EXPECT_TRUE(line.contains(c.said)) << line.toStdString();
        EXPECT_TRUE(line.contains("4 records waiting")) << line.toStdString();
        EXPECT_FALSE(line.contains('\n')) << "the server's first line only: " << line.toStdString();
        EXPECT_FALSE(line.contains("vesk-line-test") || line.contains("wrong")) << "never a password";
        EXPECT_EQ(line::read_cursor(j, "late"), 0);
        append(2, f);  // more while it lasts: counted, not said again
        ASSERT_TRUE(eventually([&] { return s.state().waiting == 6; }));
        EXPECT_EQ(said_lines().size(), 1) << said_lines().join("\n").toStdString();
        syncs.clear();
    }
    EXPECT_EQ(rows(), 0);
    // The wrong password made right while the station waits: everything arrives, and the
    // catching up is said.
    said.clear();
    const QStringList ids = append(6);
    auto& s = start("late", journal, wrong_user);
    ASSERT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
    ASSERT_TRUE(pg.psql(QString("ALTER ROLE %1 PASSWORD 'wrong'").arg(role)));
    ASSERT_TRUE(eventually([&] { return rows() == 6; }));
    ASSERT_TRUE(eventually([&] { return said_lines().size() == 2; }));
    EXPECT_TRUE(said_lines().value(1).contains("took the waiting records")) << said_lines().value(1).toStdString();
    expect_once(ids);
    EXPECT_EQ(s.state().waiting, 0);
}

// A station's role that sends under another station's name is refused by the server;
// said once, in one line (the server's first), the records kept; under its own name they go.
TEST_F(SyncTest, a_station_role_sends_only_under_its_own_name)
{
    QString error;
    ASSERT_TRUE(make_login_role("st_own", QStringLiteral("vesk_station"), &error)) << error.toStdString();
    const auto as_station = line::parse_line_uri(uri_as(uri_text, "st_own"), &error);
    ASSERT_TRUE(as_station) << error.toStdString();
    append(3);
    start("st_other", {}, *as_station);
    ASSERT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
    const QString line = said_lines().value(0);
    EXPECT_TRUE(line.contains("role st_own writes as station st_own, not as station st_other")) << line.toStdString();
    EXPECT_TRUE(line.contains("3 records waiting")) << line.toStdString();
    EXPECT_FALSE(line.contains('\n') || line.contains("CONTEXT")) << line.toStdString();
    syncs.clear();
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(line::read_cursor(journal, "st_other"), 0);
    start("st_own", {}, *as_station);
    ASSERT_TRUE(eventually([&] { return rows("station = 'st_own'") == 3; })) << rows();
    EXPECT_EQ(scalar("SELECT count(*) FROM stations WHERE name = 'st_own'"), "1");
}

// A server whose processes are stopped takes the bytes and never answers: the sync says
// so within its bound (not the whole wait of a dead TCP peer, which never comes), the
// records wait, and they go once the server runs again.
TEST_F(SyncTest, a_stopped_server_is_said_within_the_bound_and_the_records_wait)
{
    QStringList ids = append(2);
    auto& s = start();
    ASSERT_TRUE(eventually([&] { return rows() == 2; })) << rows();
    const QString sync_backend =
        scalar("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    ASSERT_GT(sync_backend.toLongLong(), 0) << sync_backend.toStdString();
    ASSERT_GT(postmaster_pid(), 0);
    qint64 said_after_ms = -1;
    {
        const StoppedServer stopped({sync_backend.toLongLong(), postmaster_pid()});
        const auto t = std::chrono::steady_clock::now();
        ids += append(3);
        EXPECT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
        said_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
        const QString line = said_lines().value(0);
        // How many were counted when it was said depends on when the batch left.
        EXPECT_TRUE(line.contains("cannot take records (the line database is not answering (nothing within 2.5 s)): "))
            << line.toStdString();
        EXPECT_TRUE(eventually([&] { return s.state().waiting == 3; })) << s.state().waiting;
    }
    std::printf("a stopped server said by the sync after %lld ms\n", qint64(said_after_ms));
    ASSERT_TRUE(eventually([&] { return rows() == 5; })) << rows();
    ASSERT_TRUE(eventually([&] { return said_lines().size() == 2; }));
    EXPECT_TRUE(said_lines().value(1).contains("took the waiting records")) << said_lines().value(1).toStdString();
    expect_once(ids);
}

TEST_F(SyncTest, newer_schema_is_refused_once_and_the_journal_kept)
{
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QString("UPDATE vesk_schema SET version = %1").arg(line::schema_version + 1)));
    append(3);
    auto& s = start();
    ASSERT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
    EXPECT_TRUE(said_lines().value(0).contains("is newer than this vesk knows")) << said_lines().value(0).toStdString();
    EXPECT_EQ(s.state().waiting, 3);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(line::read_cursor(journal, "st1"), 0);
    EXPECT_EQ(said_lines().size(), 1);
}

TEST_F(SyncTest, database_without_schema_keeps_records_waiting)
{
    const auto bare = line_server().new_database();
    ASSERT_TRUE(bare);
    QString error;
    const auto u = line::parse_line_uri(*bare, &error);
    ASSERT_TRUE(u);
    append(2);
    auto& s = start("st1", journal, *u);
    ASSERT_TRUE(eventually([&] { return !said_lines().isEmpty(); }));
    EXPECT_TRUE(said_lines().value(0).contains("has no schema: run vesk -line init")) << said_lines().value(0).toStdString();
    EXPECT_EQ(s.state().waiting, 2);
}

// Each row a journal line the database cannot take: named once, kept in the journal,
// and the records around it arrive.
TEST_F(SyncTest, unreadable_or_refused_lines_are_named_and_never_block_the_rest)
{
    const std::pair<QByteArray, const char*> bad[] = {
        {"{\"status\":\"OK\",\"ok\":tru", "cannot be read"},
        {"not json at all", "cannot be read"},
        // The server's jsonb takes no NUL character: refused by the database itself.
        {R"({"record_id":"9d0f5b8e-3c1a-4e2b-8f7d-6a5b4c3d2e1f","end":"2026-03-05T14:07:19Z","status":"OK",)"
         R"("ok":true,"port":"\u0000"})",
         "refused by the line database"},
    };
    QStringList ids = append(3);
    for (const auto& [line, _] : bad)
        ASSERT_TRUE(file->append(line + '\n'));
    ids += append(3);
    auto& s = start();
    ASSERT_TRUE(eventually([&] { return rows() == 6 && s.state().waiting == 0; })) << rows();
    expect_once(ids);
    const QStringList lines = said_lines();
    ASSERT_EQ(lines.size(), 3) << lines.join("\n").toStdString();
    for (size_t i = 0; i < std::size(bad); ++i) {
        EXPECT_TRUE(lines.join("\n").contains(bad[i].second)) << bad[i].second;
    }
    EXPECT_TRUE(QFile(journal).open(QIODevice::ReadOnly));
    EXPECT_TRUE(QFile(journal).size() > 0);
    EXPECT_EQ(line::read_cursor(journal, "st1"), QFile(journal).size());
}

// Every record went out while the command ran; the mode it ends in still reaches the
// stations table before the process ends.
TEST_F(SyncTest, finish_tells_the_last_mode_when_no_record_waits)
{
    auto& s = start();
    const QStringList ids = append(3);
    ASSERT_TRUE(eventually([&] { return rows() == 3 && s.state().waiting == 0; })) << rows();
    EXPECT_EQ(scalar("SELECT mode FROM stations WHERE name = 'st1'"), "batch");
    s.set_mode("idle");
    EXPECT_TRUE(s.finish(line::exit_push));
    EXPECT_EQ(scalar("SELECT mode FROM stations WHERE name = 'st1'"), "idle");
    expect_once(ids);
}

TEST_F(SyncTest, finish_pushes_what_waits_and_ends_bounded_without_a_server)
{
    auto& s = start();
    const QStringList ids = append(40);
    EXPECT_TRUE(s.finish(line::exit_push));
    expect_once(ids);
    syncs.clear();

    // A server that is not there: finish gives up after its bound, the records stay.
    line::LineUri away = uri;
    away.port = 1;
    auto& t = start("st1", journal, away);
    append(2);
    EXPECT_FALSE(t.finish(std::chrono::milliseconds(1500)));
    EXPECT_EQ(t.state().waiting, 2);
}

} // namespace

VESK_LINE_TEST_MAIN
