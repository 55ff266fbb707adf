// Continuous production ("-produce") of the real vesk binary against vesk-sim, whose
// boards are swapped, removed and put on through its control FIFO while vesk runs.
#include "harness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <csignal>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// A board line: "18:02:03 PORT1 /tmp/x/dev0 OK 1.2s", with the board's identity after it
// where it took one ("... OK 1.2s VK24-00000100", "... VERIFY Fail 0.3s VK24-00000102 void").
const QRegularExpression board_line_re(
    QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PORT(\\d+) (\\S+) (.+) (\\d+\\.\\d)s(?: \\S+(?: void)?)?$"));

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

// What the system or an operator does to the node of a finished board left in its slot
// (udev refreshing its times, a seat manager's ACL, a touch, chmod or chown by hand)
// starts no second job and writes no second record; the board swapped in after it, on
// a new node, is programmed once.
TEST_F(Produce, a_touched_node_of_a_finished_board_starts_no_second_job)
{
    const QByteArray image = make_image(4096, 21);
    write_all(QDir(work.path()).filePath("fw.bin"), image);
    Sim sim(1, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_all(QDir(work.path()).filePath("vesk.ini"), settings_file(general(), {link(0)}));

    Producer vesk(work.path());
    ASSERT_TRUE(vesk.wait_boards(1, 1));
    const QByteArray node = QFile::encodeName(sim.paths[0]);
    struct stat st {};
    ASSERT_EQ(::stat(node.constData(), &st), 0);
    EXPECT_EQ(::utimensat(AT_FDCWD, node.constData(), nullptr, 0), 0) << "touch";
    EXPECT_EQ(::chmod(node.constData(), (st.st_mode & 07777) ^ 0004), 0) << "chmod";
    EXPECT_EQ(::chown(node.constData(), st.st_uid, st.st_gid), 0) << "chown";
    QProcess acl;
    acl.start("setfacl", {"-m", QStringLiteral("u:%1:rw").arg(::getuid()), sim.paths[0]});
    acl.waitForFinished();  // a file system without ACLs refuses it; the other changes stand
    // Longer than the station takes to find a board and program it.
    QThread::msleep(4000);
    EXPECT_EQ(vesk.results(1), QStringList{"OK"}) << vesk.out_text.toStdString();

    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 2));
    QThread::msleep(2000);
    vesk.stop();
    sim.stop();

    EXPECT_EQ(vesk.results(1), (QStringList{"OK", "OK"})) << vesk.out_text.toStdString();
    const QList<QJsonObject> boards = sim.boards(0);
    ASSERT_EQ(boards.size(), 2);
    for (const QJsonObject& b : boards)
        EXPECT_EQ(b.value("transfers").toArray().size(), 1) << "each board programmed once";
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    const QList<QJsonObject> records = read_records(QDir(work.path()).filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), 2) << "one record per board";
    EXPECT_EQ(records[0].value("board").toInt(), 1);
    EXPECT_EQ(records[1].value("board").toInt(), 2);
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

// The record file taken away from a running station, between two boards: the next board's
// record goes into a file at the configured path (its folder made again), the station
// says so once, and no board passes with its record in a file nobody can reach.
struct RecordGoneCase {
    const char* name;
    const char* said;  // the notice's words
    // Run in the station's folder after the first board.
    void (*act)(const QDir& work);
    // Where the first board's record is afterwards ("": nowhere anyone can read).
    const char* first_in;
};

class ProduceRecordGone : public Produce, public ::testing::WithParamInterface<RecordGoneCase> {};

