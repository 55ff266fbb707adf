// The line's web page against a real PostgreSQL server and a real browser: a line of four
// stations (one offline, one named with markup) written through the line sync, `vesk -line
// serve` on a free local port over it, its API read as JSON, and the page loaded in
// headless Chromium, read back from its DOM after its scripts ran.
#include "browser.h"
#include "line/connection.h"
#include "line/schema.h"
#include "line/sync.h"
#include "line/web_queries.h"
#include "line_support.h"
#include "web_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace std::chrono_literals;
using linetest::http_get;

namespace {

// Given to a seeded station as its name. Put into the page as HTML instead of text, it would make
// an image that fails to load and opens a dialog; markup_in_a_station_name_or_status_shows_as_text
// looks for both the element and the dialog.
const QString evil_name = QStringLiteral("<img src=x onerror=alert(1)>");
// The status word of one failed board. It is no refusal and no stop, so the counts below take it
// as an ordinary programming failure.
const QString evil_status = QStringLiteral("<svg onload=alert(2)>");
// The page redraws every 5 s and retries the database every 5 s: a change shows within
// two rounds of each; the rest is a busy machine's margin.
constexpr auto page_wait = 60s;

// What a station reports about itself, apart from its boards. The name must be unique in the line:
// seed() updates the station's row by it, and station() returns the first match.
struct SeedStation {
    QString name;
    QString mode;
    // Nothing is not the same as 0. Nothing is written as SQL NULL, expected as JSON null and
    // shown as an empty cell; 0 is a number the station reported and shows as "0".
    std::optional<int> waiting;
    // The tests read only whether a value is there: any age at all means they expect "offline". An
    // age so short that the server still calls the station online would therefore contradict them.
    std::optional<qint64> contact_age_s;  // nothing: contact now (online)
};

// One record of a station's journal. The hand-made VK-HIST-1 boards are filled by position, so the
// order of the fields up to `identity` matters, and `record_id` stays last to keep its default.
struct SeedBoard {
    QString station;
    int slot = 1;
    QString status = QStringLiteral("OK");
    // Must agree with `status`. expected() counts passed boards from this flag but refused and
    // stopped ones from the word, so a "PARAM Fail" with ok true would be taken off the programmed
    // boards and still counted as passed.
    bool ok = true;
    QDateTime ended;  // UTC
    QString identity;
    // The default is evaluated for each new board, so two boards with the same identity still
    // differ here. Copies keep the id, which is how the tests match an API or page row to its
    // seeded board.
    QString record_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// The line: what each station did, and the expected figures the page must show.
struct Line {
    // Each station here needs at least one entry in `boards`: the tests look its figures up with
    // at(), which throws for a station that expected() never met.
    std::vector<SeedStation> stations;
    std::vector<SeedBoard> boards;
};

// Boards of one station, ended `from_age`..`to_age` seconds ago, evenly, with `failures`
// of them failed with `word` (the first ones). A time within five minutes of the start of
// the local day moves past it, so no figure sits on the day's edge while the test runs.
void add_boards(Line& line, const QString& station, int count, qint64 from_age, qint64 to_age,
                std::vector<std::pair<QString, int>> failures, const QDateTime& now, const QDateTime& day_start)
{
    // Board 0 is the newest and the last one the oldest, because the age grows with `i`. The
    // failures go to the lowest indexes, so they are the station's most recent boards.
    for (int i = 0; i < count; ++i) {
        SeedBoard b;
        b.station = station;
        b.slot = 1 + i % 10;
        // Whole seconds, multiplied before dividing. For 40 boards from 60 to 3000 seconds ago,
        // board 1 is 60 + 2940 * 1 / 39 = 135 seconds old and board 39 exactly 3000. The max()
        // keeps a single board from dividing by zero.
        QDateTime t = now.addSecs(-(from_age + (to_age - from_age) * i / std::max(1, count - 1)));
        // Each time stays on its own side of the day's start: two minutes before it becomes five
        // minutes before, two minutes after becomes five after. Several boards can then share one
        // end, so checks on order must allow equal times.
        if (qAbs(t.secsTo(day_start)) < 300)
            t = day_start.addSecs(t < day_start ? -300 : 300);
        b.ended = t;
        // Seven characters hold "press-1" and "line-06" whole, giving "VK-press-1-0000". Two
        // stations alike in their first seven characters would get the same identities, and a
        // search for one board would then find the other's as well.
        b.identity = QStringLiteral("VK-%1-%2").arg(station.left(7)).arg(i, 4, 10, QLatin1Char('0'));
        // Walks through the failure groups, taking off the size of each group passed. With {XMODEM
        // Fail 1, 3} and {Ping Fail, 1}, board 3 has 3 - 3 = 0 left at the second group and gets
        // "Ping Fail"; board 4 runs past both and stays "OK".
        int left = i;
        for (const auto& [word, n] : failures) {
            if (left < n) {
                b.status = word;
                b.ok = false;
                break;
            }
            left -= n;
        }
        line.boards.push_back(b);
    }
}

// The stations write their boards as every station does: each record a line of its
// journal, pushed by the line sync. What the sync cannot make happen in a test's time is
// then set in the stations' rows as a station would have left it: a station last heard
// of hours ago, a station reporting records still waiting in its journal.
bool seed(const QString& uri_text, const QString& folder, const Line& line, QString* error)
{
    const auto uri = vesk::line::parse_line_uri(uri_text, error);
    if (!uri)
        return false;
    // Each station gets a journal and a sync of its own, one after the other. The first one that
    // fails ends the seeding with its reason in `error`.
    for (const SeedStation& s : line.stations) {
        // The file name takes nothing from the station's name, so a name made of markup has no
        // influence on the path.
        const QString journal = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + ".jsonl");
        QFile f(journal);
        if (!f.open(QIODevice::WriteOnly)) {
            *error = f.errorString();
            return false;
        }
        for (const SeedBoard& b : line.boards) {
            if (b.station != s.name)
                continue;
            // The fields must agree among themselves: the start lies 12500 ms before the end, as
            // elapsed_s says 12.5, and the port counts from 0 where the slot counts from 1, so
            // slot 1 is on /dev/ttyUSB0.
            const QJsonObject record{
                {"record_id", b.record_id},
                {"host", QStringLiteral("host-") + s.name.left(7)},
                {"app_version", "2.1.0_beta"},
                {"command", "download"},
                {"chip", "QuarvK"},
                {"slot", b.slot},
                {"port", QStringLiteral("/dev/ttyUSB%1").arg(b.slot - 1)},
                {"image", QJsonObject{{"file", "firmware_v2.1.bin"},
                                      {"size", 524288},
                                      {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}}},
                {"verify", true},
                {"status", b.status},
                {"ok", b.ok},
                {"start", b.ended.addMSecs(-12500).toString(Qt::ISODateWithMs)},
                {"end", b.ended.toString(Qt::ISODateWithMs)},
                {"elapsed_s", 12.5},
                {"mode", s.mode},
                {"identity", b.identity},
            };
            // Compact JSON holds no line break of its own, so each record is exactly one line of
            // the journal.
            f.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
        }
        // Closed before the sync is told of the journal: until then the last records may still sit
        // in QFile's buffer and not in the file.
        f.close();
        vesk::line::LineSync sync({*uri, s.name, journal, s.mode, [](const QString&) {}, {}});
        sync.record_appended(journal);
        // Waits for this station's records before going on. The UPDATE further down needs the rows
        // the syncs leave behind, and the server started after seeding must find the whole line.
        if (!sync.finish(std::chrono::seconds(60))) {
            *error = QStringLiteral("the sync of %1 did not finish").arg(s.name);
            return false;
        }
    }
    // Uses the connection the fixture opened under this name. The `false` keeps Qt from trying to
    // open it here, so it must be open already.
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"), false);
    QSqlQuery q(db);
    for (const SeedStation& s : line.stations) {
        // Runs after all the syncs, so that the values set here are the ones that remain. The age
        // is taken from the database's own clock: 7200 puts the last contact two hours before the
        // server's now(), whatever the test's clock says.
        q.prepare(QStringLiteral("UPDATE stations SET last_contact = now() - make_interval(secs => ?), waiting = ? "
                                 "WHERE name = ?"));
        q.addBindValue(qlonglong(s.contact_age_s.value_or(0)));
        // A QVariant that has the type int but no value is bound as NULL. Binding value_or(0)
        // instead would turn "never reported" into "nothing waiting".
        q.addBindValue(s.waiting ? QVariant(*s.waiting) : QVariant(QMetaType(QMetaType::Int)));
        q.addBindValue(s.name);
        // An UPDATE that matches no row succeeds in SQL, so the row count is checked too;
        // otherwise a station the sync never wrote would go unnoticed until a test failed on its
        // figures.
        if (!q.exec() || q.numRowsAffected() != 1) {
            *error = QStringLiteral("station %1: %2").arg(s.name, q.lastError().text());
            return false;
        }
    }
    return true;
}

// Expected counts of one station, or of the whole line when summed. `boards`, `passed`, `refused`
// and `stopped` cover the local day; `last_hour` has a window of its own and can exceed `boards`
// shortly after midnight.
struct Figures {
    qint64 boards = 0, passed = 0, refused = 0, stopped = 0, last_hour = 0;
    // Boards whose programming began. Of 10 boards with 2 refused, 1 stopped and 6 passed, 7 were
    // programmed and 7 - 6 = 1 failed.
    qint64 programmed() const { return boards - refused - stopped; }
    qint64 failed() const { return programmed() - passed; }
};

// The kind of end of a status word, as the line counts it.
bool refused_word(const QString& w) { return w == QLatin1String("PARAM Fail") || w == QLatin1String("IDENTITY Fail"); }
bool stopped_word(const QString& w) { return w == QLatin1String("Stopped"); }
// Defined by what is left over: a failed board with any other word, even one made of markup, is a
// programming failure. A new word for a refusal or a stop must be added to the two functions
// above, or it is counted here.
bool programming_failure(const SeedBoard& b) { return !b.ok && !refused_word(b.status) && !stopped_word(b.status); }

QString yield_text(qint64 passed, qint64 boards)
{
    return boards ? QString::number(100.0 * double(passed) / double(boards), 'f', 1) + QStringLiteral(" %")
                  : QStringLiteral("—");
}

// The page's own way of showing a time: "HH:mm" today, with the date otherwise.
QString page_time(const QDateTime& t)
{
    // Local means the zone of the test process, so the browser has to run in the same zone for the
    // texts to match.
    const QDateTime l = t.toLocalTime();
    // The date is read at the moment of the call. A contact two hours old is shown as "HH:mm" at
    // noon, but at 01:00 it belongs to yesterday and gets its date.
    return l.date() == QDate::currentDate() ? l.toString(QStringLiteral("HH:mm")) : l.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A station's last contact as the database holds it.
QDateTime contact_of(const QString& station)
{
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("seed"), false));
    // floor() because a plain cast to bigint rounds: a contact at 12:00:59.7 would become 12:01:00
    // and show the wrong minute.
    q.prepare(QStringLiteral("SELECT floor(extract(epoch FROM last_contact))::bigint FROM stations WHERE name = ?"));
    q.addBindValue(station);
    // A failed query or an unknown station gives an invalid time. page_time() turns that into an
    // empty text, so the comparison with the page fails rather than matching by chance.
    return q.exec() && q.next() ? QDateTime::fromSecsSinceEpoch(q.value(0).toLongLong(), Qt::UTC) : QDateTime();
}

