// The line page's search for affected boards against a real PostgreSQL server and a
// real browser: records of lots written as stations write them and pushed by the line
// sync, `vesk -line serve` over them, the form filled in and submitted in headless
// Chromium and the results read back from its DOM, the CSV downloaded whole, and the
// API's refusals.
#include "../common/csv_read.h"
#include "browser.h"
#include "line/board_search.h"
#include "line/schema.h"
#include "line/web_search.h"
#include "line_support.h"
#include "lot_records.h"
#include "web_support.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using linetest::LotRecord;

namespace {

// The longest a test waits for the page to reach a state. It is generous because only a failing
// test uses it up.
constexpr auto page_wait = 60s;
// Drawn as HTML, this image could not load and its onerror would open a dialog without anyone
// touching the page, which the markup test looks for among the browser's events.
const QString evil_lot = QStringLiteral("<img src=x onerror=alert(1)>");
// This one needs a mouse to fire, so no dialog would betray it. The markup test finds it by
// counting b elements in the panel.
const QString evil_operator = QStringLiteral("<b onmouseover=alert(2)>op</b>");
const QString digest_a = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
// Shared by lot B and the lot named in markup, so a search for this image alone matches 20 + 3 =
// 23 boards.
const QString digest_b = QStringLiteral("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752");

// A whole HTTP/1.1 answer read to the connection's end, its chunked body put together.
struct RawAnswer {
    QByteArray head;
    // The chunks' data only, without the size lines. It holds what came so far when the answer
    // broke off.
    QByteArray body;
    bool whole = false;  // the last chunk came
};

// http_get cannot read this answer: it waits for a Content-Length, which a chunked answer lacks,
// and would end with status 0. Here the bytes are gathered until the server closes, then the
// chunks are taken apart. Any failure on the way returns early with whole still false.
RawAnswer get_to_end(quint16 port, const QByteArray& path)
{
    RawAnswer a;
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(linetest::http_answer_ms))
        return a;
    // "Connection: close" makes the server hang up after the answer, and that is what ends the
    // loop below. On a kept connection it would run until its time limit.
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray in;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < linetest::http_answer_ms) {
        // A false return may only mean 200 ms without data, so the loop stops only if the
        // connection is gone as well. What arrived just before the close is picked up after the
        // loop.
        if (!s.waitForReadyRead(200) && s.state() != QAbstractSocket::ConnectedState)
            break;
        in += s.readAll();
    }
    in += s.readAll();
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0)
        return a;
    a.head = in.left(end);
    qsizetype at = end + 4;
    for (;;) {
        const qsizetype line_end = in.indexOf("\r\n", at);
        if (line_end < 0)
            return a;
        bool ok = false;
        // Chunk sizes are hexadecimal: "3e8" announces 1000 bytes. A line that is not a plain hex
        // number ends the parse as not whole.
        const qsizetype n = in.mid(at, line_end - at).toLongLong(&ok, 16);
        if (!ok)
            return a;
        if (n == 0) {
            a.whole = true;
            return a;
        }
        // If the answer was cut inside this chunk, mid() gives just the bytes there are. The next
        // position then lies past the end, no size line is found, and whole stays false.
        a.body += in.mid(line_end + 2, n);
        // Steps over the size line's CRLF, the data and the CRLF that closes the data. With "3e8"
        // at 100, line_end is 103 and the next size line starts at 103 + 2 + 1000 + 2 = 1107.
        at = line_end + 2 + n + 2;
    }
}

