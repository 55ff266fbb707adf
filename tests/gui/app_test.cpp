// The application object: its properties over "vesk.ini" in the working folder, the
// window defaults, the write-back of every change and the run log's lifecycle.
#include "records/run_log.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "gui_support.h"
#include "settings/settings.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

namespace {

// Every window-default key present, plus what the command mode never uses.
QByteArray full_file()
{
    // Starting from the complete set of defaults leaves a load with nothing to add, so tests can
    // compare the file byte for byte afterwards. The appended sections stand for content the
    // window must carry through its own write-backs.
    QByteArray s = window_defaults().serialize().toUtf8();
    s += "[custom]\nalpha = 1\nbeta = two words\n\n[item15]\nactive = True\nport = /dev/ttyUSB9\n\n";
    return s;
}

} // namespace

// Qt Test runs each private slot as a test, except init, cleanup and the slot ending in _data,
// which fills the table for the test of the same name. Tests share no files: each works on the
// "vesk.ini" of its own WorkFolder.
class AppTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each row of a data-driven test too, so no row sees the file the previous one
    // changed.
    void init() { work = std::make_unique<WorkFolder>(); }
    void cleanup()
    {
        // The run log is one instance for the whole process. A failed check returns from the test
        // at once, perhaps between on_start and on_stop, so the log is closed here, before the
        // folder goes away.
        RunLog::instance().log_close();
        work.reset();
    }

    void first_start_without_a_file_runs_on_window_defaults_and_writes_them()
    {
        VeskApp app;
        app.load_settings();
        QCOMPARE(app.chip_select(), QString("QuarvK"));
        QCOMPARE(app.baudrate(), QString("1000000"));
        QCOMPARE(app.verification(), true);
        QCOMPARE(app.theme(), QString("light"));
        for (int slot = 0; slot < max_item; ++slot) {
            QCOMPARE(app.item_active(slot), false);
            QCOMPARE(app.item_port(slot), QString("NONE"));
        }
        QCOMPARE(app.item10_serial(), QString("10"));
        // No setter has been called: loading alone must have created the file.
        QCOMPARE(QString::fromUtf8(read_file(work->path("vesk.ini"))), window_defaults().serialize());
        QCOMPARE(app.settings_error(), QString());
    }

    void a_complete_file_with_foreign_sections_is_left_byte_for_byte()
    {
        QVERIFY(write_file(work->path("vesk.ini"), full_file()));
        VeskApp app;
        app.load_settings();
        QCOMPARE(read_file(work->path("vesk.ini")), full_file());
    }

    void a_change_reaches_the_file_at_once_and_nothing_else_changes()
    {
        QVERIFY(write_file(work->path("vesk.ini"), full_file()));
        VeskApp app;
        app.load_settings();
        // The spy is attached after the load, so it counts only what the setters emit. Of the
        // three calls below just set_baudrate may raise this signal, hence the count of 1.
        QSignalSpy spy(&app, &VeskApp::baudrate_changed);
        app.set_baudrate("921600");
        app.set_item3_port("/dev/ttyUSB2");
        app.set_keep_data(false);
        QCOMPARE(spy.count(), 1);
        QByteArray expected = full_file();
        expected.replace("baudrate = 1000000", "baudrate = 921600");
        expected.replace("keep_data = True", "keep_data = False");
        // The section header is part of the search text because replace changes every match, and
        // "port = NONE" alone would also hit other items. If a search text were not found, the
        // expected bytes would keep the old value and the comparison would fail.
        expected.replace("[item3]\nactive = False\nserial = 3\nport = NONE", "[item3]\nactive = False\nserial = 3\nport = /dev/ttyUSB2");
        QCOMPARE(read_file(work->path("vesk.ini")), expected);
    }

    void the_continuous_switch_lives_in_production_and_is_kept_by_the_write_back()
    {
        // Not a window default: a first start writes no such section and runs batches.
        {
            // The inner scope destroys this object before the next one loads, so the second can
            // know the switch only from the file.
            VeskApp app;
            app.load_settings();
            QCOMPARE(app.continuous(), false);
            QVERIFY(!read_file(work->path("vesk.ini")).contains("[production]"));
            QSignalSpy spy(&app, &VeskApp::continuous_changed);
            app.set_continuous(true);
            QCOMPARE(spy.count(), 1);
            QCOMPARE(load_ini_file(work->path("vesk.ini")).store.value("production", "continuous"), QString("True"));
        }
        // The next window opens with it on, and its own changes keep the section.
        VeskApp app;
        app.load_settings();
        QCOMPARE(app.continuous(), true);
        app.set_baudrate("921600");
        const IniStore after = load_ini_file(work->path("vesk.ini")).store;
        QCOMPARE(after.value("production", "continuous"), QString("True"));
        QCOMPARE(after.value("general", "baudrate"), QString("921600"));
        // Switching off stores "False"; the key is not removed again.
        app.set_continuous(false);
        QCOMPARE(load_ini_file(work->path("vesk.ini")).store.value("production", "continuous"), QString("False"));
    }

    void missing_keys_are_added_and_present_ones_keep_their_values()
    {
        QVERIFY(write_file(work->path("vesk.ini"),
                           "[general]\nbaudrate = 9600\nchip_select = QuarvT\n\n[other]\nk = v\n\n"));
        VeskApp app;
        app.load_settings();
        const QString text = QString::fromUtf8(read_file(work->path("vesk.ini")));
        // Added keys follow the ones already in the section: baudrate and chip_select keep their
        // places and parity comes next. Whole sections that were absent go after the last existing
        // one, so [quarvv] follows [other].
        QVERIFY(text.startsWith("[general]\nbaudrate = 9600\nchip_select = QuarvT\nparity = NONE\n"));
        QVERIFY(text.contains("[other]\nk = v\n\n[quarvv]\n"));
        QCOMPARE(app.baudrate(), QString("9600"));
        QCOMPARE(app.chip_select(), QString("QuarvT"));
        QCOMPARE(app.item1_port(), QString("NONE"));
    }

    void booleans_read_by_configbool_and_are_stored_as_true_or_false_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("reads");
        // A number or "off" does not read as false: "0" and "off" give true just as "maybe" does,
        // while "No", "FALSE" and an empty value give false.
        QTest::newRow("maybe") << "maybe" << true;
        QTest::newRow("0") << "0" << true;
        QTest::newRow("off") << "off" << true;
        QTest::newRow("No") << "No" << false;
        QTest::newRow("FALSE") << "FALSE" << false;
        QTest::newRow("empty") << "" << false;
    }
    void booleans_read_by_configbool_and_are_stored_as_true_or_false()
    {
        QFETCH(QString, stored);
        QFETCH(bool, reads);
        QByteArray file = full_file();
        file.replace("keep_wifi_cal = True", "keep_wifi_cal = " + stored.toUtf8());
        QVERIFY(write_file(work->path("vesk.ini"), file));
        VeskApp app;
        app.load_settings();
        QCOMPARE(app.keep_wifi_cal(), reads);
        // The same truth value is no change: the operator's text stays.
        app.set_keep_wifi_cal(reads);
        // For the row "maybe", which reads as true, setting true leaves "maybe" in the file;
        // setting false then writes "keep_wifi_cal = False".
        QCOMPARE(read_file(work->path("vesk.ini")), file);
        app.set_keep_wifi_cal(!reads);
        QVERIFY(read_file(work->path("vesk.ini")).contains(reads ? "keep_wifi_cal = False\n" : "keep_wifi_cal = True\n"));
    }

    void a_file_that_cannot_be_parsed_is_kept_and_the_window_says_so()
    {
        const QByteArray broken = "baudrate = 921600\n[general]\n";
        QVERIFY(write_file(work->path("vesk.ini"), broken));
        VeskApp app;
        CaptureStdout out;
        app.load_settings();
        // After a failed load a setter still changes the value in memory, so baudrate reads 115200
        // below, but the write-back is withheld and the broken text survives.
        app.set_baudrate("115200");
        QVERIFY(out.text().contains("the window runs on its defaults and leaves the file as it is"));
        QVERIFY(app.settings_error().startsWith("vesk.ini:1"));
        QCOMPARE(app.chip_select(), QString("QuarvK"));
        QCOMPARE(app.baudrate(), QString("115200"));
        QCOMPARE(read_file(work->path("vesk.ini")), broken);
    }

    void start_opens_the_run_log_and_stop_closes_it()
    {
        VeskApp app;
        app.load_settings();  // save_log is on by default
        CaptureStdout out;
        app.on_start();
        QVERIFY(RunLog::instance().is_open());
        // The log file exists on disk while the log is open, and it is the stop that removes it
        // when it is empty.
        QCOMPARE(work->logs().size(), 1);
        app.on_stop();
        QVERIFY(!RunLog::instance().is_open());
        // Nothing ran: the start leaves no log file behind.
        QCOMPARE(work->logs(), QStringList{});
        const QString text = out.text();
        QVERIFY(text.startsWith("on starting\nlog file = log_"));
        QVERIFY(text.endsWith("on stopping\nclose log file\n"));
    }

    void with_save_log_off_start_opens_no_log()
    {
        QByteArray file = full_file();
        file.replace("save_log = True", "save_log = False");
        QVERIFY(write_file(work->path("vesk.ini"), file));
        VeskApp app;
        app.load_settings();
        CaptureStdout out;
        app.on_start();
        QVERIFY(!RunLog::instance().is_open());
        QVERIFY(work->logs().isEmpty());
        app.on_stop();
        // With no log open, stopping must not print "close log file" either.
        QCOMPARE(out.text(), QString("on starting\non stopping\n"));
    }

    void the_window_icon_is_found_in_the_data_folder_first()
    {
        QVERIFY(QDir().mkpath(work->path("shipped")));
        QVERIFY(QDir().mkpath(work->path("data")));
        QVERIFY(write_file(work->path("shipped/vesk.png"), "png"));
        QVERIFY(write_file(work->path("data/vesk.png"), "png"));
        // Both folders hold a vesk.png, so the returned path shows which one won: the variable's
        // folder comes before data/.
        qputenv("VESK_DATA_DIR", work->path("shipped").toLocal8Bit());
        QCOMPARE(find_data_file("vesk.png"), work->path("shipped/vesk.png"));
        // The variable belongs to the whole process and must be gone before the next lookup can
        // fall back to data/. That result is compared in canonical form, so a relative or linked
        // path to the same file also matches.
        qunsetenv("VESK_DATA_DIR");
        // A working folder with data/ is the resource folder of an unpackaged build.
        QCOMPARE(QFileInfo(find_data_file("vesk.png")).canonicalFilePath(),
                 QFileInfo(work->path("data/vesk.png")).canonicalFilePath());
        QCOMPARE(find_data_file("absent.png"), QString());
    }

private:
    std::unique_ptr<WorkFolder> work;
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