// One database, one server process and one browser page serve the whole suite, since starting them
// is slow. What a test does to the page stays for the next one. The tests read the seeded line
// without changing it, and the one that takes the database down has to stay last, so new tests
// belong before it.
class LinePageTest : public ::testing::Test {
protected:
    // The order is fixed: schema, seeded line, server, browser, each needing the one before. A
    // failed ASSERT only leaves this function, with the later members still null, and SetUp() then
    // catches that for the tests.
    static void SetUpTestSuite()
    {
        vesk::test::PgServer& pg = vesk::test::line_server();
        ASSERT_TRUE(pg.ok()) << pg.error().toStdString();
        // libpq finds the password through this variable, so it is set before the first connection
        // of this process. The served process is handed the file separately.
        qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
        const auto uri_text = pg.new_database();
        ASSERT_TRUE(uri_text);
        uri = *uri_text;
        QString error;
        const auto parsed = vesk::line::parse_line_uri(uri, &error);
        ASSERT_TRUE(parsed) << error.toStdString();
        // Opened under the name that seed() and contact_of() look up, and closed again in
        // TearDownTestSuite().
        ASSERT_TRUE(vesk::line::open_line_db(*parsed, QStringLiteral("seed"), &error)) << error.toStdString();
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"), false);
        ASSERT_TRUE(vesk::line::init_schema(db, &error)) << error.toStdString();

        // Fixed once, so that all boards are placed from the same moment and the day's start
        // belongs to it. The tests run later than this, which is why expected() reads the clock
        // again for the last hour.
        now = QDateTime::currentDateTimeUtc();
        day_start = vesk::line::local_day_start(now);
        line = std::make_unique<Line>();
        // Among these stations are the cases of the "waiting" figure: never reported, a number,
        // zero, and a number from a station that has since gone offline.
        line->stations = {
            {QStringLiteral("press-1"), QStringLiteral("batch"), std::nullopt, std::nullopt},
            {QStringLiteral("press-2"), QStringLiteral("continuous"), 37, std::nullopt},
            {QStringLiteral("press-3"), QStringLiteral("batch"), 50, 2 * 3600},
            {evil_name, QStringLiteral("continuous"), 0, std::nullopt},
        };
        // The oldest board is 50 minutes old at seeding, which leaves ten minutes before it drops
        // out of the last hour. Ages closer to 60 minutes would let the figure change between the
        // server's answer and the test's own count.
        add_boards(*line, QStringLiteral("press-1"), 40, 60, 50 * 60, {{QStringLiteral("VERIFY Fail 1"), 2}}, now, day_start);
        add_boards(*line, QStringLiteral("press-2"), 60, 75, 50 * 60 + 15,
                   {{QStringLiteral("XMODEM Fail 1"), 3}, {QStringLiteral("Ping Fail"), 1}}, now, day_start);
        // These boards ended 130 to 170 minutes ago, before the station's last contact 120 minutes
        // ago, so the data does not contradict its being offline. All of them lie outside the last
        // hour.
        add_boards(*line, QStringLiteral("press-3"), 20, 130 * 60, 170 * 60, {}, now, day_start);
        add_boards(*line, evil_name, 10, 120, 40 * 60, {{evil_status, 1}}, now, day_start);
        // A station with every kind of end: boards refused before any byte, a stopped one,
        // programming failures of several words, and passed ones.
        line->stations.push_back({QStringLiteral("press-5"), QStringLiteral("continuous"), 4, std::nullopt});
        // The nine newest boards fail: 2 + 3 refused, 1 stopped and 3 in programming. That leaves
        // 21 passed of 24 programmed, a yield of 87.5 % when all 30 fall in the day; counting all
        // 30 would give 70 %.
        add_boards(*line, QStringLiteral("press-5"), 30, 200, 45 * 60,
                   {{QStringLiteral("PARAM Fail"), 2},
                    {QStringLiteral("IDENTITY Fail"), 3},
                    {QStringLiteral("Stopped"), 1},
                    {QStringLiteral("UART Fail"), 1},
                    {QStringLiteral("ERASE Fail 1"), 1},
                    {QStringLiteral("RECORD Fail"), 1}},
                   now, day_start);
        // The rest of a forty-station line, each with a failure, so the page has more
        // than the last failures it lists.
        for (int i = 6; i <= 40; ++i) {
            // Two digits make the order of the names the order of the numbers. With the five
            // stations above, 6 to 40 make the forty that the_whole_line_fits_one_full_hd_screen
            // counts.
            const QString name = QStringLiteral("line-%1").arg(i, 2, 10, QLatin1Char('0'));
            line->stations.push_back({name, QStringLiteral("batch"), 0, std::nullopt});
            // For station 6 the boards are 96, 651 and 1206 seconds old, and the newest one fails.
            // Adding `i` to the ages keeps the failures of these stations a second apart.
            add_boards(*line, name, 3, 90 + i, 20 * 60 + i, {{QStringLiteral("VERIFY Fail 1"), 1}}, now, day_start);
        }
        // One board that went through two stations: failed on the first, passed on the second.
        SeedBoard first{QStringLiteral("press-1"), 4, QStringLiteral("VERIFY Fail 2"), false, now.addSecs(-30 * 60), QStringLiteral("VK-HIST-1")};
        // The same identity as the board before, but its own record id, so a search by identity
        // finds both and a search by record id just one. Ending ten minutes later, it must come
        // second in the history.
        SeedBoard second{QStringLiteral("press-2"), 7, QStringLiteral("OK"), true, now.addSecs(-20 * 60), QStringLiteral("VK-HIST-1")};
        line->boards.push_back(first);
        line->boards.push_back(second);
        // Made before the server and the browser because the journals, the server and the
        // browser's profile all use it.
        folder = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(seed(uri, folder->path(), *line, &error)) << error.toStdString();

        serve = std::make_unique<linetest::Serve>(QStringLiteral(VESK_BIN), folder->path(), uri, pg.passfile());
        ASSERT_TRUE(serve->ok()) << serve->output().toStdString();
        QDir().mkpath(folder->filePath(QStringLiteral("browser")));
        browser = std::make_unique<linetest::Browser>(folder->filePath(QStringLiteral("browser")));
        ASSERT_TRUE(browser->ready()) << browser->failure().toStdString();
        ASSERT_TRUE(browser->navigate(serve->url())) << browser->failure().toStdString();
    }

