// The progress line of a batch on the console: rewritten in place on a terminal (a
// pseudo-terminal here), and, where standard output is a file or a pipe, written as
// whole lines at most once a second and whenever a slot's word changes.
#include "harness.h"

#include <QElapsedTimer>

#include <cmath>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

// Runs vesk with its standard output on a pseudo-terminal; everything it wrote there.
QByteArray run_on_terminal(const QString& folder, const QStringList& args)
{
    QList<QByteArray> argv_bytes{QByteArray(VESK_BIN)};
    for (const QString& a : args)
        argv_bytes << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : argv_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(folder);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (::chdir(dir.constData()) != 0)
            ::_exit(98);
        ::execv(argv[0], argv.data());
        ::_exit(99);
    }
    QByteArray out;
    if (pid < 0)
        return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has gone
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return out;
}

class ConsoleProgress : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        // 128 blocks at a paced 460800 bit/s: a batch of a few seconds with a hundred
        // percentage steps per slot.
        write_all(work.filePath("fw.bin"), make_image(128 * 1024, 5));
    }
    void write_settings(const Sim& sim)
    {
        write_all(work.filePath("vesk.ini"),
                  settings_file({"baudrate = 460800", "fw_name = fw.bin", "offset = 0", "length = 0",
                                 "keep_data = False", "keep_wifi_cal = False", "reset_dev = False",
                                 "verification = False", "save_log = False", "chip_select = QuarvK",
                                 "flash_pin = DualIOS0"},
                                sim.paths));
    }
    QTemporaryDir work;
    QTemporaryDir dump;
};

TEST_F(ConsoleProgress, not_a_terminal_gets_whole_lines_at_most_once_a_second_and_on_every_change)
{
    Sim sim(2, {"--pace"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_settings(sim);
    QElapsedTimer clock;
    clock.start();
    const RunResult r = run_vesk(work.path(), {"-download"});
    const double seconds = double(clock.elapsed()) / 1000.0;
    sim.stop();
    EXPECT_EQ(statuses(r.out).mid(0, 2), QStringList({"OK", "OK"})) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains('\r')) << "no carriage return in a file";
    QStringList progress;
    for (const QString& line : r.out.split('\n'))
        if (line.startsWith('[') && line.endsWith(']'))
            progress << line;
    // Once a second at most, plus one line per change of a word: each slot is "Off",
    // "Programming" and "OK" once.
    const int words = 10 + 2 * 2;
    EXPECT_LE(progress.size(), int(std::ceil(seconds)) + 1 + words) << r.out.toStdString();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), "[100, 100, 0, 0, 0, 0, 0, 0, 0, 0]") << "the end is always shown";
    EXPECT_EQ(progress.removeDuplicates(), 0) << "a line is not repeated";
}

TEST_F(ConsoleProgress, a_terminal_sees_the_line_rewritten_at_every_step)
{
    Sim sim(1, {"--pace"}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    write_settings(sim);
    const QByteArray out = run_on_terminal(work.path(), {"-download"});
    sim.stop();
    EXPECT_TRUE(out.contains("status: ['OK ")) << out.toStdString();
    // One rewrite per percentage step of the slot.
    EXPECT_GE(out.count("\r["), 100) << out.toStdString();
    EXPECT_TRUE(out.contains("\r[100, 0, 0, 0, 0, 0, 0, 0, 0, 0]"));
}

} // namespace
