// Retention of a station's own files: which files beside the record file go, by what
// they hold and when their records ended, and only once the line database holds their
// records when the line is on; run logs by age, never the open one.
#include "test_support.h"

#include "records/record_retention.h"
#include "records/run_log.h"

#include <gmock/gmock.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <functional>
#include <string>

using namespace vesk;
using ::testing::UnorderedElementsAreArray;

namespace {

// A fixed time that is passed to each pass, so the ages of the records are exact and do not depend
// on when the test runs.
const QDateTime now = QDateTime(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC);
const QString me = QStringLiteral("line3-station2");

// The default id is evaluated anew at each call, so every record gets an id of its own unless one
// is given.
QByteArray record(const QString& station, int days_ago, const QString& id = QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QJsonObject o{{"record_id", id},
                  {"start", now.addDays(-days_ago).addSecs(-10).toString(Qt::ISODateWithMs)},
                  {"end", now.addDays(-days_ago).toString(Qt::ISODateWithMs)},
                  {"status", "OK"},
                  {"ok", true},
                  {"prev_sha256", "start"}};
    if (!station.isEmpty())
        o.insert("station", station);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The database of a test: the record ids it holds, or none when it cannot be asked.
struct Database {
    // Set to false, the database gives no answer at all, which is not the same as answering that a
    // record is missing.
    bool answers = true;
    QSet<QString> ids;
    int questions = 0;
    // The callback points back to this object, so the object must outlive it, and later changes to
    // `ids` or `answers` count for a callback already handed out. It returns true when all lines
    // are held, false when at least one is not, and nothing when it cannot tell.
    RecordsHeld held()
    {
        return [this](const std::vector<QByteArray>& lines, QString* why) -> std::optional<bool> {
            // Counted before the answer is decided, so a question that gets no answer counts too.
            ++questions;
            if (!answers) {
                *why = "not answering";
                return std::nullopt;
            }
            for (const QByteArray& l : lines)
                if (!ids.contains(QJsonDocument::fromJson(l).object().value("record_id").toString()))
                    return false;
            return true;
        };
    }
    // Takes the ids of a whole file at once. As they form a set, giving the same records twice
    // changes nothing.
    void take(const QByteArray& lines)
    {
        for (const QByteArray& l : lines.split('\n'))
            if (!l.isEmpty())
                ids.insert(QJsonDocument::fromJson(l).object().value("record_id").toString());
    }
};

class Retention : public test::InTempDir {
protected:
    RetentionSettings settings(bool line_on) const
    {
        RetentionSettings s;
        s.keep_days = 30;
        s.record_file = path("vesk-records.jsonl");
        s.station = me;
        s.line_on = line_on;
        // The run logs are in the same folder as the record files, so one pass works on both and
        // files() sees everything that is left.
        s.log_folder = dir.path();
        s.log_days = 30;
        return s;
    }
    // Hidden and system entries are listed as well, so a file left behind under an unusual name
    // would show up in a comparison.
    QStringList files() const
    {
        QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
        names.sort();
        return names;
    }
    // The file must exist with its content before this is called. It is opened for reading and
    // writing because that does not cut it to nothing, and its time can be set only while it is
    // open.
    void old_file(const QString& name, int days_ago)
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(now.addDays(-days_ago), QFileDevice::FileModificationTime));
    }
};

// One file beside the record file, and whether a pass removes it: without the line, with
// the line whose database holds its records, and with one that holds none of them.
struct Beside {
    std::string name;
    QString file;
    std::function<QByteArray()> content;
    // The two answers differ for a file that also holds another station's records: without the
    // line it stays, and with the line it may go once the database holds all of them.
    bool gone_without_line;
    bool gone_when_held;
};

void PrintTo(const Beside& b, std::ostream* os) { *os << b.name; }

class RetentionOf : public Retention, public ::testing::WithParamInterface<Beside> {};

