// The main panel's operations from C++, over a real settings file in a temporary
// working folder; the ports are a fixed list here (the device tests use vesk-sim).
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui_support.h"
#include "settings/settings.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <mutex>

using namespace vesk;
using namespace vesk::test;

namespace {

// The order counts as well as the names: tests compare each row's choices with this list as a
// whole, and the throwing-probe test picks out its first entry.
const QStringList fixed_ports{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};

// The window defaults with some keys replaced.
QByteArray settings_with(const QList<QPair<QString, QString>>& changes)
{
    // Each change is addressed as "section/key" and split at the first slash, so "item2/port" sets
    // the key port in [item2]. Keys that are not named keep their window default, which several
    // tests rely on.
    IniStore s = window_defaults();
    for (const auto& [where, value] : changes)
        s.set(where.section('/', 0, 0), where.section('/', 1), value);
    return s.serialize().toUtf8();
}

} // namespace

// Drives a real Root panel and VeskApp without a window or a device. Each test calls open_window,
// which writes vesk.ini into a fresh working folder, puts a fixed port list and a refusing opener
// into the application's services, loads the settings and only then builds the panel. Results of
// worker threads and of the first frame arrive through the event loop, so the tests wait for them
// with the QTRY macros, while immediate refusals are compared directly. The catalogue and the run
// log are shared by all tests and outlive each one, so changes to them have to be undone.
class RootTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { catalogue(); }
    // Qt Test calls init and cleanup around every test function and around every data row, so no
    // row sees the settings file of the one before.
    void init() { work = std::make_unique<WorkFolder>(); }
    void cleanup()
    {
        // The panel was built on a reference to the application, so it has to go first. The run
        // log is a single instance that survives the test, so it is closed by hand before the
        // folder that holds its file is given up.
        panel.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
    }

    void the_panel_fills_its_controls_one_frame_after_it_is_built()
    {
        // With settle off, open_window returns before the event loop has run, which is the only
        // moment when the still empty controls can be seen.
        open_window(settings_with({{"item2/port", "/dev/ttyACM7"}, {"item2/active", "True"}}), false);
        QVERIFY(panel->chip_choices().isEmpty());
        QTRY_VERIFY(!panel->chip_choices().isEmpty());
        QCOMPARE(panel->chip_choices(), QStringList({"QuarvK", "QuarvV", "QuarvT", "QuarvM", "TX6130", "TX6120"}));
        QCOMPARE(app->title(), QString("QuarvK 1-10 Brenvik 2.1.0_beta"));
        QVERIFY(panel->has_background());
        QCOMPARE(panel->background(), QColor::fromRgbF(0.94f, 0.94f, 0.94f, 1.0f));
        QVERIFY(!panel->disk_enabled());
        // The start's scan only offers the ports: a stored port that is not found stays.
        for (int i = 0; i < max_item; ++i)
            QCOMPARE(panel->get_item(i).choices, fixed_ports);
        // /dev/ttyACM7 is not among the fixed ports, so this row has a port that its own choices
        // do not contain. Row numbers start at 0 here and at 1 in the file: item2 is row 1.
        QCOMPARE(panel->get_item(1).port, QString("/dev/ttyACM7"));
        QVERIFY(panel->get_item(1).active);
        QCOMPARE(panel->get_item(0).port, QString("NONE"));
        QVERIFY(!panel->get_item(0).active);
    }

    void a_theme_other_than_light_keeps_the_default_background()
    {
        open_window(settings_with({{"ui/theme", "dark"}}));
        QVERIFY(!panel->has_background());
    }

    void chip_change_adapts_the_controls_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("stored_pin");
        QTest::addColumn<QString>("stored_rate");
        QTest::addColumn<QString>("pins");        // choices, "|"-joined; empty: group disabled
        QTest::addColumn<QString>("pin_text");
        QTest::addColumn<QString>("top_rate");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("len_on");
        QTest::addColumn<bool>("keep_cal_on");
        QTest::addColumn<bool>("reset_on");
        QTest::addColumn<bool>("keep_data_on");
        QTest::addColumn<QString>("title_chip");

        // The pin names are joined into one string for the data table, and the test splits them
        // again at the bar. The first name matters most, as it is the fallback for a stored pin
        // the chip does not have.
        const QString k_pins = "DualIOS0|QuadIOS0|OctalIO|DualIOS1|QuadIOS1";
        const QString v_pins = "PIN_A7_A12|PIN_B6_B12";
        QTest::newRow("QuarvK, its own stored pin") << "QuarvK" << "QuadIOS1" << "3000000" << k_pins << "QuadIOS1"
                                                    << "3000000" << "3000000" << "0x0" << false << true << true << true
                                                    << "QuarvK";
        // PIN_B6_B12 is not one of the QuarvK pins, so the choice falls back to the first,
        // DualIOS0. The rate 921600 lies below the top rate of 3000000 and is kept.
        QTest::newRow("QuarvK, a QuarvV pin") << "QuarvK" << "PIN_B6_B12" << "921600" << k_pins << "DualIOS0"
                                              << "3000000" << "921600" << "0x0" << false << true << true << true
                                              << "QuarvK";
        QTest::newRow("QuarvV") << "QuarvV" << "PIN_B6_B12" << "2000000" << v_pins << "PIN_B6_B12" << "3000000"
                                << "2000000" << "0x0" << false << true << true << true << "QuarvV";
        // The stored 3000000 is above this chip's top rate of 1500000 and comes down to it. The
        // empty pin columns mean that the group is disabled with no choices and no text.
        QTest::newRow("QuarvT clamps 3000000") << "QuarvT" << "DualIOS0" << "3000000" << "" << "" << "1500000"
                                               << "1500000" << "0x8000000" << true << false << true << true << "QuarvT";
        QTest::newRow("QuarvM keeps 921600") << "QuarvM" << "DualIOS0" << "921600" << "" << "" << "1500000"
                                             << "921600" << "0x8000000" << true << false << true << true << "QuarvM";
        // Unlike QuarvT and QuarvM, this chip also loses the reset and keep-data boxes, so both
        // must end up disabled and unticked.
        QTest::newRow("TX6130") << "TX6130" << "DualIOS0" << "3000000" << "" << "" << "1500000" << "1500000"
                                << "0x8000000" << true << false << false << false << "TX6130";
        // A stored rate equal to the top rate is the boundary case: 1500000 stays as it is.
        QTest::newRow("TX6120 keeps 1500000") << "TX6120" << "DualIOS0" << "1500000" << "" << "" << "1500000"
                                              << "1500000" << "0x8000000" << true << false << false << false
                                              << "TX6120";
        // Chip names are matched by case, so "quarvk" counts as unknown and is treated as QuarvK.
        // The stored OctalIO is a valid pin there and survives.
        QTest::newRow("unknown name is QuarvK") << "quarvk" << "OctalIO" << "9600" << k_pins << "OctalIO"
                                                << "3000000" << "9600" << "0x0" << false << true << true << true
                                                << "QuarvK";
    }
    void chip_change_adapts_the_controls()
    {
        QFETCH(QString, chip);
        QFETCH(QString, stored_pin);
        QFETCH(QString, stored_rate);
        QFETCH(QString, pins);
        QFETCH(QString, pin_text);
        QFETCH(QString, top_rate);
        QFETCH(QString, rate);
        QFETCH(QString, address);
        QFETCH(bool, len_on);
        QFETCH(bool, keep_cal_on);
        QFETCH(bool, reset_on);
        QFETCH(bool, keep_data_on);
        QFETCH(QString, title_chip);

        // Every box ticked and a length set before: the chip decides what stays.
        open_window(settings_with({{"general/reset_dev", "True"}, {"general/length", "1000"}}));
        // These values are set before chip_changed runs because it works from them: it keeps the
        // pin or replaces it, and keeps the rate or lowers it.
        app->set_flash_pin(stored_pin);
        app->set_baudrate(stored_rate);
        app->set_chip_select(chip);
        QVERIFY(panel->chip_changed());

        QCOMPARE(panel->pin_enabled(), !pins.isEmpty());
        // Splitting an empty string in Qt gives a list with one empty piece, not an empty list, so
        // the disabled group needs its own branch.
        QCOMPARE(panel->pin_choices(), pins.isEmpty() ? QStringList() : pins.split('|'));
        QCOMPARE(panel->pin_text(), pin_text);
        QCOMPARE(panel->baud_choices().first(), QString("115200"));
        QCOMPARE(panel->baud_choices().last(), top_rate);
        QCOMPARE(app->baudrate(), rate);
        QCOMPARE(app->offset(), address);
        // The length of 1000 from the settings goes back to 0 for every chip, including those
        // whose length field is enabled.
        QCOMPARE(app->length(), QString("0"));
        QCOMPARE(panel->len_enabled(), len_on);
        QCOMPARE(panel->keep_wifi_cal_enabled(), keep_cal_on);
        // The same expected flag serves for enabled and ticked: a box that was ticked stays so
        // where the chip allows it and is cleared where it does not.
        QCOMPARE(app->keep_wifi_cal(), keep_cal_on);
        QCOMPARE(panel->reset_dev_enabled(), reset_on);
        QCOMPARE(app->reset_dev(), reset_on);
        QCOMPARE(panel->keep_data_enabled(), keep_data_on);
        QCOMPARE(app->keep_data(), keep_data_on);
        QCOMPARE(app->title(), title_chip + " 1-10 Brenvik 2.1.0_beta");
        // What the controls show is what the file now holds.
        const IniStore file = *IniStore::parse(QString::fromUtf8(read_file(work->path("vesk.ini"))));
        QCOMPARE(file.value("general", "baudrate").value_or(""), rate);
        QCOMPARE(file.value("general", "offset").value_or(""), address);
        // A chip without pins leaves the stored pin alone: after QuarvT the control shows nothing,
        // but the file still holds DualIOS0.
        QCOMPARE(file.value("general", "flash_pin").value_or(""), pin_text.isEmpty() ? stored_pin : pin_text);
    }

    void quarvv_takes_the_dual_mode_settings_into_its_prototype()
    {
        // Index 1 is QuarvV, following the order of the chip choices. The prototype belongs to the
        // shared catalogue, so its present values are noted before the panel changes them.
        SocQuarv& v = catalogue().prototype(1);
        const int mode = v.get_download_mode();
        const bool erase = v.chip_erase;
        open_window(settings_with({{"general/chip_select", "QuarvV"}, {"quarvv/download_mode", "2"},
                                   {"quarvv/chip_erase", "True"}}));
        // No chip_changed call is made here: building the panel and letting its first frame run is
        // enough to carry the [quarvv] settings into the prototype.
        QCOMPARE(v.get_download_mode(), 2);
        QCOMPARE(v.chip_erase, true);
        // Later tests build their panels on the same catalogue, so the mode and the erase flag are
        // put back. A chip erase left on would conflict with a kept area in any later QuarvV run.
        v.set_download_mode(mode);
        v.set_chip_erase(erase);
    }

    void lazy_switch_turns_rows_on_or_off_in_bulk()
    {
        // Only items 1, 4 and 7 get a port, and only item 4 starts active. COM7 is not in the
        // fixed list, so this also covers a port that is not offered.
        open_window(settings_with({{"item1/port", "/dev/ttyUSB0"}, {"item4/port", "/dev/ttyUSB3"},
                                   {"item4/active", "True"}, {"item7/port", "COM7"}}));
        QVERIFY(panel->lazy_switch("Enable All"));
        // "Enable All" turns on just the rows with a port set. Items 1, 4 and 7 are rows 0, 3 and
        // 6, and the rest, still at "NONE", stay off.
        for (int i = 0; i < max_item; ++i)
            QCOMPARE(panel->get_item(i).active, i == 0 || i == 3 || i == 6);
        // The bulk switch has to reach the application's own item settings too, not only the rows
        // of the panel.
        QVERIFY(app->item7_active());
        QVERIFY(panel->lazy_switch("Disable All"));
        for (int i = 0; i < max_item; ++i)
            QVERIFY(!panel->get_item(i).active);
        QVERIFY(!app->item4_active());
    }

    void the_window_runs_without_parity_or_flow_control_whatever_the_file_says()
    {
        open_window(settings_with({{"general/parity", "ODD"}, {"general/flowcontrol", "HW(RTS/CTS)"},
                                   {"general/baudrate", "921600"}, {"general/chip_select", "QuarvK"},
                                   {"general/flash_pin", "OctalIO"}, {"general/fw_name", "fw.bin"},
                                   {"general/offset", "0x2000"}, {"general/reset_dev", "True"},
                                   {"item2/active", "True"}, {"item2/port", "/dev/ttyUSB1"}}));
        app->set_offset("0x2000");  // the chip's address was put there at start
        // Collects the application's current values into opts, fw_name and items, which the
        // comparisons below read. The offset has to be set before this call to be seen in opts.
        panel->get_all_param();
        const Options& o = panel->opts;
        // The idx fields are positions in the choice lists, not the values themselves. OctalIO,
        // for example, is the third QuarvK pin and gives idx_fp 2.
        QCOMPARE(o.idx_br, 3);
        // Parity and flow control stay at index 0 although the file asks for ODD and HW(RTS/CTS).
        QCOMPARE(o.idx_pr, 0);
        QCOMPARE(o.idx_fc, 0);
        QCOMPARE(o.idx_ic, 0);
        QCOMPARE(o.idx_fp, 2);
        // keep_data, verification and keep_wifi_cal are not among the replaced settings, so these
        // values come from the window defaults.
        QCOMPARE(o.keep_data, true);
        QCOMPARE(o.reset_dev, true);
        QCOMPARE(o.verification, true);
        QCOMPARE(o.keep_wifi_cal, true);
        QCOMPARE(o.offset, QString("0x2000"));
        QCOMPARE(o.length, QString("0"));
        QCOMPARE(o.erase, false);
        QCOMPARE(panel->fw_name, QString("fw.bin"));
        QCOMPARE(panel->items[1], (PortSlot{true, "/dev/ttyUSB1"}));
        QCOMPARE(panel->items[0], (PortSlot{false, "NONE"}));

        CaptureStdout out;
        panel->get_uart_param();
        QCOMPARE(out.text(), QString("baud rate 921600 parity N flowcontrol False\n"));
    }

    void a_start_with_a_missing_image_starts_nothing_and_rows_keep_their_state()
    {
        open_window(settings_with({{"general/fw_name", "missing.bin"}, {"item1/active", "True"},
                                   {"item1/port", "/dev/ttyUSB0"}}));
        // The row is given a finished look by hand, so that any reset of the rows by the refused
        // start would show.
        panel->rows()->set_status(0, "OK 3.0s");
        panel->rows()->set_bar(0, 100);
        CaptureStdout out;
        panel->pg_start();
        QCOMPARE(out.text(), QString("cannot open file missing.bin\n"));
        // There is no wait before this check: a missing image is refused inside pg_start itself,
        // and the panel can start again at once.
        QVERIFY(panel->can_start());
        // A refused start still counts, which the log rotation test depends on.
        QCOMPARE(panel->counter(), 1);
        // Lets the event loop run for a moment, so that a row update queued by the start would
        // arrive before the rows are compared.
        QTest::qWait(50);
        QCOMPARE(panel->get_item(0).status, QString("OK 3.0s"));
        QCOMPARE(panel->get_item(0).bar, 100);
        QCOMPARE(panel->get_item(1).status, QString());
    }

    // Settings refused as a whole start nothing: one line on the console and in the
    // window, every row as it was.
    void a_chip_erase_with_a_kept_area_or_a_malformed_keep_flag_starts_nothing()
    {
        // Each case pairs the settings that cause the refusal with the exact line expected. The
        // first one never sets keep_wifi_cal, yet the line names it, because the default is True.
        const QList<QPair<QList<QPair<QString, QString>>, QString>> cases{
            {{{"general/chip_select", "QuarvV"}, {"quarvv/chip_erase", "True"}, {"general/keep_data", "True"}},
             "chip_erase = True erases the whole flash of QuarvV, which keep_data = True and keep_wifi_cal = True asks "
             "to keep: nothing is run"},
            {{{"general/keep_data", "Ture"}},
             "vesk.ini: [general] keep_data = \"Ture\" is not True or False, and a kept area is never guessed: "
             "nothing is run"},
        };
        for (const auto& [changes, line] : cases) {
            // The cases share one test function, so Qt Test does not renew the fixture between
            // them; the first pass simply replaces the one that init has made.
            cleanup();
            init();
            QList<QPair<QString, QString>> all{{"general/fw_name", "fw.bin"}, {"item1/active", "True"},
                                              {"item1/port", "/dev/ttyUSB0"}};
            all += changes;
            open_window(settings_with(all));
            // The image exists and a row is active with a port, so the settings under test are the
            // only reason left for the refusal.
            QVERIFY(write_file(work->path("fw.bin"), QByteArray(2048, '\x33')));
            CaptureStdout out;
            panel->pg_start();
            QCOMPARE(out.text(), line + "\n");
            QCOMPARE(panel->message(), line);
            QVERIFY(panel->can_start());
            QTest::qWait(50);
            QCOMPARE(panel->get_item(0).status, QString());
        }
    }

    void failed_rows_carry_their_reason_and_the_counts_add_up()
    {
        // Both active rows must fail, for different reasons: the first has a port that the test's
        // opener refuses, the second has no port at all.
        open_window(settings_with({{"general/fw_name", "fw.bin"}, {"item1/active", "True"}, {"item1/port", "/dev/ttyUSB0"},
                                   {"item2/active", "True"}, {"item2/port", "NONE"}}));
        QVERIFY(write_file(work->path("fw.bin"), QByteArray(2048, '\x33')));
        // The second round separates the two kinds of count: the batch starts again and shows 2
        // failures each time, while the total runs on from 2 to 4.
        for (int round = 1; round <= 2; ++round) {
            panel->pg_start();
            QVERIFY(panel->batch_shown());
            // The rows are worked on after pg_start has returned, so the results are valid only
            // once the panel can start again.
            QTRY_VERIFY_WITH_TIMEOUT(panel->can_start(), batch_ms);
            const PortRow r = panel->get_item(0);
            QCOMPARE(r.status, QString("Check PORT"));
            QCOMPARE(r.result, RowResult::Fail);
            QCOMPARE(r.reason, QString("Port /dev/ttyUSB0 cannot open, rate 115200"));
            // The detail line adds the elapsed time after the reason, so only the part before it
            // is fixed.
            QVERIFY(panel->rows()->detail(0).startsWith("Port /dev/ttyUSB0 cannot open, rate 115200 · "));
            QCOMPARE(panel->get_item(2).result, RowResult::Off);
            QCOMPARE(panel->batch_failed(), 2);
            QCOMPARE(panel->batch_passed(), 0);
            QCOMPARE(panel->batch_running(), 0);
            QCOMPARE(panel->total_failed(), 2 * round);
            QCOMPARE(panel->total_passed(), 0);
        }
    }

    void a_row_shows_percentage_and_seconds_while_running_and_its_word_after()
    {
        open_window(settings_with({}));
        // The row model is driven directly, with no start and no port, so each state can be set
        // exactly.
        PortRows& rows = *panel->rows();
        rows.set_status(0, "Programming");
        rows.set_bar(0, 45);
        QCOMPARE(rows.headline(0), QString("45%"));
        // The seconds are the machine's own; only the form is fixed.
        QVERIFY(QRegularExpression("^Programming · \\d+ s$").match(rows.detail(0)).hasMatch());
        QCOMPARE(rows.result(0), RowResult::Running);
        // Once a row has failed, the headline changes from the percentage to the status word, and
        // the detail carries the reason in place of the status.
        rows.set_status(0, "XMODEM Fail 2", "xmodem transfer except, maybe losing uart adapter");
        QCOMPARE(rows.headline(0), QString("XMODEM Fail 2"));
        QVERIFY(QRegularExpression("^xmodem transfer except, maybe losing uart adapter · \\d+ s$")
                    .match(rows.detail(0))
                    .hasMatch());
        // A failure leaves the bar where the work stopped, here at 45.
        QCOMPARE(rows.bar(0), 45);
        rows.set_status(1, "Programming");
        // A passed row has no detail line: its status, "OK 3.1s", already contains the time.
        rows.set_status(1, "OK 3.1s");
        QCOMPARE(rows.headline(1), QString("OK 3.1s"));
        QCOMPARE(rows.detail(1), QString());
        QCOMPARE(rows.result(1), RowResult::Pass);
    }

    void a_port_that_goes_or_comes_back_is_shown_without_a_scan()
    {
        open_window(settings_with({{"item2/active", "True"}, {"item2/port", "/dev/ttyUSB1"}}));
        // The list is shared with the lambda, so removing or adding a name here changes what the
        // next look at the ports finds.
        auto present = std::make_shared<QStringList>(fixed_ports);
        app->services.list = [present] {
            QList<PortInfo> ports;
            for (const QString& p : *present)
                ports.append({p, "test", "n/a"});
            return ports;
        };
        // The look is made by direct calls, so the test does not depend on a timer. This first
        // one, with all ports present, sets the starting point.
        panel->watch_ports();
        QVERIFY(!panel->get_item(1).missing);
        present->removeAll("/dev/ttyUSB1");
        panel->watch_ports();
        QVERIFY(panel->get_item(1).missing);
        QCOMPARE(panel->rows()->detail(1), QString("port not present"));
        QVERIFY(!panel->get_item(0).missing);  // "NONE" is no port to miss
        QCOMPARE(panel->get_item(1).port, QString("/dev/ttyUSB1"));  // the setting stays
        // The choices of the other rows follow the ports as well, and not just the mark on the row
        // that uses the lost one.
        QVERIFY(!panel->get_item(4).choices.contains("/dev/ttyUSB1"));
        present->append("/dev/ttyUSB1");
        present->append("/dev/ttyACM0");
        panel->watch_ports();
        QVERIFY(!panel->get_item(1).missing);
        QVERIFY(panel->get_item(4).choices.contains("/dev/ttyACM0"));
    }

    void the_image_shows_its_name_size_and_digest()
    {
        open_window(settings_with({{"general/fw_name", "missing.bin"}}));
        QTRY_COMPARE(panel->image_name(), QString("missing.bin"));
        // A size of -1 stands for an image that could not be read, which keeps it apart from an
        // empty file of size 0.
        QCOMPARE(panel->image_size(), qint64(-1));
        const QByteArray bytes(5000, '\x7e');
        QVERIFY(write_file(work->path("fw_v2.bin"), bytes));
        app->set_fw_name(work->path("fw_v2.bin"));
        QTRY_COMPARE(panel->image_size(), qint64(5000));
        // The name was set as a full path, but only its last part is shown.
        QCOMPARE(panel->image_name(), QString("fw_v2.bin"));
        // The digest shown is the first 12 hex digits of the file's SHA-256, which is its first 6
        // bytes.
        QCOMPARE(panel->image_digest(),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12)));
    }

    // A throw on the image's reading thread (no memory for a large image) ends that read
    // alone: the image shows as not read, and the next read shows it.
    void an_image_read_that_throws_ends_alone_and_the_next_read_shows_it()
    {
        open_window(settings_with({{"general/fw_name", "missing.bin"}}));
        // The flag is written here and read on the image's thread, so it is atomic, and shared
        // ownership keeps it alive as long as the reader holds it.
        auto fail = std::make_shared<std::atomic<bool>>(true);
        panel->image_reader = [fail](const QString& name) {
            if (fail->load())
                throw std::bad_alloc();
            return prepare_image(name);
        };
        const QByteArray bytes(5000, '\x7e');
        QVERIFY(write_file(work->path("fw_v4.bin"), bytes));
        CaptureStdout out;
        app->set_fw_name(work->path("fw_v4.bin"));
        QTRY_COMPARE(panel->image_name(), QString("fw_v4.bin"));
        QCOMPARE(panel->image_size(), qint64(-1));
        QVERIFY(out.text().contains("image " + work->path("fw_v4.bin") + " not read ahead: std::bad_alloc\n"));
        fail->store(false);
        // The name is moved away and back, so that the same path is a new choice and is read again
        // now that the reader no longer throws.
        app->set_fw_name(work->path("missing.bin"));
        app->set_fw_name(work->path("fw_v4.bin"));
        QTRY_COMPARE(panel->image_size(), qint64(5000));
    }

    // A throw on the scan's thread (an allocation failure in a probe) ends the scan
    // alone: every port is still offered, none answered, and the next scan runs.
    void a_scan_probe_that_throws_ends_the_scan_alone()
    {
        open_window(settings_with({}));
        auto throws = std::make_shared<std::atomic<int>>(0);
        // Only opens of the first port are counted, since the name is tested before the counter.
        // The first of them throws bad_alloc, and all other opens fail with the ordinary
        // SerialError of a port that cannot be opened.
        app->services.open = [throws](const QString& name, qint32,
                                      std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
            if (name == fixed_ports[0] && throws->fetch_add(1) == 0)
                throw std::bad_alloc();
            throw SerialError(name, SerialOp::Open, "no such port", "no such port " + name);
        };
        CaptureStdout out;
        panel->port_scan(false);
        QTRY_VERIFY(panel->can_scan());
        for (int i = 0; i < max_item; ++i) {
            QCOMPARE(panel->get_item(i).choices, fixed_ports);
            QVERIFY(!panel->get_item(i).active);
        }
        panel->port_scan(false);
        QTRY_VERIFY(panel->can_scan());
        // Two opens of the first port over two scans prove that the second scan really probed
        // again.
        QCOMPARE(throws->load(), 2);
        const QString said = out.text();
        QVERIFY(said.contains("port scan ended by std::bad_alloc\n"));
        // The second scan met only SerialError, which is a normal answer for a port and does not
        // end a scan.
        QCOMPARE(said.count("port scan ended by"), 1);
    }

    // The image is read and hashed once, off the UI thread, when its name is set; each
    // start takes that read while the file is unchanged, and one changed on disk is
    // read again once.
    void the_image_is_read_once_off_the_ui_thread_and_reused_by_starts()
    {
        open_window(settings_with({{"general/fw_name", "missing.bin"}}));
        // The reader fills the list on another thread while the test counts it, so both go through
        // the lock.
        struct Reads {
            std::mutex lock;
            QList<QThread*> threads;
        };
        auto reads = std::make_shared<Reads>();
        panel->image_reader = [reads](const QString& name) {
            // Reads of missing.bin, the name the window opens with, must not enter the count.
            if (name.endsWith("fw_v3.bin")) {
                std::lock_guard g(reads->lock);
                reads->threads << QThread::currentThread();
            }
            return prepare_image(name);
        };
        auto count = [reads] {
            std::lock_guard g(reads->lock);
            return reads->threads.size();
        };
        const QByteArray bytes(5000, '\x3c');
        QVERIFY(write_file(work->path("fw_v3.bin"), bytes));
        app->set_fw_name(work->path("fw_v3.bin"));
        // Waiting for the size makes sure the background read is finished before its count and its
        // thread are examined.
        QTRY_COMPARE(panel->image_size(), qint64(5000));
        QCOMPARE(count(), 1);
        QVERIFY(reads->threads[0] != QThread::currentThread());
        CaptureStdout out;
        // No row is active in these settings, so each start needs the image but no device.
        for (int i = 0; i < 3; ++i) {
            panel->pg_start();
            QTRY_VERIFY(panel->can_start());
        }
        QCOMPARE(count(), 1);
        // The new content differs in length as well as in bytes, 6000 against 5000, so the change
        // on disk is plain to see.
        const QByteArray other(6000, '\x3d');
        QVERIFY(write_file(work->path("fw_v3.bin"), other));
        panel->pg_start();
        QTRY_VERIFY(panel->can_start());
        QCOMPARE(count(), 2);
        // The panel shows the new size although the name was not set again: the start's own read
        // has updated it.
        QCOMPARE(panel->image_size(), qint64(6000));
    }

    void the_identity_line_shows_the_next_number_and_the_numbers_left()
    {
        open_window(settings_with({{"identity/address", "0x800"},
                                   {"identity/format", "u32le"},
                                   {"identity/first", "5"},
                                   {"identity/last", "9"}}));
        // Both ends of the range count: 9 - 5 + 1 = 5 numbers are left.
        QCOMPARE(panel->identity_line(), QString("identity: next 5, 5 left of 5 to 9"));
        // Another station process took two numbers: the line follows at the next look.
        QVERIFY(write_file(work->path("vesk-identity.state"), "next = 7\nopen =\n"));
        QVERIFY(write_file(work->path("fw_v2.bin"), QByteArray(100, '\x7e')));
        app->set_fw_name(work->path("fw_v2.bin"));
        // From 7 to 9 there are 9 - 7 + 1 = 3 numbers left, while the range shown stays as
        // configured.
        QCOMPARE(panel->identity_line(), QString("identity: next 7, 3 left of 5 to 9"));
    }

    void the_hundred_and_first_start_rotates_the_run_log()
    {
        open_window(settings_with({{"general/fw_name", "missing.bin"}}));
        CaptureStdout out;
        // Opens the first log file; its name is noted now because the instance will name another
        // file after the rotation.
        app->on_start();
        const QString first = RunLog::instance().file_name();
        // With the image missing, every start ends within the call, so a hundred of them need no
        // waiting.
        for (int i = 0; i < 100; ++i)
            panel->pg_start();
        QCOMPARE(panel->counter(), 100);
        QCOMPARE(work->logs(), QStringList{first});
        // This start finds the counter at 100: it goes back to 0 and a new file is opened before
        // the start writes its lines.
        panel->pg_start();
        QCOMPARE(panel->counter(), 0);
        const QString second = RunLog::instance().file_name();
        QVERIFY(second != first);
        QCOMPARE(work->logs().size(), 2);
        // Stops the application before the log files are read back from disk.
        app->on_stop();
        QCOMPARE(QString::fromUtf8(read_file(work->path(first))).count("file name missing.bin\n"), 100);
        // The new file: this start's lines only.
        const QStringList second_lines = QString::fromUtf8(read_file(work->path(second))).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(second_lines.size(), 2);
        QCOMPARE(second_lines[0], QString("file name missing.bin"));
        QVERIFY(second_lines[1].endsWith(" cannot open file missing.bin"));
        QVERIFY(out.text().contains("close log file\nlog file = " + second + "\n"));
    }

    void closing_with_nothing_under_way_is_allowed_at_once()
    {
        open_window(settings_with({}));
        // The signal has to stay silent here: the close is granted by the return value alone.
        QSignalSpy spy(panel.get(), &Root::ready_to_close);
        QVERIFY(panel->request_close());
        QVERIFY(!panel->finishing());
        QCOMPARE(spy.count(), 0);
    }

    void the_drive_list_drops_the_last_empty_piece()
    {
        // The text is two drive names, each ended by a NUL. The array holds nine characters with
        // the terminator that the compiler adds.
        const char16_t raw[] = u"C:\\\0D:\\\0";
        // The length is given because the view must run past the inner NUL. Eight characters split
        // into "C:\", "D:\" and an empty last piece, which is dropped.
        QCOMPARE(Root::split_drive_strings(QStringView(raw, 8)), QStringList({"C:\\", "D:\\"}));
        QCOMPARE(Root::split_drive_strings(QStringView()), QStringList());
    }

    void a_drive_choice_moves_the_file_chooser()
    {
        open_window(settings_with({}));
        panel->change_disk("/tmp");
        QCOMPARE(panel->chooser_folder(), QUrl::fromLocalFile("/tmp"));
        // Choosing a file does two things: the application gets the local path, and the chooser
        // moves to the folder that contains the file.
        panel->set_loadfile_url(QUrl::fromLocalFile("/srv/images/fw.bin"));
        QCOMPARE(app->fw_name(), QString("/srv/images/fw.bin"));
        QCOMPARE(panel->chooser_folder(), QUrl::fromLocalFile("/srv/images"));
    }