    // The browser and the server go before the folder they work in is deleted. Left to static
    // destruction, these members would only go after main() had returned.
    static void TearDownTestSuite()
    {
        browser.reset();
        serve.reset();
        folder.reset();
        vesk::line::close_line_db(QStringLiteral("seed"));
        line.reset();
    }

    void SetUp() override
    {
        // Tests the pointers before what they point to: after a failed suite setup they are null,
        // and each test then fails here instead of crashing.
        ASSERT_TRUE(serve && serve->ok());
        ASSERT_TRUE(browser && browser->ready());
    }

    // What each station must show, from the boards seeded.
    static std::map<QString, Figures> expected()
    {
        std::map<QString, Figures> f;
        // Taken at the time of the call, as the server takes its own, so a test should call
        // expected() close to the answer it checks.
        const QDateTime hour_ago = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (const SeedBoard& b : line->boards) {
            // The entry is made before any check of the time, so a station whose boards all ended
            // yesterday still has figures, all of them zero.
            Figures& s = f[b.station];
            if (b.ended >= day_start) {
                ++s.boards;
                s.passed += b.ok ? 1 : 0;
                s.refused += refused_word(b.status) ? 1 : 0;
                s.stopped += stopped_word(b.status) ? 1 : 0;
            }
            // Outside the day's condition on purpose of the count: at 00:20 a board that ended at
            // 23:50 is in the last hour but not in the day.
            s.last_hour += b.ended > hour_ago ? 1 : 0;
        }
        return f;
    }

    static const SeedStation& station(const QString& name)
    {
        for (const SeedStation& s : line->stations)
            if (s.name == name)
                return s;
        // A name that was never seeded, coming from the API or the page, ends up here; GoogleTest
        // reports the exception as a failure of the running test.
        throw std::out_of_range("no such station");
    }

    // Waits until the page drew its first answer.
    static bool page_drawn()
    {
        // Says only that the table of stations is complete. Tests that read the last failures wait
        // for those rows separately.
        return browser->wait_for(QStringLiteral("document.querySelectorAll('#stations tbody tr[data-station]').length === %1")
                                     .arg(line->stations.size()),
                                 page_wait);
    }

    static inline QString uri;
    static inline QDateTime now, day_start;
    static inline std::unique_ptr<Line> line;
    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::unique_ptr<linetest::Serve> serve;
    static inline std::unique_ptr<linetest::Browser> browser;
};

