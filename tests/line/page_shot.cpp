// The README's picture of the line's web page: a private PostgreSQL server with a made-up
// line of forty stations through a working day (one offline with records waiting in its
// journal, one that lost its identity numbers for two minutes, a few refusals and stops),
// `vesk -line serve` over it, and the page in headless Chromium.
//   vesk-line-page-shot OUT.png [--width W] [--height H]
#include "browser.h"
#include "common/pg_server.h"
#include "demo_line.h"
#include "line/connection.h"
#include "line/schema.h"
#include "line/web_queries.h"
#include "web_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace {

int fail(const QString& why)
{
    std::fprintf(stderr, "vesk-line-page-shot: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return fail(QStringLiteral("usage: vesk-line-page-shot OUT.png [--width W] [--height H]"));
    const QString out = args[1];
    const int width = args.contains("--width") ? args.value(args.indexOf("--width") + 1).toInt() : 1920;
    const int height = args.contains("--height") ? args.value(args.indexOf("--height") + 1).toInt() : 1080;

    vesk::test::PgServer pg(QStringLiteral("-c fsync=off"));
    if (!pg.ok())
        return fail(pg.error());
    qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    QString error;
    const auto uri = vesk::line::parse_line_uri(pg.uri(), &error);
    if (!uri || !vesk::line::open_line_db(*uri, QStringLiteral("shot"), &error))
        return fail(error);
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("shot"), false);
        if (!vesk::line::init_schema(db, &error))
            return fail(error);
        // The working day so far, at most ten hours of it, at a line's pace: forty
        // stations of ten slots, a board on each slot every minute or so.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 day_s = vesk::line::local_day_start(now).secsTo(now);
        linetest::DemoLine d;
        d.stations = 40;
        d.span_s = std::clamp<qint64>(day_s, 600, 10 * 3600);
        d.boards = d.span_s * 40 * 10 / 75;
        if (!linetest::fill_demo_line(db, d, &error))
            return fail(error);
        QSqlQuery q(db);
        // Boards never programmed: a station without identity numbers for two minutes, a
        // refused setting, and boards the operator stopped.
        const char* apart =
            "INSERT INTO boards (record_id, station, slot, status, ok, started, ended, identity, record) "
            "SELECT gen_random_uuid(), station, 1 + i % 10, word, false, ended, ended, NULL, '{}'::jsonb FROM ("
            "  SELECT 'line2-st12' AS station, 'IDENTITY Fail' AS word, i, now() - make_interval(secs => 200 + i) AS ended "
            "  FROM generate_series(0, 119) AS i "
            "  UNION ALL SELECT 'line2-st30', 'PARAM Fail', i, now() - make_interval(secs => 900 + 60 * i) FROM generate_series(0, 9) AS i "
            "  UNION ALL SELECT 'line2-st07', 'Stopped', i, now() - make_interval(secs => 1500 + i) FROM generate_series(0, 9) AS i"
            ") AS a";
        if (!q.exec(QString::fromLatin1(apart)))
            return fail(q.lastError().text());
        if (!q.exec(QStringLiteral("UPDATE stations SET last_contact = now() - interval '95 minutes', waiting = 52 "
                                   "WHERE name = 'line2-st05'")) ||
            !q.exec(QStringLiteral("UPDATE stations SET waiting = 37, mode = 'continuous' WHERE name = 'line2-st03'")) ||
            !q.exec(QStringLiteral("UPDATE stations SET mode = 'continuous', waiting = 0 WHERE name IN ('line2-st02', 'line2-st07')")))
            return fail(q.lastError().text());
    }
    vesk::line::close_line_db(QStringLiteral("shot"));

    QTemporaryDir folder;
    linetest::Serve serve(QStringLiteral(VESK_BIN), folder.path(), pg.uri(), pg.passfile());
    if (!serve.ok())
        return fail(QStringLiteral("vesk -line serve did not start: ") + serve.output());
    QDir().mkpath(folder.filePath(QStringLiteral("browser")));
    linetest::Browser browser(folder.filePath(QStringLiteral("browser")), QSize(width, height));
    if (!browser.ready())
        return fail(browser.failure());
    if (!browser.navigate(serve.url()))
        return fail(browser.failure());
    if (!browser.wait_for(QStringLiteral("document.querySelectorAll('#stations tbody tr[data-station]').length === 40 && "
                                         "document.querySelectorAll('#latest-failures tbody tr.failure').length > 0"),
                          std::chrono::seconds(60)))
        return fail(QStringLiteral("the page did not draw: ") + browser.failure());
    browser.eval(QStringLiteral("window.scrollTo(0, 0); true"));
    const QByteArray png = browser.screenshot();
    QFile f(out);
    if (png.isEmpty() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(png) != png.size())
        return fail(QStringLiteral("cannot write ") + out);
    std::printf("%s\n", qPrintable(out));
    return 0;
}
