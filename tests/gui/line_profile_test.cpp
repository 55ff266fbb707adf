// The window's continuous production on a profile kept in the line database: a private
// PostgreSQL server, vesk-sim boards, and a new version stored while the station runs.
#include "common/pg_server.h"
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui_support.h"
#include "line/connection.h"
#include "line/profiles.h"
#include "line/schema.h"
#include "settings/settings.h"

#include <QSqlQuery>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

// Runs continuous production on a profile that lives as rows in a private PostgreSQL server, with
// one simulated board as the target. The single test stores version 1, starts the station, stores
// version 2 while the finished board is still on show, and then swaps the board to let the new
// version in. The rows and vesk.ini have to be in place before load_settings(), since the
// profile's name and offset are compared straight after it. The app, the panel and the work folder
// are members, so that cleanup() can take them down when a check fails halfway.
class LineProfileWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        catalogue();
        line::install_profile_reader();
        QVERIFY2(pg.ok(), qPrintable(pg.error()));
        // libpq looks passwords up in the file this variable names. It is set for the whole
        // process, ahead of the first connection.
        qputenv("PGPASSFILE", pg.passfile().toLocal8Bit());
    }
    void init() { work = std::make_unique<WorkFolder>(); }
    void cleanup()
    {
        // Runs against the order of construction: the panel was built on *app and so goes before
        // it, and the work folder goes last, after the log is closed.
        panel.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
    }

    // The window says the profile changed, takes no further board on the old version,
    // and starts again on the new one once the finished board is taken off.
    void a_new_version_is_said_and_taken_between_boards()
    {
        const auto database = pg.new_database();
        QVERIFY2(database, qPrintable(pg.error()));
        QString error;
        const auto uri = line::parse_line_uri(*database, &error);
        QVERIFY2(uri, qPrintable(error));
        QVERIFY2(line::open_line_db(*uri, "window-test", &error), qPrintable(error));
        {
            // The argument false asks Qt for the handle without trying to open the connection
            // again. The inner scope ends the handle early, so no local copy is alive when
            // close_line_db() runs.
            QSqlDatabase db = QSqlDatabase::database("window-test", false);
            QVERIFY2(line::init_schema(db, &error), qPrintable(error));
        }
        // Adds a row and leaves the earlier ones, so version 2 comes to stand beside version 1. A
        // call with 2 and "0x20000" stores the two lines "[general]" and "offset = 0x20000".
        auto store = [&](int version, const QString& offset) {
            QSqlQuery q(QSqlDatabase::database("window-test", false));
            q.prepare("INSERT INTO profiles (name, version, content) VALUES ('smt3', ?, ?)");
            q.addBindValue(version);
            q.addBindValue(QStringLiteral("[general]\noffset = %1\n").arg(offset));
            return q.exec();
        };
        QVERIFY(store(1, "0x10000"));

        Sim sim(1, {"--control", "--flash-size", "262144"});
        QCOMPARE(sim.ports.size(), 1);
        const QByteArray image = make_image(4096, 5);
        QVERIFY(write_file(work->path("fw.bin"), image));
        IniStore s = window_defaults();
        s.set("general", "fw_name", "fw.bin");
        // Differs from the offsets of both versions, so the 0x10000 read back after
        // load_settings() can come from the profile alone.
        s.set("general", "offset", "0x30000");
        s.set("general", "keep_data", "False");
        s.set("general", "keep_wifi_cal", "False");
        s.set("general", "reset_dev", "True");
        s.set("production", "continuous", "True");
        s.set(item_section(0), "active", "True");
        s.set(item_section(0), "port", sim.ports[0]);
        s.set("station", "profile", "line:smt3");
        s.set("line", "database", *database);
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        app->services.list = only_these_ports(sim.ports);
        app->load_settings();
        QCOMPARE(app->profile_name(), QString("line:smt3 version 1"));
        QCOMPARE(app->offset(), QString("0x10000"));
        panel = std::make_unique<Root>(*app, catalogue());
        QTRY_VERIFY(!panel->chip_choices().isEmpty());

        CaptureStdout out;
        panel->pg_start();
        QVERIFY(panel->station_running());
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 1, batch_ms);

        QVERIFY(store(2, "0x20000"));
        const QString changed = "profile line:smt3 changed from version 1 to version 2: no further board starts on "
                                "version 1";
        QTRY_VERIFY_WITH_TIMEOUT(panel->message().contains(changed), batch_ms);
        // The finished board stays on show until it is taken off.
        QVERIFY(panel->station_running());
        QCOMPARE(app->profile_name(), QString("line:smt3 version 1"));

        QVERIFY(sim.act("swap 0"));
        QTRY_COMPARE_WITH_TIMEOUT(app->profile_name(), QString("line:smt3 version 2"), batch_ms);
        QCOMPARE(app->offset(), QString("0x20000"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 1, batch_ms);
        QVERIFY(panel->station_running());
        QVERIFY2(out.text().contains(changed + "\n"), qPrintable(out.text()));

        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        sim.stop();
        // The second board got the image at version 2's address, and only there.
        QCOMPARE(sim.flash(0).mid(0x20000, image.size()), image);
        // Erased flash reads as 0xFF: 4096 such bytes show that nothing was written at version 1's
        // address.
        QCOMPARE(sim.flash(0).mid(0x10000, image.size()), QByteArray(image.size(), char(0xFF)));
        line::close_line_db("window-test");
    }

private:
    // Both switches trade crash recovery for speed, which costs nothing for data that lives for
    // one run.
    PgServer pg{QStringLiteral("-c fsync=off -c full_page_writes=off")};
    std::unique_ptr<WorkFolder> work;
    std::unique_ptr<VeskApp> app;
    std::unique_ptr<Root> panel;
};

QTEST_MAIN(LineProfileWindowTest)
#include "line_profile_test.moc"
