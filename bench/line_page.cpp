// The line's web page over a big line database: a private PostgreSQL server filled with a
// million boards (by default), `vesk -line serve` over it, and the page's questions asked
// one after another on one kept connection, as a browser on the line monitor asks them,
// a round a little more than a second after the last, timed from the request to the last
// byte of the answer.
//
//   bench/line_page [boards] [--day] [--pollers N] [--seconds S]
//   bench/line_page [boards] --search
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
//
// With --search, the boards are also made under lots of 1000, work orders of 10 000 and
// 20 images of 50 000 boards, and each kind of search for affected boards is asked through
// the search's own code (line/board_search.h), 20 times each with other values: every
// board of a lot, of an order, of a station's day, of a lot within a stretch of time, read
// through as `vesk -line boards` reads it; the first screen and its count as the page asks
// them (of an image, a station, an order); and each kind's plan from EXPLAIN, which names
// the index it reads. The goal: every question, worst of its runs, within 1 s.
#include "common/pg_server.h"
#include "demo_line.h"
#include "line/connection.h"
#include "line/board_search.h"
#include "line/schema.h"
#include "line/web_search.h"
#include "web_support.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int warm_up = 10;
constexpr std::chrono::milliseconds fill_statement_limit{std::chrono::minutes(30)};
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

// The statement `sql` with its `?` given as literals, for EXPLAIN (which the server does
// not prepare). The values are the bench's own.
QString with_literals(const QString& sql, const QVariantList& values)
{
    QString out;
    qsizetype v = 0;
    for (const QChar c : sql) {
        if (c != QLatin1Char('?') || v >= values.size()) {
            out += c;
            continue;
        }
        QString text = values[v++].toString();
        out += QLatin1Char('\'') + text.replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
    }
    return out;
}

// The plan of the first statement of `s`, its lines indented.
QString plan_of(QSqlDatabase& db, const vesk::line::BoardSearch& s)
{
    QSqlQuery q(db);
    const QString sql = with_literals(vesk::line::search_sql(s, false),
                                      vesk::line::search_values(s, std::nullopt, vesk::line::search_read_rows));
    if (!q.exec(QStringLiteral("EXPLAIN (ANALYZE, BUFFERS, TIMING OFF, SUMMARY OFF) ") + sql))
        return QStringLiteral("    (no plan: %1)\n").arg(q.lastError().text());
    QString out;
    while (q.next())
        out += QStringLiteral("    ") + q.value(0).toString() + QLatin1Char('\n');
    return out;
}

// Every board of `s`, read through a page at a time as the command reads it; how many.
qint64 read_through(QSqlDatabase& db, const vesk::line::BoardSearch& s, QString* error)
{
    qint64 n = 0;
    std::optional<vesk::line::SearchCursor> after;
    for (;;) {
        const auto page = vesk::line::search_page(db, s, after, vesk::line::search_read_rows, error);
        if (!page)
            return -1;
        n += qint64(page->rows.size());
        if (!page->next)
            return n;
        after = page->next;
    }
}

