// The window's continuous production: each row's phase and boards, and the panel
// running the station against vesk-sim boards that are swapped, put on and taken off
// through its control FIFO while the station runs.
#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui_support.h"
#include "settings/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <array>

using namespace vesk;
using namespace vesk::test;

namespace {

QJsonObject device(const QJsonObject& record, int dev) { return record.value("devices").toArray().at(dev).toObject(); }

// How many transfers each board of device `dev` took, the boards taken off first.
QList<int> transfers_per_board(const QJsonObject& record, int dev)
{
    QList<int> out;
    for (const QJsonValue& b : device(record, dev).value("past_boards").toArray())
        out << int(b.toObject().value("transfers").toArray().size());
    out << int(device(record, dev).value("transfers").toArray().size());
    return out;
}

} // namespace

class StationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { catalogue(); }
    void init() { work = std::make_unique<WorkFolder>(); }
    void cleanup()
    {
        panel.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
        qunsetenv(extra_ports_env);
    }

    void a_row_shows_its_phase_its_board_and_its_counts()
    {
        VeskApp a;
        a.load_settings();
        PortRows rows(a);
        const QRegularExpression secs("^\\d+ s$");
        QCOMPARE(rows.counts(0), QString());  // a batch's row has no counts

        rows.set_phase(0, SlotPhase::WaitingBoard);
        QCOMPARE(rows.headline(0), QString("Waiting for board"));
        QCOMPARE(rows.result(0), RowResult::Idle);
        QCOMPARE(rows.counts(0), QString("0 passed\n0 failed"));

        // Found a board: it runs before its job says a word.
        rows.set_phase(0, SlotPhase::Programming);
        QCOMPARE(rows.result(0), RowResult::Running);
        QCOMPARE(rows.headline(0), QString("0%"));
        QVERIFY(rows.detail(0).startsWith("programming · "));
        rows.set_status(0, "Programming");
        rows.set_bar(0, 40);
        QCOMPARE(rows.headline(0), QString("40%"));
        QVERIFY(rows.detail(0).startsWith("Programming · "));

        rows.set_status(0, "OK 1.0s");
        rows.set_phase(0, SlotPhase::Result);
        rows.set_counts(0, 1, 0);
        QCOMPARE(rows.result(0), RowResult::Pass);
        QCOMPARE(rows.headline(0), QString("OK 1.0s"));
        QCOMPARE(rows.detail(0), QString());
        QCOMPARE(rows.counts(0), QString("1 passed\n0 failed"));
        rows.set_phase(0, SlotPhase::RemoveBoard);
        QCOMPARE(rows.result(0), RowResult::Pass);
        QCOMPARE(rows.detail(0), QString("remove board"));

        // The board is gone: its word and colour go, the counts stay.
        rows.set_phase(0, SlotPhase::WaitingBoard);
        QCOMPARE(rows.result(0), RowResult::Idle);
        QCOMPARE(rows.bar(0), 0);
        QCOMPARE(rows.headline(0), QString("Waiting for board"));
        QCOMPARE(rows.detail(0), QString("last: OK 1.0s"));
        QCOMPARE(rows.counts(0), QString("1 passed\n0 failed"));

        // A failed board that stays: what to do first, then why it failed and its time.
        rows.set_phase(0, SlotPhase::Programming);
        rows.set_status(0, "VERIFY Fail", "hash mismatch");
        rows.set_phase(0, SlotPhase::Result);
        rows.set_phase(0, SlotPhase::RemoveBoard);
        QCOMPARE(rows.result(0), RowResult::Fail);
        const QStringList parts = rows.detail(0).split(" · ");
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], QString("remove board"));
        QCOMPARE(parts[1], QString("hash mismatch"));
        QVERIFY2(secs.match(parts[2]).hasMatch(), qPrintable(parts[2]));
        rows.set_phase(0, SlotPhase::WaitingBoard);
        QCOMPARE(rows.detail(0), QString("last: VERIFY Fail · hash mismatch"));
        rows.set_phase(0, SlotPhase::Programming);
        QVERIFY(rows.detail(0).startsWith("programming · "));

        // A slot stopped while it waited says so, without a colour.
        rows.set_phase(1, SlotPhase::WaitingBoard);
        rows.set_phase(1, SlotPhase::Stopped);
        QCOMPARE(rows.headline(1), QString("Stopped"));
        QCOMPARE(rows.result(1), RowResult::Idle);

        rows.clear_results();
        QCOMPARE(rows.phase(0), SlotPhase::Off);
        QCOMPARE(rows.counts(0), QString());
        QCOMPARE(rows.headline(0), QString());
    }

    void the_station_programs_each_board_once_and_stops_from_the_close_question()
    {
        // Device 2 starts without a board; a faulty one is put on later.
        Sim sim(3, {"--control", "--flash-size", "65536"});
        QCOMPARE(sim.ports.size(), 3);
        QVERIFY(sim.act("remove 2"));
        const QByteArray image = make_image(8 * 1024, 7);
        open_window(image, sim.ports, {});

        // What each row showed, in order, leaving out the running percentages.
        std::array<QStringList, 3> shown;
        PortRows* rows = panel->rows();
        connect(rows, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex& i) {
            const int r = i.row();
            if (r >= 3 || rows->result(r) == RowResult::Running)
                return;
            const QString s = result_name(rows->result(r)) + " " + rows->headline(r);
            if (shown[size_t(r)].isEmpty() || shown[size_t(r)].last() != s)
                shown[size_t(r)] << s;
        });

        CaptureStdout out;
        panel->pg_start();
        QVERIFY(panel->station_running());
        QVERIFY(panel->station_shown());
        QVERIFY(!panel->can_start());

        // The two boards in place pass; once a finished board no longer answers its
        // slot waits for the next.
        for (int i : {0, 1})
            QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(i).passed, 1, batch_ms);
        QTRY_COMPARE(panel->get_item(2).phase, SlotPhase::WaitingBoard);
        QCOMPARE(rows->headline(2), QString("Waiting for board"));
        QCOMPARE(panel->get_item(3).status, QString("Off"));
        QCOMPARE(rows->counts(3), QString());

        // The image file rewritten while the station runs: the window says so once and
        // the station goes on with what it read. Then a new board on slot 1, a faulty one
        // on slot 3.
        QVERIFY(write_file(work->path("fw.bin"), make_image(8 * 1024, 8)));
        QVERIFY(sim.act("swap 0"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 2, batch_ms);
        QVERIFY(sim.act("insert 2 wronghash"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(2).failed, 1, batch_ms);
        QCOMPARE(panel->get_item(2).passed, 0);
        QCOMPARE(panel->get_item(0).failed, 0);
        QCOMPARE(panel->get_item(1).passed, 1);  // the board left in place
        QCOMPARE(rows->counts(0), QString("2 passed\n0 failed"));
        QVERIFY2(panel->message().contains("changed on disk"), qPrintable(panel->message()));

        QCOMPARE(panel->station_passed(), 3);
        QCOMPARE(panel->station_failed(), 1);
        QVERIFY(panel->station_per_hour() > 0);
        QCOMPARE(panel->total_passed(), 3);
        QCOMPARE(panel->total_failed(), 1);

        // Closing asks first; stopping ends every loop and the window stays.
        QSignalSpy closed(panel.get(), &Root::ready_to_close);
        QVERIFY(!panel->request_close());
        QVERIFY(panel->close_asked());
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        QVERIFY(panel->can_start());
        QCOMPARE(closed.count(), 0);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(panel->get_item(i).phase, SlotPhase::Stopped);
        QCOMPARE(panel->get_item(0).passed, 2);
        QCOMPARE(panel->station_passed(), 3);
        // Each board's word and colour stayed until it was gone, then the slot waited.
        const QRegularExpression ok_word("^pass OK \\d+\\.\\ds$");
        auto words = [&](int r) {
            QStringList w;
            for (const QString& s : shown[size_t(r)])
                w << (ok_word.match(s).hasMatch() ? QString("pass OK") : s);
            return w;
        };
        const QString waiting = "idle Waiting for board";
        QCOMPARE(words(0).mid(0, 4), (QStringList{waiting, "pass OK", waiting, "pass OK"}));
        QCOMPARE(words(0).count("pass OK"), 2);
        QCOMPARE(words(1).mid(0, 2), (QStringList{waiting, "pass OK"}));
        QCOMPARE(words(1).count("pass OK"), 1);
        QCOMPARE(words(2).mid(0, 2), (QStringList{waiting, "fail VERIFY Fail"}));
        const QString said = out.text();
        QVERIFY2(said.contains("total: passed 3, failed 1"), qPrintable(said));
        QVERIFY2(said.contains("PORT3 " + sim.ports[2] + ": passed 0, failed 1"), qPrintable(said));
        QCOMPARE(said.count("changed on disk"), 1);

        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        QCOMPARE(transfers_per_board(record, 0), (QList<int>{1, 1}));
        QCOMPARE(transfers_per_board(record, 1), QList<int>{1});
        QCOMPARE(transfers_per_board(record, 2), (QList<int>{0, 1}));
        QCOMPARE(sim.flash(0).left(image.size()), image);
    }

    void a_stop_mid_board_ends_it_stopped_and_counts_it_nowhere()
    {
        // A paced board at 115200 bit/s takes many seconds for this image; device 1 has
        // no board, so its slot waits.
        Sim sim(2, {"--control", "--pace"});
        QCOMPARE(sim.ports.size(), 2);
        QVERIFY(sim.act("remove 1"));
        open_window(make_image(256 * 1024, 3), sim.ports, {{"baudrate", "115200"}});

        panel->pg_start();
        QVERIFY(panel->station_running());
        // The transfer is under way once the bar has moved.
        QTRY_VERIFY_WITH_TIMEOUT(panel->get_item(0).bar > 0, batch_ms);
        QCOMPARE(panel->station_programming(), 1);
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);

        const PortRow row = panel->get_item(0);
        QCOMPARE(row.status, QString("Stopped"));
        QCOMPARE(row.phase, SlotPhase::Stopped);
        QCOMPARE(row.passed, 0);
        QCOMPARE(row.failed, 0);
        QCOMPARE(panel->get_item(1).phase, SlotPhase::Stopped);
        QCOMPARE(panel->rows()->headline(1), QString("Stopped"));
        QCOMPARE(panel->station_passed(), 0);
        QCOMPARE(panel->station_failed(), 0);
        QCOMPARE(panel->total_failed(), 0);
        sim.stop();
        QCOMPARE(QJsonDocument::fromJson(sim.record()).object().value("violations_total").toInt(-1), 0);
    }

    // A row shows the identity of the board it shows, none on a board that took none;
    // the header says what the state file says once each board has ended.
    void a_row_shows_its_own_boards_identity_and_the_header_follows_the_state()
    {
        Sim sim(1, {"--control", "--flash-size", "65536"});
        QCOMPARE(sim.ports.size(), 1);
        QByteArray image = make_image(8 * 1024, 7);
        image.replace(0x1800, 0x40, QByteArray(0x40, char(0xFF)));
        open_window(image, sim.ports, {},
                    {{"address", "0x1800"}, {"format", "u32le"}, {"first", "5"}, {"last", "6"}});
        PortRows* rows = panel->rows();
        QCOMPARE(panel->identity_line(), QString("identity: next 5, 2 left of 5 to 6"));

        panel->pg_start();
        QVERIFY(panel->station_running());
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 1, batch_ms);
        QCOMPARE(rows->identity(0), QString("5"));
        // Used, no longer open: as the state file and -show identity have it.
        QTRY_COMPARE(panel->identity_line(), QString("identity: next 6, 1 left of 5 to 6"));
        QCOMPARE(read_file(work->path("vesk-identity.state")).contains("open = \n"), true);

        QVERIFY(sim.act("swap 0"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 2, batch_ms);
        QCOMPARE(rows->identity(0), QString("6"));
        QTRY_COMPARE(panel->identity_line(), QString("identity: next 7, 0 left of 5 to 6"));

        // The range is used up: the next board takes no number and its row shows none.
        QVERIFY(sim.act("swap 0"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).failed, 1, batch_ms);
        QCOMPARE(panel->get_item(0).status, QString("IDENTITY Fail"));
        QCOMPARE(rows->identity(0), QString());
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        sim.stop();
        QCOMPARE(QJsonDocument::fromJson(sim.record()).object().value("violations_total").toInt(-1), 0);
    }

    // The window closed while finished boards stay in their slots, and opened again in
    // the same station folder: each row shows its board's word again with "remove board"
    // (a failure stays red until it is acknowledged), no board is programmed a second
    // time, and the board put on in a finished one's place is programmed.
    void a_window_opened_again_programs_no_finished_board_twice()
    {
        Sim sim(2, {"--control", "--flash-size", "65536", "--fault", "1:wronghash"});
        QCOMPARE(sim.ports.size(), 2);
        const QByteArray image = make_image(8 * 1024, 9);
        open_window(image, sim.ports, {});
        panel->pg_start();
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 1, batch_ms);
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(1).failed, 1, batch_ms);
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        panel.reset();
        app.reset();
        RunLog::instance().log_close();

        open_window(image, sim.ports, {});
        PortRows* rows = panel->rows();
        panel->pg_start();
        QVERIFY(panel->station_running());
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).phase, SlotPhase::RemoveBoard, batch_ms);
        QCOMPARE(rows->result(0), RowResult::Pass);
        QVERIFY2(rows->headline(0).startsWith("OK "), qPrintable(rows->headline(0)));
        QCOMPARE(rows->detail(0), QString("remove board"));
        // Longer than the station takes to find a board and program it.
        QTest::qWait(3000);
        for (int i : {0, 1}) {
            QCOMPARE(panel->get_item(i).passed, 0);
            QCOMPARE(panel->get_item(i).failed, 0);
        }
        QCOMPARE(panel->get_item(1).phase, SlotPhase::Result);
        QCOMPARE(rows->headline(1), QString("VERIFY Fail"));
        QVERIFY(rows->latched(1));

        QVERIFY(sim.act("swap 0"));
        QTRY_COMPARE_WITH_TIMEOUT(panel->get_item(0).passed, 1, batch_ms);
        panel->stop_boards();
        QTRY_VERIFY_WITH_TIMEOUT(!panel->station_running(), batch_ms);
        QCOMPARE(panel->station_passed(), 1);
        QCOMPARE(panel->station_failed(), 0);
        sim.stop();
        const QJsonObject record = QJsonDocument::fromJson(sim.record()).object();
        QCOMPARE(record.value("violations_total").toInt(-1), 0);
        QCOMPARE(transfers_per_board(record, 0), (QList<int>{1, 1}));
        QCOMPARE(transfers_per_board(record, 1), QList<int>{1});
    }

    void quarvv_download_mode_4_is_refused_in_one_line()
    {
        // Refused before any port is touched: no simulator is needed.
        IniStore s = window_defaults();
        s.set("general", "chip_select", "QuarvV");
        s.set("general", "fw_name", "fw.bin");
        s.set("quarvv", "download_mode", "4");
        s.set("item1", "active", "True");
        s.set("item1", "port", "/dev/ttyUSB0");
        s.set("production", "continuous", "True");
        QVERIFY(write_file(work->path("fw.bin"), make_image(4096, 1)));
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        app->services.list = [] { return QList<PortInfo>{}; };
        app->load_settings();
        panel = std::make_unique<Root>(*app, catalogue());
        QTRY_VERIFY(!panel->chip_choices().isEmpty());

        CaptureStdout out;
        panel->pg_start();
        QVERIFY(!panel->running());
        QVERIFY(!panel->station_running());
        QVERIFY(!panel->station_shown());
        QVERIFY2(panel->message().startsWith("continuous production cannot tell a board from none"),
                 qPrintable(panel->message()));
        QVERIFY(!panel->message().contains('\n'));
        QCOMPARE(panel->get_item(0).status, QString());
        QVERIFY(out.text().contains(panel->message() + "\n"));
        // Back to mode 1, the same settings start.
        app->set_download_mode("1");
        panel->chip_changed();
        app->set_item1_active(false);
        panel->pg_start();
        QCOMPARE(panel->message(), QString("continuous production needs an active slot"));
    }

private:
    // The window over the simulator's devices, one row each, the station switch on,
    // without keeping areas (the image goes from address 0); a finished board is reset,
    // so it no longer answers the device check and its slot waits for the next.
    void open_window(const QByteArray& image, const QStringList& ports, const QList<QPair<QString, QString>>& general,
                     const QList<QPair<QString, QString>>& identity = {})
    {
        QVERIFY(write_file(work->path("fw.bin"), image));
        IniStore s = window_defaults();
        s.set("general", "fw_name", "fw.bin");
        s.set("general", "keep_data", "False");
        s.set("general", "keep_wifi_cal", "False");
        s.set("general", "reset_dev", "True");
        for (const auto& [key, value] : general)
            s.set("general", key, value);
        for (const auto& [key, value] : identity)
            s.set("identity", key, value);
        s.set("production", "continuous", "True");
        for (int i = 0; i < int(ports.size()); ++i) {
            s.set(item_section(i), "active", "True");
            s.set(item_section(i), "port", ports[i]);
        }
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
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

QTEST_MAIN(StationTest)
#include "station_test.moc"
