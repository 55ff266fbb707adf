// The window of a managed station: keys pinned by the station profile are shown
// read-only with a lock and the profile's name, and a stop signal (SIGTERM, SIGHUP,
// SIGINT) ends a running batch in order against vesk-sim before the window closes.
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "gui_support.h"
#include "settings/settings.h"
#include "window_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace vesk;
using namespace vesk::test;

// Checks how a station behaves when a profile fixes some of its settings, and how a batch ends
// when the process gets a stop signal. The first test loads the real QML window through an engine
// and compares its controls with the app's values; the second drives a Root panel without a window
// against two simulated boards. Both write vesk.ini before load_settings() and build on the same
// members, which cleanup() lets go from the outermost inwards.
class ManagedWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        catalogue();
        // Qt Quick Controls takes a style only before the first QML that imports it is loaded, so
        // this stands here and not in a test.
        QQuickStyle::setStyle("Fusion");
        register_window_types();
    }
    void init() { work = std::make_unique<WorkFolder>(); }
    void cleanup()
    {
        // The engine owns the QML objects that were built on the app, so it goes before the app
        // does.
        engine.reset();
        panel.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
        qunsetenv(extra_ports_env);
    }

    void pinned_keys_are_read_only_with_a_lock_and_the_profile_name()
    {
        QVERIFY(write_file(work->path("line3.ini"),
                           "[general]\nchip_select = QuarvK\noffset = 0x20000\nfw_name = approved.bin\n"
                           "keep_data = False\n"));
        // A profile is read only when no other account can write it, whatever the umask.
        QVERIFY(QFile::setPermissions(work->path("line3.ini"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        IniStore s = window_defaults();
        // The station's own file disagrees with the profile on two keys, 0x1000 against 0x20000
        // and mine.bin against approved.bin. The checks below can then tell which side a value
        // came from.
        s.set("general", "offset", "0x1000");
        s.set("general", "fw_name", "mine.bin");
        s.set("station", "profile", "line3.ini");
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        app->services.list = [] { return QList<PortInfo>{}; };
        app->load_settings();
        engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(app->build(*engine));
        auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
        QVERIFY(window);

        QCOMPARE(app->profile_name(), QString("line3.ini"));
        QCOMPARE(app->offset(), QString("0x20000"));
        QCOMPARE(app->fw_name(), QString("approved.bin"));
        // A change does not reach a pinned key, nor the file.
        app->set_offset("0x3000");
        app->set_keep_data(true);
        QCOMPARE(app->offset(), QString("0x20000"));
        QCOMPARE(app->keep_data(), false);
        // The file has to keep the station's own 0x1000, neither the refused 0x3000 nor the
        // profile's 0x20000. A pinned value written here would outlive the profile as if the
        // station had chosen it.
        const QByteArray file = read_file(work->path("vesk.ini"));
        QVERIFY(file.contains("offset = 0x1000"));
        QVERIFY(!file.contains("approved.bin"));
        // A key the profile leaves alone stays the operator's.
        app->set_length("0x800");
        QCOMPARE(app->length(), QString("0x800"));

        struct Control {
            const char* name;
            bool pinned;
        };
        // The profile fixes four keys but five controls are expected to be disabled, because
        // loadfile and browse both go with fw_name. The last two entries are the counter-check
        // that other controls stay usable.
        const Control controls[] = {
            {"fw_offset", true}, {"loadfile", true}, {"browse", true}, {"chip_select", true},
            {"chk_keep_data", true}, {"baudrate", false}, {"chk_verification", false},
        };
        for (const Control& c : controls) {
            QQuickItem* item = find_item(window->contentItem(), c.name);
            QVERIFY2(item, c.name);
            // Compares both ways: a free control that is disabled fails here just as a pinned one
            // that is enabled does.
            QVERIFY2(item->isEnabled() == !c.pinned, c.name);
        }
        for (const char* lock : {"lock_offset", "lock_fw_name", "lock_chip_select", "lock_keep_data"}) {
            QQuickItem* item = find_item(window->contentItem(), lock);
            QVERIFY2(item && item->isVisible(), lock);
        }
        QQuickItem* line = find_item(window->contentItem(), "profile_line");
        QVERIFY(line && line->isVisible());
        QVERIFY(!find_item(window->contentItem(), "lock_baudrate")->isVisible());
    }

    void a_stop_signal_ends_the_batch_in_order_and_closes_the_window()
    {
        // Each signal gets a full round of its own, with a new simulator, app and panel in the
        // same work folder.
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
            const QString which = QString::number(sig);
            Sim sim(2, {"--pace"});
            QCOMPARE(sim.ports.size(), 2);
            QByteArray image(160 * 1024, Qt::Uninitialized);
            // The char cast keeps the low eight bits, so the pattern repeats every 256 bytes.
            // Adding the signal's number makes the image differ from round to round.
            for (qsizetype i = 0; i < image.size(); ++i)
                image[i] = char(i * 13 + sig);
            QVERIFY(write_file(work->path("fw.bin"), image));
            IniStore s = window_defaults();
            s.set("general", "fw_name", "fw.bin");
            // At ten bits a byte, 163840 bytes need about 14 seconds at this rate, which leaves
            // time to raise the signal in mid-transfer.
            s.set("general", "baudrate", "115200");
            s.set("general", "keep_data", "False");
            s.set("general", "keep_wifi_cal", "False");
            for (int i = 0; i < 2; ++i) {
                s.set(item_section(i), "active", "True");
                s.set(item_section(i), "port", sim.ports[i]);
            }
            QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
            // The folder outlives a round, and records left in it by the round before would spoil
            // the count of two lines below.
            QFile::remove(work->path("vesk-records.jsonl"));
            app = std::make_unique<VeskApp>();
            app->services.list = only_these_ports(sim.ports);
            app->load_settings();
            // Has to come before raise(): by default each of these three signals ends the process,
            // and the test run with it.
            app->listen_for_stop_signals();
            panel = std::make_unique<Root>(*app, catalogue());
            QTRY_VERIFY(!panel->chip_choices().isEmpty());
            QSignalSpy closed(panel.get(), &Root::ready_to_close);

            CaptureStdout out;
            panel->pg_start();
            QVERIFY(panel->running());
            // Both transfers under way: each row has taken blocks.
            QTRY_VERIFY_WITH_TIMEOUT(panel->get_item(0).bar > 0 && panel->get_item(1).bar > 0, batch_ms);
            std::raise(sig);
            // The event loop runs while this waits, which lets the stop work its way through. The
            // count has to be exactly one, so a second request to close fails too if it is already
            // there.
            QTRY_VERIFY_WITH_TIMEOUT(closed.count() == 1, batch_ms);
            QVERIFY(!panel->running());
            QVERIFY2(out.text().contains("stopping after the current step"), qPrintable(which));
            for (int i = 0; i < 2; ++i)
                QCOMPARE(panel->get_item(i).status, QString("Stopped"));

            // Each board has its record, and each device saw its transfer cancelled.
            const QList<QByteArray> lines = read_file(work->path("vesk-records.jsonl")).trimmed().split('\n');
            QCOMPARE(lines.size(), 2);
            for (const QByteArray& l : lines)
                QCOMPARE(QJsonDocument::fromJson(l).object().value("status").toString(), QString("Stopped"));
            sim.stop();
            const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
            // The default of -1 makes a missing or unreadable record fail, where a plain toInt()
            // would turn it into a passing 0.
            QCOMPARE(record.value("violations_total").toInt(-1), 0);
            for (int dev = 0; dev < 2; ++dev) {
                const QJsonArray transfers =
                    record.value("devices").toArray().at(dev).toObject().value("transfers").toArray();
                QCOMPARE(transfers.size(), 1);
                QCOMPARE(transfers[0].toObject().value("result").toString(), QString("cancelled"));
            }
            // cleanup() runs once, after the last round. Without these resets the next round's
            // assignment to app would destroy the old app while the old panel built on it still
            // exists.
            panel.reset();
            app.reset();
            RunLog::instance().log_close();
        }
    }

private:
    // Members are destroyed from the last to the first, so even without cleanup() the engine and
    // the panel go before the app, and the app before its folder.
    std::unique_ptr<WorkFolder> work;
    std::unique_ptr<VeskApp> app;
    std::unique_ptr<Root> panel;
    std::unique_ptr<QQmlApplicationEngine> engine;
};

QTEST_MAIN(ManagedWindowTest)
#include "managed_window_test.moc"
