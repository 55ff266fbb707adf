// Continuous production ("-produce") of the real vesk binary against vesk-sim, whose
// boards are swapped, removed and put on through its control FIFO while vesk runs.
#include "harness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

#include <sys/stat.h>

using namespace e2e;

namespace {

// A board line: "18:02:03 PORT1 /tmp/x/dev0 OK 1.2s".
const QRegularExpression board_line_re(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PORT(\\d+) (\\S+) (.+) (\\d+\\.\\d)s$"));

struct Board {
    int slot = 0;  // 1-10
    QString port;
    QString result;
};

// vesk -produce running in the background, its output read as it comes.
class Producer {
public:
    Producer(const QString& folder, const QStringList& args = {}, const QStringList& env = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        proc.setProcessEnvironment(e);
        proc.setProgram(VESK_BIN);
        proc.setArguments(QStringList{"-produce"} + args);
        proc.setWorkingDirectory(folder);
        proc.start();
        EXPECT_TRUE(proc.waitForStarted(sim_start_ms));
    }
    ~Producer()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }

    // The boards finished so far.
    QList<Board> boards()
    {
        take();
        QList<Board> out;
        for (const QString& line : out_text.split('\n')) {
            const auto m = board_line_re.match(line);
            if (m.hasMatch())
                out << Board{m.captured(1).toInt(), m.captured(2), m.captured(3)};
        }
        return out;
    }
    QStringList results(int slot)
    {
        QStringList r;
        for (const Board& b : boards())
            if (b.slot == slot)
                r << b.result;
        return r;
    }
    // Waits until slot `slot` has finished `count` boards.
    bool wait_boards(int slot, int count)
    {
        while (results(slot).size() < count)
            if (!proc.waitForReadyRead(vesk_run_ms))
                return false;
        return true;
    }
    // The first stop signal, then the end of the process.
    void stop(int sig = SIGTERM)
    {
        ::kill(pid_t(proc.processId()), sig);
        EXPECT_TRUE(proc.waitForFinished(vesk_run_ms));
        take();
        err_text += QString::fromUtf8(proc.readAllStandardError());
    }
    bool finish()
    {
        const bool ended = proc.waitForFinished(vesk_run_ms);
        take();
        err_text += QString::fromUtf8(proc.readAllStandardError());
        return ended;
    }

    QString out_text;
    QString err_text;
    QProcess proc;

private:
    void take() { out_text += QString::fromUtf8(proc.readAllStandardOutput()); }
};

QStringList general(const QStringList& extra = {})
{
    QStringList g{"baudrate = 115200", "parity = NONE",       "flowcontrol = NONE", "fw_name = fw.bin",
                  "offset = 0",        "length = 0",          "keep_data = False",  "keep_wifi_cal = False",
                  "reset_dev = True",  "verification = True", "save_log = False",   "chip_select = QuarvK",
                  "flash_pin = DualIOS0"};
    for (const QString& kv : extra)
        for (QString& line : g)
            if (line.startsWith(kv.section(" = ", 0, 0) + " = "))
                line = kv;
    return g;
}

class Produce : public ::testing::Test {
protected:
    QTemporaryDir work;
    QTemporaryDir dump;
    QTemporaryDir links;
    QString link(int dev) const { return QDir(links.path()).filePath(QStringLiteral("dev%1").arg(dev)); }
};

// Four slots: boards swapped at different times, one faulty board among healthy ones, a
// board left in place, a slot that starts without a board, and the image file rewritten
// while the station runs.
TEST_F(Produce, each_board_is_programmed_once_and_recorded)
{
    const QByteArray image = make_image(4096, 18);
    write_all(QDir(work.path()).filePath("fw.bin"), image);
    Sim sim(4, {"--control", "--links", links.path(), "--flash-size", "65536", "--fault", "2:wronghash"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 4);
    ASSERT_TRUE(sim.act("remove 3"));  // slot 4 starts without a board
    write_all(QDir(work.path()).filePath("vesk.ini"),
              settings_file(general(), {link(0), link(1), link(2), link(3)}));

    Producer vesk(work.path());
    ASSERT_TRUE(vesk.wait_boards(1, 1));
    ASSERT_TRUE(vesk.wait_boards(2, 1));
    ASSERT_TRUE(vesk.wait_boards(3, 1));
    EXPECT_EQ(vesk.results(3), QStringList{"VERIFY Fail"}) << "the faulty board fails alone";
    EXPECT_EQ(vesk.results(1), QStringList{"OK"});
    EXPECT_EQ(vesk.results(2), QStringList{"OK"});

    // Whatever the file holds now, this run goes on with what it read at its start.
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(4096, 99));

    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 2));
    ASSERT_TRUE(sim.act("swap 2"));
    ASSERT_TRUE(vesk.wait_boards(3, 2));
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 3));
    ASSERT_TRUE(sim.act("insert 3"));
    ASSERT_TRUE(vesk.wait_boards(4, 1));
    vesk.stop();
    sim.stop();

    EXPECT_EQ(vesk.results(1), (QStringList{"OK", "OK", "OK"})) << vesk.out_text.toStdString();
    EXPECT_EQ(vesk.results(2), QStringList{"OK"}) << "the board left in place is not programmed again";
    EXPECT_EQ(vesk.results(3), (QStringList{"VERIFY Fail", "OK"}));
    EXPECT_EQ(vesk.results(4), QStringList{"OK"}) << "no failure while the slot had no board";
    EXPECT_EQ(vesk.out_text.count("changed on disk"), 1) << vesk.out_text.toStdString();
    EXPECT_TRUE(vesk.out_text.contains("total: passed 6, failed 1")) << vesk.out_text.toStdString();
    EXPECT_TRUE(vesk.err_text.contains("command finish"));

    // The simulator's side: every board took exactly one transfer, of the first image.
    const QString image_sha = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    const QList<int> boards_per_dev{3, 1, 2, 2};
    for (int dev = 0; dev < 4; ++dev) {
        const QList<QJsonObject> boards = sim.boards(dev);
        ASSERT_EQ(boards.size(), boards_per_dev[dev]) << dev;
        for (int b = 0; b < boards.size(); ++b) {
            const QJsonArray transfers = boards[b].value("transfers").toArray();
            if (dev == 3 && b == 0) {
                EXPECT_TRUE(transfers.isEmpty()) << "the removed board";
                continue;
            }
            ASSERT_EQ(transfers.size(), 1) << "dev" << dev << " board " << b;
            EXPECT_EQ(transfers[0].toObject().value("result").toString(), "ok");
            EXPECT_EQ(transfers[0].toObject().value("sha256").toString(), image_sha) << "dev" << dev << " board " << b;
        }
    }
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    const QByteArray flash = sim.flash(0);
    EXPECT_EQ(flash.left(image.size()), image);
    EXPECT_EQ(flash.at(0x1000), seed(0x1000)) << "the fresh board's kept area is seeded and untouched";

    // One record per board, marked continuous, with its count on the slot.
    const QList<QJsonObject> records = read_records(QDir(work.path()).filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), 7);
    QMap<int, QList<QPair<int, QString>>> by_slot;
    for (const QJsonObject& r : records) {
        EXPECT_EQ(r.value("mode").toString(), "continuous");
        by_slot[r.value("slot").toInt()] << qMakePair(r.value("board").toInt(), r.value("status").toString());
    }
    using Seen = QList<QPair<int, QString>>;
    EXPECT_EQ(by_slot[1], (Seen{{1, "OK"}, {2, "OK"}, {3, "OK"}}));
    EXPECT_EQ(by_slot[2], (Seen{{1, "OK"}}));
    EXPECT_EQ(by_slot[3], (Seen{{1, "VERIFY Fail"}, {2, "OK"}}));
    EXPECT_EQ(by_slot[4], (Seen{{1, "OK"}}));
}