TEST_P(ProduceRecordGone, every_later_board_is_recorded_at_the_configured_path)
{
    const RecordGoneCase& c = GetParam();
    const QDir dir(work.path());
    write_all(dir.filePath("fw.bin"), make_image(4096, 5));
    ASSERT_TRUE(dir.mkpath("rec"));
    Sim sim(1, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_all(dir.filePath("vesk.ini"),
              settings_file(general(), {link(0)}) + "\n[record]\nfile = rec/vesk-records.jsonl\n");
    const QString at_path = dir.filePath("rec/vesk-records.jsonl");

    Producer vesk(work.path());
    ASSERT_TRUE(vesk.wait_boards(1, 1));
    c.act(dir);
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 2));
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(vesk.wait_boards(1, 3));
    vesk.stop();
    sim.stop();

    EXPECT_EQ(vesk.results(1), (QStringList{"OK", "OK", "OK"})) << vesk.out_text.toStdString();
    EXPECT_EQ(vesk.out_text.count("record file rec/vesk-records.jsonl"), 1) << "said once" << vesk.out_text.toStdString();
    EXPECT_TRUE(vesk.out_text.contains(QString::fromLatin1(c.said))) << vesk.out_text.toStdString();
    const QList<QJsonObject> later = read_records(at_path);
    ASSERT_EQ(later.size(), 2) << read_all(at_path).toStdString();
    EXPECT_EQ(later[0].value("board").toInt(), 2);
    EXPECT_EQ(later[1].value("board").toInt(), 3);
    for (const QJsonObject& r : later)
        EXPECT_TRUE(r.value("ok").toBool());
    if (*c.first_in) {
        const QList<QJsonObject> first = read_records(dir.filePath(QString::fromLatin1(c.first_in)));
        ASSERT_EQ(first.size(), 1);
        EXPECT_EQ(first[0].value("board").toInt(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Record, ProduceRecordGone,
    ::testing::Values(
        RecordGoneCase{"file_removed", "was removed; the records go on in a new file",
                       [](const QDir& w) { ASSERT_TRUE(QFile::remove(w.filePath("rec/vesk-records.jsonl"))); }, ""},
        RecordGoneCase{"folder_removed", "was removed; the records go on in a new file",
                       [](const QDir& w) { ASSERT_TRUE(QDir(w.filePath("rec")).removeRecursively()); }, ""},
        RecordGoneCase{"renamed", "was moved or replaced",
                       [](const QDir& w) {
                           ASSERT_TRUE(QFile::rename(w.filePath("rec/vesk-records.jsonl"), w.filePath("rec/old.jsonl")));
                       },
                       "rec/old.jsonl"},
        RecordGoneCase{"renamed_and_replaced", "was moved or replaced",
                       [](const QDir& w) {
                           ASSERT_TRUE(QFile::rename(w.filePath("rec/vesk-records.jsonl"), w.filePath("rec/old.jsonl")));
                           write_all(w.filePath("rec/vesk-records.jsonl"), {});
                       },
                       "rec/old.jsonl"}),
    [](const ::testing::TestParamInfo<RecordGoneCase>& i) { return std::string(i.param.name); });


// The boards each record names: its identity's number, or "" for a record without one.
QStringList record_numbers(const QList<QJsonObject>& records)
{
    QStringList out;
    for (const QJsonObject& r : records)
        out << r.value("identity").toObject().value("number").toString();
    return out;
}

// Waits until the station's output holds `text`; false after vesk_run_ms.
bool says(Producer& vesk, const QString& text)
{
    vesk.boards();
    while (!vesk.out_text.contains(text)) {
        if (!vesk.proc.waitForReadyRead(vesk_run_ms))
            return false;
        vesk.boards();
    }
    return true;
}

// A station killed (a real SIGKILL) while its finished boards stay in their slots, then
// started again: a board still on the node it was finished on is shown finished and is
// not programmed again (no second transfer, record or number), whether it passed or
// failed and whether it was reset or left at the raised rate; a board swapped with its
// adapter while the station was down is programmed once, and so is the one swapped in
// after the start. A board swapped alone while the station was down (the adapter stays:
// the same node) is told from the finished one only where it answers otherwise: with
// reset off it answers at the power-on rate and is programmed, with reset on it is taken
// for the finished board.
class ProduceRestart : public Produce, public ::testing::WithParamInterface<bool> {};

TEST_P(ProduceRestart, a_station_started_again_programs_no_finished_board_twice)
{
    const bool reset = GetParam();
    QByteArray image = make_image(0x2000, 31);
    image.replace(0x1800, 0x40, QByteArray(0x40, char(0xFF)));  // the identity's blank hole
    write_all(QDir(work.path()).filePath("fw.bin"), image);
    Sim sim(4, {"--control", "--links", links.path(), "--flash-size", "65536", "--fault", "2:wronghash",
                "--identity-at", "0x1800:14"},
            dump.path());
    ASSERT_EQ(sim.paths.size(), 4);
    const QStringList g{QStringLiteral("reset_dev = %1").arg(reset ? "True" : "False"), "baudrate = 921600"};
    write_all(QDir(work.path()).filePath("vesk.ini"),
              settings_file(general(g), {link(0), link(1), link(2), link(3)})
                  + "[identity]\naddress = 0x1800\nformat = text:VK24-%08u\nfirst = 100\nlast = 999\n");

    {
        Producer first(work.path());
        for (int slot : {1, 2, 3, 4})
            ASSERT_TRUE(first.wait_boards(slot, 1)) << first.out_text.toStdString();
        EXPECT_EQ(first.results(3), QStringList{"VERIFY Fail"});
        ::kill(pid_t(first.proc.processId()), SIGKILL);
        ASSERT_TRUE(first.proc.waitForFinished(vesk_run_ms));
    }
    // While the station is down.
    ASSERT_TRUE(sim.act("swap 1"));
    ASSERT_TRUE(sim.act("remove 3"));
    ASSERT_TRUE(sim.act("insert 3"));

    Producer again(work.path());
    ASSERT_TRUE(again.wait_boards(2, 1)) << again.out_text.toStdString();
    if (!reset) {
        ASSERT_TRUE(again.wait_boards(4, 1)) << again.out_text.toStdString();
    }
    // Longer than the station takes to find a board and program it.
    QThread::msleep(3000);
    EXPECT_TRUE(again.results(1).isEmpty()) << again.out_text.toStdString();
    EXPECT_TRUE(again.results(3).isEmpty()) << again.out_text.toStdString();
    EXPECT_TRUE(again.out_text.contains(QStringLiteral("PORT1 %1: the board finished before this start (OK ").arg(link(0))))
        << again.out_text.toStdString();
    EXPECT_TRUE(again.out_text.contains(
        QStringLiteral("PORT3 %1: the board finished before this start (VERIFY Fail) is still in its slot").arg(link(2))))
        << again.out_text.toStdString();

    // The finished board taken off and the next put on: that one is programmed.
    ASSERT_TRUE(sim.act("swap 0"));
    ASSERT_TRUE(again.wait_boards(1, 1)) << again.out_text.toStdString();
    QThread::msleep(1000);
    again.stop();
    sim.stop();

    EXPECT_EQ(again.results(1), QStringList{"OK"}) << again.out_text.toStdString();
    EXPECT_EQ(again.results(2), QStringList{"OK"}) << again.out_text.toStdString();
    EXPECT_TRUE(again.results(3).isEmpty()) << again.out_text.toStdString();
    EXPECT_EQ(again.results(4), reset ? QStringList{} : QStringList{"OK"}) << again.out_text.toStdString();
    EXPECT_TRUE(again.out_text.contains(QStringLiteral("total: passed %1, failed 0").arg(reset ? 2 : 3)))
        << again.out_text.toStdString();

    // The simulator's side: each board took one transfer, the ones left in place too (and
    // the one put on alone with reset on, taken for the finished one, none).
    const QList<int> boards_per_dev{2, 2, 1, 2};
    for (int dev = 0; dev < 4; ++dev) {
        const QList<QJsonObject> boards = sim.boards(dev);
        ASSERT_EQ(boards.size(), boards_per_dev[dev]) << dev;
        for (int b = 0; b < boards.size(); ++b)
            EXPECT_EQ(image_transfers(boards[b]).size(), dev == 3 && b == 1 && reset ? 0 : 1)
                << "dev" << dev << " board " << b;
    }
    // With reset off the finished board is asked at the raised rate: the board put on
    // alone in its place may get that question once, and answers at the power-on rate.
    const QJsonArray put_on_alone = sim.boards(3).value(1).value("violations").toArray();
    EXPECT_LE(put_on_alone.size(), reset ? 0 : 1) << sim.violation_text().toStdString();
    for (const QJsonValue& v : put_on_alone)
        EXPECT_TRUE(v.toObject().value("text").toString().startsWith("host line at 921600"))
            << sim.violation_text().toStdString();
    EXPECT_EQ(sim.violations(), put_on_alone.size()) << sim.violation_text().toStdString();

    // One record per board and one number per board.
    const int programmed = reset ? 6 : 7;
    const QList<QJsonObject> records = read_records(QDir(work.path()).filePath("vesk-records.jsonl"));
    ASSERT_EQ(records.size(), programmed) << read_all(QDir(work.path()).filePath("vesk-records.jsonl")).toStdString();
    QMap<int, int> per_slot;
    for (const QJsonObject& r : records)
        ++per_slot[r.value("slot").toInt()];
    EXPECT_EQ(per_slot, (QMap<int, int>{{1, 2}, {2, 2}, {3, 1}, {4, reset ? 1 : 2}}));
    const QStringList numbers = record_numbers(records);
    EXPECT_EQ(QSet<QString>(numbers.begin(), numbers.end()).size(), programmed) << numbers.join(' ').toStdString();
    EXPECT_FALSE(numbers.contains(QString())) << numbers.join(' ').toStdString();
    // What each board holds is the number its record gives it.
    QMap<int, QStringList> recorded;
    for (const QJsonObject& r : records)
        if (r.value("ok").toBool())
            recorded[r.value("slot").toInt() - 1] << r.value("identity").toObject().value("bytes").toString();
    for (int dev : {0, 1, 3}) {
        if (dev == 3 && reset)
            continue;  // the board put on alone holds no number: it was never programmed
        QStringList held;
        for (const QJsonObject& b : sim.boards(dev))
            held << b.value("identity").toString();
        EXPECT_EQ(held, recorded[dev]) << dev;
    }
}

INSTANTIATE_TEST_SUITE_P(Reset, ProduceRestart, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "reset_on" : "reset_off"); });

