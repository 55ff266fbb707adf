// The window through a shift, offscreen: every result stays readable and honest, a
// refused start is never mistaken for a run, stale lines go, the keyboard works as an
// operator expects, and one folder has one window. Ports here cannot be opened unless a
// test starts vesk-sim, so every active row of a batch fails at once with "Check PORT".
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "window_fixture.h"
#include "settings/settings.h"

#include <QFont>
#include <QTextOption>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

class ShiftTest : public QObject, protected WindowFixture {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        catalogue();
        // The style has to be chosen and the types registered before the first window is loaded,
        // because Qt Quick Controls takes its style when its controls are first loaded.
        QQuickStyle::setStyle("Fusion");
        register_window_types();
    }
    void cleanup()
    {
        // The window goes first, while the variable is still as it was at its opening; clearing
        // the variable then keeps extra ports from reaching the next test.
        close_window();
        qunsetenv(extra_ports_env);
    }

    void the_scene_is_drawn_in_software_without_a_gpu_data()
    {
        QTest::addColumn<bool>("render_node");
        QTest::addColumn<QString>("renderer");
        QTest::addColumn<bool>("software");
        // Without a render node the answer is software, whatever the renderer is called. With one,
        // the name decides: llvmpipe and softpipe draw on the processor, and an empty name means
        // no context could be had.
        QTest::newRow("no render node") << false << "" << true;
        QTest::newRow("llvmpipe") << true << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
        QTest::newRow("softpipe") << true << "softpipe" << true;
        QTest::newRow("no context") << true << "" << true;
        QTest::newRow("a GPU") << true << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
    }
    void the_scene_is_drawn_in_software_without_a_gpu()
    {
        QFETCH(bool, render_node);
        QFETCH(QString, renderer);
        QFETCH(bool, software);
        QCOMPARE(prefer_software_scene(render_node, renderer), software);
    }

    void a_port_shows_the_part_of_its_name_that_differs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("all");
        QTest::addColumn<QString>("shown");
        // The first two names differ only in their serial number, the third also in its make.
        const QString a = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0";
        const QString b = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K7W2P-if00-port0";
        const QString c = "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_0001-if00-port0";
        // Short names lose only "/dev/". They are not cut down to the digit that differs, as "3"
        // alone would tell nobody which port it is.
        QTest::newRow("short") << "/dev/ttyUSB3" << QStringList{"/dev/ttyUSB3", "/dev/ttyUSB4"} << "ttyUSB3";
        QTest::newRow("pseudo-terminal") << "/dev/pts/7" << QStringList{"/dev/pts/7", "/dev/pts/8"} << "pts/7";
        // The parts both names share become dots, but the cut falls at a separator. A10K3Z4Q and
        // A10K7W2P both begin with A10K, and still the whole serial number is shown.
        QTest::newRow("serial numbers") << a << QStringList{a, b} << "…A10K3Z4Q…";
        QTest::newRow("the other") << b << QStringList{a, b} << "…A10K7W2P…";
        // Only "usb" at the front and "if00-port0" at the end are shared, so the make and the
        // model stay in the label.
        QTest::newRow("another make") << c << QStringList{a, c} << "…Silicon_Labs_CP2102_USB_to_UART_0001…";
        // With nothing to compare against, the whole last part of the path is shown. "NONE" in the
        // list is no port name and must not change that.
        QTest::newRow("alone") << a << QStringList{a} << "usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0";
        QTest::newRow("none among them") << a << QStringList{"NONE", a} << "usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0";
    }
    void a_port_shows_the_part_of_its_name_that_differs()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, all);
        QFETCH(QString, shown);
        QCOMPARE(port_label(name, all), shown);
    }

    void rows_with_long_stable_names_can_be_told_apart()
    {
        const QString a = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z4Q-if00-port0";
        const QString b = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K7W2P-if00-port0";
        // Both names are stored in the rows and also passed as ports on offer, so that they count
        // as present.
        open_window({{"item1/port", a}, {"item2/port", b}}, {a, b});
        const QString one = part("item1", "port_label")->property("text").toString();
        const QString two = part("item2", "port_label")->property("text").toString();
        QCOMPARE(one, QString("…A10K3Z4Q…"));
        QCOMPARE(two, QString("…A10K7W2P…"));
        // The label is shortened, so the list that opens has to be wide enough for the long names.
        QVERIFY(part("item1", "port")->property("popup").value<QObject*>()->property("width").toReal() >= 500);
    }

    void an_address_outside_the_chip_is_marked_refused_and_never_counted()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // Taken once the window is open, so that anything written during the opening is already in
        // it and the later comparison can be byte for byte.
        const QByteArray stored = read_file(work->path("vesk.ini"));
        QQuickItem* field = control("fw_offset");
        type_into(field, "0xFFFFFFFF");
        QVERIFY(!panel->offset_valid());
        QVERIFY2(panel->offset_problem().contains("past the limit"), qPrintable(panel->offset_problem()));
        QVERIFY(control("offset_problem")->isVisible());
        // Not stored while it cannot be used.
        QCOMPARE(read_file(work->path("vesk.ini")), stored);

        CaptureStdout out;
        // The start is refused before any row is touched: no status, no failure in the totals, and
        // the counter stays at 0, unlike a start refused for a missing image, which does count.
        panel->pg_start();
        QVERIFY(!panel->running());
        QVERIFY(panel->not_started());
        QCOMPARE(panel->get_item(0).status, QString());
        QCOMPARE(panel->total_failed(), 0);
        QCOMPARE(panel->counter(), 0);
        QVERIFY(out.text().contains("Address 0xFFFFFFFF: "));

        // One valid address undoes all of it: the field is valid, the value is stored, and the
        // line about the refusal goes.
        type_into(field, "0x1000");
        QVERIFY(panel->offset_valid());
        QCOMPARE(app->offset(), QString("0x1000"));
        QVERIFY(read_file(work->path("vesk.ini")).contains("offset = 0x1000"));
        QCOMPARE(panel->message(), QString());
    }

    void a_stopped_batch_is_neutral_and_counted_apart()
    {
        Sim sim(2, {"--pace"});
        QCOMPARE(sim.ports.size(), 2);
        // 1 MiB is large enough for both transfers to be still under way when Escape is pressed.
        QByteArray image(1024 * 1024, Qt::Uninitialized);
        quint32 x = 99;
        for (char& c : image) {
            // A fixed seed gives the same image on every run, without long repeats. The sum wraps
            // at 32 bits, and the top byte is used because the low bits of such a sequence vary
            // poorly. From 99 the first value is 1178692198, whose top byte is 0x46.
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        open_window({{"general/fw_name", "fw.bin"}, {"general/keep_data", "False"}, {"general/keep_wifi_cal", "False"},
                     {"item1/active", "True"}, {"item1/port", sim.ports[0]},
                     {"item2/active", "True"}, {"item2/port", sim.ports[1]}},
                    sim.ports, true);
        QVERIFY(write_file(work->path("fw.bin"), image));
        panel->pg_start();
        QVERIFY(panel->running());
        QTRY_VERIFY(control("stop")->isVisible());
        QVERIFY(!control("start")->isVisible());
        // Both bars have to be above zero first, so that Escape meets two boards being written and
        // not rows that are still connecting.
        QTRY_VERIFY_WITH_TIMEOUT(panel->get_item(0).bar > 0 && panel->get_item(1).bar > 0, batch_ms);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        for (const char* row : {"item1", "item2"}) {
            QQuickItem* r = find(window->contentItem(), row);
            QCOMPARE(part(row, "status")->property("text").toString(), QString("Stopped"));
            // Grey tones, so a batch the operator stopped is not taken for a failed one.
            QCOMPARE(r->property("color").value<QColor>(), QColor("#e4e7eb"));
            QCOMPARE(r->property("tone").value<QColor>(), QColor("#5f6b7a"));
        }
        QCOMPARE(panel->get_item(0).result, RowResult::Stopped);
        QCOMPARE(panel->batch_stopped(), 2);
        // A stopped row belongs to its own count and must be left out of the failures, in the
        // batch as in the totals.
        QCOMPARE(panel->batch_failed(), 0);
        QCOMPARE(panel->total_failed(), 0);
        QCOMPARE(panel->total_stopped(), 2);
        QVERIFY(control("summary")->property("text").toString().contains("2 stopped"));
        QVERIFY(control("start")->isVisible());
    }

    void a_failure_stays_red_on_its_row_until_acknowledged_with_reset_off()
    {
        // Reset off, adapters plugged, as on a fixture: a finished board goes on
        // listening at the raised rate and says nothing at 115200, which is no evidence
        // that it has gone.
        Sim sim(2, {"--control", "--flash-size", "65536", "--fault", "1:wronghash"});
        QCOMPARE(sim.ports.size(), 2);
        QByteArray image(8 * 1024, Qt::Uninitialized);
        quint32 x = 5;
        for (char& c : image) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        open_window({{"general/fw_name", "fw.bin"}, {"general/keep_data", "False"}, {"general/keep_wifi_cal", "False"},
                     {"general/reset_dev", "False"}, {"production/continuous", "True"},
                     {"item1/active", "True"}, {"item1/port", sim.ports[0]},
                     {"item2/active", "True"}, {"item2/port", sim.ports[1]}},
                    sim.ports, true);
        QVERIFY(write_file(work->path("fw.bin"), image));
        panel->pg_start();
        QVERIFY(panel->station_running());
        // The row's own count of failures is awaited, since in continuous mode the station goes on
        // and never reaches an end by itself.
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(1).failed, 1, batch_ms);
        QTRY_VERIFY(panel->rows()->latched(1));
        QQuickItem* row2 = find(window->contentItem(), "item2");
        // Many removal checks' time later the failure is still on its row.
        QTest::qWait(5000);
        QCOMPARE(row2->property("result").toString(), QString("fail"));
        QCOMPARE(part("item2", "status")->property("text").toString(), QString("VERIFY Fail"));
        QVERIFY(part("item2", "reason")->property("text").toString().contains("acknowledge"));
        QVERIFY(panel->rows()->latched(1));

        // A click on the row: seen. The slot lets go of the result; the board, still in
        // place and answering at its raised rate, is asked to be taken off.
        const QPointF at = part("item2", "status")->mapToScene(QPointF(10, 5));
        QTest::mouseClick(window, Qt::LeftButton, {}, at.toPoint());
        // Checked without waiting: the click itself must release the result. The new status comes
        // from the station's next look at the board and is awaited.
        QVERIFY(!panel->rows()->latched(1));
        QTRY_COMPARE_WITH_TIMEOUT(part("item2", "status")->property("text").toString(), QString("Remove board"), batch_ms);
        QVERIFY(row2->property("result").toString() != "fail");

        // Another faulty board on the slot: its failure is held again, and its row's
        // number key acknowledges it.
        QVERIFY(sim.act("swap 1 wronghash"));
        // The count is per row and goes on: the first board made it 1 and this one makes it 2.
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(1).failed, 2, batch_ms);
        QTRY_VERIFY(panel->rows()->latched(1));
        QTest::keyClick(window, Qt::Key_2);
        QVERIFY(!panel->rows()->latched(1));
        QTRY_COMPARE_WITH_TIMEOUT(part("item2", "status")->property("text").toString(), QString("Remove board"), batch_ms);
        // A good board swapped on slot 1 is programmed once more.
        QVERIFY(sim.act("swap 0"));
        // The first board on this slot and the swapped one make 2. The held failure on the other
        // slot must not keep this one from working.
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 2, batch_ms);

        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        // Two faulty boards, two failures: holding a result and acknowledging it must not count it
        // again.
        QCOMPARE(panel->total_failed(), 2);
        // The simulator is stopped before its record is read, so the record covers the whole run.
        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        // Nothing reached a board at a rate it was not listening at: the removal checks
        // talk to a finished board at the rate it was left at.
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        // Every board was programmed once: none twice for staying in place.
        for (int dev : {0, 1}) {
            const QJsonObject d = record.value("devices").toArray().at(dev).toObject();
            // The board now in place is listed apart from those swapped out, so both lists are
            // checked.
            QCOMPARE(d.value("transfers").toArray().size(), 1);
            for (const QJsonValue& b : d.value("past_boards").toArray())
                QCOMPARE(b.toObject().value("transfers").toArray().size(), 1);
        }
    }

    void a_long_reason_is_cut_at_a_word_never_in_one()
    {
        // At the default size a long reason does not fit its row: the row gets the
        // whole of it, and the label breaks it between words and leaves the rest off
        // (the whole reason is its tip), rather than cutting a word at either end.
        open_window({{"item1/active", "True"}});
        const QString reason = QStringLiteral(
            "xmodem transfer except, maybe losing uart adapter between the hub and the fixture's third contact row");
        panel->rows()->set_status(0, QStringLiteral("XMODEM Fail"), reason);
        QQuickItem* label = part("item1", "reason");
        // The label may hold more than the reason, so only its presence is checked. The text must
        // be whole even while the display leaves part of it off.
        QTRY_VERIFY(label->property("text").toString().contains(reason));
        QTRY_VERIFY(label->property("truncated").toBool());
        QCOMPARE(label->property("elide").toInt(), int(Qt::ElideNone));
        QCOMPARE(label->property("wrapMode").toInt(), int(QTextOption::WordWrap));
        // Wider, the same reason fits whole.
        window->resize(window->width() * 3, window->height());
        QTRY_VERIFY(!label->property("truncated").toBool());
    }

    void a_refused_start_says_not_started_over_the_last_rows()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // A real run comes first, so the rows carry an old "Check PORT" that could be mistaken for
        // the result of the refused start.
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QCOMPARE(panel->get_item(0).status, QString("Check PORT"));
        QVERIFY(!control("not_started")->isVisible());

        QFile::remove(work->path("fw.bin"));
        CaptureStdout out;
        panel->pg_start();
        QVERIFY(panel->not_started());
        QVERIFY(control("not_started")->isVisible());
        // The file is back: the line that said it could not be read goes.
        QVERIFY(panel->message().startsWith("cannot open file"));
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // watch_ports() also looks at the image again, and clears the message once the file can be
        // read, without another start.
        panel->watch_ports();
        QCOMPARE(panel->message(), QString());
        panel->pg_start();
        // An accepted start takes the "not started" mark away at once, before any row has ended.
        QVERIFY(!panel->not_started());
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
    }

    void the_close_question_goes_when_the_boards_end_and_the_stop_line_with_it()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        // The workers' ends reach the window through its event loop.
        panel->pg_start();
        // No event loop turn lies between the start and this call, so the panel still counts the
        // boards as running even if their ports have already failed. close() returns false and the
        // question appears instead.
        QVERIFY(!window->close());
        auto* dialog = window->findChild<QObject*>("close_dialog");
        QTRY_VERIFY(dialog->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        // Nobody answers the dialog here. It has to go by itself once there is nothing left to
        // stop, and the panel must forget that a close was asked for.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(!panel->close_asked());

        panel->pg_start();
        panel->stop_boards();
        // The line is read before the event loop can deliver the ends of the rows, which then take
        // it away.
        QVERIFY(panel->message().startsWith("stopping"));
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QCOMPARE(panel->message(), QString());
    }

    void a_scan_leaves_no_summary_of_the_rows_it_cleared()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QVERIFY(control("summary")->property("text").toString().startsWith("Batch: "));
        QVERIFY(panel->batch_shown());
        // A scan clears the rows, so a summary left over from them would describe results no
        // longer on the screen.
        panel->port_scan(false);
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_scan(), scan_ms);
        QVERIFY(!panel->batch_shown());
        QCOMPARE(control("summary")->property("text").toString(), QString("Batch: none yet"));
    }

    void rows_never_overlap_and_the_settings_fold_while_boards_run()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item3/active", "True"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        window->resize(1024, 700);
        // The least height is read from the window itself and then held to at least 40, so the
        // check follows the layout but still has a floor.
        const int least = window->property("row_min").toInt();
        QVERIFY(least >= 40);
        QTRY_VERIFY(rows_apart(least));
        QVERIFY(control("chk_verification")->isVisible());

        // A station whose port node does not exist waits until Stop: boards "run".
        app->set_item3_port(work->path("no-such-port"));
        app->set_continuous(true);
        panel->pg_start();
        QVERIFY(panel->running());
        QTRY_VERIFY(!control("chk_verification")->isVisible());
        QVERIFY(control("settings_line")->isVisible());
        QTRY_VERIFY(rows_apart(least));
        // Sends the button's own signal, so the result does not depend on where the button is
        // while the layout is changing.
        QMetaObject::invokeMethod(control("stop"), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(!panel->running(), batch_ms);
        // Folded after the run too, so every row's result stays in view, until the
        // operator opens them; and the operator may fold them again.
        QTest::qWait(50);
        QVERIFY(!control("chk_verification")->isVisible());
        QVERIFY(rows_apart(least));
        QMetaObject::invokeMethod(control("settings_fold"), "clicked");
        QTRY_VERIFY(control("chk_verification")->isVisible());
        QMetaObject::invokeMethod(control("settings_fold"), "clicked");
        QTRY_VERIFY(!control("chk_verification")->isVisible());
    }

    void the_status_word_summary_and_totals_are_large_and_grow()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        panel->pg_start();
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        QQuickItem* status = part("item1", "status");
        QCOMPARE(status->property("text").toString(), QString("Check PORT"));
        QVERIFY(status->property("font").value<QFont>().pixelSize() >= 24);
        // A text item may shrink its font to fit its room, so both the wanted size and the
        // smallest one allowed have to be 24 or more.
        QVERIFY(status->property("minimumPixelSize").toInt() >= 24);
        // The word fits its room at that size: it is not shrunk below it.
        QTRY_VERIFY(status->property("contentWidth").toReal() <= status->width() + 1);
        const int summary = font_px("summary");
        const int totals = font_px("totals");
        QVERIFY(summary >= 18);
        QVERIFY(totals >= 14);
        // The sizes were noted before this, so that growth can be checked without fixing exact
        // numbers for the larger window.
        window->resize(window_width * 2, window_height * 2);
        QTRY_VERIFY(font_px("summary") > summary);
        QTRY_VERIFY(font_px("totals") > totals);
    }

    void enter_presses_the_focused_button_and_answers_the_close_question()
    {
        open_window({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"}});
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(4096, '\x22')));
        QQuickItem* start = control("start");
        // The focus is given as the Tab key would give it, and the key press is sent only after
        // the item has it.
        start->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(start->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_Return);
        // One press must make exactly one start; a button and a window shortcut both answering the
        // key would make two.
        QCOMPARE(panel->counter(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
        // The workers' ends reach the window through its event loop.
        panel->pg_start();
        QVERIFY(!window->close());
        auto* dialog = window->findChild<QObject*>("close_dialog");
        QTRY_VERIFY(dialog->property("visible").toBool());
        QQuickItem* stop = qobject_cast<QQuickItem*>(window->findChild<QObject*>("stop_boards"));
        QVERIFY(stop);
        stop->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(stop->hasActiveFocus());
        // Key_Enter is the key on the number pad and Key_Return, used above, the main one. Both
        // have to work.
        QTest::keyClick(window, Qt::Key_Enter);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
    }

    void banners_stay_while_no_run_log_or_record_is_kept()
    {
        // The record file's folder does not exist; "save_log" asks for a log that is not open.
        open_window({{"general/save_log", "True"}, {"record/file", "no-such-folder/records.jsonl"}});
        QTRY_VERIFY(control("record_banner")->isVisible());
        QVERIFY(control("record_banner")->property("text").toString().startsWith("No record: "));
        QVERIFY(control("log_banner")->isVisible());
        // Once the cause is gone, the next look by watch_ports() takes the banner away, with no
        // restart and no change of settings. The log banner below follows the same rule.
        QVERIFY(QDir(work->path("")).mkdir("no-such-folder"));
        panel->watch_ports();
        QTRY_VERIFY(!control("record_banner")->isVisible());
        RunLog::instance().log_open();
        panel->watch_ports();
        QTRY_VERIFY(!control("log_banner")->isVisible());
    }

    void a_run_log_or_record_file_taken_away_is_said_in_the_window()
    {
        open_window({{"general/save_log", "True"}, {"log/folder", "logs"}});
        RunLog::instance().log_open();
        panel->watch_ports();
        QTRY_VERIFY(!control("log_banner")->isVisible());

        // A record file removed while boards run: the next record goes to a new file,
        // and the window's message line says so, without a scan or a start.
        BatchRecord batch;
        batch.file = RecordFile::open(work->path("records.jsonl"));
        QVERIFY(batch.file);
        UnitRecord rec;
        QVERIFY(unit_record_write(batch, rec));
        QVERIFY(QFile::remove(work->path("records.jsonl")));
        QVERIFY(unit_record_write(batch, rec));
        QTRY_VERIFY(panel->message().startsWith("record file "));
        QVERIFY2(panel->message().contains("was removed; the records go on in a new file"), qPrintable(panel->message()));
        QVERIFY(QFile::exists(work->path("records.jsonl")));

        // The run log's folder replaced by a file: the next line finds no place for a
        // log, and the banner comes back by itself.
        QVERIFY(QDir(work->path("logs")).removeRecursively());
        QVERIFY(write_file(work->path("logs"), "not a folder"));
        RunLog::instance().log_print("a line with nowhere to go");
        QVERIFY(!RunLog::instance().is_open());
        QTRY_VERIFY(control("log_banner")->isVisible());
    }

    void the_window_says_in_a_window_why_it_does_not_open()
    {
        // This engine has no application or panel behind it, as the message is needed just when
        // those could not be set up. value(0) gives null if nothing was loaded, which the check
        // below catches.
        QQmlApplicationEngine refusal;
        QVERIFY(load_refusal(refusal, "cannot use the station folder /x: Permission denied"));
        auto* w = qobject_cast<QQuickWindow*>(refusal.rootObjects().value(0));
        QVERIFY(w);
        auto* text = w->findChild<QObject*>("refusal_text");
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QString("cannot use the station folder /x: Permission denied"));
    }

    void a_second_window_on_one_folder_is_refused()
    {
        work = std::make_unique<WorkFolder>();
        VeskApp first;
        // An empty answer means the folder was claimed. The first object has to stay alive while
        // the second asks, since it holds the claim.
        QCOMPARE(first.claim_folder(), QString());
        VeskApp second;
        // Both objects are in one process, so the claim must also keep out a second holder within
        // the same process.
        const QString refused = second.claim_folder();
        QVERIFY2(refused.startsWith("Another vesk window (process "), qPrintable(refused));
    }

    void a_change_writes_only_its_own_key()
    {
        work = std::make_unique<WorkFolder>();
        VeskApp one;
        one.load_settings();
        VeskApp other;  // read the same file before the change
        other.load_settings();
        // Each object holds a copy of the file from before either change. If set_baudrate() wrote
        // its whole copy, the old "verification" would come back and the first change would be
        // lost.
        one.set_verification(false);
        other.set_baudrate("921600");
        const IniStore disk = load_ini_file(settings_file_name).store;
        QCOMPARE(disk.value("general", "verification").value_or(QString()), QString("False"));
        QCOMPARE(disk.value("general", "baudrate").value_or(QString()), QString("921600"));
    }

private:
    // Row i's bottom lies above row i+1's top, and every row has its least height.
    bool rows_apart(int least)
    {
        // Begins above the window's top edge, so the first row passes even at height 0.
        qreal last_bottom = -1;
        for (int i = 1; i <= max_item; ++i) {
            QQuickItem* row = find(window->contentItem(), QStringLiteral("item%1").arg(i));
            if (!row || row->height() < least)
                return false;
            // Mapped to the scene, so that rows inside different parents can be compared. A row at
            // 100 with height 40 ends at 140, and the next may start at 140 but not at 139.
            const QPointF top = row->mapToItem(nullptr, QPointF(0, 0));
            if (top.y() < last_bottom)
                return false;
            last_bottom = top.y() + row->height();
        }
        return true;
    }
    // Qt gives -1 here for a font set in points, so the sizes compared in these tests have to be
    // set in pixels.
    int font_px(const char* name) { return control(name)->property("font").value<QFont>().pixelSize(); }
    void type_into(QQuickItem* field, const QString& text)
    {
        // Setting the text from code does not send textEdited, which Qt keeps for the user's own
        // typing, so it is sent by hand to reach what the window does on an edit.
        field->setProperty("text", text);
        QMetaObject::invokeMethod(field, "textEdited");
    }
};

QTEST_MAIN(ShiftTest)
#include "shift_test.moc"