TEST_F(LinePageTest, stations_api_answers_the_figures_of_the_data)
{
    const linetest::HttpAnswer a = http_get(serve->port(), "/api/stations");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(a.content_type, "application/json");
    const QJsonObject o = a.json().object();
    const QJsonArray list = o["stations"].toArray();
    ASSERT_EQ(list.size(), qsizetype(line->stations.size())) << a.body.toStdString();
    // Worked out after the answer arrived, so the two one-hour windows differ by no more than the
    // time of the request and the checks before this line.
    const auto figures = expected();
    Figures line_day;
    for (const QJsonValue& v : list) {
        const QJsonObject s = v.toObject();
        const QString name = s["name"].toString();
        SCOPED_TRACE(name.toStdString());
        const SeedStation& seed = station(name);
        const Figures& f = figures.at(name);
        EXPECT_EQ(s["online"].toBool(), !seed.contact_age_s);
        EXPECT_EQ(s["mode"].toString(), seed.mode);
        // In Qt a missing key is undefined and not null, so an answer that leaves "waiting" out
        // fails for a station that never reported. The next line adds the number, with -1 for
        // nothing on both sides.
        EXPECT_EQ(s["waiting"].isNull(), !seed.waiting);
        EXPECT_EQ(s["waiting"].toInt(-1), seed.waiting.value_or(-1));
        EXPECT_EQ(s["boards"].toInteger(), f.boards);
        EXPECT_EQ(s["refused"].toInteger(), f.refused);
        EXPECT_EQ(s["stopped"].toInteger(), f.stopped);
        EXPECT_EQ(s["programmed"].toInteger(), f.programmed());
        EXPECT_EQ(s["passed"].toInteger(), f.passed);
        EXPECT_EQ(s["failed"].toInteger(), f.failed());
        EXPECT_EQ(s["last_hour"].toInteger(), f.last_hour);
        // Yield: passed of the boards whose programming began.
        if (f.programmed())
            EXPECT_DOUBLE_EQ(s["yield"].toDouble(), double(f.passed) / double(f.programmed()));
        else
            EXPECT_TRUE(s["yield"].isNull());
        // The hours of the chart hold the same boards as the day.
        qint64 sum = 0, sum_programmed = 0;
        for (const QJsonValue& h : s["hourly"].toArray())
            sum += h.toInteger();
        for (const QJsonValue& h : s["hourly_programmed"].toArray())
            sum_programmed += h.toInteger();
        EXPECT_EQ(sum, f.boards);
        EXPECT_EQ(sum_programmed, f.programmed());
        // One entry for each hour listed, including hours without boards, so that a figure's
        // position alone tells its hour.
        EXPECT_EQ(s["hourly"].toArray().size(), o["hours"].toArray().size());
        line_day.boards += f.boards;
        line_day.passed += f.passed;
        line_day.refused += f.refused;
        line_day.stopped += f.stopped;
    }
    const QJsonObject l = o["line"].toObject();
    EXPECT_EQ(l["boards"].toInteger(), line_day.boards);
    EXPECT_EQ(l["programmed"].toInteger(), line_day.programmed());
    EXPECT_EQ(l["refused"].toInteger(), line_day.refused);
    EXPECT_EQ(l["stopped"].toInteger(), line_day.stopped);
    EXPECT_EQ(l["failed"].toInteger(), line_day.failed());
    // The line's yield comes from the sums and is not the mean of the stations' yields. With 21 of
    // 24 and 3 of 3 it is 24 / 27 = 88.9 %, where the mean would be 93.75 %.
    EXPECT_DOUBLE_EQ(l["yield"].toDouble(), double(line_day.passed) / double(line_day.programmed()));
}

TEST_F(LinePageTest, boards_api_lists_the_latest_and_those_since_a_time)
{
    linetest::HttpAnswer a = http_get(serve->port(), "/api/boards");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    QJsonArray boards = a.json().object()["boards"].toArray();
    // Without a time the answer stops at this limit, so the seed must hold at least as many
    // boards; it has 267.
    ASSERT_EQ(boards.size(), vesk::line::latest_boards);
    // Compares the times as texts, which gives the order in time as long as they are all written
    // in the same ISO form. Equal ends are allowed.
    for (qsizetype i = 1; i < boards.size(); ++i)
        EXPECT_GE(boards[i - 1].toObject()["ended"].toString(), boards[i].toObject()["ended"].toString());

    // Since ten minutes ago: exactly the boards ended since then.
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-600);
    // The same `since` is used here and in the request, so the two counts must agree exactly,
    // however long the request takes. A board that ended at that very moment counts.
    qsizetype want = 0;
    for (const SeedBoard& b : line->boards)
        want += b.ended >= since ? 1 : 0;
    // A UTC time is written with a "Z". An offset such as +01:00 would need its plus sign encoded,
    // as a plus in a query can be read as a space.
    a = http_get(serve->port(), "/api/boards?since=" + since.toString(Qt::ISODateWithMs).toUtf8());
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(a.json().object()["boards"].toArray().size(), want);
    EXPECT_FALSE(a.json().object()["range_cut"].toBool());

    // A range reaching back years is cut to the limit, and says so.
    a = http_get(serve->port(), "/api/boards?since=1970-01-01T00:00:00Z");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    const QJsonObject o = a.json().object();
    EXPECT_TRUE(o["range_cut"].toBool());
    const QDateTime cut = QDateTime::fromString(o["since"].toString(), Qt::ISODateWithMs);
    // Both ends of the range move with the clock; the 120 seconds cover the time between the
    // server's cut and this line.
    EXPECT_NEAR(double(cut.secsTo(QDateTime::currentDateTimeUtc())),
                double(std::chrono::seconds(vesk::line::since_range_limit).count()), 120.0);
    // All 267 boards come back, so a request with a time is not held to the number of latest
    // boards. It also needs the limit on the range to reach back past the oldest seeded board, 170
    // minutes before seeding.
    EXPECT_EQ(o["boards"].toArray().size(), qsizetype(line->boards.size()));
}

TEST_F(LinePageTest, board_api_gives_the_whole_history_by_identity_or_record_id)
{
    linetest::HttpAnswer a = http_get(serve->port(), "/api/board/VK-HIST-1");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    QJsonArray records = a.json().object()["records"].toArray();
    // The history runs from the oldest record to the newest, the other way round from the lists of
    // boards and failures.
    ASSERT_EQ(records.size(), 2) << a.body.toStdString();
    EXPECT_EQ(records[0].toObject()["station"].toString(), "press-1");
    EXPECT_EQ(records[0].toObject()["status"].toString(), "VERIFY Fail 2");
    EXPECT_EQ(records[1].toObject()["station"].toString(), "press-2");
    EXPECT_TRUE(records[1].toObject()["ok"].toBool());

    const SeedBoard& one = line->boards.front();
    a = http_get(serve->port(), "/api/board/" + one.record_id.toUtf8());
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    records = a.json().object()["records"].toArray();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].toObject()["record_id"].toString(), one.record_id);
    EXPECT_EQ(records[0].toObject()["identity"].toString(), one.identity);

    // A key is a value, never SQL: a quote finds nothing and breaks nothing.
    a = http_get(serve->port(), "/api/board/x'%20OR%20'1'='1");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    // A key that matches nothing is a good request with an empty list, not a 404.
    EXPECT_TRUE(a.json().object()["records"].toArray().isEmpty());
}

