// The golden case of a station on the line: a private PostgreSQL server, a batch whose
// records the command mode pushes before it ends, the rows they made, the line's
// command-mode answers and the line page (its HTML, the answers it reads, /metrics).
#include "golden_run.h"

#include "common/pg_server.h"
#include "line/web_support.h"

#include <QDateTime>
#include <QThread>

#include <cstdlib>

namespace golden {

namespace {

// The page and "-line status" count today's boards by the hours of the local day: in a
// zone where it is midday now there are always the same hours so far. A run that starts
// in the last half minute of an hour waits for the next, so none crosses one.
QString midday_zone()
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    if (now.time().minute() == 59 && now.time().second() >= 30) {
        QThread::sleep((unsigned long)(61 - now.time().second()));
        now = QDateTime::currentDateTimeUtc();
    }
    const int east = 12 - now.time().hour();
    // POSIX zones count hours west of UTC.
    return QStringLiteral("GLD%1%2").arg(east > 0 ? QStringLiteral("-") : QStringLiteral("+")).arg(std::abs(east));
}

QString answer_text(const linetest::HttpAnswer& a, const Normaliser& n)
{
    const bool json = a.content_type.startsWith("application/json");
    return QStringLiteral("%1 %2\n\n").arg(a.status).arg(QString::fromUtf8(a.content_type))
           + (json ? n.page_json(a.body) : n.text(QString::fromUtf8(a.body)));
}

} // namespace

void line_batch(GoldenRun& r)
{
    vesk::test::PgServer pg(QStringLiteral("-c fsync=off -c full_page_writes=off"));
    ASSERT_TRUE(pg.ok()) << pg.error().toStdString();
    r.add_literal(pg.uri(), QStringLiteral("<database>"));
    r.add_literal(pg.dir(), QStringLiteral("<pg>"));
    r.add_literal(QStringLiteral("127.0.0.1:%1").arg(pg.port()), QStringLiteral("127.0.0.1:<pg port>"));
    const QString zone = midday_zone();
    const QStringList pass{QStringLiteral("PGPASSFILE=") + pg.passfile(), QStringLiteral("TZ=") + zone};

    QDir(r.folder()).mkpath(QStringLiteral("owner"));
    r.write(QStringLiteral("owner/vesk.ini"), "[line]\ndatabase = " + pg.uri().toUtf8() + "\n");
    r.vesk(QStringLiteral("line-init"), {"-line", "init"}, pass, {}, QStringLiteral("owner"));

    r.sim(QStringLiteral("QuarvK"), 2, {"--flash-size", "65536", "--fault", "1:wronghash"});
    r.write(QStringLiteral("fw.bin"), e2e::make_image(0x1000, 15));
    QStringList g{"baudrate = 1000000", "parity = NONE",        "flowcontrol = NONE", "fw_name = fw.bin",
                  "offset = 0",         "length = 0",           "keep_data = False",  "keep_wifi_cal = False",
                  "reset_dev = True",   "factory_mode = False", "save_log = True",    "verification = True",
                  "chip_select = QuarvK", "flash_pin = DualIOS0"};
    r.write(QStringLiteral("vesk.ini"), e2e::settings_file(g, {r.port(0), r.port(1)}) + "[line]\ndatabase = "
                                            + pg.uri().toUtf8() + "\nstation = line-golden\n");
    r.vesk(QStringLiteral("download"), {"-download"}, pass);

    const QByteArray records = e2e::read_all(r.path(QStringLiteral("vesk-records.jsonl")));
    for (const char* table : {"stations", "boards", "station_hours", "station_instances"}) {
        const auto rows = pg.psql(QStringLiteral("SELECT row_to_json(t) FROM %1 t").arg(QLatin1String(table)));
        EXPECT_TRUE(rows) << table;
        r.add_output(QStringLiteral("db-%1.jsonl").arg(QLatin1String(table)),
                     r.normaliser().rows(rows.value_or(QString()).toUtf8(), {records}));
    }
    r.vesk(QStringLiteral("line-status"), {"-line", "status"}, pass, {}, QStringLiteral("owner"));
    r.vesk(QStringLiteral("line-failures"), {"-line", "failures"}, pass, {}, QStringLiteral("owner"));

    QDir(r.folder()).mkpath(QStringLiteral("page"));
    const QByteArray zone_before = qgetenv("TZ");
    qputenv("TZ", zone.toUtf8());
    linetest::Serve serve(QStringLiteral(VESK_BIN), r.path(QStringLiteral("page")), pg.uri(), pg.passfile());
    if (zone_before.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone_before);
    ASSERT_TRUE(serve.ok()) << serve.output().toStdString();
    r.add_literal(QStringLiteral("127.0.0.1:%1").arg(serve.port()), QStringLiteral("127.0.0.1:<page port>"));
    const QList<QPair<QByteArray, QString>> pages{{"/", "page-index.html"},
                                                  {"/api/stations", "page-stations.json"},
                                                  {"/api/failures", "page-failures.json"},
                                                  {"/api/boards", "page-boards.json"},
                                                  {"/metrics", "page-metrics.txt"}};
    for (const auto& [at, file] : pages)
        r.add_output(file, answer_text(linetest::http_get(serve.port(), at), r.normaliser()));
    r.add_output(QStringLiteral("page-serve.out"), r.normaliser().console(serve.stop().toUtf8()));
}

} // namespace golden