// What a station started again may find at the name of its finished-board state: the
// state its last run left (its board is kept), one it cannot use (the start is refused
// with one line, before a byte reaches a board, and the file is left as it was), or one
// that names no board of this station (a copied folder, another machine, an earlier
// boot: the board is taken for a new one, and programmed).
struct StateCase {
    const char* name;
    // Changes the state file `state` of the station folder `work` that the first run
    // left; returns the folder the station starts again in (`work`, or the copy made in
    // `elsewhere`). Sets `skip` where this machine cannot make the case.
    QString (*act)(const QDir& work, const QString& state, const QDir& elsewhere, std::string* skip);
    enum Then { Kept, Programmed, Refused } then;
    const char* said;  // what the second start says
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

// The state's text with the line of `key` given the value `value` (or taken out: "").
void set_state_key(const QString& state, const QString& key, const QString& value)
{
    QStringList lines = QString::fromUtf8(read_all(state)).split('\n');
    for (QString& line : lines)
        if (line.startsWith(key + " = "))
            line = value.isEmpty() ? QString() : key + " = " + value;
    write_all(state, lines.join('\n').toUtf8());
}

QString state_kept(const QDir& w, const QString&, const QDir&, std::string*) { return w.path(); }

QString state_link(const QDir& w, const QString& state, const QDir& elsewhere, std::string*)
{
    const QString target = elsewhere.filePath("vesk-finished.state");
    EXPECT_TRUE(QFile::rename(state, target));
    EXPECT_TRUE(QFile::link(target, state));
    return w.path();
}

QString state_hard_link(const QDir& w, const QString& state, const QDir&, std::string*)
{
    EXPECT_EQ(::link(QFile::encodeName(state).constData(), QFile::encodeName(w.filePath("second.state")).constData()), 0);
    return w.path();
}

QString state_other_account(const QDir& w, const QString& state, const QDir&, std::string* skip)
{
    if (::chown(QFile::encodeName(state).constData(), ::geteuid() + 1, ::getegid()) != 0)
        *skip = "this account cannot give a file to another: " + std::string(strerror(errno));
    return w.path();
}

QString state_fifo(const QDir& w, const QString& state, const QDir&, std::string*)
{
    EXPECT_TRUE(QFile::remove(state));
    EXPECT_EQ(::mkfifo(QFile::encodeName(state).constData(), 0600), 0);
    return w.path();
}

QString state_folder(const QDir& w, const QString& state, const QDir&, std::string*)
{
    EXPECT_TRUE(QFile::remove(state));
    EXPECT_TRUE(w.mkdir("vesk-finished.state"));
    return w.path();
}

QString state_unreadable(const QDir& w, const QString& state, const QDir&, std::string* skip)
{
    if (::geteuid() == 0)
        *skip = "root reads a file of any mode";
    EXPECT_EQ(::chmod(QFile::encodeName(state).constData(), 0), 0);
    return w.path();
}

QString state_too_large(const QDir& w, const QString& state, const QDir&, std::string*)
{
    QByteArray text = read_all(state);
    for (int i = 0; i < 2000; ++i)
        text += "# a comment line that makes the file far larger than any state\n";
    write_all(state, text);
    return w.path();
}

QString state_key_twice(const QDir& w, const QString& state, const QDir&, std::string*)
{
    const QByteArray text = read_all(state);
    const qsizetype at = text.indexOf("PORT1 = ");
    EXPECT_GE(at, 0) << text.toStdString();
    write_all(state, text + text.mid(at, text.indexOf('\n', at) + 1 - at));
    return w.path();
}

QString state_bad_value(const QDir& w, const QString& state, const QDir&, std::string*)
{
    set_state_key(state, "PORT1", "12 34 - ok");
    return w.path();
}

QString state_copied_folder(const QDir& w, const QString& state, const QDir& elsewhere, std::string*)
{
    for (const char* f : {"vesk.ini", "fw.bin"})
        EXPECT_TRUE(QFile::copy(w.filePath(f), elsewhere.filePath(f)));
    EXPECT_TRUE(QFile::copy(state, elsewhere.filePath("vesk-finished.state")));
    return elsewhere.path();
}

QString state_other_machine(const QDir& w, const QString& state, const QDir&, std::string*)
{
    set_state_key(state, "machine", "0123456789abcdef0123456789abcdef");
    return w.path();
}

QString state_earlier_boot(const QDir& w, const QString& state, const QDir&, std::string*)
{
    set_state_key(state, "boot", "00000000-0000-0000-0000-000000000000");
    return w.path();
}

// What is at a path: its device, inode and mode (of the link itself, for a link).
std::tuple<dev_t, ino_t, mode_t> what_is_at(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {0, 0, 0};
    return {st.st_dev, st.st_ino, st.st_mode};
}

class ProduceState : public Produce, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ProduceState, a_station_started_again_uses_only_its_own_state)
{
    const StateCase& c = GetParam();
    const QDir dir(work.path());
    write_all(dir.filePath("fw.bin"), make_image(4096, 41));
    Sim sim(1, {"--control", "--links", links.path(), "--flash-size", "65536"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_all(dir.filePath("vesk.ini"), settings_file(general(), {link(0)}));
    const QString state = dir.filePath("vesk-finished.state");
    {
        Producer first(work.path());
        ASSERT_TRUE(first.wait_boards(1, 1)) << first.out_text.toStdString();
        ::kill(pid_t(first.proc.processId()), SIGKILL);
        ASSERT_TRUE(first.proc.waitForFinished(vesk_run_ms));
    }
    ASSERT_TRUE(QFileInfo(state).isFile()) << "the finished board is noted in the station folder";

    QTemporaryDir elsewhere;
    std::string skip;
    const QString folder = c.act(dir, state, QDir(elsewhere.path()), &skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const auto before = what_is_at(state);
    Producer again(folder);
    if (c.then == StateCase::Refused) {
        ASSERT_TRUE(again.finish());
        const QStringList lines = again.out_text.split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines[0].startsWith("finished-board state " + state + " " + c.said)) << again.out_text.toStdString();
        EXPECT_TRUE(lines[0].contains("continuous production does not start")) << lines[0].toStdString();
        EXPECT_LE(lines.size(), 2) << "the reason, and at most the command's end word";
        EXPECT_FALSE(again.out_text.contains("producing on")) << again.out_text.toStdString();
        EXPECT_EQ(what_is_at(state), before) << "the file is left as it was";
    } else if (c.then == StateCase::Programmed) {
        ASSERT_TRUE(again.wait_boards(1, 1)) << again.out_text.toStdString();
        EXPECT_EQ(again.results(1), QStringList{"OK"});
        EXPECT_TRUE(again.out_text.contains(QString::fromLatin1(c.said))) << again.out_text.toStdString();
        EXPECT_FALSE(again.out_text.contains("before this start")) << again.out_text.toStdString();
    } else {
        ASSERT_TRUE(says(again, QString::fromLatin1(c.said))) << again.out_text.toStdString();
        QThread::msleep(3000);  // longer than the station takes to find a board and program it
        EXPECT_TRUE(again.results(1).isEmpty()) << again.out_text.toStdString();
    }
    if (again.proc.state() != QProcess::NotRunning)
        again.stop();
    sim.stop();

    const QList<QJsonObject> boards = sim.boards(0);
    ASSERT_EQ(boards.size(), 1);
    EXPECT_EQ(image_transfers(boards[0]).size(), c.then == StateCase::Programmed ? 2 : 1);
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProduceState,
    ::testing::Values(
        StateCase{"left_by_the_killed_run", state_kept, StateCase::Kept, "the board finished before this start (OK "},
        StateCase{"a_link", state_link, StateCase::Refused, "is a link to "},
        StateCase{"a_second_hard_link", state_hard_link, StateCase::Refused, "has 2 hard links"},
        StateCase{"another_accounts", state_other_account, StateCase::Refused, "is owned by account "},
        StateCase{"a_fifo", state_fifo, StateCase::Refused, "cannot be read: it is a FIFO, not a regular file"},
        StateCase{"a_folder", state_folder, StateCase::Refused, "cannot be read: it is a folder, not a regular file"},
        StateCase{"unreadable", state_unreadable, StateCase::Refused, "cannot be read: Permission denied"},
        StateCase{"too_large", state_too_large, StateCase::Refused, "cannot be read: it holds "},
        StateCase{"a_key_twice", state_key_twice, StateCase::Refused, "is damaged at line "},
        StateCase{"a_value_that_is_no_board", state_bad_value, StateCase::Refused, "is damaged at line "},
        StateCase{"in_a_copied_folder", state_copied_folder, StateCase::Programmed,
                  "this folder is a copy or was moved"},
        StateCase{"of_another_machine", state_other_machine, StateCase::Programmed,
                  "this folder is a copy or was moved"},
        StateCase{"of_an_earlier_boot", state_earlier_boot, StateCase::Programmed, "is of an earlier boot"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
