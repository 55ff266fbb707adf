// The panel against vesk-sim devices on real pseudo-terminals: the probing scan and a
// window batch of ten devices with live rows.
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui_support.h"
#include "settings/settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

// Runs a panel over an app whose ports belong to simulated devices, and checks what the rows,
// counters and settings hold afterwards. Each test starts its simulator first, then has
// open_window write the settings to disk, narrow the port listing to the simulator's ports and
// build the app and the panel on it. Scans and batches go on after the call that starts them, so
// the tests poll with a time limit while Qt's event loop runs.
class SimTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { catalogue(); }
    void init() { work = std::make_unique<WorkFolder>(); }
    // Qt Test calls this after a failed test too. The panel holds a reference to the app, so it
    // goes first; the environment variable belongs to the whole process and would otherwise reach
    // the next test.
    void cleanup()
    {
        panel.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
        qunsetenv(extra_ports_env);
    }

    void a_scan_puts_the_answering_ports_into_the_first_rows()
    {
        // Devices 0 and 3 never answer: of the five ports the second, third and fifth do.
        Sim sim(5, {"--fault", "0:silent", "--fault", "3:silent"});
        // A mismatch ends the test here, before ports[4] is indexed below.
        QCOMPARE(sim.ports.size(), 5);
        open_window(window_defaults(), sim.ports);
        // Rows that were on before the scan are switched off by it.
        app->set_item6_active(true);
        // This port is not among the simulator's, so row 6 has to end both inactive and back at
        // NONE.
        app->set_item6_port("/dev/ttyUSB5");

        panel->port_scan(false);
        QVERIFY(panel->scanning());
        QVERIFY(!panel->can_start());
        QTRY_VERIFY_WITH_TIMEOUT(!panel->scanning(), scan_ms);

        const QStringList answering{sim.ports[1], sim.ports[2], sim.ports[4]};
        for (int i = 0; i < max_item; ++i) {
            QCOMPARE(panel->get_item(i).choices, sim.ports);
            QCOMPARE(panel->get_item(i).active, i < 3);
            QCOMPARE(panel->get_item(i).port, i < 3 ? answering[i] : QString("NONE"));
        }
        // Items count from 1 and rows from 0: item 2 is row 1, which got answering[1], that is
        // ports[2]. Reading it from the app shows that the scan changed the settings as well as
        // the rows.
        QCOMPARE(app->item2_port(), sim.ports[2]);

        // The scan at window start only offers the ports.
        app->set_item2_active(false);
        panel->port_scan(true);
        QVERIFY(!panel->scanning());
        for (int i = 0; i < max_item; ++i) {
            QCOMPARE(panel->get_item(i).choices, sim.ports);
            // Row 1 was switched off just above and has to stay off, while its port is kept.
            QCOMPARE(panel->get_item(i).active, i == 0 || i == 2);
            QCOMPARE(panel->get_item(i).port, i < 3 ? answering[i] : QString("NONE"));
        }
    }

    void a_window_batch_flashes_ten_devices_and_refuses_a_second_start()
    {
        // Device 4 answers the digest wrongly: its row fails and says why.
        Sim sim(10, {"--fault", "4:wronghash"});
        QCOMPARE(sim.ports.size(), 10);
        // A fixed seed gives the same bytes on every run. The product wraps at 32 bits and the top
        // byte is taken, since the low bits of such a generator repeat quickly; the first byte
        // comes out as 5.
        const QByteArray image = [] {
            QByteArray b(96 * 1024, Qt::Uninitialized);
            quint32 x = 12345;
            for (char& c : b) {
                x = x * 1664525u + 1013904223u;
                c = char(x >> 24);
            }
            return b;
        }();
        QVERIFY(write_file(work->path("fw.bin"), image));
        IniStore s = window_defaults();
        s.set("general", "fw_name", "fw.bin");
        s.set("general", "keep_data", "False");
        s.set("general", "keep_wifi_cal", "False");
        for (int i = 0; i < max_item; ++i) {
            s.set(item_section(i), "active", "True");
            s.set(item_section(i), "port", sim.ports[i]);
        }
        open_window(s, sim.ports);
        QSignalSpy closed(panel.get(), &Root::ready_to_close);

        CaptureStdout out;
        panel->pg_start();
        QVERIFY(panel->running());
        panel->pg_start();  // pressed again while the workers run
        // The refused press must not count as a batch.
        QCOMPARE(panel->counter(), 1);
        // Closing while boards run asks first, and the window stays for the results.
        QVERIFY(!panel->request_close());
        QVERIFY(panel->close_asked());
        panel->keep_running();

        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        QVERIFY(out.text().contains("a batch or a scan is under way; start refused\n"));
        for (int i = 0; i < max_item; ++i) {
            const PortRow row = panel->get_item(i);
            if (i == 4) {
                QCOMPARE(row.status, QString("VERIFY Fail"));
                QCOMPARE(row.result, RowResult::Fail);
                QCOMPARE(row.reason, QString("hash mismatch"));
                continue;
            }
            QVERIFY2(row.status.startsWith("OK "), qPrintable(QString("row %1: %2").arg(i + 1).arg(row.status)));
            QCOMPARE(row.result, RowResult::Pass);
            QCOMPARE(row.bar, 100);
        }
        QCOMPARE(panel->batch_passed(), 9);
        QCOMPARE(panel->batch_failed(), 1);
        QCOMPARE(panel->batch_running(), 0);
        QCOMPARE(closed.count(), 0);

        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        // A missing or unreadable record yields -1 and fails, instead of passing as zero
        // violations.
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        // Device 4 is included: only its digest answer was wrong, and the image still reached its
        // flash.
        for (int i = 0; i < max_item; ++i)
            QCOMPARE(sim.flash(i).left(image.size()), image);
    }

private:
    void open_window(const IniStore& settings, const QStringList& ports)
    {
        QVERIFY(write_file(work->path("vesk.ini"), settings.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        app->services.list = only_these_ports(ports);
        app->load_settings();
        panel = std::make_unique<Root>(*app, catalogue());
        QTRY_VERIFY(!panel->chip_choices().isEmpty());
    }

    std::unique_ptr<WorkFolder> work;
    std::unique_ptr<VeskApp> app;
    std::unique_ptr<Root> panel;
};

QTEST_MAIN(SimTest)
#include "sim_test.moc"
