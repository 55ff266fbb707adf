// The layout compiled into the binary, loaded offscreen: it builds the panel, shows
// ten rows with their four parts, and its controls reach the panel's operations.
#include "records/line_sink.h"
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "window_fixture.h"
#include "settings/settings.h"

#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

// Gives each test its own window and works it from the outside. Before a test, init writes a
// settings file, builds the app on a fixed port list, loads the layout and begins a shift;
// afterwards cleanup takes the parts down in reverse. The tests find items by object name, emit
// their signals or send keys, and read the outcome from the app, the panel or the item's
// properties. What follows at once is compared directly, and what comes through the event loop or
// a worker is awaited with the QTRY macros.
class WindowTest : public QObject, protected WindowFixture {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        catalogue();
        // The style has to be chosen before any QML that imports Qt Quick Controls is loaded, so
        // it is set once here and not in init, which loads the layout for each test.
        QQuickStyle::setStyle("Fusion");
        register_window_types();
    }
    void init()
    {
        work = std::make_unique<WorkFolder>();
        IniStore s = window_defaults();
        // No test creates this file in the working folder, so a start with these settings ends at
        // opening the image. Tests that need a start to get further set another fw_name.
        s.set("general", "fw_name", "missing.bin");
        s.set("item3", "port", "/dev/ttyUSB2");
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        // Replaced before load_settings and build, so the window is filled from this one port and
        // not from the ports of the machine running the tests. Unlike open_window, this leaves
        // services.open as VeskApp set it.
        app->services.list = [] { return QList<PortInfo>{{"/dev/ttyUSB2", "test", "n/a"}}; };
        app->load_settings();
        engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(app->build(*engine));
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
        QVERIFY(window);
        panel = window->findChild<Root*>("root");
        QVERIFY(panel);
        // Runs the event loop until the title is there, so a test begins on a panel that has taken
        // in its settings. A failure here in init makes Qt Test skip the test function.
        QTRY_COMPARE(app->title(), QString("QuarvK 1-10 Brenvik 2.1.0_beta"));
        QVERIFY(panel->begin_shift({{"operator", "op-1"}}));
    }
    // The window and the panel go with the engine, which is destroyed while the app behind it
    // still exists; the run log is closed before the working folder is dropped.
    void cleanup() { close_window(); }

    void the_window_is_600_by_800_with_the_title_and_light_background()
    {
        QCOMPARE(window->width(), window_width);
        QCOMPARE(window->height(), window_height);
        QCOMPARE(window->title(), QString("QuarvK 1-10 Brenvik 2.1.0_beta"));
        // The comparison is exact on 16-bit channels: 0.94 is stored as 61603, while a hex colour
        // of f0 per channel would be 61680 and fail.
        QCOMPARE(window->color(), QColor::fromRgbF(0.94f, 0.94f, 0.94f, 1.0f));
    }

    void ten_rows_each_with_switch_port_bar_and_status()
    {
        for (int i = 1; i <= max_item; ++i) {
            // The part names repeat in each row, so they are looked up under the row's own item.
            // The row is checked first because find_item dereferences the item it starts from.
            QQuickItem* row = find(window->contentItem(), QStringLiteral("item%1").arg(i));
            QVERIFY2(row, qPrintable(QStringLiteral("item%1").arg(i)));
            for (const char* name : {"switch", "port", "bar", "status"})
                QVERIFY2(find(row, name), name);
        }
        auto* port = part("item3", "port");
        QCOMPARE(port->property("displayText").toString(), QString("/dev/ttyUSB2"));
        QCOMPARE(port->property("model").toStringList(), QStringList{"/dev/ttyUSB2"});
    }

    void the_chip_selector_calls_chip_changed()
    {
        auto* chip = control("chip_select");
        // Emits the selector's signal with index 3, which runs its handler as a user's choice
        // would. The title, the offset and the enabled fields must then all follow the new chip
        // without waiting.
        QMetaObject::invokeMethod(chip, "activated", Q_ARG(int, 3));  // QuarvM
        QCOMPARE(app->chip_select(), QString("QuarvM"));
        QCOMPARE(window->title(), QString("QuarvM 1-10 Brenvik 2.1.0_beta"));
        QCOMPARE(control("fw_offset")->property("text").toString(), QString("0x8000000"));
        QCOMPARE(control("fw_len")->property("enabled").toBool(), true);
        QCOMPARE(control("flash_pins")->property("enabled").toBool(), false);
    }

    void a_row_switch_and_the_bulk_buttons_reach_the_settings()
    {
        auto* sw = part("item3", "switch");
        sw->setProperty("checked", true);
        // Setting checked from code does not emit toggled, which stands for a user's action, so
        // the signal is sent by hand to reach the handler.
        QMetaObject::invokeMethod(sw, "toggled");
        QVERIFY(app->item3_active());
        QMetaObject::invokeMethod(control("disable_all"), "clicked");
        QVERIFY(!app->item3_active());
        // The setting also has to flow back: a change made by the bulk button must show on a
        // switch that was set by hand before.
        QCOMPARE(sw->property("checked").toBool(), false);
        QMetaObject::invokeMethod(control("enable_all"), "clicked");
        QVERIFY(app->item3_active());
        // init gives a port to item3 alone, and enabling all rows must leave item1 off.
        QVERIFY(!app->item1_active());
    }

    void the_continuous_switch_sits_beside_start_and_stop_shows_only_while_a_station_runs()
    {
        auto* sw = control("continuous");
        QCOMPARE(sw->property("text").toString(), QString("Continuous"));
        QCOMPARE(sw->parentItem(), control("start")->parentItem());
        QCOMPARE(sw->property("checked").toBool(), false);
        sw->setProperty("checked", true);
        QMetaObject::invokeMethod(sw, "toggled");
        QVERIFY(app->continuous());
        QVERIFY(control("start")->isVisible());
        // The switch only selects the mode: with no station running, Start stays and Stop remains
        // hidden.
        QVERIFY(!control("stop")->isVisible());
        // A refused station start leaves Start in place and says why in the window.
        panel->pg_start();
        // No slot was made active, so the station refuses to start.
        QVERIFY(!panel->station_running());
        QVERIFY(control("start")->isVisible());
        QCOMPARE(control("message")->property("text").toString(), QString("continuous production needs an active slot"));
        app->set_continuous(false);
        QCOMPARE(sw->property("checked").toBool(), false);
    }

    void records_waiting_for_the_line_database_show_in_a_banner_until_they_went_out()
    {
        // A line sink whose state the test sets, as the line's sync thread reports it.
        struct Sink final : LineSink {
            void record_appended(const QString&) override {}
            LineState state() const override { return now; }
            LineState now;
        };
        // The sink has no signal to announce a change of its state, so the window has to ask for
        // it again. That is why both the showing and the hiding of the banner are awaited.
        auto sink = std::make_shared<Sink>();
        sink->now.on = true;
        sink->now.waiting = 37;
        // Built from local time and turned into UTC, so the expected 14:02 holds in whatever time
        // zone the test runs, as the banner shows local time.
        sink->now.last_contact = QDateTime(QDate(2026, 3, 5), QTime(14, 2)).toUTC();
        set_line_sink(sink);
        QTRY_VERIFY(control("line_banner")->isVisible());
        QCOMPARE(control("line_banner")->property("text").toString(),
                 QString("line database: 37 records waiting, last contact 14:02"));
        // The line stays on; a waiting count of 0 is enough to hide the banner.
        sink->now.waiting = 0;
        QTRY_VERIFY(!control("line_banner")->isVisible());
        // The sink is set for the whole process, so it is taken out before the next test builds
        // its window.
        set_line_sink(nullptr);
    }

    void a_running_station_shows_stop_in_starts_place_and_its_rows_phase_and_counts()
    {
        // A slot whose port node does not exist has no board: it waits until Stop.
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x5a')));
        // An image that can be read is needed here, as the missing.bin of init would end the start
        // before the station ran.
        app->set_fw_name(work->path("fw.bin"));
        app->set_item3_port(work->path("no-such-port"));
        app->set_item3_active(true);
        app->set_continuous(true);
        QMetaObject::invokeMethod(control("start"), "clicked");
        QVERIFY(panel->station_running());
        QTRY_VERIFY(control("stop")->isVisible());
        QVERIFY(!control("start")->isVisible());
        QTRY_COMPARE(part("item3", "status")->property("text").toString(), QString("Waiting for board"));
        QCOMPARE(part("item3", "counts")->property("text").toString(), QString("0 passed\n0 failed"));
        QVERIFY(part("item3", "counts")->isVisible());
        QVERIFY(!part("item1", "counts")->isVisible());  // a slot that takes no part
        QVERIFY(control("summary")->property("text").toString().startsWith("Station: "));

        QMetaObject::invokeMethod(control("stop"), "clicked");
        // Stop is a request: the station ends some time after the click, so its end is awaited for
        // up to batch_ms before the final texts are read.
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        QTRY_VERIFY(control("start")->isVisible());
        QVERIFY(!control("stop")->isVisible());
        QCOMPARE(part("item3", "status")->property("text").toString(), QString("Stopped"));
        QVERIFY(control("summary")->property("text").toString().endsWith(" · stopped"));
    }

    void the_start_button_calls_pg_start()
    {
        CaptureStdout out;
        QMetaObject::invokeMethod(control("start"), "clicked");
        // The counter rises even for a start that fails on its image. Both checks follow the click
        // without waiting, so the message must be printed before the handler returns.
        QCOMPARE(panel->counter(), 1);
        QCOMPARE(out.text(), QString("cannot open file missing.bin\n"));
    }

    void start_and_scan_have_shortcuts_shown_on_their_buttons()
    {
        QVERIFY(control("start")->property("text").toString().contains("F5"));
        QVERIFY(control("scan")->property("text").toString().contains("F6"));
        // Shortcuts reach the active window, so it is activated and exposed before keys are sent.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        CaptureStdout out;
        QTest::keyClick(window, Qt::Key_F5);
        QCOMPARE(panel->counter(), 1);
        // Ctrl+Return is a second shortcut for Start; the counter going from 1 to 2 shows that
        // each key press started exactly once.
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(panel->counter(), 2);
        QCOMPARE(out.text(), QString("cannot open file missing.bin\ncannot open file missing.bin\n"));
        QTest::keyClick(window, Qt::Key_F6);
        // A scan runs on after the key press, and can_scan turning true again marks its end.
        // Reading the port earlier could still give the old one.
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_scan(), scan_ms);
        QCOMPARE(app->item3_port(), QString("NONE"));  // the scan ran: no device answered
    }

    void the_status_text_is_large_and_grows_with_the_window()
    {
        QQuickItem* status = part("item1", "status");
        // The font size depends on the laid-out size, so it is read once the item has a height.
        QTRY_VERIFY(status->height() > 0);
        const int small = status->property("font").value<QFont>().pixelSize();
        QVERIFY2(small >= 16, qPrintable(QString::number(small)));
        window->resize(window_width * 2, window_height * 2);
        // At twice the window size the text must grow by more than half: from 16 pixels it has to
        // pass 24. That leaves room for rounding and margins.
        QTRY_VERIFY(status->property("font").value<QFont>().pixelSize() > small * 3 / 2);
    }

    void keyboard_focus_is_ringed_on_every_kind_of_control()
    {
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (const char* name : {"start", "scan", "chip_select", "chk_verification"}) {
            QQuickItem* c = control(name);
            QQuickItem* ring = find(c, "focus_ring");
            QVERIFY2(ring, name);
            QVERIFY2(!ring->isVisible(), name);
            // The Tab reason marks the focus as coming from the keyboard, which is the case in
            // which the ring must show. The check before it makes sure the ring was not visible
            // already.
            c->forceActiveFocus(Qt::TabFocusReason);
            QTRY_VERIFY2(ring->isVisible(), name);
        }
        // Each row has an item named "switch", so this one is reached through its row.
        QQuickItem* sw = part("item1", "switch");
        sw->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(find(sw, "focus_ring")->isVisible());
    }
};

// Runs the private slots in the order they are declared, with init and cleanup around each test.
// The moc include after it is needed because a Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