// A stop while a board is programmed ends it "Stopped", as in a batch; the long paced
// transfer keeps the job busy for many seconds after its first block.
TEST_F(Produce, stop_mid_board_ends_stopped)
{
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(256 * 1024, 5));
    Sim sim(1, {"--pace", "--links", links.path()}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_all(QDir(work.path()).filePath("vesk.ini"), settings_file(general({"save_log = True"}), {link(0)}));

    Producer vesk(work.path());
    // The job logs its road before the first block goes out.
    QElapsedTimer waited;
    waited.start();
    auto log_text = [&] {
        const QStringList logs = QDir(work.path()).entryList({"log_*.txt"}, QDir::Files);
        return logs.isEmpty() ? QByteArray() : read_all(QDir(work.path()).filePath(logs.first()));
    };
    while (!log_text().contains("Port0:one pass download")) {
        ASSERT_LT(waited.elapsed(), vesk_run_ms);
        QThread::msleep(20);
    }
    vesk.stop(SIGINT);
    sim.stop();

    EXPECT_EQ(vesk.results(1), QStringList{"Stopped"}) << vesk.out_text.toStdString();
    EXPECT_TRUE(vesk.out_text.contains("total: passed 0, failed 0")) << vesk.out_text.toStdString();
    const QList<QJsonObject> records = read_records(QDir(work.path()).filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value("status").toString(), "Stopped");
    EXPECT_FALSE(records[0].value("ok").toBool());
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

// QuarvV in download mode 4 sends nothing to find a device: every port would look like
// a board, so the station refuses to start.
// A flash-loader chip: the loader is read once when the station starts, and every board,
// the first and the one swapped in after it, takes it.
TEST_F(Produce, a_loader_chip_takes_its_loader_on_every_board)
{
    QTemporaryDir loaders;
    write_all(QDir(loaders.path()).filePath("vorl_flashloader_quarvm.bin"), make_image(2500, 77));
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(3000, 5));
    Sim sim(1, {"--control", "--links", links.path()}, dump.path(), "QuarvM");
    ASSERT_EQ(sim.paths.size(), 1);
    write_all(QDir(work.path()).filePath("vesk.ini"),
              settings_file(general({"chip_select = QuarvM", "offset = 0x8000000", "baudrate = 1500000"}), {link(0)}));

    Producer vesk(work.path(), {}, {"VESK_DATA_DIR=" + loaders.path()});
    ASSERT_TRUE(vesk.wait_boards(1, 1)) << vesk.out_text.toStdString();
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 2)) << vesk.out_text.toStdString();
    vesk.stop();
    EXPECT_EQ(vesk.results(1), QStringList({"OK", "OK"})) << vesk.out_text.toStdString();
}

