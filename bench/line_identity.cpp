// bench/line_identity [seconds] [boards per second per station] [reserve_minutes] [outage seconds]:
// a line of 40 stations (processes, each with its own folder, lease state and connection)
// takes identity numbers from the line database the way a station does (a board starts
// only when a number is there, takes one, the number is marked used) while the private
// PostgreSQL server is stopped for the outage, from a quarter of the run on. Prints the
// boards, the boards that failed for want of a number ("IDENTITY Fail": must be 0 when the
// reserve covers the outage), the board-times a station waited with no number, the
// numbers given twice (must be 0) and the used numbers the database holds at the end.
//
// Defaults: 240 s, 1 board/s per station (ten slots, a board every ten seconds each),
// reserve_minutes 30, a 120 s outage.
#include "common/pg_server.h"
#include "line/connection.h"
#include "line/identity_lease.h"
#include "line/schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int stations = 40;

// One station: a board every 1/rate s for `seconds`; writes its numbers to NAME.numbers
// and "boards failed waited" to NAME.result.
int station(const QString& name, const QString& dir, const QString& uri_text, int seconds, int rate, int reserve)
{
    QString error;
    const auto uri = line::parse_line_uri(uri_text, &error);
    if (!uri)
        return 2;
    const QString folder = QDir(dir).filePath(name);
    QDir().mkpath(folder);
    line::LineIdentitySource::Config c;
    c.uri = *uri;
    c.station = name;
    c.state_path = QDir(folder).filePath(line::identity_lease_state_name);
    c.first = 1;
    c.last = 999999999;
    c.block = 50;
    c.reserve_minutes = quint64(reserve);
    c.say = [](const QString&) {};
    line::LineIdentitySource src(c);
    if (!src.ready().isEmpty())
        return 3;
    QFile numbers(QDir(dir).filePath(name + ".numbers"));
    if (!numbers.open(QIODevice::WriteOnly))
        return 2;
    int boards = 0, failed = 0, waited = 0;
    const auto step = std::chrono::microseconds(1000000 / rate);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (auto next = Clock::now(); next < end; next += step) {
        std::this_thread::sleep_until(next);
        // As a slot does: no board is taken while no number can be.
        if (!src.available().isEmpty()) {
            ++waited;
            continue;
        }
        ++boards;
        const IdentityTake t = src.take();
        if (!t.number) {
            ++failed;
            continue;
        }
        src.mark_used(*t.number);
        numbers.write(QByteArray::number(*t.number) + '\n');
    }
    numbers.close();
    src.finish(std::chrono::seconds(120));
    QFile result(QDir(dir).filePath(name + ".result"));
    if (!result.open(QIODevice::WriteOnly))
        return 2;
    result.write(QByteArray::number(boards) + ' ' + QByteArray::number(failed) + ' ' + QByteArray::number(waited));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 8 && args[1] == "--station")
        return station(args[2], args[3], args[4], args[5].toInt(), args[6].toInt(), args[7].toInt());
    const int seconds = args.size() > 1 ? args[1].toInt() : 240;
    const int rate = args.size() > 2 ? args[2].toInt() : 1;
    const int reserve = args.size() > 3 ? args[3].toInt() : 30;
    const int outage = args.size() > 4 ? args[4].toInt() : 120;
    if (seconds < 20 || rate < 1 || rate > 100 || reserve < 0 || outage < 0 || outage > seconds / 2) {
        std::fprintf(stderr, "usage: bench/line_identity [seconds >= 20] [boards/s per station, 1-100] "
                             "[reserve_minutes] [outage seconds, at most half the run]\n");
        return 2;
    }
    std::printf("line identity: %d stations x %d boards/s for %d s, reserve_minutes %d, outage %d s\n", stations,
                rate, seconds, reserve, outage);
    test::PgServer pg;
    if (!pg.ok()) {
        std::fprintf(stderr, "server: %s\n", qPrintable(pg.error()));
        return 1;
    }
    qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    QString error;
    const auto uri = line::parse_line_uri(pg.uri(), &error);
    if (!uri || !line::open_line_db(*uri, "bench", &error)) {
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
    const auto t0 = Clock::now();
    for (int i = 0; i < stations; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(app.applicationFilePath(),
                 {"--station", QStringLiteral("st%1").arg(i, 2, 10, QLatin1Char('0')), dir.path(), pg.uri(),
                  QString::number(seconds), QString::number(rate), QString::number(reserve)});
        procs.push_back(std::move(p));
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds / 4));
    const auto down_at = Clock::now();
    pg.down();
    std::this_thread::sleep_until(down_at + std::chrono::seconds(outage));
    pg.up();
    const double away_s = std::chrono::duration<double>(Clock::now() - down_at).count();
    int bad = 0;
    for (auto& p : procs)
        if (!p->waitForFinished((seconds + 240) * 1000) || p->exitCode() != 0)
            ++bad;

    qint64 boards = 0, failed = 0, waited = 0, given = 0;
    QSet<qint64> distinct;
    for (int i = 0; i < stations; ++i) {
        const QString name = QStringLiteral("st%1").arg(i, 2, 10, QLatin1Char('0'));
        QFile r(QDir(dir.path()).filePath(name + ".result"));
        if (r.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> f = r.readAll().split(' ');
            boards += f.value(0).toLongLong();
            failed += f.value(1).toLongLong();
            waited += f.value(2).toLongLong();
        }
        QFile n(QDir(dir.path()).filePath(name + ".numbers"));
        if (n.open(QIODevice::ReadOnly))
            for (const QByteArray& line : n.readAll().split('\n'))
                if (!line.isEmpty()) {
                    ++given;
                    distinct.insert(line.toLongLong());
                }
    }
    qint64 in_db = -1;
    if (line::open_line_db(*uri, "bench", &error)) {
        QSqlQuery q(QSqlDatabase::database("bench", false));
        if (q.exec("SELECT count(*) FROM identity_numbers WHERE state = 'used'") && q.next())
            in_db = q.value(0).toLongLong();
        line::close_line_db("bench");
    }
    std::printf("server stopped %.1f s from %d s on\n", away_s, seconds / 4);
    std::printf("boards %lld, IDENTITY Fail %lld, board-times waited for a number %lld, numbers given %lld, "
                "given twice %lld, used in the database %lld, stations that did not end cleanly %d\n",
                static_cast<long long>(boards), static_cast<long long>(failed), static_cast<long long>(waited),
                static_cast<long long>(given), static_cast<long long>(given - distinct.size()),
                static_cast<long long>(in_db), bad);
    return failed == 0 && given == distinct.size() && in_db == given && bad == 0 ? 0 : 1;
}
