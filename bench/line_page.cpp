// The line's web page over a big line database: a private PostgreSQL server filled with a
// million boards (by default), `vesk -line serve` over it, and the page's questions asked
// one after another on one kept connection, as a browser on the line monitor asks them,
// a round a little more than a second after the last, timed from the request to the last
// byte of the answer.
//
//   bench/line_page [boards] [--day] [--pollers N] [--seconds S]
//
// Two shapes of the same number of rows: a line's month (boards spread over 30 days, the
// usual history a database holds), and with --day the busiest single day (every board in
// the last 24 h: a forty-station line at full pace writes about that many). Prints p50,
// p99 and the worst of
//   overview   the three questions of one refresh: /api/stations, /api/boards, /api/failures
//   search     /api/board/ID of a random board identity, and of a random record id
//   /metrics   five scrapes (it counts every board), before either mode
// The goal: p99 of each under 200 ms on a 2-core machine.
//
// With --pollers N (50 is the goal's load), N clients instead, each on its own thread and
// its own kept connection, ask the three questions of a refresh every second for S seconds
// (60 by default), as N browsers showing the page would; printed: p50, p99 and the worst
// of each question and of every answer under that load, the answers that were not 200,
// and the machine's load average at the start and the end. The goal: p99 of every answer
// under 200 ms with 50 pollers over a million boards.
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
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int warm_up = 10;
constexpr int samples = 150;
// The rounds of one connection start this far apart: more than the second in which the
// server gives one answer to every asker of the overview, so each round is asked of the
// database.
constexpr std::chrono::milliseconds round_apart{1050};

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

struct Load {
    double one = 0, five = 0;
};
Load load_now()
{
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) < 2)
        return {};
    return {l[0], l[1]};
}

// N pollers, each asking the three questions of a refresh once a second on its own
// connection. 0 when p99 of every answer met the goal.
int concurrent(quint16 port, int pollers, int seconds)
{
    const char* const paths[] = {"/api/stations", "/api/boards", "/api/failures"};
    Timings each[3], all;
    std::mutex m;
    std::atomic<int> refused{0};
    const Load before = load_now();
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int p = 0; p < pollers; ++p) {
        threads.emplace_back([&, p] {
            linetest::HttpConnection c(port);
            // The pollers start spread over the first second, as browsers opened apart.
            auto next = start + std::chrono::milliseconds(1000 * p / pollers);
            while (next < end) {
                std::this_thread::sleep_until(next);
                next += std::chrono::seconds(1);
                for (int q = 0; q < 3; ++q) {
                    const double ms = timed(c, paths[q]);
                    std::lock_guard lock(m);
                    if (ms < 0) {
                        ++refused;
                        continue;
                    }
                    each[q].add(ms);
                    all.add(ms);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const Load after = load_now();
    std::printf("%d pollers, each the three questions once a second for %d s; load average %.2f (5 min %.2f) "
                "before, %.2f (5 min %.2f) after, on %u cores\n",
                pollers, seconds, before.one, before.five, after.one, after.five, std::thread::hardware_concurrency());
    for (int q = 0; q < 3; ++q)
        each[q].print(paths[q]);
    all.print("every answer");
    std::printf("answers that were not 200: %d\n", refused.load());
    const bool met = all.at(0.99) < 200.0 && refused.load() == 0;
    std::printf("p99 under 200 ms with %d pollers: %s\n", pollers, met ? "yes" : "NO");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool day = args.contains(QStringLiteral("--day"));
    qint64 boards = 1000000;
    int pollers = 0, seconds = 60;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--pollers") || args[i] == QLatin1String("--seconds")) {
            const int v = args.value(i + 1).toInt();
            (args[i] == QLatin1String("--pollers") ? pollers : seconds) = v;
            if (v <= 0)
                return fail(QStringLiteral("%1 takes a number above 0").arg(args[i]));
            ++i;
        } else if (!args[i].startsWith(QLatin1String("--"))) {
            boards = args[i].toLongLong();
        }
    }
    if (boards < 1000)
        return fail(QStringLiteral("usage: bench/line_page [boards, at least 1000] [--day] [--pollers N] [--seconds S]"));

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

    {
        // /metrics counts every board by station and status word: a scrape's cost over the
        // whole table, asked a few times as a monitoring server would (each more than the
        // second apart in which askers share one answer).
        Timings metrics;
        linetest::HttpConnection m(serve.port());
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            const double ms = timed(m, "/metrics");
            if (ms < 0)
                return fail(QStringLiteral("/metrics was not answered: ") + serve.output());
            metrics.add(ms);
        }
        metrics.print("/metrics");
    }
    if (pollers > 0)
        return concurrent(serve.port(), pollers, seconds);

    Timings stations, latest, failures, overview, by_identity, by_record;
    QRandomGenerator rng(42);
    linetest::HttpConnection c(serve.port());
    auto round = std::chrono::steady_clock::now();
    for (int i = 0; i < warm_up + samples; ++i, round += round_apart) {
        std::this_thread::sleep_until(round);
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