// Waits until the run log in `folder` holds `text`; false after vesk_run_ms.
bool log_shows(const QString& folder, const QString& text)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < vesk_run_ms) {
        const QStringList logs = QDir(folder).entryList({"log_*.txt"}, QDir::Files);
        if (!logs.isEmpty() && read_all(QDir(folder).filePath(logs.first())).contains(text.toUtf8()))
            return true;
        QThread::msleep(10);
    }
    return false;
}

// The image transfers a board took (a loader's upload into RAM or to its address is not one).
QList<QJsonObject> image_transfers(const QJsonObject& board, qint64 loader_address = -1)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : board.value("transfers").toArray()) {
        const QJsonObject t = v.toObject();
        if (t.value("into").toString() != "ram" && t.value("offset").toInteger(-2) != loader_address)
            out << t;
    }
    return out;
}

// Boards taken off at any moment: with their adapter (a new port node) or alone (the
// adapter stays, the next board comes after a gap), during the job's setup, transfer
// or verification, or after the result, with reset on and off. Every board put on is
// programmed exactly once, and every board line belongs to one board.
struct SwapCase {
    const char* name;
    const char* model;
    const char* during;  // the run-log text of the job's step to act in; empty: after the result
    bool with_adapter;   // "swap"; otherwise "remove", the gap, "insert"
    double gap_s;
    bool reset;
    const char* first_faults;  // of the first board
    // vesk is held (SIGSTOP) from the step's line until the swap is done: the swap then
    // falls between that step and the job's next, whatever the machine's load.
    bool held;
    friend void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }
};

class ProduceSwap : public Produce, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(ProduceSwap, every_board_put_on_is_programmed_once)
{
    const SwapCase& c = GetParam();
    const bool loader_chip = QByteArray(c.model) == "QuarvM";
    const qint64 loader_address = loader_chip ? 0x82000 : -1;
    const QByteArray image = make_image(loader_chip ? 16 * 1024 : 128 * 1024, 7);
    write_all(QDir(work.path()).filePath("fw.bin"), image);
    QTemporaryDir loaders;
    // A large loader keeps its upload going long enough to act in it.
    write_all(QDir(loaders.path()).filePath("vorl_flashloader_quarvm.bin"), make_image(200 * 1024, 77));
    QStringList sim_args{"--control", "--links", links.path(), "--pace", "--flash-size", "1048576"};
    if (*c.first_faults)
        sim_args << "--fault" << QStringLiteral("0:%1").arg(c.first_faults);
    Sim sim(1, sim_args, dump.path(), c.model);
    ASSERT_EQ(sim.paths.size(), 1);
    QStringList g{QStringLiteral("reset_dev = %1").arg(c.reset ? "True" : "False"), "save_log = True"};
    g << (loader_chip ? QStringList{"chip_select = QuarvM", "offset = 0x8000000", "baudrate = 460800"}
                      : QStringList{"baudrate = 921600"});
    write_all(QDir(work.path()).filePath("vesk.ini"), settings_file(general(g), {link(0)}));

