// Every port vesk opens is left with the line settings it had before: a port in cooked
// mode at 9600 bit/s (a serial console, a modem) is so again after a scan, a download,
// an erase, a stopped batch and a batch whose other port vanished mid-transfer.
#include "harness.h"

#include <QDeadlineTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;

namespace {

// The settings of the terminal at `path`, read through a descriptor of its own.
std::optional<termios> line_of(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    termios t{};
    const bool ok = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    return ok ? std::optional<termios>(t) : std::nullopt;
}

// Puts `path` into the settings of a login line: cooked, echo, signals, 9600 bit/s.
bool make_cooked_9600(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios t{};
    bool ok = ::tcgetattr(fd, &t) == 0;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ok = ok && ::cfsetispeed(&t, B9600) == 0 && ::cfsetospeed(&t, B9600) == 0 && ::tcsetattr(fd, TCSANOW, &t) == 0;
    ::close(fd);
    return ok;
}

// What a program can set on a line; two equal sets are the same line to every reader.
std::string describe(const termios& t)
{
    std::string s = "iflag " + std::to_string(t.c_iflag) + " oflag " + std::to_string(t.c_oflag) + " cflag " +
                    std::to_string(t.c_cflag) + " lflag " + std::to_string(t.c_lflag) + " ispeed " +
                    std::to_string(::cfgetispeed(&t)) + " ospeed " + std::to_string(::cfgetospeed(&t)) + " cc";
    for (int i = 0; i < NCCS; ++i)
        s += " " + std::to_string(int(t.c_cc[i]));
    return s;
}

class LineSettings : public ::testing::Test {
protected:
    void start_sim(int count, const QStringList& extra = {})
    {
        sim = std::make_unique<Sim>(count, extra, dump.path());
        ASSERT_EQ(sim->paths.size(), count);
        for (const QString& p : sim->paths) {
            ASSERT_TRUE(make_cooked_9600(p)) << p.toStdString();
            const auto t = line_of(p);
            ASSERT_TRUE(t.has_value());
            before << describe(*t);
        }
        write_all(work.filePath("fw.bin"), make_image(48 * 1024, 9));
        write_all(work.filePath("vesk.ini"),
                  settings_file({"baudrate = 1000000", "fw_name = fw.bin", "offset = 0", "length = 0",
                                 "verification = True", "save_log = False", "chip_select = QuarvK", "reset_dev = True"},
                                sim->paths));
    }

    // Each port's settings now, while the simulator still holds its pseudo-terminal.
    void expect_settings_as_before(const QList<int>& devices)
    {
        for (int dev : devices) {
            const auto t = line_of(sim->paths[dev]);
            ASSERT_TRUE(t.has_value()) << dev;
            EXPECT_EQ(describe(*t), before[dev]) << "dev" << dev << " " << sim->paths[dev].toStdString();
        }
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    std::unique_ptr<Sim> sim;
    QList<std::string> before;
};

TEST_F(LineSettings, scan_puts_back_every_port_it_probed)
{
    start_sim(2);
    const RunResult r = run_vesk(work.path(), {"-scan", "device"},
                                 {QStringLiteral("VESK_EXTRA_PORTS=") + sim->paths.join(':')});
    EXPECT_TRUE(r.out.contains("Automatically add to config")) << r.out.toStdString();
    expect_settings_as_before({0, 1});
    sim->stop();
}

TEST_F(LineSettings, download_and_erase_put_back_the_ports_they_programmed)
{
    start_sim(2);
    const QStringList commands[] = {{"-download"}, {"-erase", "0", "4"}};
    for (const QStringList& c : commands) {
        const RunResult r = run_vesk(work.path(), c);
        EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList(2, "OK")) << r.out.toStdString();
        expect_settings_as_before({0, 1});
    }
    sim->stop();
    EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
}

TEST_F(LineSettings, a_stopped_batch_puts_back_its_ports)
{
    start_sim(2, {"--pace"});
    // Paced at 1000000 bit/s, 256 KiB take seconds: the stop comes while both transfer.
    write_all(work.filePath("fw.bin"), make_image(256 * 1024, 9));
    QProcess p;
    p.setProgram(VESK_BIN);
    p.setArguments({"-download"});
    p.setWorkingDirectory(work.path());
    p.start();
    ASSERT_TRUE(p.waitForStarted(sim_start_ms));
    // Once both lines run at the new rate the stop has settings to put back.
    QString out;
    QDeadlineTimer deadline(vesk_run_ms);
    while (out.count("chage rate to") < 2 && !deadline.hasExpired() && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        out += QString::fromUtf8(p.readAllStandardOutput());
    }
    ASSERT_EQ(out.count("chage rate to"), 2) << out.toStdString();
    ASSERT_EQ(p.state(), QProcess::Running) << "the batch ended before its stop";
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
    out += QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains("status: [")) << out.toStdString();
    EXPECT_TRUE(statuses(out).contains("Stopped")) << out.toStdString();
    expect_settings_as_before({0, 1});
    sim->stop();
}

TEST_F(LineSettings, a_port_that_vanished_leaves_the_others_put_back)
{
    // Device 0's cable is pulled at its 8th block: its node goes with it.
    start_sim(2, {"--fault", "0:pull=8"});
    const RunResult r = run_vesk(work.path(), {"-download"});
    const QStringList words = statuses(r.out);
    ASSERT_EQ(words.size(), 10) << r.out.toStdString();
    EXPECT_NE(words[0], "OK") << r.out.toStdString();
    EXPECT_EQ(words[1], "OK") << r.out.toStdString();
    expect_settings_as_before({1});
    sim->stop();
}

} // namespace
