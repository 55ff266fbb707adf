// bench/line [seconds] [records per second per station]: a line of 40 stations (processes,
// each with its own journal and connection, through the station's own sync) writes
// records into a private PostgreSQL server, which is stopped and started again, then
// killed and started again, while they run. Prints the records per second the server took,
// the p99 delay from a record's append to its commit while the server was up (records
// whose way crossed an outage, or that were appended while their station still waited out
// a retry pause or had not made its first contact yet, are left out of it), and the
// records lost and doubled, which must both be 0.
//
// A busy line: 40 stations x 10 boards every 30 s = 13.3 records/s. The default offered
// rate, 40 x 25 = 1000 records/s, is 75 times that.
#include "common/pg_server.h"
#include "records/record.h"
#include "line/connection.h"
#include "line/schema.h"
#include "line/sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

using namespace vesk;
using Clock = std::chrono::system_clock;

namespace {

constexpr int stations = 40;

qint64 now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One station: appends `rate` records a second for `seconds`, then gives its sync up to
// two minutes to send what waits. Writes "append_ms commit_ms" per record to `out`.
int station(const QString& name, const QString& dir, const QString& uri_text, int seconds, int rate)
{
    QString error;
    const auto uri = line::parse_line_uri(uri_text, &error);
    if (!uri) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const QString journal = QDir(dir).filePath(name + ".jsonl");
    auto file = RecordFile::open(journal);
    if (!file)
        return 2;
    std::mutex lock;
    // Per record: when it was appended, and whether the station knew the server away then
    // (its sync waits out its retry pause before it looks again).
    std::map<QString, std::pair<qint64, bool>> appended;
    std::vector<std::tuple<qint64, qint64, bool>> delays;
    line::LineSync::Config c;
    c.uri = *uri;
    c.station = name;
    c.journal = journal;
    c.mode = "continuous";
    c.say = [](const QString&) {};
    c.committed = [&](const std::vector<QString>& ids) {
        const qint64 t = now_ms();
        std::lock_guard g(lock);
        for (const QString& id : ids)
            if (const auto it = appended.find(id); it != appended.end())
                delays.emplace_back(it->second.first, t, it->second.second);
    };
    line::LineSync sync(c);
    const qint64 start = now_ms();
    const qint64 step = 1000 / rate;
    for (int n = 0; now_ms() - start < qint64(seconds) * 1000; ++n) {
        UnitRecord r;
        r.record_id = QUuid::createUuid();
        r.start = QDateTime::currentDateTimeUtc().addSecs(-10);
        r.end = QDateTime::currentDateTimeUtc();
        r.host = name;
        r.command = "download";
        r.chip = "QuarvK";
        r.num = n % 10;
        r.port = QStringLiteral("/dev/ttyUSB%1").arg(n % 10);
        r.image = ImageFacts{"fw.bin", 1 << 20, QByteArray(32, char(n)), std::nullopt};
        r.elapsed_s = 10.0;
        r.status = n % 50 == 7 ? "VERIFY Fail" : "OK";
        r.ok = r.status == "OK";
        r.mode = "continuous";
        r.board = n + 1;  // the record's own sequence: a doubled row shows as two of one number
        const QString id = r.record_id.toString(QUuid::WithoutBraces);
        {
            std::lock_guard g(lock);
            const LineState st = sync.state();
            appended[id] = {now_ms(), !st.problem.isEmpty() || !st.last_contact.isValid()};
        }
        if (!file->append(record_line(r)))
            return 3;
        sync.record_appended(journal);
        QThread::msleep(quint64(std::max<qint64>(1, step - (now_ms() - start) % step)));
    }
    const bool drained = sync.finish(std::chrono::minutes(2));
    QFile out(QDir(dir).filePath(name + ".delays"));
    if (!out.open(QIODevice::WriteOnly))
        return 2;
    std::lock_guard g(lock);
    for (const auto& [a, b, waiting] : delays)
        out.write(QByteArray::number(a) + ' ' + QByteArray::number(b) + ' ' + (waiting ? '1' : '0') + '\n');
    return drained ? 0 : 4;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "--station")
        return station(args.value(2), args.value(3), args.value(4), args.value(5).toInt(), args.value(6).toInt());

