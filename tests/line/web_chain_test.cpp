// The line's page in headless Chromium over a real server: a station whose chain of
// records the database found broken is marked (and only that one), and the latest boards
// show who made each board, under which work order and lot.
#include "browser.h"
#include "chain_lines.h"
#include "line/schema.h"
#include "line/sync.h"
#include "line_support.h"
#include "web_support.h"

#include <QJsonArray>
#include <QSqlError>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr auto page_wait = 60s;

class LineChainPageTest : public vesk::test::LineDbTest {
protected:
    // Being void lets the helper use ASSERT_TRUE, but a failure then returns only from the helper:
    // the calling test is marked failed and still runs on.
    void exec_ok(const QString& sql)
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }
    // Stores the lines as one JSON array in a single statement under the station name, then
    // records a contact for that same station. The lines go in exactly as given, so a caller makes
    // a gap in a chain by leaving one out.
    void add_rows(const QString& who, const QList<QByteArray>& lines)
    {
        QJsonArray rows;
        // The result is dereferenced at once, so every line passed in has to be one that board_row
        // can turn into a row.
        for (const QByteArray& l : lines)
            rows.append(*vesk::line::board_row(l, nullptr));
        QSqlQuery q(db());
        q.prepare("SELECT vesk_add_boards(?, ?::jsonb)");
        q.addBindValue(who);
        q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        exec_ok(QStringLiteral("SELECT vesk_station_contact('%1', 'pc', 'v', 0, 'batch')").arg(who));
    }
};

TEST_F(LineChainPageTest, a_broken_chain_is_marked_and_boards_show_who_and_which_order)
{
    QSqlDatabase d = db();
    QString error;
    // Comes before add_rows, which relies on the vesk_ functions being in the database.
    ASSERT_TRUE(vesk::line::init_schema(d, &error)) << error.toStdString();
    // press-1's third line never arrived: its fourth names a line the database never took.
    const QList<QByteArray> broken = linetest::chained_lines(4, "press-1");
    add_rows("press-1", {broken[0], broken[1], broken[3]});
    const QList<QByteArray> whole = linetest::chained_lines(3, "press-2", vesk::chain_start, 10);
    add_rows("press-2", whole);

    // Declared ahead of the server and the browser, so it is destroyed after both and their
    // directories outlast them.
    QTemporaryDir folder;
    linetest::Serve serve(QStringLiteral(VESK_BIN), folder.path(), uri_text, vesk::test::line_server().passfile());
    ASSERT_TRUE(serve.ok()) << serve.output().toStdString();
    QDir().mkpath(folder.filePath("browser"));
    linetest::Browser browser(folder.filePath("browser"));
    ASSERT_TRUE(browser.ready()) << browser.failure().toStdString();
    ASSERT_TRUE(browser.navigate(serve.url())) << browser.failure().toStdString();
    // Six is the three press-1 lines that were stored plus the three of press-2. Change either
    // list and this count has to follow, or the wait runs out.
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#boards tbody tr.board').length === 6", page_wait))
        << browser.failure().toStdString();

    // Each station row becomes [name, whether the row itself has the class, title of a marked
    // element inside it]. The inner querySelector looks only at descendants, and the empty string
    // stands in where there is none, as for press-2.
    const QJsonArray marked =
        browser.eval("[...document.querySelectorAll('#stations tbody tr[data-station]')].map(r => "
                     "[r.dataset.station, r.classList.contains('chain-broken'), "
                     "r.querySelector('.chain-broken') ? r.querySelector('.chain-broken').title : ''])")
            .toArray();
    // An assert, not an expect, because the entries are indexed below.
    ASSERT_EQ(marked.size(), 2);
    EXPECT_EQ(marked[0].toArray()[0].toString(), "press-1");
    EXPECT_TRUE(marked[0].toArray()[1].toBool());
    EXPECT_EQ(marked[0].toArray()[2].toString(),
              QStringLiteral("chain of records broken: 1 break, the first at record %1; run vesk -line verify")
                  .arg(linetest::id_of(broken[3])));
    EXPECT_EQ(marked[1].toArray()[0].toString(), "press-2");
    EXPECT_FALSE(marked[1].toArray()[1].toBool());
    EXPECT_EQ(marked[1].toArray()[2].toString(), "");

    const QJsonObject cells =
        browser.eval(QStringLiteral("(() => { const r = document.querySelector('#boards tr[data-record=\"%1\"]'); "
                                    "return { operator: r.querySelector('.operator').textContent, "
                                    "order: r.querySelector('.work-order').textContent, "
                                    "lot: r.querySelector('.lot').textContent }; })()")
                         .arg(linetest::id_of(whole[0])))
            .toObject();
    // These values come from the lines chained_lines makes, so a change there must be matched
    // here.
    EXPECT_EQ(cells.value("operator").toString(), "op-7");
    EXPECT_EQ(cells.value("order").toString(), "WO-2026-17");
    EXPECT_EQ(cells.value("lot").toString(), "L-0305-A");
    // A board of no lot shows a dash.
    EXPECT_EQ(browser
                  .eval(QStringLiteral("document.querySelector('#boards tr[data-record=\"%1\"] .lot').textContent")
                            .arg(linetest::id_of(broken[3])))
                  .toString(),
              "—");
    // The picture is written only when VESK_PAGE_SHOT is set, to the path it holds; an empty
    // picture or a file that won't open doesn't fail the test.
    if (const QByteArray shot = browser.screenshot(); !shot.isEmpty() && qEnvironmentVariableIsSet("VESK_PAGE_SHOT")) {
        QFile f(qEnvironmentVariable("VESK_PAGE_SHOT"));
        if (f.open(QIODevice::WriteOnly))
            f.write(shot);
    }
}

} // namespace

VESK_LINE_TEST_MAIN