// Server, browser and records are made once and shared by the suite. The tests only read the
// records, and each one that looks at the page begins with its own search, so their order does not
// matter.
class LineSearchPage : public ::testing::Test {
protected:
    // The steps depend on each other: schema before records, records before the server is asked,
    // server before the browser opens its page. A failed ASSERT leaves this function at once with
    // the later pointers null, which SetUp catches.
    static void SetUpTestSuite()
    {
        vesk::test::PgServer& pg = vesk::test::line_server();
        ASSERT_TRUE(pg.ok()) << pg.error().toStdString();
        // For the connections this process makes itself, to create the schema and push the
        // records. The server started below gets the same file through its own environment.
        qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
        // The tests expect exact counts such as "1100 boards", so the database must hold nothing
        // but the records pushed here.
        const auto uri_text = pg.new_database();
        ASSERT_TRUE(uri_text);
        QString error;
        const auto uri = vesk::line::parse_line_uri(*uri_text, &error);
        ASSERT_TRUE(uri) << error.toStdString();
        ASSERT_TRUE(vesk::line::open_line_db(*uri, QStringLiteral("seed"), &error)) << error.toStdString();
        {
            // The false asks for the connection as it is, without opening it again. The inner
            // scope drops this handle before close_line_db runs, since Qt wants no QSqlDatabase
            // copy alive when a connection is removed.
            QSqlDatabase db = QSqlDatabase::database(QStringLiteral("seed"), false);
            ASSERT_TRUE(vesk::line::init_schema(db, &error)) << error.toStdString();
        }
        vesk::line::close_line_db(QStringLiteral("seed"));

        // Lot A: more boards than one chunk of the CSV, ten screens and more; lot B on one
        // station a minute apart; three boards of a lot whose name is markup.
        records = std::make_unique<std::vector<LotRecord>>();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Cut to whole seconds (12345 ms becomes 12000 ms), because the form's time fields hold no
        // more. A bound computed from a board's time then equals that time exactly.
        const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch() / 1000 * 1000, Qt::UTC);
        // Boards go back in time 30 s apart, the last 1099 * 30 = 32970 s (a little over 9 hours)
        // before t0, with the two stations taking turns. Board 3 and each 40th after it failed,
        // and a search by lot must find those as well.
        for (int i = 0; i < 1100; ++i)
            records->push_back({i % 2 ? QStringLiteral("press-2") : QStringLiteral("press-1"), t0.addSecs(-30 * i),
                                QStringLiteral("LOT-A"), QStringLiteral("WO-1"), QStringLiteral("op-anna"), digest_a,
                                1 + i % 10, i % 40 == 3 ? QStringLiteral("VERIFY Fail 1") : QStringLiteral("OK"),
                                QStringLiteral("VK-A-%1").arg(i)});
        // Two days back, well clear of the other lots, so a time range around lot B catches none
        // of their boards.
        lot_b_start = t0.addDays(-2);
        for (int i = 0; i < 20; ++i)
            records->push_back({QStringLiteral("press-3"), lot_b_start.addSecs(60 * i), QStringLiteral("LOT-B"),
                                QStringLiteral("WO-2"), QStringLiteral("op-ben"), digest_b, 1, QStringLiteral("OK"),
                                QStringLiteral("VK-B-%1").arg(i)});
        // Same station and image as lot B, so the tests must add times or a work order to single
        // out lot B. The times differ by a second, which leaves no ties in the newest-first order.
        for (int i = 0; i < 3; ++i)
            records->push_back({QStringLiteral("press-3"), t0.addSecs(-5 - i), evil_lot, QStringLiteral("WO-3"),
                                evil_operator, digest_b, 2, QStringLiteral("OK"), QStringLiteral("VK-E-%1").arg(i)});
        folder = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(linetest::sync_lot_records(*uri, folder->path(), *records, &error)) << error.toStdString();

