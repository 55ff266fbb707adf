// The line's web page over a big line database: a private PostgreSQL server filled with a
// million boards (by default), `vesk -line serve` over it, and the page's questions asked
// one after another on one kept connection, as a browser on the line monitor asks them,
// timed from the request to the last byte of the answer.
//
//   bench/line_page [boards] [--day]
//
// Two shapes of the same number of rows: a line's month (boards spread over 30 days, the
// usual history a database holds), and with --day the busiest single day (every board in
// the last 24 h: a forty-station line at full pace writes about that many). Prints p50,
// p99 and the worst of
//   overview   the three questions of one refresh: /api/stations, /api/boards, /api/failures
//   search     /api/board/ID of a random board identity, and of a random record id
// The goal: p99 of each under 200 ms on a 2-core machine.
#include "common/pg_server.h"
#include "demo_line.h"
#include "line/connection.h"
#include "line/schema.h"
#include "web_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int warm_up = 20;
constexpr int samples = 400;

int fail(const QString& why)
{
    std::fprintf(stderr, "bench/line_page: %s\n", qPrintable(why));
    return 1;
}

struct Timings {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double at(double q)
    {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
    }
    void print(const char* name)
    {
        std::printf("%-22s p50 %7.1f ms   p99 %7.1f ms   worst %7.1f ms   (%zu)\n", name, at(0.50), at(0.99), at(1.0), ms.size());
    }
};

// One question, timed; -1 when it was not answered 200.
double timed(linetest::HttpConnection& c, const QByteArray& path)
{
    QElapsedTimer t;
    t.start();
    const linetest::HttpAnswer a = c.get(path);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    return a.status == 200 ? ms : -1.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool day = args.contains(QStringLiteral("--day"));
    qint64 boards = 1000000;
    for (const QString& a : args)
        if (!a.startsWith(QLatin1String("--")))
            boards = a.toLongLong();
    if (boards < 1000)
        return fail(QStringLiteral("usage: bench/line_page [boards, at least 1000] [--day]"));

    // Durability is not what is measured: the rows go in quickly, the reads are the same.
    vesk::test::PgServer pg(QStringLiteral("-c fsync=off -c full_page_writes=off -c synchronous_commit=off"));
    if (!pg.ok())
        return fail(pg.error());
    qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    QString error;
    const auto uri = vesk::line::parse_line_uri(pg.uri(), &error);
    if (!uri || !vesk::line::open_line_db(*uri, QStringLiteral("fill"), &error))
        return fail(error);
    linetest::DemoLine d;
    d.stations = 40;
    d.boards = boards;
    d.span_s = day ? 24 * 3600 : 30 * 24 * 3600;
    QStringList record_ids;
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("fill"), false);
        if (!vesk::line::init_schema(db, &error))
            return fail(error);
        QElapsedTimer fill;
        fill.start();
        if (!linetest::fill_demo_line(db, d, &error))
            return fail(error);
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT count(*), pg_size_pretty(pg_total_relation_size('boards')) FROM boards")) || !q.next())
            return fail(q.lastError().text());
        std::printf("%lld boards on %d stations over the last %s (%s with indexes), filled in %.0f s\n",
                    q.value(0).toLongLong(), d.stations, day ? "24 h" : "30 days", qPrintable(q.value(1).toString()),
                    double(fill.elapsed()) / 1000.0);
        if (!q.exec(QStringLiteral("SELECT record_id::text FROM boards TABLESAMPLE SYSTEM (1) LIMIT 1000")))
            return fail(q.lastError().text());
        while (q.next())
            record_ids << q.value(0).toString();
        if (!q.exec(QStringLiteral("CHECKPOINT")))
            return fail(q.lastError().text());
    }
    vesk::line::close_line_db(QStringLiteral("fill"));
    if (record_ids.isEmpty())
        return fail(QStringLiteral("no record ids sampled"));

    QTemporaryDir folder;
    linetest::Serve serve(QStringLiteral(VESK_BIN), folder.path(), pg.uri(), pg.passfile());
    if (!serve.ok())
        return fail(QStringLiteral("vesk -line serve did not start: ") + serve.output());

    Timings stations, latest, failures, overview, by_identity, by_record;
    QRandomGenerator rng(42);
    linetest::HttpConnection c(serve.port());
    for (int i = 0; i < warm_up + samples; ++i) {
        const double s = timed(c, "/api/stations");
        const double b = timed(c, "/api/boards");
        const double f = timed(c, "/api/failures");
        const QByteArray identity = QStringLiteral("VK-%1").arg(1 + rng.bounded(int(boards)), 8, 10, QLatin1Char('0')).toLatin1();
        const double id = timed(c, "/api/board/" + identity);
        const double rec = timed(c, "/api/board/" + record_ids[rng.bounded(int(record_ids.size()))].toLatin1());
        if (s < 0 || b < 0 || f < 0 || id < 0 || rec < 0)
            return fail(QStringLiteral("a question was not answered: ") + serve.output());
        if (i < warm_up)
            continue;
        stations.add(s);
        latest.add(b);
        failures.add(f);
        overview.add(s + b + f);
        by_identity.add(id);
        by_record.add(rec);
    }
    stations.print("/api/stations");
    latest.print("/api/boards");
    failures.print("/api/failures");
    overview.print("overview (all three)");
    by_identity.print("search by identity");
    by_record.print("search by record id");
    const bool met = overview.at(0.99) < 200.0 && by_identity.at(0.99) < 200.0 && by_record.at(0.99) < 200.0;
    std::printf("p99 under 200 ms: %s\n", met ? "yes" : "NO");
    return met ? 0 : 1;
}