TEST_F(LinePageTest, failures_api_counts_by_status_word_and_station)
{
    const linetest::HttpAnswer a = http_get(serve->port(), "/api/failures");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    std::map<QString, qint64> by_status, by_station;
    std::map<QString, QString> kinds;
    // In numbers: 52 boards of the seed are not ok, 46 of them programming failures, 5 refused and
    // 1 stopped.
    qint64 total = 0, refused = 0, stopped = 0;
    // Counts every seeded failure without a bound on the day, so the range the API covers by
    // default must reach back over the whole seed even just after midnight.
    for (const SeedBoard& b : line->boards)
        if (!b.ok) {
            ++by_status[b.status];
            kinds[b.status] = refused_word(b.status) ? "refused" : stopped_word(b.status) ? "stopped" : "failed";
            refused += refused_word(b.status) ? 1 : 0;
            stopped += stopped_word(b.status) ? 1 : 0;
            // Only programming failures make an entry for a station: press-5 counts 3 of its 9,
            // and press-3 has no entry at all. As the maps are compared whole, the API must not
            // list a station with zero.
            if (programming_failure(b)) {
                ++by_station[b.station];
                ++total;
            }
        }
    const QJsonObject o = a.json().object();
    // Refusals and stops are counted apart from the programming failures.
    EXPECT_EQ(o["total"].toInteger(), total);
    EXPECT_EQ(o["refused"].toInteger(), refused);
    EXPECT_EQ(o["stopped"].toInteger(), stopped);
    std::map<QString, qint64> got_status, got_station;
    std::map<QString, QString> got_kinds;
    bool apart_seen = false;
    for (const QJsonValue& v : o["by_status"].toArray()) {
        got_status[v.toObject()["status"].toString()] = v.toObject()["count"].toInteger();
        got_kinds[v.toObject()["status"].toString()] = v.toObject()["kind"].toString();
        // Programming failures come first, however many refusals there are.
        const bool apart = v.toObject()["kind"].toString() != "failed";
        // Once a refusal or a stop was seen, a "failed" word after it breaks the order. The counts
        // do not matter: 3 refusals still come after a word with a single failure.
        EXPECT_FALSE(apart_seen && !apart) << v.toObject()["status"].toString().toStdString();
        apart_seen = apart_seen || apart;
    }
    EXPECT_EQ(got_kinds, kinds);
    for (const QJsonValue& v : o["by_station"].toArray())
        got_station[v.toObject()["station"].toString()] = v.toObject()["count"].toInteger();
    EXPECT_EQ(got_status, by_status);
    EXPECT_EQ(got_station, by_station);

    // The latest failed boards, newest first: every failure of the seed's most recent ones.
    std::vector<SeedBoard> failed;
    for (const SeedBoard& b : line->boards)
        if (!b.ok)
            failed.push_back(b);
    std::stable_sort(failed.begin(), failed.end(), [](const SeedBoard& x, const SeedBoard& y) { return x.ended > y.ended; });
    // The seed must have more failures than the list takes, or the checks below could not tell a
    // list that was cut from one that was not.
    ASSERT_GT(failed.size(), size_t(vesk::line::latest_failures));
    const QJsonArray latest = o["latest"].toArray();
    ASSERT_EQ(latest.size(), vesk::line::latest_failures);
    const QDateTime oldest_listed = QDateTime::fromString(latest.last().toObject()["ended"].toString(), Qt::ISODateWithMs);
    for (qsizetype i = 0; i < latest.size(); ++i) {
        const QJsonObject b = latest[i].toObject();
        EXPECT_FALSE(b["ok"].toBool());
        if (i > 0) {
            EXPECT_GE(latest[i - 1].toObject()["ended"].toString(), b["ended"].toString());
        }
    }
    // No failure newer than the oldest listed is left out.
    for (const SeedBoard& b : failed)
        if (b.ended.toMSecsSinceEpoch() > oldest_listed.toMSecsSinceEpoch()) {
            // Only failures strictly newer than the last one listed must be there. Several boards
            // may share that last end, and then any of them may have taken the final place.
            bool listed = false;
            for (const QJsonValue& v : latest)
                listed = listed || v.toObject()["record_id"].toString() == b.record_id;
            EXPECT_TRUE(listed) << b.station.toStdString() << " " << b.status.toStdString();
        }
}