    const int seconds = args.size() > 1 ? args.value(1).toInt() : 60;
    const int rate = args.size() > 2 ? args.value(2).toInt() : 25;
    if (seconds < 10 || rate < 1 || rate > 500) {
        std::fprintf(stderr, "usage: bench/line [seconds >= 10] [records per second per station, 1-500]\n");
        return 2;
    }
    std::printf("line: %d stations x %d records/s for %d s (a busy line: 13.3 records/s)\n", stations, rate, seconds);
    test::PgServer pg;  // the server's own durable defaults
    if (!pg.ok()) {
        std::fprintf(stderr, "server: %s\n", qPrintable(pg.error()));
        return 1;
    }
    qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    QString error;
    const auto uri = line::parse_line_uri(pg.uri(), &error);
    if (!line::open_line_db(*uri, "bench", &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    {
        QSqlDatabase db = QSqlDatabase::database("bench", false);
        if (!line::init_schema(db, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    line::close_line_db("bench");

    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> procs;
    const qint64 t0 = now_ms();
    for (int i = 0; i < stations; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(app.applicationFilePath(), {"--station", QStringLiteral("st%1").arg(i, 2, 10, QLatin1Char('0')),
                                             dir.path(), pg.uri(), QString::number(seconds), QString::number(rate)});
        procs.push_back(std::move(p));
    }
    // The outages: stopped at 20 % of the run, started at 35 %; killed at 55 %, started at 70 %.
    std::vector<std::pair<qint64, qint64>> away;
    auto at = [&](double share) {
        const qint64 when = t0 + qint64(share * seconds * 1000);
        while (now_ms() < when)
            QThread::msleep(20);
    };
    at(0.20);
    qint64 from = now_ms();
    pg.down();
    at(0.35);
    pg.up();
    away.emplace_back(from, now_ms());
    at(0.55);
    from = now_ms();
    pg.kill();
    at(0.70);
    pg.up();
    away.emplace_back(from, now_ms());
    std::printf("server stopped %.1f-%.1f s, killed %.1f-%.1f s\n", (away[0].first - t0) / 1000.0,
                (away[0].second - t0) / 1000.0, (away[1].first - t0) / 1000.0, (away[1].second - t0) / 1000.0);
    std::printf("server stopped %.1f s, killed %.1f s\n", (away[0].second - away[0].first) / 1000.0,
                (away[1].second - away[1].first) / 1000.0);

    int failed = 0;
    for (auto& p : procs) {
        if (!p->waitForFinished(int(seconds) * 1000 + 180000) || p->exitCode() != 0)
            ++failed;
    }
    const qint64 t_end = now_ms();

    // Delays: all commits, and those of records whose way did not cross an outage.
    std::vector<qint64> up_delays;
    qint64 commits = 0, last_commit = 0;
    for (int i = 0; i < stations; ++i) {
        QFile f(QDir(dir.path()).filePath(QStringLiteral("st%1.delays").arg(i, 2, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> p = line.split(' ');
            if (p.size() != 3)
                continue;
            const qint64 a = p[0].toLongLong(), c = p[1].toLongLong();
            ++commits;
            last_commit = std::max(last_commit, c);
            bool crossed = p[2] == "1";
            for (const auto& [d, u] : away)
                crossed = crossed || (a < u + 2000 && c > d);  // 2 s after a start: connections come back
            if (!crossed)
                up_delays.push_back(c - a);
            if (!crossed && c - a > 1000 && qEnvironmentVariableIsSet("BENCH_LINE_SLOW"))
                std::printf("slow st%02d: appended at %.1f s, committed at %.1f s\n", i, (a - t0) / 1000.0,
                            (c - t0) / 1000.0);
        }
    }
    std::sort(up_delays.begin(), up_delays.end());
    auto pct = [&](double q) { return up_delays.empty() ? 0 : up_delays[size_t(q * double(up_delays.size() - 1))]; };

    // Lost and doubled: every journal id against the database.
    QSet<QString> journal_ids;
    for (int i = 0; i < stations; ++i) {
        QFile f(QDir(dir.path()).filePath(QStringLiteral("st%1.jsonl").arg(i, 2, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int at_id = line.indexOf("\"record_id\":\"");
            if (at_id >= 0)
                journal_ids.insert(QString::fromLatin1(line.mid(at_id + 13, 36)));
        }
    }
    if (!line::open_line_db(*uri, "bench", &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qint64 rows = 0, doubled = 0, lost = 0;
    {
        QSqlQuery q(QSqlDatabase::database("bench", false));
        q.exec("SELECT count(*), count(*) - count(DISTINCT (station, board_count)) FROM boards");
        q.next();
        rows = q.value(0).toLongLong();
        doubled = q.value(1).toLongLong();
        q.exec("SELECT record_id::text FROM boards");
        QSet<QString> in_db;
        while (q.next())
            in_db.insert(q.value(0).toString());
        for (const QString& id : journal_ids)
            if (!in_db.contains(id))
                ++lost;
    }
    line::close_line_db("bench");

    qint64 down_ms = 0;
    for (const auto& [d, u] : away)
        down_ms += u - d;
    const double up_s = double(std::max(last_commit, t0 + 1000) - t0 - down_ms) / 1000.0;
    std::printf("records: %lld appended, %lld rows, %lld commits seen; stations not drained: %d\n",
                qlonglong(journal_ids.size()), qlonglong(rows), qlonglong(commits), failed);
    std::printf("server took %.0f records/s while up (%.0fx a busy line's 13.3/s); run %.1f s\n", double(rows) / up_s,
                double(rows) / up_s / (40.0 * 10.0 / 30.0), (t_end - t0) / 1000.0);
    std::printf("append to commit while up: p50 %lld ms, p99 %lld ms, max %lld ms (%zu records)\n", qlonglong(pct(0.5)),
                qlonglong(pct(0.99)), qlonglong(up_delays.empty() ? 0 : up_delays.back()), up_delays.size());
    std::printf("lost %lld, doubled %lld\n", qlonglong(lost), qlonglong(doubled));
    return lost == 0 && doubled == 0 && failed == 0 ? 0 : 1;
}