// The affected-boards questions over the filled database. 0 when each was within 1 s.
int search_questions(QSqlDatabase& db, qint64 boards)
{
    using vesk::line::BoardSearch;
    QSqlQuery q(db);
    // Lot n/1000, order n/10000 and image n/50000 of board n, the operator one of 37;
    // then the table rewritten whole (as a database loaded with such boards holds them).
    QElapsedTimer fill;
    fill.start();
    if (!q.exec(QStringLiteral(
            "UPDATE boards SET lot = 'LOT-' || lpad((n / 1000)::text, 5, '0'), "
            "work_order = 'WO-' || lpad((n / 10000)::text, 4, '0'), operator = 'op-' || (n % 37), "
            "image_sha256 = encode(sha256(('image-' || (n / 50000))::bytea), 'hex') "
            "FROM (SELECT record_id AS id, substr(identity, 4)::bigint AS n FROM boards) AS b WHERE record_id = b.id"))
        || !q.exec(QStringLiteral("VACUUM (FULL, ANALYZE) boards")) || !q.exec(QStringLiteral("CHECKPOINT")))
        return fail(q.lastError().text());
    std::printf("lots, orders and images set in %.0f s\n", double(fill.elapsed()) / 1000.0);
    QRandomGenerator rng(7);
    auto lot = [&] { return QStringLiteral("LOT-%1").arg(1 + rng.bounded(int(boards / 1000) - 1), 5, 10, QLatin1Char('0')); };
    auto order = [&] { return QStringLiteral("WO-%1").arg(1 + rng.bounded(int(boards / 10000) - 1), 4, 10, QLatin1Char('0')); };
    auto image = [&] {
        q.exec(QStringLiteral("SELECT encode(sha256(('image-' || %1)::bytea), 'hex')").arg(rng.bounded(int(boards / 50000))));
        return q.next() ? q.value(0).toString() : QString();
    };
    auto station = [&] { return QStringLiteral("line2-st%1").arg(1 + rng.bounded(40), 2, 10, QLatin1Char('0')); };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto day = [&](BoardSearch s) {
        const int back = 1 + rng.bounded(28);
        s.since = now.addDays(-back);
        s.until = now.addDays(-back + 1);
        return s;
    };

    struct Kind {
        const char* name;
        std::function<BoardSearch()> make;
        bool whole;  // read through as the command does; otherwise the page's first screen and count
    };
    const Kind kinds[] = {
        {"lot, every board", [&] { return BoardSearch{.lot = lot()}; }, true},
        {"lot within 10 days", [&] { return BoardSearch{.lot = lot(), .since = now.addDays(-20), .until = now.addDays(-10)}; }, true},
        {"station's day", [&] { return day(BoardSearch{.station = station()}); }, true},
        {"order, every board", [&] { return BoardSearch{.work_order = order()}; }, true},
        {"order since 7 d", [&] { return BoardSearch{.work_order = order(), .since = now.addDays(-7)}; }, true},
        {"lot at a station", [&] { return BoardSearch{.lot = lot(), .station = station()}; }, true},
        {"image, screen+count", [&] { return BoardSearch{.image = image()}; }, false},
        {"image's day, screen", [&] { return day(BoardSearch{.image = image()}); }, false},
        {"station, screen+count", [&] { return BoardSearch{.station = station()}; }, false},
        {"order, screen+count", [&] { return BoardSearch{.work_order = order()}; }, false},
    };
    constexpr int runs = 20;
    bool met = true;
    vesk::line::Statements statements(db);
    for (const Kind& k : kinds) {
        Timings t;
        qint64 rows = 0;
        for (int i = 0; i < runs; ++i) {
            const BoardSearch s = k.make();
            QString error;
            QElapsedTimer clock;
            clock.start();
            if (k.whole) {
                const qint64 n = read_through(db, s, &error);
                if (n < 0)
                    return fail(error);
                rows += n;
            } else {
                const auto chunk = vesk::line::search_chunk(statements, vesk::line::SearchQuestion{s, std::nullopt, false}, &error);
                if (!chunk)
                    return fail(error);
                rows += QJsonDocument::fromJson(chunk->body).object().value(QStringLiteral("count")).toInteger();
            }
            t.add(double(clock.nsecsElapsed()) / 1e6);
        }
        t.print(k.name);
        std::printf("%-22s %lld boards a question on average%s\n", "", rows / runs, k.whole ? ", read through" : " matching");
        met = met && t.at(1.0) <= 1000.0;
        std::printf("%s", qPrintable(plan_of(db, k.make())));
    }
    std::printf("every question within 1 s: %s\n", met ? "yes" : "NO");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool day = args.contains(QStringLiteral("--day"));
    const bool search = args.contains(QStringLiteral("--search"));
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
    if (boards < (search ? 100000 : 1000))
        return fail(QStringLiteral("usage: bench/line_page [boards, at least 1000] [--day] [--pollers N] [--seconds S], "
                                   "or bench/line_page [boards, at least 100000] --search"));

    // Durability is not what is measured: the rows go in quickly, the reads are the same.
    vesk::test::PgServer pg(QStringLiteral("-c fsync=off -c full_page_writes=off -c synchronous_commit=off"));
    if (!pg.ok())
        return fail(pg.error());
    qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    QString error;
    const auto uri = vesk::line::parse_line_uri(pg.uri(), &error);
    // Filling a million rows takes the server minutes, not a station's two seconds.
    if (!uri || !vesk::line::open_line_db(*uri, QStringLiteral("fill"), &error, fill_statement_limit))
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
        if (search)
            return search_questions(db, boards);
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