private:
    // The settings file, the application and the panel, as the window builds them;
    // with `settle` the panel's first frame has run.
    void open_window(const QByteArray& settings, bool settle = true)
    {
        // The file has to exist before load_settings runs, and the services below must be in place
        // before the panel is built, because its start already scans the ports.
        QVERIFY(write_file(work->path("vesk.ini"), settings));
        app = std::make_unique<VeskApp>();
        app->services.list = [] {
            QList<PortInfo> ports;
            for (const QString& p : fixed_ports)
                ports.append({p, "test", "n/a"});
            return ports;
        };
        // Every open fails, so no test touches a real device. The return type is spelled out
        // because a body that only throws would otherwise be taken to return void.
        app->services.open = [](const QString& name, qint32, std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
            throw SerialError(name, SerialOp::Open, "no such port", "no such port " + name);
        };
        app->load_settings();
        panel = std::make_unique<Root>(*app, catalogue());
        // The chip choices are filled by the first frame, so waiting for them runs the event loop
        // until the panel is ready.
        if (settle)
            QTRY_VERIFY(!panel->chip_choices().isEmpty());
    }

    // Members are destroyed in reverse order, so even without cleanup the panel would go before
    // the application and the application before the folder.
    std::unique_ptr<WorkFolder> work;
    std::unique_ptr<VeskApp> app;
    std::unique_ptr<Root> panel;
};

// Generates the main function that runs the slots. The class is defined in a source file, so the
// moc output has to be included below it.
QTEST_MAIN(RootTest)
#include "root_test.moc"