    Producer vesk(work.path(), {}, {"VESK_DATA_DIR=" + loaders.path()});
    if (*c.during)
        ASSERT_TRUE(log_shows(work.path(), QStringLiteral("Port0:%1").arg(c.during)));
    else
        ASSERT_TRUE(vesk.wait_boards(1, 1)) << vesk.out_text.toStdString();
    if (c.held)
        ::kill(pid_t(vesk.proc.processId()), SIGSTOP);
    if (c.with_adapter) {
        const bool swapped = sim.act("swap 0");
        if (c.held)
            ::kill(pid_t(vesk.proc.processId()), SIGCONT);
        ASSERT_TRUE(swapped);
    } else {
        ASSERT_TRUE(sim.act("remove 0"));
        QThread::msleep(static_cast<unsigned long>(c.gap_s * 1000));
        ASSERT_TRUE(sim.act("insert 0"));
    }
    ASSERT_TRUE(vesk.wait_boards(1, 2)) << vesk.out_text.toStdString();
    // Time for a wrong second programming of the board left in place to show.
    QThread::msleep(3000);
    vesk.stop();
    sim.stop();

    const QStringList results = vesk.results(1);
    ASSERT_EQ(results.size(), 2) << vesk.out_text.toStdString();
    EXPECT_EQ(results[1], "OK") << vesk.out_text.toStdString();
    if (!*c.during)
        EXPECT_EQ(results[0], "OK");
    else
        EXPECT_NE(results[0], "OK") << "the board taken off during its job";