// Each row: a request the server does not know, and the status it must get.
TEST_F(LinePageTest, unknown_or_malformed_requests_are_refused)
{
    // Two kinds of refusal: a path, or a method on a known path, that the server does not serve
    // gets 404, so a POST is not answered with 405; a known path with a value it cannot use gets
    // 400.
    const struct {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/nothing-here", 404},
        {"GET", "/api/nothing", 404},
        {"GET", "/api/stations/press-1", 404},
        {"GET", "/api/board/a/b", 404},
        {"GET", "/index.htm", 404},
        {"GET", "/../etc/passwd", 404},
        {"GET", "/line.js/", 404},
        {"POST", "/api/stations", 404},
        {"DELETE", "/api/board/VK-HIST-1", 404},
        {"GET", "/api/boards?since=yesterday", 400},
        {"GET", "/api/boards?since=2026-12-15T08:00:00", 400},  // no zone
        {"GET", "/api/board/%20", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const linetest::HttpAnswer a = linetest::http_request(serve->port(), c.path, c.method);
        EXPECT_EQ(a.status, c.status) << a.body.toStdString();
    }
    // One character more than the limit, so this checks the bound itself and moves with the
    // constant.
    const QByteArray long_key(vesk::line::board_key_limit + 1, 'A');
    EXPECT_EQ(http_get(serve->port(), "/api/board/" + long_key).status, 400);
}

TEST_F(LinePageTest, answers_carry_no_secret_and_forbid_foreign_content)
{
    // Headers and bodies of all seven answers are collected, so each secret is searched for in
    // everything at once.
    QByteArray all;
    for (const char* path : {"/", "/line.js", "/line.css", "/api/stations", "/api/boards", "/api/failures",
                             "/api/board/VK-HIST-1"}) {
        const linetest::HttpAnswer a = http_get(serve->port(), path);
        ASSERT_EQ(a.status, 200) << path;
        EXPECT_TRUE(a.headers.contains("Content-Security-Policy: default-src 'none'")) << path;
        EXPECT_TRUE(a.headers.contains("X-Content-Type-Options: nosniff")) << path;
        all += a.headers + a.body;
    }
    QFile pass(vesk::test::line_server().passfile());
    ASSERT_TRUE(pass.open(QIODevice::ReadOnly));
    // A line of a PostgreSQL password file is host:port:database:user:password, so the password is
    // what follows the last colon. This needs a single entry and a password without a colon.
    const QByteArray password = pass.readAll().trimmed().split(':').last();
    // An empty text is contained in every other, so without this check the next one would fail and
    // point to a leak that is not there.
    ASSERT_FALSE(password.isEmpty());
    EXPECT_FALSE(all.contains(password));
    EXPECT_FALSE(all.contains(vesk::test::line_server().passfile().toUtf8()));
    EXPECT_FALSE(all.contains(uri.toUtf8()));
    // The page's files fetch nothing from elsewhere (the SVG namespace is a name, not a place).
    for (const char* path : {"/", "/line.js", "/line.css"}) {
        const QByteArray body = http_get(serve->port(), path).body.replace("'http://www.w3.org/2000/svg'", "");
        EXPECT_FALSE(body.contains("http://") || body.contains("https://") || body.contains("//cdn")) << path;
        // These calls turn text into elements. Keeping them out of the files altogether is what
        // lets a station's name or status reach the page only as text.
        EXPECT_FALSE(body.contains("innerHTML") || body.contains("outerHTML") || body.contains("insertAdjacentHTML") ||
                     body.contains("document.write"))
            << path;
    }
}

TEST_F(LinePageTest, page_shows_every_station_with_its_figures)
{
    ASSERT_TRUE(page_drawn()) << browser->failure().toStdString();
    // Reads the text of each row's cells in one call, so the page cannot redraw between two cells
    // of the same reading.
    const QJsonArray rows =
        browser
            ->eval(QStringLiteral("[...document.querySelectorAll('#stations tbody tr[data-station]')]"
                                  ".map(r => [...r.cells].map(c => c.textContent))"))
            .toArray();
    ASSERT_EQ(rows.size(), qsizetype(line->stations.size()));
    const auto figures = expected();
    QStringList names;
    for (const QJsonValue& r : rows) {
        const QJsonArray cells = r.toArray();
        const QString name = cells[0].toString();
        SCOPED_TRACE(name.toStdString());
        names << name;
        const SeedStation& seed = station(name);
        const Figures& f = figures.at(name);
        // The page's minute is the stored contact's (set by the server's clock while
        // seeding, which may be a minute past the test's own `now` on a slow machine).
        const QString state = seed.contact_age_s
                                  ? QStringLiteral("offline since ") + page_time(contact_of(name))
                                  : QStringLiteral("online");
        // An offline station's own report is as of its last contact.
        QString waiting = seed.waiting ? QString::number(*seed.waiting) : QString();
        if (seed.waiting && seed.contact_age_s)
            waiting += QStringLiteral(" as of ") + page_time(contact_of(name));
        // In the order of the table's columns: a column added or moved in the page must be changed
        // here as well.
        const QStringList want{name,
                               state,
                               seed.mode,
                               yield_text(f.passed, f.programmed()),
                               QString::number(f.last_hour),
                               QString::number(f.boards),
                               QString::number(f.failed()),
                               QString::number(f.refused),
                               QString::number(f.stopped),
                               waiting};
        QStringList got;
        for (const QJsonValue& c : cells)
            got << c.toString();
        EXPECT_EQ(got, want);
    }
    // Sorted by name, as the API gives them.
    QStringList sorted = names;
    // QString compares by character code, so the name starting with "<" comes first, then
    // "line-06" to "line-40", then the "press" stations. The database's order must agree with
    // that.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    // The chart has a bar group for every hour of the day so far.
    EXPECT_GE(browser->eval(QStringLiteral("document.querySelectorAll('#chart svg g.hour').length")).toInt(), 1);
}

TEST_F(LinePageTest, page_shows_failures_by_status_word_and_station)
{
    ASSERT_TRUE(page_drawn());
    // Builds an object from label to count for the list whose id goes in at %1. Entries without a
    // label are skipped, since they have no count to read.
    const QString read = QStringLiteral(
        "Object.fromEntries([...document.querySelectorAll('#%1 li')].filter(li => li.querySelector('.label'))"
        ".map(li => [li.querySelector('.label').textContent, Number(li.querySelector('.count').textContent)]))");
    const QJsonObject by_status = browser->eval(read.arg(QStringLiteral("failures-status"))).toObject();
    const QJsonObject by_station = browser->eval(read.arg(QStringLiteral("failures-station"))).toObject();
    std::map<QString, int> want_status, want_station;
    for (const SeedBoard& b : line->boards)
        if (!b.ok) {
            ++want_status[b.status];
            want_station[b.station] += programming_failure(b) ? 1 : 0;
        }
    // The loop above also makes an entry for a station that had only refusals or stops. It would
    // stand at zero, and the page does not list such a station.
    std::erase_if(want_station, [](const auto& kv) { return kv.second == 0; });
    // The page lists the ten first of each: programming failures before refusals and
    // stops, the most frequent first, then by name.
    auto top = [](const std::map<QString, int>& all) {
        // The map hands its entries over sorted by name, and the stable sort keeps that order
        // among equal counts.
        std::vector<std::pair<QString, int>> v(all.begin(), all.end());
        auto apart = [](const QString& w) { return refused_word(w) || stopped_word(w); };
        std::stable_sort(v.begin(), v.end(), [&](const auto& x, const auto& y) {
            // Sorts by "apart" first, as false comes before true, then by the negated count.
            // "VERIFY Fail 1" with 37 becomes (false, -37) and comes first; "IDENTITY Fail" with 3
            // becomes (true, -3) and still follows a failure that happened once.
            return std::pair(apart(x.first), -x.second) < std::pair(apart(y.first), -y.second);
        });
        // The seed has eleven status words, so one drops out: "Stopped", apart and with the lowest
        // count. Of the stations, press-2, press-1 and press-5 lead, then the one named with
        // markup, then line-06 to line-11.
        v.resize(std::min<size_t>(v.size(), 10));
        return std::map<QString, int>(v.begin(), v.end());
    };
    std::map<QString, int> got_status, got_station;
    for (auto it = by_status.begin(); it != by_status.end(); ++it)
        got_status[it.key()] = it.value().toInt();
    for (auto it = by_station.begin(); it != by_station.end(); ++it)
        got_station[it.key()] = it.value().toInt();
    EXPECT_EQ(got_status, top(want_status));
    EXPECT_EQ(got_station, top(want_station));
}

TEST_F(LinePageTest, page_lists_the_last_failures_with_their_station_slot_status_and_identity)
{
    ASSERT_TRUE(page_drawn());
    ASSERT_TRUE(browser->wait_for(QStringLiteral("document.querySelectorAll('#latest-failures tbody tr.failure').length === %1")
                                      .arg(vesk::line::latest_failures),
                                  page_wait));
    // The record id goes in front of the cells, so r[0] is the id and the cells start at r[1]:
    // r[2] is the second column.
    const QJsonArray rows = browser
                                ->eval(QStringLiteral("[...document.querySelectorAll('#latest-failures tbody tr.failure')]"
                                                      ".map(r => [r.dataset.record, ...[...r.cells].map(c => c.textContent)])"))
                                .toArray();
    // Points into line->boards, which holds only while no board is added to that vector.
    std::map<QString, const SeedBoard*> by_record;
    for (const SeedBoard& b : line->boards)
        by_record[b.record_id] = &b;
    QDateTime previous;
    for (const QJsonValue& v : rows) {
        const QJsonArray r = v.toArray();
        const auto it = by_record.find(r[0].toString());
        ASSERT_NE(it, by_record.end());
        const SeedBoard& b = *it->second;
        SCOPED_TRACE(b.station.toStdString() + " " + b.status.toStdString());
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(r[2].toString(), b.station);
        EXPECT_EQ(r[3].toString(), QString::number(b.slot));
        EXPECT_EQ(r[4].toString(), b.status);
        EXPECT_EQ(r[5].toString(), refused_word(b.status)   ? QStringLiteral("refused at start")
                                   : stopped_word(b.status) ? QStringLiteral("stopped")
                                                            : QStringLiteral("programming failed"));
        EXPECT_EQ(r[6].toString(), b.identity);
        // The first row has nothing before it. After that an end may equal the one above but not
        // be later.
        if (previous.isValid()) {
            EXPECT_LE(b.ended, previous);
        }
        previous = b.ended;
    }
}

// Everything of the line on one 1920x1080 screen: each station, the line's figures, the
// chart, the failures and the last failures lie inside the window, nothing to scroll to.
TEST_F(LinePageTest, the_whole_line_fits_one_full_hd_screen)
{
    ASSERT_TRUE(page_drawn());
    ASSERT_TRUE(browser->wait_for(QStringLiteral("document.querySelectorAll('#latest-failures tbody tr.failure').length === %1")
                                      .arg(vesk::line::latest_failures),
                                  page_wait));
    // Checked first, because every position below is measured against the window; in a window of
    // another size the result would say nothing about a full HD screen.
    ASSERT_EQ(browser->eval(QStringLiteral("[innerWidth, innerHeight]")).toArray(), (QJsonArray{1920, 1080}));
    // Collects a text for each thing that does not fit, so that a failure names them all. A
    // selector that finds nothing is reported too, as is an element without width or height;
    // otherwise a missing or hidden part would pass. A panel can lie inside the window and still
    // cut its content, hence the comparison of scrollWidth with clientWidth.
    const QJsonArray outside =
        browser
            ->eval(QStringLiteral(
                "(() => { const out = [];"
                "  for (const sel of ['#stations tbody tr', '#stations thead', '#line-total .figure', '#chart svg',"
                "      '#failures-status li', '#failures-station li', '#failures-apart', '#latest-failures tbody tr',"
                "      '#latest-failures thead']) {"
                "    const all = document.querySelectorAll(sel);"
                "    if (all.length === 0) out.push(sel + ': none');"
                "    for (const e of all) { const r = e.getBoundingClientRect();"
                "      if (r.width === 0 || r.height === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth)"
                "        out.push(`${sel} '${e.textContent.slice(0, 24)}' ${Math.round(r.right)}x${Math.round(r.bottom)}`); } }"
                "  for (const p of document.querySelectorAll('#stations-panel, #middle .panel, #latest-failures-panel'))"
                "    if (p.scrollWidth > p.clientWidth) out.push(`${p.id || p.className} cut: ${p.scrollWidth} > ${p.clientWidth}`);"
                "  const d = document.documentElement;"
                "  if (d.scrollWidth > innerWidth) out.push('page wider than the window: ' + d.scrollWidth);"
                "  return out; })()"))
            .toArray();
    EXPECT_TRUE(outside.isEmpty()) << QJsonDocument(outside).toJson().toStdString();
    EXPECT_EQ(browser->eval(QStringLiteral("document.querySelectorAll('#stations tbody tr[data-station]').length")).toInt(), 40);
    // The chart's labels lie inside its picture.
    const QJsonArray clipped = browser
                                   ->eval(QStringLiteral(
                                       "(() => { const svg = document.querySelector('#chart svg').getBoundingClientRect();"
                                       "  return [...document.querySelectorAll('#chart text')].filter(t => {"
                                       "    const r = t.getBoundingClientRect();"
                                       "    return r.left < svg.left - 0.5 || r.right > svg.right + 0.5 || r.top < svg.top - 0.5 ||"
                                       "      r.bottom > svg.bottom + 0.5; }).map(t => t.textContent); })()"))
                                   .toArray();
    // Half a pixel over the edge is allowed, since the browser gives positions in fractions of a
    // pixel.
    EXPECT_TRUE(clipped.isEmpty()) << QJsonDocument(clipped).toJson().toStdString();
    // The yield is drawn over the hours as well as the counts.
    EXPECT_GE(browser->eval(QStringLiteral("document.querySelectorAll('#chart .yield-dot').length")).toInt(), 1);
}

// On a laptop the page scrolls down, never sideways, and no panel cuts its figures.
TEST_F(LinePageTest, a_laptop_screen_cuts_nothing_sideways)
{
    // A directory of its own, as the suite's browser is still running and Chromium keeps a profile
    // to one running instance.
    QDir().mkpath(folder->filePath(QStringLiteral("laptop")));
    linetest::Browser laptop(folder->filePath(QStringLiteral("laptop")), QSize(1366, 768));
    ASSERT_TRUE(laptop.ready()) << laptop.failure().toStdString();
    ASSERT_TRUE(laptop.navigate(serve->url()));
    ASSERT_TRUE(laptop.wait_for(QStringLiteral("document.querySelectorAll('#latest-failures tbody tr.failure').length === %1")
                                    .arg(vesk::line::latest_failures),
                                page_wait));
    // Only widths and right edges are looked at; what lies below the window is reached by
    // scrolling and is allowed here.
    const QJsonArray cut =
        laptop
            .eval(QStringLiteral(
                "(() => { const out = [];"
                "  for (const p of document.querySelectorAll('#stations-panel, #middle .panel, #latest-failures-panel'))"
                "    if (p.scrollWidth > p.clientWidth || p.getBoundingClientRect().right > innerWidth)"
                "      out.push(`${p.id || p.className}: ${p.scrollWidth} > ${p.clientWidth}`);"
                "  if (document.documentElement.scrollWidth > innerWidth) out.push('page ' + document.documentElement.scrollWidth);"
                "  return out; })()"))
            .toArray();
    EXPECT_TRUE(cut.isEmpty()) << QJsonDocument(cut).toJson().toStdString();
}

TEST_F(LinePageTest, page_shows_the_latest_boards_newest_first)
{
    ASSERT_TRUE(page_drawn());
    const QJsonArray records =
        browser->eval(QStringLiteral("[...document.querySelectorAll('#boards tbody tr.board')].map(r => r.dataset.record)")).toArray();
    ASSERT_EQ(records.size(), vesk::line::latest_boards);
    std::vector<SeedBoard> newest = line->boards;
    std::stable_sort(newest.begin(), newest.end(), [](const SeedBoard& a, const SeedBoard& b) { return a.ended > b.ended; });
    // The first row is a board of the newest end (near midnight several boards may share it).
    const auto first = std::find_if(newest.begin(), newest.end(),
                                    [&](const SeedBoard& b) { return b.record_id == records[0].toString(); });
    ASSERT_NE(first, newest.end());
    EXPECT_EQ(first->ended, newest[0].ended);
}

TEST_F(LinePageTest, search_finds_a_board_and_shows_its_history)
{
    ASSERT_TRUE(page_drawn());
    // requestSubmit() runs the form's submit handler as a click would, whereas submit() would skip
    // it and load a new page. The closing `true` gives eval() a plain value to return.
    browser->eval(QStringLiteral("document.getElementById('search-key').value = 'VK-HIST-1';"
                                 "document.getElementById('search').requestSubmit(); true"));
    ASSERT_TRUE(browser->wait_for(QStringLiteral("document.querySelectorAll('#board-history tbody tr').length === 2"), page_wait))
        << browser->failure().toStdString();
    EXPECT_EQ(browser->eval(QStringLiteral("document.getElementById('history-title').textContent")).toString(),
              "Board VK-HIST-1: 2 records");
    // Cells count from 0, so these are the third and the tenth column: the station and the status.
    const QJsonArray rows = browser
                                ->eval(QStringLiteral("[...document.querySelectorAll('#board-history tbody tr')]"
                                                      ".map(r => [r.cells[2].textContent, r.cells[9].textContent])"))
                                .toArray();
    EXPECT_EQ(rows[0].toArray()[0].toString(), "press-1");
    EXPECT_EQ(rows[0].toArray()[1].toString(), "VERIFY Fail 2");
    EXPECT_EQ(rows[1].toArray()[0].toString(), "press-2");
    EXPECT_EQ(rows[1].toArray()[1].toString(), "OK");

    // A board nobody wrote is said to be unknown.
    browser->eval(QStringLiteral("document.getElementById('search-key').value = 'VK-NEVER';"
                                 "document.getElementById('search').requestSubmit(); true"));
    // Waits for the exact title and not for an empty table, because the history of VK-HIST-1 may
    // stay on screen until the new answer arrives.
    EXPECT_TRUE(browser->wait_for(
        QStringLiteral("document.getElementById('history-title').textContent === 'No record of board VK-NEVER'"), page_wait));
}

TEST_F(LinePageTest, markup_in_a_station_name_or_status_shows_as_text)
{
    ASSERT_TRUE(page_drawn());
    // The name is the cell's text, and nothing of it became an element.
    EXPECT_TRUE(browser->eval(QStringLiteral("[...document.querySelectorAll('#stations tbody th.name')]"
                                             ".some(c => c.textContent === %1 && c.children.length === 0)")
                                  .arg(QString::fromUtf8(QJsonDocument(QJsonArray{evil_name}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)))
                    .toBool());
    // The word goes into the script as a quoted literal: it is written as a JSON array of one text
    // and the brackets are cut off, so quotes in it would be escaped. The list shows ten words, so
    // this one must rank among them, as it does in the seed.
    EXPECT_TRUE(browser->eval(QStringLiteral("[...document.querySelectorAll('#failures-status .label')]"
                                             ".some(c => c.textContent === %1)")
                                  .arg(QString::fromUtf8(QJsonDocument(QJsonArray{evil_status}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)))
                    .toBool());
    // Looks for what the two texts would have become: an image, an SVG other than the chart, or an
    // element with an onload. If the script gives no number, toInt(-1) returns -1, so a failed
    // call is not taken for "none found".
    EXPECT_EQ(browser->eval(QStringLiteral("document.querySelectorAll('img, main svg:not(.chart), svg [onload]').length")).toInt(-1), 0);
    // The browser raises this event when a script opens a dialog, so it would show that an alert()
    // ran even if its element is gone by now.
    EXPECT_TRUE(browser->events_named(QStringLiteral("Page.javascriptDialogOpening")).isEmpty());
}

// Last: it stops the suite's database server and starts it again.
TEST_F(LinePageTest, unreachable_database_is_said_on_the_page_which_keeps_trying)
{
    ASSERT_TRUE(page_drawn());
    vesk::test::PgServer& pg = vesk::test::line_server();
    ASSERT_TRUE(pg.down()) << pg.error().toStdString();
    // Kept in a variable and checked only after the database is up again, like the two answers
    // below. An ASSERT here would leave the test with the server still down.
    const bool banner = browser->wait_for(
        QStringLiteral("!document.getElementById('banner').hidden && "
                       "document.getElementById('banner').textContent.includes('line database cannot be reached')"),
        page_wait);
    const linetest::HttpAnswer down = http_get(serve->port(), "/api/stations");
    // The page's own files do not wait on the database.
    const linetest::HttpAnswer page = http_get(serve->port(), "/");
    ASSERT_TRUE(pg.up()) << pg.error().toStdString();
    EXPECT_TRUE(banner);
    // The server itself goes on answering: 503 with a short word the page can act on, while the
    // reason goes to its console, which is read at the end.
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.json().object()["error"].toString(), "unreachable");
    EXPECT_FALSE(down.body.contains("127.0.0.1")) << "the driver's reason stays on the server's console";
    EXPECT_EQ(page.status, 200);
    // The figures stay on screen, marked as old, and come back by themselves.
    EXPECT_EQ(browser->eval(QStringLiteral("document.querySelectorAll('#stations tbody tr[data-station]').length")).toInt(),
              int(line->stations.size()));
    // Nothing reloads the page here, so the banner can only go because the page's own retries
    // reached the database again.
    EXPECT_TRUE(browser->wait_for(QStringLiteral("document.getElementById('banner').hidden"), page_wait))
        << browser->eval(QStringLiteral("document.getElementById('banner').textContent")).toString().toStdString();
    const QString said = serve->output();
    EXPECT_TRUE(said.contains("line database unreachable (")) << said.toStdString();
    EXPECT_TRUE(said.contains("line database reachable again")) << said.toStdString();
}

} // namespace

VESK_LINE_TEST_MAIN
