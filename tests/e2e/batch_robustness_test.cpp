// Batches under bad input and interruption, against vesk-sim: an empty image, a range
// that does not fit 32 bits, one device under two names or held by another vesk, and
// SIGINT/SIGTERM in the middle of a transfer.
#include "harness.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <sys/types.h>

using namespace e2e;

namespace {

class Robustness : public ::testing::Test {
protected:
    void start_sim(int count, const QStringList& extra = {})
    {
        sim = std::make_unique<Sim>(count, extra, dump.path());
        ASSERT_EQ(sim->paths.size(), count);
    }

    void write_settings(const QStringList& ports, const QStringList& extra = {})
    {
        QStringList g{"baudrate = 3000000", "fw_name = fw.bin", "offset = 0", "length = 0",
                      "verification = True", "save_log = True", "chip_select = QuarvK"};
        for (const QString& kv : extra) {
            const QString key = kv.section(" = ", 0, 0);
            g.removeIf([&](const QString& line) { return line.startsWith(key + " = "); });
            g << kv;
        }
        write_all(work.filePath("vesk.ini"), settings_file(g, ports));
    }

    QString log_text() const { return only_run_log(work.path()); }

    int commands_seen() const
    {
        int n = 0;
        for (int i = 0; i < sim->paths.size(); ++i)
            n += int(sim->device(i).value("commands").toArray().size());
        return n;
    }

    // Starts vesk without waiting for it.
    void start_vesk(QProcess& p, const QStringList& args)
    {
        p.setProgram(VESK_BIN);
        p.setArguments(args);
        p.setWorkingDirectory(work.path());
        p.start();
        ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    }