TEST_P(RetentionOf, a_file_goes_only_when_it_is_the_stations_old_record_file)
{
    const Beside& b = GetParam();
    const QByteArray content = b.content();
    // In the third mode the database answers but has taken nothing, so no file may go there,
    // whatever the case says for the other two.
    for (const int mode : {0, 1, 2}) {  // no line; a line that holds them; one that does not
        SCOPED_TRACE(mode == 0 ? "without the line" : mode == 1 ? "held by the line" : "not in the line");
        // The live file holds a record of 90 days, far over the limit, so age alone would remove
        // it in every case.
        test::write_file(path("vesk-records.jsonl"), record(me, 90));  // live: never, however old
        test::write_file(path(b.file), content);
        Database db;
        if (mode == 1)
            db.take(content);
        const RetentionResult r = retention_pass(settings(mode > 0), db.held(), now);
        // Mode 0 follows the first flag and mode 1 the second, while mode 2 always gives false.
        const bool gone = mode == 0 ? b.gone_without_line : mode == 1 && b.gone_when_held;
        EXPECT_EQ(!QFile::exists(path(b.file)), gone);
        // The result must name exactly what was removed, since the line written for the operator
        // is made from it.
        EXPECT_EQ(r.record_files, gone ? QStringList{b.file} : QStringList{});
        EXPECT_TRUE(QFile::exists(path("vesk-records.jsonl")));
        QFile::remove(path(b.file));
    }
}

// The limit is 30 days and the record that ended last decides: 40 and 31 days go, 40 and 29 stay,
// and one of 2 days in the middle holds the file as well. One line that cannot be read as a record
// keeps the whole file. The chain state and the sync cursor are given old records as content here,
// so it is their names that keep them.
INSTANTIATE_TEST_SUITE_P(
    Record, RetentionOf,
    ::testing::Values(
        Beside{"rotated_and_old", "vesk-records.jsonl.1", [] { return record(me, 40) + record(me, 31); }, true, true},
        Beside{"rotated_by_date_and_old", "vesk-records.jsonl-20261101",
               [] { return record(me, 60) + record(me, 59); }, true, true},
        Beside{"renamed_by_hand_and_old", "vesk-records-2026-11.jsonl", [] { return record(me, 45); }, true, true},
        Beside{"its_last_record_too_recent", "vesk-records.jsonl.1", [] { return record(me, 40) + record(me, 29); },
               false, false},
        Beside{"a_late_record_in_the_middle", "vesk-records.jsonl.1",
               [] { return record(me, 40) + record(me, 2) + record(me, 35); }, false, false},
        Beside{"another_stations_records_only", "vesk-records.jsonl.1", [] { return record("line3-station7", 40); },
               false, false},
        Beside{"another_stations_records_beside_ours", "vesk-records.jsonl.1",
               [] { return record(me, 40) + record("line3-station7", 40); }, false, true},
        Beside{"a_line_that_is_no_record", "vesk-records.jsonl.1",
               [] { return record(me, 40) + "a note by hand\n" + record(me, 40); }, false, false},
        Beside{"a_last_line_cut_short", "vesk-records.jsonl.1", [] { return record(me, 40) + record(me, 40).left(50); },
               false, false},
        Beside{"compressed", "vesk-records.jsonl.2.gz", [] { return QByteArray("\x1f\x8b\x08\x00\x00\x00", 6); },
               false, false},
        Beside{"empty", "vesk-records.jsonl.3", [] { return QByteArray(); }, false, false},
        Beside{"a_file_of_another_name", "archive.jsonl", [] { return record(me, 40); }, false, false},
        Beside{"the_chain_state", "vesk-records.jsonl.chain.line3-station2", [] { return record(me, 40); }, false,
               false},
        Beside{"the_sync_cursor", "vesk-records.jsonl.line-cursor.line3-station2", [] { return record(me, 40); },
               false, false}));

