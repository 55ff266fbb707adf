// The window as a line operator meets it, offscreen: a stray key changes no setting,
// no row shows an earlier batch's result, pass and fail differ by colour, a refused
// start says why in the window, and closing while boards run asks first. The ports
// here cannot be opened, so every active row fails at once with "Check PORT".
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "window_fixture.h"
#include "settings/settings.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

// Puts keys, edits, starts and close requests to an offscreen window and checks the settings, row
// words, colours and messages that follow. A test opens its own window with open_window(), giving
// settings as "section/key" pairs, then finds controls by object name and reads the state behind
// them through app and panel. Functions ending in _data fill a table whose rows Qt Test feeds one
// at a time to the test of the same name. cleanup() closes the window after each of those runs, so
// none starts with another's rows or settings.
class OperatorTest : public QObject, protected WindowFixture {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        catalogue();
        QQuickStyle::setStyle("Fusion");
        register_window_types();
    }
    void cleanup() { close_window(); }

    void an_arrow_key_on_a_closed_drop_down_changes_nothing_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("key");    // settings key in [general]
        QTest::addColumn<QString>("stored");
        QTest::newRow("rate") << "baudrate" << "baudrate" << "1000000";
        QTest::newRow("chip") << "chip_select" << "chip_select" << "QuarvT";
    }
    void an_arrow_key_on_a_closed_drop_down_changes_nothing()
    {
        QFETCH(QString, control);
        QFETCH(QString, key);
        QFETCH(QString, stored);
        open_window({{"general/" + key, stored}});
        // Kept so that the keys can be shown to leave the address alone as well as the drop-down's
        // own value.
        const QString offset = app->offset();
        QQuickItem* combo = find_control(control);
        QVERIFY(combo);
        // Key clicks go to whichever item has the focus, so the test waits for it; without the
        // wait the keys could miss the drop-down and the checks would pass for nothing.
        combo->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(combo->hasActiveFocus());
        // The value is compared after the whole sequence, so the keys must not cancel out: Down,
        // Down, Up is a net step of one, and Home at the end would leave the first entry chosen.
        for (Qt::Key k : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_End, Qt::Key_Home})
            QTest::keyClick(window, k);
        QTest::keyClick(window, Qt::Key_3);  // "3000000" by letter search
        // The settings key is also the name of the app's property, so one column serves both this
        // lookup and the line expected in vesk.ini.
        QCOMPARE(app->property(qPrintable(key)).toString(), stored);
        QCOMPARE(app->offset(), offset);
        QVERIFY(read_file(work->path("vesk.ini")).contains((key + " = " + stored).toUtf8()));

        // Opened by the keyboard, the list marks the value shown.
        QTest::keyClick(window, Qt::Key_Space);
        auto* popup = combo->property("popup").value<QObject*>();
        QVERIFY(popup);
        // Opening and closing the list takes turns of the event loop, hence the waits around each
        // key that depends on its state.
        QTRY_VERIFY(popup->property("visible").toBool());
        const QStringList choices = combo->property("model").toStringList();
        QCOMPARE(combo->property("highlightedIndex").toInt(), int(choices.indexOf(stored)));
        // Escape closes the list without taking the marked entry, so merely looking at the choices
        // must leave the setting as it was.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(app->property(qPrintable(key)).toString(), stored);

        // A choice in the opened list is still made by the keyboard, from the value shown.
        const int at = int(choices.indexOf(stored));
        // Takes the entry after the stored one, or the one before it when the stored one is last.
        // In a list of five with at = 4, next is 3 and the key sent below is Up.
        const int next = at + 1 < choices.size() ? at + 1 : at - 1;
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(popup->property("visible").toBool());
        QTest::keyClick(window, next > at ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(app->property(qPrintable(key)).toString(), choices.at(next));
        QCOMPARE(combo->property("currentIndex").toInt(), next);
    }

    void a_scan_and_a_start_clear_every_row_of_the_batch_before()
    {
        open_window({{"item3/active", "True"}, {"item3/port", "/dev/ttyUSB2"}, {"general/fw_name", "fw.bin"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x5a')));
        // Gives every row a full bar, with a pass on even indexes and a failure on odd ones, so
        // that both kinds of old result are there to be cleared. Row index 2, the one that takes
        // part in the batch, gets "OK 25.0s".
        const auto earlier_batch = [this] {
            for (int i = 0; i < max_item; ++i) {
                panel->rows()->set_bar(i, 100);
                panel->rows()->set_status(i, i % 2 ? "VERIFY Fail" : "OK 25.0s");
            }
        };

        earlier_batch();
        panel->port_scan(false);  // the one port found does not answer
        QTRY_VERIFY_WITH_TIMEOUT(panel->property("can_scan").toBool(), scan_ms);
        for (int i = 0; i < max_item; ++i) {
            QCOMPARE(panel->get_item(i).bar, 0);
            QCOMPARE(panel->get_item(i).status, QString());
        }

        // The scan may have changed switches and ports, so the one active row is set up again
        // before the start.
        app->set_item_active(2, true);
        app->set_item_port(2, "/dev/ttyUSB2");
        earlier_batch();
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->property("can_start").toBool(), batch_ms);
        for (int i = 0; i < max_item; ++i) {
            QCOMPARE(panel->get_item(i).bar, 0);
            // Rows that take no part must say "Off" and not keep their old word, which could be
            // read as a result of this batch.
            QCOMPARE(panel->get_item(i).status, QString(i == 2 ? "Check PORT" : "Off"));
        }
    }

    void pass_and_fail_differ_by_colour()
    {
        open_window({});
        struct Case {
            const char* word;
            int bar;
            const char* result;
            QColor fill;
        };
        const QColor green("#1b873f"), red("#c62828"), neutral("#5f6b7a");
        // The bar's length must not decide the colour: "VERIFY Fail" is red at 100 and "PARAM
        // Fail" is red at 0, while "Stopped" stays neutral at 60.
        const Case cases[] = {
            {"OK 12.3s", 100, "pass", green},  {"VERIFY Fail", 100, "fail", red}, {"PARAM Fail", 0, "fail", red},
            {"Programming", 40, "running", neutral}, {"Off", 0, "off", neutral}, {"Stopped", 60, "stopped", neutral},
            {"Check PORT", 0, "fail", red},
        };
        for (int i = 0; i < int(std::size(cases)); ++i) {
            panel->rows()->set_bar(i, cases[i].bar);
            panel->rows()->set_status(i, cases[i].word);
        }
        for (int i = 0; i < int(std::size(cases)); ++i) {
            // Rows count from 0 and their object names from 1, so index 0 is looked up as item1.
            const QString row = QStringLiteral("item%1").arg(i + 1);
            QQuickItem* r = find(window->contentItem(), row);
            QVERIFY(r);
            QCOMPARE(r->property("result").toString(), QString(cases[i].result));
            QQuickItem* bar = find(r, "bar");
            QVERIFY(bar);
            QCOMPARE(bar->property("fill").value<QColor>(), cases[i].fill);
        }
    }

    void a_start_without_an_image_says_so_in_the_window_data()
    {
        QTest::addColumn<QByteArray>("image");  // "-" for no file at all
        QTest::addColumn<QString>("line");
        QTest::newRow("missing") << QByteArray("-") << "cannot open file fw.bin";
        QTest::newRow("empty") << QByteArray() << "image file fw.bin is empty";
    }
    void a_start_without_an_image_says_so_in_the_window()
    {
        QFETCH(QByteArray, image);
        QFETCH(QString, line);
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        // An empty array still creates a file, of zero bytes, which is a different case from no
        // file at all and has its own message.
        if (image != "-")
            QVERIFY(write_file(work->path("fw.bin"), image));
        CaptureStdout out;
        panel->pg_start();
        // Read straight after pg_start() without waiting: the refusal has to be said before the
        // call returns.
        QVERIFY(out.text().contains(line));
        QQuickItem* message = find(window->contentItem(), "message");
        QVERIFY(message);
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->property("text").toString(), line);
    }

    void an_address_or_length_that_is_no_number_is_marked_and_refused_data()
    {
        QTest::addColumn<QString>("field");     // the text field
        QTest::addColumn<QString>("property");  // the panel's validity
        QTest::addColumn<QString>("name");      // as the message names it
        QTest::addColumn<QString>("right");     // a text that puts it right (QuarvT's flash starts at 0x8000000)
        QTest::newRow("address") << "fw_offset" << "offset_valid" << "Address" << "0x8001000";
        QTest::newRow("length") << "fw_len" << "length_valid" << "Length" << "0x1000";
    }
    void an_address_or_length_that_is_no_number_is_marked_and_refused()
    {
        QFETCH(QString, field);
        QFETCH(QString, property);
        QFETCH(QString, name);
        QFETCH(QString, right);
        open_window({{"general/chip_select", "QuarvT"}, {"general/fw_name", "fw.bin"}, {"item1/active", "True"},
                     {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(1024, '\x11')));
        QCOMPARE(panel->property(qPrintable(property)), QVariant(true));
        QQuickItem* edit = find_control(field);
        QVERIFY(edit);
        // Qt emits textEdited for a user's typing and not for a text set from code, so the signal
        // is invoked by hand to take the same path. The letter s is no hexadecimal digit, which
        // makes "0x0s" no number.
        edit->setProperty("text", "0x0s");
        QMetaObject::invokeMethod(edit, "textEdited");
        QCOMPARE(panel->property(qPrintable(property)), QVariant(false));
        QCOMPARE(edit->property("valid"), QVariant(false));

        // Planted so that the check after the wait can show that a refused start leaves the rows
        // as they were.
        panel->rows()->set_status(0, "OK 3.0s");
        CaptureStdout out;
        panel->pg_start();
        const QString said = panel->property("message").toString();
        QVERIFY2(said.startsWith(name + " 0x0s"), qPrintable(said));
        QVERIFY(out.text().contains(said));
        QVERIFY(panel->can_start());
        // Runs the event loop for a moment, so that a batch started by mistake would have time to
        // overwrite the row.
        QTest::qWait(50);
        QCOMPARE(panel->get_item(0).status, QString("OK 3.0s"));

        edit->setProperty("text", right);
        QMetaObject::invokeMethod(edit, "textEdited");
        QCOMPARE(panel->property(qPrintable(property)), QVariant(true));
        QCOMPARE(panel->property("message").toString(), QString());  // put right: nothing stale
    }

    void closing_while_boards_run_asks_and_keeps_the_results_in_view()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"},
                     {"item2/active", "True"}, {"item2/port", "/dev/ttyUSB1"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        QSignalSpy closes(panel, &Root::ready_to_close);
        // The workers' ends reach the window through its event loop, so the batch still
        // runs for the window until the test waits.
        panel->pg_start();
        // close() returns false when the window turns the request down, which is how asking first
        // shows here.
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        auto* dialog = window->findChild<QObject*>("close_dialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        // Invoked by name, as QML would do it. If the call did not get through, the dialog would
        // stay open and the next check would fail.
        QMetaObject::invokeMethod(panel, "keep_running");
        QTRY_VERIFY(!dialog->property("visible").toBool());

        QVERIFY(!window->close());
        QTRY_VERIFY(dialog->property("visible").toBool());
        QMetaObject::invokeMethod(panel, "stop_boards");
        QTRY_VERIFY_WITH_TIMEOUT(panel->property("can_start").toBool(), batch_ms);
        // Leaves time for a late ready_to_close to arrive. None may come: stopping from the
        // question ends the boards but must not take the window and its results away.
        QTest::qWait(100);
        QVERIFY(window->isVisible());
        QCOMPARE(closes.count(), 0);
        QVERIFY(!panel->get_item(0).status.isEmpty());
        QVERIFY(!panel->get_item(1).status.isEmpty());
        // Once the results are on screen, the window closes when asked.
        QVERIFY(window->close());
    }
};

QTEST_MAIN(OperatorTest)
#include "operator_test.moc"
