// Continuous production ("-produce") of the real vesk binary against vesk-sim, whose
// boards are swapped, removed and put on through its control FIFO while vesk runs.
#include "harness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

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

QList<QJsonObject> read_records(const QString& path)
{
    QList<QJsonObject> records;
    for (const QByteArray& line : read_all(path).split('\n'))
        if (!line.isEmpty())
            records << QJsonDocument::fromJson(line).object();
    return records;
}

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