TEST_F(Retention, the_live_record_file_under_another_name_stays)
{
    test::write_file(path("vesk-records.jsonl"), record(me, 90));
    // A hard link is a second name of the same file, not a copy. The name looks rotated and the
    // record is 90 days old, so only the comparison with the live file itself can keep it.
    ASSERT_EQ(::link(QFile::encodeName(path("vesk-records.jsonl")).constData(),
                     QFile::encodeName(path("vesk-records.jsonl.1")).constData()),
              0);
    Database db;
    EXPECT_TRUE(retention_pass(settings(false), db.held(), now).record_files.isEmpty());
    EXPECT_TRUE(QFile::exists(path("vesk-records.jsonl.1")));
}

TEST_F(Retention, a_link_beside_the_record_file_is_not_followed)
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("records.jsonl");
    // The target would be old enough to go, and the link has the name of a rotated file, so both
    // must be left only because it is a link.
    test::write_file(target, record(me, 90));
    ASSERT_TRUE(QFile::link(target, path("vesk-records.jsonl.1")));
    Database db;
    EXPECT_TRUE(retention_pass(settings(false), db.held(), now).record_files.isEmpty());
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(QFileInfo(path("vesk-records.jsonl.1")).isSymLink());
}

TEST_F(Retention, with_the_line_a_file_goes_once_every_record_of_it_is_held_and_a_silent_database_keeps_all)
{
    QByteArray first;
    for (int i = 0; i < 2500; ++i)  // more than one question
        first += record(me, 40);
    const QByteArray second = record(me, 50);
    test::write_file(path("vesk-records.jsonl.1"), first);
    test::write_file(path("vesk-records.jsonl.2"), second);

    Database db;
    db.answers = false;
    // No answer counts as not held: neither file goes, although both are over the limit.
    EXPECT_TRUE(retention_pass(settings(true), db.held(), now).record_files.isEmpty());
    EXPECT_EQ(db.questions, 1) << "a database that cannot be asked is not asked again in the pass";

    db.answers = true;
    db.take(second);
    // The search starts at size - 2, in front of the final line end, and so finds the end of the
    // last record but one. What is left of it, with that line end, is 2499 of the 2500 records.
    db.take(first.left(first.lastIndexOf('\n', first.size() - 2) + 1));  // all but the last record
    // One record missing from the database is enough to keep the larger file, while the other one
    // goes in the same pass.
    EXPECT_EQ(retention_pass(settings(true), db.held(), now).record_files, QStringList{"vesk-records.jsonl.2"});
    EXPECT_TRUE(QFile::exists(path("vesk-records.jsonl.1")));

    db.take(first);
    EXPECT_EQ(retention_pass(settings(true), db.held(), now).record_files, QStringList{"vesk-records.jsonl.1"});
}

TEST_F(Retention, run_logs_older_than_the_days_go_and_the_line_says_what_went)
{
    test::write_file(path("log_2026_11_01_08_00_00.txt"), "2026/11/01 08:00:00 file name fw.bin\n");
    // The time is set after the content is written, because writing gives the file the present
    // time.
    old_file("log_2026_11_01_08_00_00.txt", 60);
    test::write_file(path("log_2026_12_30_08_00_00.txt"), "2026/12/30 08:00:00 file name fw.bin\n");
    old_file("log_2026_12_30_08_00_00.txt", 5);
    // As old as the first log and in the same folder, but not named like a run log, so it stays.
    test::write_file(path("notes.txt"), "kept\n");
    old_file("notes.txt", 60);
    // There is no live record file in this test; the pass still finds and removes the rotated one.
    test::write_file(path("vesk-records.jsonl.1"), record(me, 40));
    Database db;
    const RetentionSettings s = settings(false);
    const RetentionResult r = retention_pass(s, db.held(), now);
    EXPECT_EQ(r.run_logs, 1);
    EXPECT_THAT(files(), UnorderedElementsAreArray({"log_2026_12_30_08_00_00.txt", "notes.txt"}));
    // The whole line is compared, as it tells the operator which rule removed what: record files
    // are named and judged by when their records ended, run logs are only counted.
    EXPECT_EQ(retention_line(s, r).toStdString(),
              "[record] keep_days = 30: removed 1 record file whose records ended more than 30 days ago "
              "(vesk-records.jsonl.1) and 1 run log older than 30 days");
    EXPECT_TRUE(retention_line(s, RetentionResult{}).isEmpty()) << "nothing removed, nothing said";
}