    // Reads vesk's standard output until it holds `text` `times` times.
    static bool wait_for_output(QProcess& p, QString& out, const QString& text, int times = 1)
    {
        QDeadlineTimer deadline(vesk_run_ms);
        while (out.count(text) < times && !deadline.hasExpired()) {
            p.waitForReadyRead(200);
            out += QString::fromUtf8(p.readAllStandardOutput());
            if (p.state() == QProcess::NotRunning)
                break;
        }
        return out.count(text) >= times;
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    std::unique_ptr<Sim> sim;
};

TEST_F(Robustness, an_empty_image_stops_the_batch_before_any_device_hears_a_word)
{
    start_sim(2);
    write_all(work.filePath("fw.bin"), QByteArray());
    write_settings(sim->paths);
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim->stop();
    EXPECT_TRUE(r.out.contains("image file fw.bin is empty\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("download fail\n"));
    EXPECT_FALSE(r.out.contains("status:")) << r.out.toStdString();
    EXPECT_TRUE(log_text().contains(" image file fw.bin is empty\n"));
    EXPECT_EQ(commands_seen(), 0);
    EXPECT_TRUE(r.err.endsWith("command finish\n"));
}

TEST_F(Robustness, an_erase_of_exactly_4_gib_is_param_fail_before_any_port_opens)
{
    start_sim(2);
    write_settings(sim->paths);
    const RunResult r = run_vesk(work.path(), {"-erase", "0", "400000"});
    sim->stop();
    EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
    const QString why = "erase range 0x0 + 0x100000000 bytes does not fit the 32-bit address space";
    EXPECT_TRUE(r.out.contains("Port0:" + why + "\n")) << "the reason on the console";
    EXPECT_TRUE(log_text().contains(" Port1:" + why + "\n"));
    EXPECT_EQ(commands_seen(), 0);
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
}

// A keep flag that is not a boolean, or a section or key that nearly names a known one,
// would read as "keep off" and the kept area would be written over: the batch is refused,
// every active slot ends "PARAM Fail", one line names what was found, and no device hears
// a word. The settings file is left as it is.
TEST_F(Robustness, a_malformed_keep_setting_refuses_the_batch_before_any_port_opens)
{
    struct Case {
        const char* from;  // in the settings file
        const char* to;
        const char* named;  // in the one line
    };
    const Case cases[] = {
        {"keep_data = True\n", "keep_data = True ; keep the user data\n",
         "[general] keep_data = \"True ; keep the user data\" is not True or False, and a kept area is never guessed"},
        {"keep_wifi_cal = True\n", "keep_wifi_cal = Ture\n",
         "[general] keep_wifi_cal = \"Ture\" is not True or False, and a kept area is never guessed"},
        {"keep_data = True\n", "keep data =\n", "[general] key \"keep data\" is not keep_data"},
        {"keep_data = True\n", "keep\u200b_data = True\n", "[general] key \"keep\\u200b_data\" is not keep_data"},
        {"[general]\n", "[General]\n", "section [General] is not [general]"},
        {"[general]\n", "[ general ]\n", "section [ general ] is not [general]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        QTemporaryDir here;
        sim = std::make_unique<Sim>(2, QStringList{}, here.path());
        ASSERT_EQ(sim->paths.size(), 2);
        write_all(work.filePath("fw.bin"), make_image(3000, 5));
        write_settings(sim->paths, {"keep_data = True", "keep_wifi_cal = True"});
        QByteArray ini = read_all(work.filePath("vesk.ini"));
        ASSERT_TRUE(ini.contains(c.from));
        ini.replace(c.from, c.to);
        write_all(work.filePath("vesk.ini"), ini);
        const RunResult r = run_vesk(work.path(), {"-download"});
        sim->stop();
        EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
        const QString line = QStringLiteral("vesk.ini: %1: nothing is run\n").arg(QString::fromUtf8(c.named));
        EXPECT_EQ(r.out.count(line), 1) << r.out.toStdString();
        EXPECT_EQ(commands_seen(), 0);
        EXPECT_EQ(read_all(work.filePath("vesk.ini")), ini) << "the file keeps what it holds";
    }
}

// A file that simply lacks a keep key keeps today's reading (off) with one warning; a
// malformed value of another boolean is one warning too. The batch runs.
TEST_F(Robustness, a_missing_keep_key_or_a_malformed_other_boolean_is_one_warning)
{
    start_sim(1);
    write_all(work.filePath("fw.bin"), make_image(3000, 5));
    write_settings(sim->paths, {"reset_dev = Flase"});
    QByteArray ini = read_all(work.filePath("vesk.ini"));
    ini.replace("keep_data = True\n", "");
    ini.replace("keep_wifi_cal = True\n", "");
    write_all(work.filePath("vesk.ini"), ini);
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim->stop();
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    EXPECT_EQ(r.err.count("vesk.ini has no keep_data and keep_wifi_cal in [general]: read as False, that area is "
                          "written over\n"),
              1)
        << r.err.toStdString();
    EXPECT_EQ(r.err.count("vesk.ini: [general] reset_dev = \"Flase\" is not True or False; read as False\n"), 1)
        << r.err.toStdString();
}

// An image whose size alone puts it past the chip's flash window is refused from that
// size, before a byte of it is read (a sparse file of hundreds of MiB costs nothing on
// disk but would cost its size in memory): "PARAM Fail" on every active slot, with the reason.
TEST_F(Robustness, an_image_too_large_for_the_flash_window_is_refused_before_it_is_read)
{
    start_sim(2);
    {
        QFile big(work.filePath("fw.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(qint64(300) << 20));  // sparse
    }
    write_settings(sim->paths);
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim->stop();
    EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
    const QString why = "write range 0x0 + 0x12c00000 bytes ends at 0x12c00000, past the limit 0x10000000 (256 MiB "
                        "from the flash base 0x0 of QuarvK)\n";
    EXPECT_TRUE(r.out.contains("Port0:" + why)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Port1:" + why)) << r.out.toStdString();
    EXPECT_FALSE(log_text().contains(" file length ")) << "the image was never read";
    EXPECT_EQ(commands_seen(), 0);
}

// An erase of nothing would end "OK" with nothing done: refused like any other range
// that cannot be carried out, before any port opens.
TEST_F(Robustness, an_erase_of_length_0_is_param_fail_before_any_port_opens)
{
    start_sim(2);
    write_settings(sim->paths);
    const RunResult r = run_vesk(work.path(), {"-erase", "0", "0"});
    sim->stop();
    EXPECT_EQ(statuses(r.out), QStringList(2, "PARAM Fail") + QStringList(8, "Off")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Port0:erase length 0 erases nothing\n")) << r.out.toStdString();
    EXPECT_EQ(commands_seen(), 0);
}

TEST_F(Robustness, a_device_and_its_symlink_in_two_slots_run_one_job)
{
    QTemporaryDir links;
    // Paced at 115200 bit/s the job holds the device for seconds, so the other slot
    // surely tries while it is held.
    start_sim(1, {"--links", links.path(), "--pace"});
    write_all(work.filePath("fw.bin"), make_image(20 * 1024, 3));
    write_settings({links.filePath("dev0"), sim->paths[0]}, {"baudrate = 115200"});
    const RunResult r = run_vesk(work.path(), {"-download"});
    sim->stop();
    const QStringList s = statuses(r.out);
    EXPECT_EQ(QSet<QString>({s.value(0), s.value(1)}), QSet<QString>({"OK", "Check PORT"})) << r.out.toStdString();
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
    EXPECT_EQ(sim->device(0).value("transfers").toArray().size(), 1);
}

TEST_F(Robustness, a_device_held_by_another_vesk_is_check_port)
{
    QTemporaryDir links;
    QTemporaryDir other;
    start_sim(1, {"--links", links.path(), "--fault", "0:slowerase=6"});
    // The first vesk erases on the pty path and holds the device through a slow erase.
    write_settings({sim->paths[0]});
    QProcess first;
    start_vesk(first, {"-erase", "0x8000", "4"});
    QString first_out;
    ASSERT_TRUE(wait_for_output(first, first_out, "chage rate to")) << first_out.toStdString();
    // The second comes by the symlink, from its own folder.
    write_all(QDir(other.path()).filePath("vesk.ini"),
              settings_file({"baudrate = 3000000", "save_log = False"}, {links.filePath("dev0")}));
    const RunResult second = run_vesk(other.path(), {"-erase", "0x8000", "4"});
    EXPECT_EQ(statuses(second.out).value(0), "Check PORT") << second.out.toStdString();
    ASSERT_TRUE(first.waitForFinished(vesk_run_ms));
    first_out += QString::fromUtf8(first.readAllStandardOutput());
    EXPECT_EQ(statuses(first_out).value(0), "OK") << first_out.toStdString();
    sim->stop();
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
}

// The first SIGINT or SIGTERM stops the batch in order: each transfer ends with two CAN
// bytes, each slot shows "Stopped", the status list is printed and logged, the log is
// closed and the process ends the usual way.
class StopSignal : public Robustness, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, the_first_signal_stops_the_batch_in_order)
{
    // Paced at 115200 bit/s, 160 KiB take about 15 s: the signal lands mid-transfer.
    start_sim(2, {"--pace"});
    write_all(work.filePath("fw.bin"), make_image(160 * 1024, 5));
    write_settings(sim->paths, {"baudrate = 115200"});
    QProcess p;
    start_vesk(p, {"-download"});
    QString out;
    ASSERT_TRUE(wait_for_output(p, out, "chage rate to", 2)) << out.toStdString();
    QThread::msleep(1500);  // both transfers are under way
    ::kill(pid_t(p.processId()), GetParam());
    ASSERT_TRUE(p.waitForFinished(60000)) << "the stop must end the batch";
    out += QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    sim->stop();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(err.endsWith("command finish\n")) << err.toStdString();
    EXPECT_EQ(statuses(out), QStringList(2, "Stopped") + QStringList(8, "Off")) << out.toStdString();
    // Said at once, but not to a reader that is gone.
    EXPECT_EQ(out.count("\nstopping after the current step\n"), GetParam() == SIGPIPE ? 0 : 1) << out.toStdString();
    EXPECT_TRUE(out.contains("close log file\n"));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(" status: ['Stopped', 'Stopped', 'Off'")) << log.toStdString();
    EXPECT_TRUE(log.endsWith("'Off']\n")) << "the log ends with the status list";
    for (int dev = 0; dev < 2; ++dev) {
        const QJsonArray transfers = sim->device(dev).value("transfers").toArray();
        ASSERT_EQ(transfers.size(), 1);
        EXPECT_EQ(transfers[0].toObject().value("result").toString(), "cancelled") << dev;
        EXPECT_EQ(transfers[0].toObject().value("cans").toInt(), 2) << dev;
    }
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const auto& info) {
                             switch (info.param) {
                             case SIGINT: return "sigint";
                             case SIGTERM: return "sigterm";
                             case SIGHUP: return "sighup";
                             default: return "sigpipe";
                             }
                         });

QString timer_file(const QString& sysfs, const QString& pty)
{
    QString name = pty.mid(5);  // below /dev/
    name.replace('/', '!');
    return QDir(sysfs).filePath("class/tty/" + name + "/device/latency_timer");
}

TEST_F(Robustness, a_second_signal_ends_the_process_at_once_with_the_adapter_put_back)
{
    // The erase answer is 30 s away: the first signal's orderly stop waits for it,
    // the second does not.
    QTemporaryDir sysfs, runtime;
    start_sim(1, {"--fault", "0:slowerase=30", "--adapter-latency", "16", "--sysfs-root", sysfs.path()});
    write_settings(sim->paths);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_SYSFS_ROOT", sysfs.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    p.setProcessEnvironment(env);
    start_vesk(p, {"-erase", "0x8000", "4"});
    QString out;
    ASSERT_TRUE(wait_for_output(p, out, "chage rate to")) << out.toStdString();
    QThread::msleep(300);
    ::kill(pid_t(p.processId()), SIGINT);
    QThread::msleep(300);
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000)) << "a second signal must not wait for the erase";
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QString::fromUtf8(p.readAllStandardError()).contains("command finish"));
    EXPECT_EQ(read_all(timer_file(sysfs.path(), sim->paths[0])).trimmed(), "16");
}

// A run killed outright leaves its adapter at 1 ms and a note of it; the next run puts
// the adapter back before it takes it, so it finds the true value again. The note is in
// the runtime folder where the session has one, else in the station's folder (a
// service's private /tmp would go with the killed unit).
struct KilledRunCase {
    const char* name;
    bool runtime_folder;
};

class KilledRunAdapter : public Robustness, public ::testing::WithParamInterface<KilledRunCase> {};

TEST_P(KilledRunAdapter, the_next_run_puts_back_an_adapter_a_killed_run_left_low)
{
    QTemporaryDir sysfs, runtime;
    const QString state_folder = GetParam().runtime_folder ? runtime.path() : work.path();
    const QStringList state_env{GetParam().runtime_folder ? "XDG_RUNTIME_DIR=" + runtime.path()
                                                          : QStringLiteral("XDG_RUNTIME_DIR")};
    start_sim(1, {"--pace", "--adapter-latency", "16", "--sysfs-root", sysfs.path()});
    write_all(work.filePath("fw.bin"), make_image(160 * 1024, 5));
    write_settings(sim->paths, {"baudrate = 115200"});
    const QString timer = timer_file(sysfs.path(), sim->paths[0]);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VESK_SYSFS_ROOT", sysfs.path());
    if (GetParam().runtime_folder)
        env.insert("XDG_RUNTIME_DIR", runtime.path());
    else
        env.remove("XDG_RUNTIME_DIR");
    p.setProcessEnvironment(env);
    start_vesk(p, {"-download"});
    QString out;
    ASSERT_TRUE(wait_for_output(p, out, "chage rate to")) << out.toStdString();
    ::kill(pid_t(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(read_all(timer).trimmed(), "1") << "the killed run had the adapter at 1 ms";
    EXPECT_EQ(QDir(state_folder).entryList({"vesk-latency-*"}, QDir::Files).size(), 1);

    write_all(work.filePath("fw.bin"), make_image(4 * 1024, 6));
    const RunResult r = run_vesk(work.path(), {"-download"}, QStringList{"VESK_SYSFS_ROOT=" + sysfs.path()} + state_env);
    EXPECT_EQ(read_all(timer).trimmed(), "16");
    EXPECT_TRUE(QDir(state_folder).entryList({"vesk-latency-*"}, QDir::Files).isEmpty());
    QString second_log;
    for (const QString& name : QDir(work.path()).entryList({"log_*.txt"}, QDir::Files)) {
        const QString text = QString::fromUtf8(read_all(work.filePath(name)));
        if (text.contains(" file length 4096\n"))
            second_log = text;
    }
    EXPECT_TRUE(second_log.contains(" Port0:low latency: latency_timer 16 ms -> 1 ms\n")) << second_log.toStdString()
        << "the second run found the true value";
}

INSTANTIATE_TEST_SUITE_P(Robustness, KilledRunAdapter,
                         ::testing::Values(KilledRunCase{"runtime_folder", true}, KilledRunCase{"station_folder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