    const QList<QJsonObject> boards = sim.boards(0);
    ASSERT_EQ(boards.size(), 2);
    const QList<QJsonObject> first = image_transfers(boards[0], loader_address);
    EXPECT_EQ(first.size(), *c.during ? first.size() : 1) << "the first board, programmed before it left";
    EXPECT_LE(first.size(), 1);
    const QList<QJsonObject> second = image_transfers(boards[1], loader_address);
    ASSERT_EQ(second.size(), 1) << "the board put on is programmed exactly once";
    EXPECT_EQ(second[0].value("result").toString(), "ok");
    // The board put on took nothing but its own job and the station's questions.
    const QJsonArray violations = boards[1].value("violations").toArray();
    if (!c.with_adapter && *c.during) {
        // Taken off alone mid-job: the job goes on talking to the slot until it gives up,
        // and what it sends reaches the next board if it comes meanwhile (a real board
        // would see the same). All of it comes before that board's own transfer.
        const double own_start = second[0].value("start").toDouble();
        for (const QJsonValue& v : violations)
            EXPECT_LT(v.toObject().value("t").toDouble(), own_start) << sim.violation_text().toStdString();
    } else if (!c.with_adapter && !c.reset && c.gap_s < 2) {
        // The first board was left at the raised rate; when the next comes within one
        // step of questions (at most 1.5 s), a question may reach it at the old board's
        // rate, once. It answers at the power-on rate and is programmed.
        EXPECT_LE(violations.size(), 1) << sim.violation_text().toStdString();
        for (const QJsonValue& v : violations)
            EXPECT_TRUE(v.toObject().value("text").toString().startsWith("host line at 921600"))
                << sim.violation_text().toStdString();
    } else {
        EXPECT_EQ(violations.size(), 0) << sim.violation_text().toStdString();
    }
    if (c.with_adapter || !*c.during) {
        EXPECT_EQ(boards[0].value("violations").toArray().size(), 0) << sim.violation_text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProduceSwap,
    ::testing::Values(
        SwapCase{"upload_with_adapter_reset_on", "QuarvM", "download flash loader", true, 0, true, "", false},
        SwapCase{"upload_with_adapter_reset_off", "QuarvM", "download flash loader", true, 0, false, "", false},
        SwapCase{"transfer_with_adapter_reset_on", "QuarvK", "download to offset", true, 0, true, "", false},
        SwapCase{"transfer_with_adapter_reset_off", "QuarvK", "download to offset", true, 0, false, "", false},
        SwapCase{"verification_with_adapter_reset_on", "QuarvK", "download success", true, 0, true, "slowhash=3", false},
        SwapCase{"verification_with_adapter_reset_off", "QuarvK", "download success", true, 0, false, "slowhash=3", false},
        SwapCase{"after_result_with_adapter_reset_on", "QuarvK", "", true, 0, true, "", false},
        SwapCase{"after_result_with_adapter_reset_off", "QuarvK", "", true, 0, false, "", false},
        SwapCase{"after_result_gap_0_1_reset_off", "QuarvK", "", false, 0.1, false, "", false},
        SwapCase{"after_result_gap_0_3_reset_off", "QuarvK", "", false, 0.3, false, "", false},
        SwapCase{"after_result_gap_1_reset_off", "QuarvK", "", false, 1, false, "", false},
        SwapCase{"after_result_gap_2_reset_off", "QuarvK", "", false, 2, false, "", false},
        SwapCase{"after_result_gap_4_reset_off", "QuarvK", "", false, 4, false, "", false},
        SwapCase{"after_result_gap_2_reset_on", "QuarvK", "", false, 2, true, "", false},
        SwapCase{"after_result_gap_4_reset_on", "QuarvK", "", false, 4, true, "", false},
        SwapCase{"transfer_gap_0_3_reset_on", "QuarvK", "download to offset", false, 0.3, true, "", false},
        SwapCase{"transfer_gap_0_3_reset_off", "QuarvK", "download to offset", false, 0.3, false, "", false},
        // Taken off between the station's check and its job's ping (a board that takes
        // its bytes late keeps the ping on the line meanwhile): the job hears no board,
        // and the one put on 0.3 s later is a board to program, not the failed one.
        SwapCase{"discovery_gap_0_3_reset_off", "QuarvK", "interface", false, 0.3, false, "lateread=0.8", false},
        // Swapped with its adapter while the job listens for its first beacons: the job
        // fails there and the next board, on its new node, is programmed once.
        SwapCase{"discovery_with_adapter_reset_on", "QuarvM", "start ping", true, 0, true, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A slot that can never hold a board, two slots on one device, or a loader chip
// without its loader: refused at the start with one line, before a board is touched.
struct RefusedCase {
    const char* name;
    const char* port;  // "fifo", "file", "folder", "two_names", or a path
    const char* model;
    const char* expected;  // how the line begins
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class ProduceRefused : public Produce, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProduceRefused, refused_at_start_with_one_line)
{
    const RefusedCase& c = GetParam();
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(4096, 3));
    QTemporaryDir loaders;  // holds no loader
    Sim sim(1, {"--links", links.path()}, dump.path(), c.model);
    ASSERT_EQ(sim.paths.size(), 1);
    const QString port = QString::fromLatin1(c.port);
    QStringList ports{link(0)};
    if (port == "fifo") {
        ports = {QDir(work.path()).filePath("fifo")};
        ASSERT_EQ(::mkfifo(QFile::encodeName(ports[0]).constData(), 0600), 0);
    } else if (port == "file") {
        ports = {QDir(work.path()).filePath("fw.bin")};
    } else if (port == "folder") {
        ports = {work.path()};
    } else if (port == "two_names") {
        ports = {link(0), sim.paths[0]};
    } else if (!port.isEmpty()) {
        ports = {port};
    }
    QStringList g;
    if (QByteArray(c.model) == "QuarvM")
        g << "chip_select = QuarvM" << "offset = 0x8000000" << "baudrate = 1500000";
    write_all(QDir(work.path()).filePath("vesk.ini"),
              settings_file(general(g), ports, QList<bool>(ports.size(), true)));

    Producer vesk(work.path(), {}, {"VESK_DATA_DIR=" + loaders.path()});
    ASSERT_TRUE(vesk.finish());
    sim.stop();
    const QStringList lines = vesk.out_text.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(QLatin1String(c.expected))) << vesk.out_text.toStdString();
    EXPECT_EQ(vesk.out_text.count(QLatin1String(c.expected)), 1) << vesk.out_text.toStdString();
    EXPECT_FALSE(vesk.out_text.contains("producing on")) << vesk.out_text.toStdString();
    EXPECT_LE(lines.size(), 2) << "the reason, and at most the command's end word";
    EXPECT_TRUE(sim.commands(0).isEmpty()) << "nothing reached the device";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProduceRefused,
    ::testing::Values(
        RefusedCase{"none", "NONE", "QuarvK", "continuous production cannot use PORT1 NONE: it is no port"},
        RefusedCase{"fifo", "fifo", "QuarvK", "continuous production cannot use PORT1"},
        RefusedCase{"regular_file", "file", "QuarvK", "continuous production cannot use PORT1"},
        RefusedCase{"folder", "folder", "QuarvK", "continuous production cannot use PORT1"},
        RefusedCase{"dev_null", "/dev/null", "QuarvK",
                    "continuous production cannot use PORT1 /dev/null: it is a device that is no serial port"},
        RefusedCase{"one_device_under_two_names", "two_names", "QuarvK",
                    "continuous production needs one slot per port: PORT1"},
        RefusedCase{"loader_missing", "", "QuarvM", "continuous production needs the chip's loader: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A port another process holds (a second station, a download) is in use: the station
// that holds the board keeps it, the other says so and never takes it for a board or a
// removal, and the board is programmed once.
TEST_F(Produce, a_port_held_by_another_process_is_in_use)
{
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(4096, 9));
    Sim sim(1, {"--links", links.path()}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    const QByteArray ini = settings_file(general(), {link(0)});
    write_all(QDir(work.path()).filePath("vesk.ini"), ini);
    QTemporaryDir second;
    write_all(QDir(second.path()).filePath("fw.bin"), make_image(4096, 9));
    write_all(QDir(second.path()).filePath("vesk.ini"), ini);
    QTemporaryDir third;
    write_all(QDir(third.path()).filePath("fw.bin"), make_image(4096, 9));
    write_all(QDir(third.path()).filePath("vesk.ini"), ini);

    Producer first(work.path());
    ASSERT_TRUE(first.wait_boards(1, 1)) << first.out_text.toStdString();
    Producer other(second.path());
    QElapsedTimer waited;
    waited.start();
    while (!other.out_text.contains("in use by another process") && waited.elapsed() < vesk_run_ms) {
        other.proc.waitForReadyRead(1000);
        other.boards();
    }
    EXPECT_TRUE(other.out_text.contains(QStringLiteral("PORT1 %1: ").arg(link(0)))) << other.out_text.toStdString();
    const RunResult download = run_vesk(third.path(), {"-download"});
    EXPECT_EQ(statuses(download.out).value(0), "Check PORT") << download.out.toStdString();
    QThread::msleep(3000);  // many looks of both stations
    other.stop();
    first.stop();
    sim.stop();

    EXPECT_EQ(first.results(1), QStringList{"OK"}) << first.out_text.toStdString();
    EXPECT_TRUE(other.results(1).isEmpty()) << other.out_text.toStdString();
    EXPECT_EQ(other.out_text.count("in use by another process"), 1) << "said once" << other.out_text.toStdString();
    const QList<QJsonObject> boards = sim.boards(0);
    ASSERT_EQ(boards.size(), 1);
    EXPECT_EQ(image_transfers(boards[0]).size(), 1);
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

TEST_F(Produce, quarvv_mode_4_is_refused)
{
    write_all(QDir(work.path()).filePath("fw.bin"), make_image(4096, 3));
    QByteArray ini = settings_file(general({"chip_select = QuarvV", "flash_pin = PIN_A7_A12"}), {link(0)});
    ini.replace("download_mode = 1", "download_mode = 4");
    write_all(QDir(work.path()).filePath("vesk.ini"), ini);

    Producer vesk(work.path());
    ASSERT_TRUE(vesk.finish());
    const QStringList lines = vesk.out_text.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << vesk.out_text.toStdString();
    EXPECT_TRUE(lines[0].startsWith("continuous production cannot tell a board from none")) << lines[0].toStdString();
    EXPECT_FALSE(QFile::exists(QDir(work.path()).filePath("vesk-records.jsonl")));
}

} // namespace