TEST_F(Retention, the_open_run_log_stays_however_old)
{
    // The setting that turns the run log on has to be in the folder before the log is opened.
    test::write_file(path("vesk.ini"), "[general]\nsave_log = True\n");
    RunLog::instance().set_folder(dir.path());
    RunLog::instance().log_open();
    const QString open = path(RunLog::instance().file_name());
    ASSERT_TRUE(QFile::exists(open));
    RunLog::instance().log_print("a line");
    // The time passed in is 30 days ahead and the limit is one day, so the log just written counts
    // as long out of date. Only its being open keeps it.
    EXPECT_EQ(RunLog::instance().remove_logs_older_than(dir.path(), 1, QDateTime::currentDateTimeUtc().addDays(30)), 0);
    EXPECT_TRUE(QFile::exists(open));
    // The run log is one object for the whole process, so it is closed and its folder is given
    // back before other tests use it.
    RunLog::instance().log_close();
    RunLog::instance().set_folder({});
}

TEST_F(Retention, a_running_stations_passes_start_at_once_and_end_with_it_without_waiting_a_day)
{
    // No time is handed to the running passes, so the record lies 400 days back instead of just
    // over 30, which leaves room between `now` and the clock of the machine.
    test::write_file(path("vesk-records.jsonl.1"), record(me, 400));
    // Declared outside the block so that it outlives the passes, which hold a callback into it.
    Database db;
    const auto started = std::chrono::steady_clock::now();
    {
        RecordRetention passes(settings(false), true, db.held());
        // The first pass does not run inside this test's own flow, so its effect is waited for in
        // steps of 10 ms. The 30 seconds are only the bound for a failure.
        const auto deadline = started + std::chrono::seconds(30);
        while (QFile::exists(path("vesk-records.jsonl.1")) && std::chrono::steady_clock::now() < deadline)
            QThread::msleep(10);
        EXPECT_FALSE(QFile::exists(path("vesk-records.jsonl.1"))) << "the first pass runs at the start";
    }
    // Measured after the block, so the time includes the end of `passes`. If its destructor waited
    // for the next daily pass, this would take far longer than a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1)) << "stopped between its passes";
}

TEST_F(Retention, settings_keep_everything_unless_keep_days_is_a_whole_number_of_days)
{
    struct Case {
        const char* ini;
        // Nothing here means that no settings come back at all, and without them there is nothing
        // to run a pass with.
        std::optional<int> days;
        // Without a value of its own under [log], the age for run logs follows the one for
        // records: 30 gives 30, while a 7 under [log] counts for the logs alone. It is compared
        // only where settings come back.
        int log_days;
    } cases[] = {
        {"[record]\nfile = r.jsonl\n", std::nullopt, 0},
        {"[record]\nkeep_days = 30\n", 30, 30},
        {"[record]\nkeep_days = 30\n[log]\nkeep_days = 7\n", 30, 7},
        {"[record]\nkeep_days = 0\n", std::nullopt, 0},
        {"[record]\nkeep_days = -3\n", std::nullopt, 0},
        {"[record]\nkeep_days = a month\n", std::nullopt, 0},
        {"[record]\nkeep_days = 30\nenabled = False\n", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto store = IniStore::parse(QString::fromLatin1(c.ini));
        ASSERT_TRUE(store);
        const auto s = retention_settings(*store, dir.path());
        // ASSERT, because the expected days are read below whenever settings came back, and that
        // needs both to be present.
        ASSERT_EQ(s.has_value(), c.days.has_value());
        if (s) {
            EXPECT_EQ(s->keep_days, *c.days);
            EXPECT_EQ(s->log_days, c.log_days);
        }
    }
}

} // namespace