        // The constructor returns once the server has printed its port or has failed to; ok()
        // tells which.
        serve = std::make_unique<linetest::Serve>(QStringLiteral(VESK_BIN), folder->path(), *uri_text, pg.passfile());
        ASSERT_TRUE(serve->ok()) << serve->output().toStdString();
        QDir().mkpath(folder->filePath(QStringLiteral("browser")));
        browser = std::make_unique<linetest::Browser>(folder->filePath(QStringLiteral("browser")));
        ASSERT_TRUE(browser->ready()) << browser->failure().toStdString();
        ASSERT_TRUE(browser->navigate(serve->url())) << browser->failure().toStdString();
        // The form must exist before the first search(), whose script reads its elements straight
        // away.
        ASSERT_TRUE(browser->wait_for(QStringLiteral("document.getElementById('affected') !== null"), page_wait));
    }

    // In reverse order of creation: browser and server have their files in the folder, so both
    // must have ended before it is deleted.
    static void TearDownTestSuite()
    {
        browser.reset();
        serve.reset();
        folder.reset();
        records.reset();
    }

    // Stops a test before it follows a null pointer when the suite's set-up broke off early.
    void SetUp() override
    {
        ASSERT_TRUE(serve && serve->ok());
        ASSERT_TRUE(browser && browser->ready());
    }

    // The record ids the page should show, worked out from the records in memory and not from the
    // database, in newest-first order. Comparing whole lists therefore checks the order along with
    // the matches.
    static QStringList expected(const std::function<bool(const LotRecord&)>& keep)
    {
        std::vector<LotRecord> out;
        std::copy_if(records->begin(), records->end(), std::back_inserter(out), keep);
        return linetest::newest_first(out);
    }

    // Fills the form (field name to value; the others emptied) and submits it; true once
    // the answer is drawn (the said line no longer "searching…").
    static bool search(const std::map<QString, QString>& fields)
    {
        // The page is never reloaded between tests, so values of the last search are still in the
        // form and would narrow this one. Elements without a name, such as plain buttons, are left
        // alone.
        QString script = QStringLiteral("(() => { const f = document.getElementById('affected');"
                                        "  for (const e of f.elements) if (e.name) e.value = '';");
        // QJsonDocument takes an array but no bare string, so each text is wrapped in one and the
        // brackets cut off: ["LOT-A"] becomes "LOT-A", a quoted and escaped script literal.
        // Passing both to a single arg() call keeps a "%2" inside a name from being replaced.
        for (const auto& [name, value] : fields)
            script += QStringLiteral("  f.elements[%1].value = %2;")
                          .arg(QString::fromUtf8(QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                               QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
        // The marker is written before submitting, so that the wait below cannot take the previous
        // search's answer for this one. requestSubmit() fires the submit event the page's script
        // can handle, which submit() would not.
        script += QStringLiteral("  document.getElementById('affected-said').textContent = 'searching…';"
                                 "  f.requestSubmit(); return true; })()");
        browser->eval(script);
        return browser->wait_for(QStringLiteral("document.getElementById('affected-said').textContent !== 'searching…'"),
                                 page_wait);
    }

    static QString text_of(const QString& id)
    {
        return browser->eval(QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString();
    }

    // Read from each row's data-record attribute in document order, so the result can be compared
    // directly with expected().
    static QStringList shown_ids()
    {
        QStringList ids;
        for (const QJsonValue& v :
             browser->eval(QStringLiteral("[...document.querySelectorAll('#affected-boards tbody tr')].map(r => r.dataset.record)"))
                 .toArray())
            ids << v.toString();
        return ids;
    }

    // Clicks Older or Newer and waits for the screen to change.
    static bool page_to(const QString& button)
    {
        // The range line is what tells one screen from the next. Clicking a disabled button does
        // nothing, so the wait would run out and give false; the tests check the disabled state
        // instead.
        const QString before = text_of(QStringLiteral("affected-range"));
        browser->eval(QStringLiteral("document.getElementById('%1').click(); true").arg(button));
        return browser->wait_for(
            QStringLiteral("document.getElementById('affected-range').textContent !== %1")
                .arg(QString::fromUtf8(QJsonDocument(QJsonArray{before}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)),
            page_wait);
    }

    // A time as a datetime-local field holds it: the browser's local time, to the second.
    static QString local_field(const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

    // Static because gtest builds a new fixture object for each test, while these must last for
    // the whole suite.
    static inline QDateTime lot_b_start;
    static inline std::unique_ptr<std::vector<LotRecord>> records;
    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::unique_ptr<linetest::Serve> serve;
    static inline std::unique_ptr<linetest::Browser> browser;
};

TEST_F(LineSearchPage, a_lot_is_shown_a_screen_at_a_time_with_its_count)
{
    const QStringList all = expected([](const LotRecord& r) { return r.lot == "LOT-A"; });
    ASSERT_EQ(all.size(), 1100);
    ASSERT_TRUE(search({{"lot", "LOT-A"}}));
    EXPECT_EQ(text_of("affected-said"), "1100 boards");
    EXPECT_EQ(text_of("affected-range"), "1–100 of 1100");
    EXPECT_EQ(shown_ids().join(' '), all.mid(0, 100).join(' '));
    EXPECT_TRUE(browser->eval("document.getElementById('affected-prev').disabled").toBool());

    ASSERT_TRUE(page_to("affected-next"));
    EXPECT_EQ(text_of("affected-range"), "101–200 of 1100");
    EXPECT_EQ(shown_ids().join(' '), all.mid(100, 100).join(' '));
    // The click above led to the second screen. Nine more (screen 2 to 10) lead to the eleventh,
    // which starts at 10 * 100 + 1 = 1001.
    for (int screen = 2; screen < 11; ++screen)
        ASSERT_TRUE(page_to("affected-next")) << screen;
    EXPECT_EQ(text_of("affected-range"), "1001–1100 of 1100");
    EXPECT_EQ(shown_ids().join(' '), all.mid(1000).join(' '));
    // 1100 is an exact multiple of 100, so the last screen is full and the page must still know
    // that no twelfth follows.
    EXPECT_TRUE(browser->eval("document.getElementById('affected-next').disabled").toBool());
    // Going back must give the same slice that going forward did, without a board lost or repeated
    // at the seam.
    ASSERT_TRUE(page_to("affected-prev"));
    EXPECT_EQ(text_of("affected-range"), "901–1000 of 1100");
    EXPECT_EQ(shown_ids().join(' '), all.mid(900, 100).join(' '));
    // Each row shows who made the board and under what order.
    const QJsonArray first = browser
                                 ->eval("[...document.querySelector('#affected-boards tbody tr').cells]"
                                        ".map(c => c.textContent)")
                                 .toArray();
    // The tenth screen is still shown, but any row will do: all of lot A has the same operator and
    // work order.
    ASSERT_EQ(first.size(), 12);
    EXPECT_EQ(first[8].toString(), "op-anna");
    EXPECT_EQ(first[9].toString(), "WO-1");
    EXPECT_EQ(first[10].toString(), "LOT-A");
}

TEST_F(LineSearchPage, the_csv_link_downloads_every_match_whole)
{
    ASSERT_TRUE(search({{"lot", "LOT-A"}}));
    const QString href = browser->eval("document.getElementById('affected-csv').href").toString();
    // Only the filled field is in the link. The API refuses a key with an empty value, so the
    // emptied fields have to be left out.
    EXPECT_TRUE(href.endsWith("/boards.csv?lot=LOT-A")) << href.toStdString();
    // As the browser reads it.
    const QString text = browser->eval("fetch(document.getElementById('affected-csv').href).then(r => r.text())").toString();
    // Response.text() drops a leading byte order mark when it decodes UTF-8. The check accepts the
    // text either way, so the first column's name is compared without it.
    const auto rows = vesk::test::read_csv(text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text);
    ASSERT_TRUE(rows) << text.left(300).toStdString();
    // One header row and 1100 boards: the file holds all matches, not just the 100 on screen.
    ASSERT_EQ(rows->size(), 1101);
    EXPECT_EQ(rows->first().join(','), vesk::line::search_columns().join(','));
    QStringList ids;
    for (const QStringList& r : rows->mid(1))
        ids << r.value(0);
    EXPECT_EQ(ids.join(' '), expected([](const LotRecord& r) { return r.lot == "LOT-A"; }).join(' '));

    // As the server sends it: streamed, ended, and a file to save.
    const RawAnswer raw = get_to_end(serve->port(), "/boards.csv?lot=LOT-A");
    // Without the closing zero chunk, a stream that broke off could pass for a shorter file.
    EXPECT_TRUE(raw.whole) << raw.head.toStdString();
    EXPECT_TRUE(raw.head.startsWith("HTTP/1.1 200")) << raw.head.toStdString();
    EXPECT_TRUE(raw.head.contains("Content-Type: text/csv; charset=utf-8")) << raw.head.toStdString();
    EXPECT_TRUE(raw.head.contains("Content-Disposition: attachment; filename=\"boards.csv\"")) << raw.head.toStdString();
    EXPECT_TRUE(raw.head.contains("Transfer-Encoding: chunked")) << raw.head.toStdString();
    // The three bytes are the UTF-8 byte order mark. The last escape ends before the r, which is
    // no hex digit.
    EXPECT_TRUE(raw.body.startsWith("\xEF\xBB\xBFrecord_id,")) << raw.body.left(40).toStdString();
    // The last row ends in CRLF too, and no field here holds a line break, so line ends and rows
    // are equal in number.
    EXPECT_EQ(raw.body.count("\r\n"), 1101);
    EXPECT_TRUE(QString::fromUtf8(raw.body.mid(3)) == (text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text));
}

TEST_F(LineSearchPage, station_and_times_narrow_the_search)
{
    // Lot B's boards end a minute apart; the form's times are local, to the second.
    ASSERT_TRUE(search({{"station", "press-3"},
                        {"since", local_field(lot_b_start.addSecs(5 * 60))},
                        {"until", local_field(lot_b_start.addSecs(12 * 60))}}));
    const QStringList b = expected([&](const LotRecord& r) {
        // The lower bound is included and the upper one is not: boards 5 to 11 match, which makes
        // seven, and board 12 falls out.
        return r.station == "press-3" && r.ended >= lot_b_start.addSecs(5 * 60) && r.ended < lot_b_start.addSecs(12 * 60);
    });
    ASSERT_EQ(b.size(), 7);
    EXPECT_EQ(text_of("affected-said"), "7 boards");
    EXPECT_EQ(shown_ids().join(' '), b.join(' '));
    EXPECT_TRUE(browser->eval("document.getElementById('affected-next').disabled").toBool());

    // The digest was stored in lower case, so this also checks that case does not matter. The
    // image alone matches 23 boards; the work order must hold as well and leaves lot B's 20.
    ASSERT_TRUE(search({{"image", digest_b.toUpper()}, {"work_order", "WO-2"}}));
    EXPECT_EQ(text_of("affected-said"), "20 boards");
    // A search that matches nothing is an answer, not a refusal.
    ASSERT_TRUE(search({{"lot", "LOT-NONE"}}));
    EXPECT_EQ(text_of("affected-said"), "0 boards");
    EXPECT_EQ(text_of("affected-range"), "no board matches");
}

TEST_F(LineSearchPage, markup_in_a_lot_or_an_operator_shows_as_text)
{
    ASSERT_TRUE(search({{"lot", evil_lot}}));
    EXPECT_EQ(text_of("affected-said"), "3 boards");
    const QJsonArray cells = browser
                                 ->eval("[...document.querySelectorAll('#affected-boards tbody td.lot, "
                                        "#affected-boards tbody td.operator')].map(c => c.textContent)")
                                 .toArray();
    // Three rows with two cells each. querySelectorAll returns document order, whatever the order
    // in the selector, so each operator comes before its lot.
    ASSERT_EQ(cells.size(), 6);
    for (int i = 0; i < 6; i += 2) {
        EXPECT_EQ(cells[i].toString(), evil_operator);
        EXPECT_EQ(cells[i + 1].toString(), evil_lot);
    }
    // If the script gives no number, toInt yields -1 and the check fails instead of passing by
    // accident.
    EXPECT_EQ(browser->eval("document.querySelectorAll('#affected-panel img, #affected-panel b').length").toInt(-1), 0);
    EXPECT_TRUE(browser->events_named("Page.javascriptDialogOpening").isEmpty());
    EXPECT_TRUE(browser->eval("document.getElementById('affected-csv').href").toString().endsWith(
        "/boards.csv?lot=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"));
}

TEST_F(LineSearchPage, a_refused_search_is_said_on_the_page)
{
    ASSERT_TRUE(search({{"image", "abc"}}));
    EXPECT_EQ(text_of("affected-said"), "image takes the image's SHA-256: 64 hex digits");
    EXPECT_TRUE(browser->eval("document.getElementById('affected-said').classList.contains('bad')").toBool());
    // Results and CSV link must go away, or those of an earlier search would stand beside the
    // refusal as if they belonged to it.
    EXPECT_TRUE(browser->eval("document.getElementById('affected-results').hidden").toBool());
    EXPECT_TRUE(browser->eval("document.getElementById('affected-csv').hidden").toBool());
    // With all fields empty no key is sent, so the message is the same as for a bare /api/search.
    ASSERT_TRUE(search({}));
    EXPECT_EQ(text_of("affected-said"), "a search names at least one of lot, work_order, image, station");
}

TEST_F(LineSearchPage, the_api_refuses_what_it_cannot_ask_with_one_line)
{
    // Each path breaks one rule and expects its exact message. The lot of 201 characters is one
    // over the limit of 200.
    const struct {
        QByteArray path;
        int status;
        QString message;
    } cases[] = {
        {"/api/search", 400, "a search names at least one of lot, work_order, image, station"},
        {"/api/search?lot=", 400, "lot is empty: give the lot to search for"},
        {"/api/search?lot=A&lot=B", 400, "lot is given twice: a search takes each key once"},
        {"/api/search?image=12ab", 400, "image takes the image's SHA-256: 64 hex digits"},
        {"/api/search?lot=A&since=2026-03-05T14:00", 400,
         "since must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"},
        {"/api/search?lot=A&after=12_x", 400, "after is not a cursor this search gave"},
        {"/api/search?lot=A&order=desc", 400,
         "unknown key order: a search takes lot, work_order, image, station, since and until"},
        {"/boards.csv?station=", 400, "station is empty: give the station to search for"},
        {"/api/search?lot=" + QByteArray(201, 'L'), 400, "lot is longer than 200 characters"},
        {"/api/search?lot=%00", 400, "the path and the query must be UTF-8 text without NUL"},
    };
    for (const auto& c : cases) {
        const linetest::HttpAnswer a = linetest::http_get(serve->port(), c.path);
        EXPECT_EQ(a.status, c.status) << c.path.toStdString();
        // A refusal may come as JSON with a message field or as plain text, so the content type
        // decides where the line is read from.
        const QString message = a.content_type.startsWith("application/json")
                                    ? a.json().object().value("message").toString()
                                    : QString::fromUtf8(a.body).trimmed();
        EXPECT_EQ(message, c.message) << c.path.toStdString();
    }
    // A query longer than any search needs is refused by its size.
    const linetest::HttpAnswer long_query = linetest::http_get(serve->port(), "/boards.csv?lot=" + QByteArray(9000, 'L'));
    // 431 and not 400: the size of the request is refused before the rule on a lot's length gets
    // its turn.
    EXPECT_EQ(long_query.status, 431);
}

} // namespace

VESK_LINE_TEST_MAIN
