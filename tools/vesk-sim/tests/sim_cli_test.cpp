// The vesk-sim program as other tools start it: device lines, "ready", links, stop on the end of
// stdin or a signal, then dumps and record.
#include "test_host.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 5s;  // longest wait for "ready"
constexpr auto kExitLimit = 5s;   // longest wait for the program to end

// The child and the parent's ends of its two pipes; -1 stands for not started or closed. There is
// no destructor, so a test has to close both ends and reap the child with wait_exit().
struct Running {
    pid_t pid = -1;
    int to_stdin = -1;
    int from_stdout = -1;
    std::vector<std::string> lines;  // up to and including "ready"
};

// Starts the program with stdin and stdout on pipes; stderr stays that of the test. It returns
// without waiting for any output, and pid is -1 when a pipe or the fork failed.
Running launch(const std::vector<std::string>& args)
{
    int in[2];
    int out[2];
    Running r;
    if (pipe(in) != 0 || pipe(out) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        // Once duplicated, the original pipe ends must be closed in the child. If it kept in[1],
        // it would hold its own stdin open and never see the end when the test closes to_stdin.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        std::string bin = VESK_SIM_BINARY;
        argv.push_back(bin.data());
        // execv wants pointers to non-const characters, so the arguments are copied; copy and bin
        // must live until the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the buffered output
        // inherited from the test process, and 127 differs from the statuses 0 and 2 the tests
        // expect.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    r.to_stdin = in[1];
    r.from_stdout = out[0];
    return r;
}

// Reads stdout lines until "ready" or the end, bounded by kStartLimit.
void read_until_ready(Running& r)
{
    // One read may bring part of a line or several lines. "dev0 /x\nrea" yields one line and
    // leaves "rea" here for the next read.
    std::string pending;
    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{r.from_stdout, POLLIN, 0};
        // The short poll lets the loop look at the deadline again even when the program prints
        // nothing.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(r.from_stdout, buf, sizeof buf);
        // The end of the output also ends the wait, which is how a run that never prints "ready"
        // returns early. An unfinished last line is dropped.
        if (n <= 0)
            return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            r.lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (r.lines.back() == "ready")
                return;
        }
    }
}

// Exit status, or -1 when the program did not end in time (it is then killed).
int wait_exit(Running& r)
{
    const auto give_up = std::chrono::steady_clock::now() + kExitLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        // A program ended by a signal gives -1, so a result of 0 proves that it exited by itself.
        if (waitpid(r.pid, &status, WNOHANG) == r.pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    // SIGKILL cannot be caught, so the blocking waitpid that follows returns and leaves no zombie
    // behind.
    kill(r.pid, SIGKILL);
    waitpid(r.pid, &status, 0);
    return -1;
}

// Resetting to -1 makes a second call harmless. On to_stdin this is also the stop request: the
// program sees the end of its input.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

QJsonObject read_record(const QString& dir)
{
    QFile f(dir + "/record.json");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return. An unreadable file gives an empty object, and the callers' checks then fail too.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

TEST(SimProgram, ServesUntilStdinEndsThenDumps)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string links = tmp.path().toStdString() + "/links";
    const QString dump = tmp.path() + "/dump";
    Running r = launch({"--model", "QuarvK", "--count", "2", "--flash-size", "0x10000", "--links", links, "--dump",
                        dump.toStdString(), "--fault", "1:silent"});
    ASSERT_GT(r.pid, 0);
    read_until_ready(r);
    // Two device lines and "ready". This has to be an ASSERT, as the lines are indexed below.
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], "ready");
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = "dev" + std::to_string(i) + " ";
        // rfind with position 0 can match only at the start, so this checks the prefix.
        ASSERT_EQ(r.lines[static_cast<std::size_t>(i)].rfind(prefix, 0), 0u);
        const std::string path = r.lines[static_cast<std::size_t>(i)].substr(prefix.size());
        // readlink writes no terminator; the zeroed buffer and the size less one supply it.
        char target[256] = {};
        ASSERT_GT(readlink((links + "/dev" + std::to_string(i)).c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(path, target);
    }
    {
        simtest::TestHost host;
        ASSERT_TRUE(host.open(links + "/dev0", 115200));
        ASSERT_TRUE(host.write("ping\n"));
        EXPECT_EQ(host.read(4), "ping");
    }
    close_fd(r.to_stdin);
    // The dumps are complete only once the program has ended, so the wait comes before any file is
    // opened.
    EXPECT_EQ(wait_exit(r), 0);
    close_fd(r.from_stdout);

    for (int i = 0; i < 2; ++i) {
        QFile f(dump + QStringLiteral("/flash%1.bin").arg(i));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray flash = f.readAll();
        ASSERT_EQ(flash.size(), 0x10000);
        for (int a = 0; a < flash.size(); ++a) {
            // The kept areas hold a pattern and the rest reads as erased, 0xFF. At 0x1000 the
            // product is 0x7000, so the byte is 0x5A; at 0x1001 it is 0x61; from 0x5000 on it is
            // 0xFF again.
            const bool kept = a >= 0x1000 && a < 0x5000;
            ASSERT_EQ(static_cast<std::uint8_t>(flash[a]), kept ? static_cast<std::uint8_t>((a * 7 + 0x5A) & 0xFF) : 0xFF);
        }
    }
    const QJsonObject rec = read_record(dump);
    EXPECT_EQ(rec["model"].toString(), "QuarvK");
    // The default of -1 makes a missing key fail instead of passing as 0; toBool(true) below
    // serves the same end.
    EXPECT_EQ(rec["violations_total"].toInt(-1), 0);
    const QJsonArray devices = rec["devices"].toArray();
    ASSERT_EQ(devices.size(), 2);
    const QJsonObject d0 = devices[0].toObject();
    EXPECT_EQ(d0["index"].toInt(), 0);
    // Skips the five characters of "dev0 ".
    EXPECT_EQ(d0["path"].toString().toStdString(), r.lines[0].substr(5));
    ASSERT_EQ(d0["commands"].toArray().size(), 1);
    EXPECT_EQ(d0["commands"].toArray()[0].toObject()["cmd"].toString(), "ping");
    EXPECT_EQ(d0["pulled"].toBool(true), false);
    EXPECT_TRUE(d0["turnaround_us"].toObject().contains("p99"));
    EXPECT_EQ(devices[1].toObject()["faults"].toArray().at(0).toString(), "silent");
    EXPECT_TRUE(rec["turnaround_us"].toObject().contains("median"));
}

TEST(SimProgram, StopsOnSigterm)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    Running r = launch({"--model", "QuarvK", "--count", "1", "--dump", tmp.path().toStdString()});
    read_until_ready(r);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "ready");
    // stdin is still open here and is closed only after the wait, so the signal alone ends the
    // run.
    kill(r.pid, SIGTERM);
    EXPECT_EQ(wait_exit(r), 0);
    close_fd(r.to_stdin);
    close_fd(r.from_stdout);
    EXPECT_TRUE(QFile::exists(tmp.path() + "/record.json"));
    // Without --flash-size the image has the default size of 4 MiB.
    EXPECT_EQ(QFile(tmp.path() + "/flash0.bin").size(), 4 * 1024 * 1024);
}

// Output lines of a listing run (the program ends by itself).
std::vector<std::string> listing(const std::vector<std::string>& args)
{
    Running r = launch(args);
    // A listing has no "ready" line, so this collects everything up to the end of the output.
    read_until_ready(r);
    close_fd(r.to_stdin);
    EXPECT_EQ(wait_exit(r), 0) << args.back();
    close_fd(r.from_stdout);
    return r.lines;
}

TEST(SimProgram, ListsModelsWithRateAndKeptAreas)
{
    const std::vector<std::string> lines = listing({"--list-models"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "QuarvK init_rate=115200 kept=0x1000-0x2000,0x2000-0x5000");
}

TEST(SimProgram, EveryListedFaultFormIsTakenByFault)
{
    const std::vector<std::string> forms = listing({"--model", "QuarvK", "--list-faults"});
    // A lower bound only, so added faults do not break the test.
    ASSERT_GE(forms.size(), 7u);
    for (const std::string& form : forms) {
        // Every "<argument>" of the form becomes 1.
        std::string fault = "0:";
        for (std::size_t i = 0; i < form.size(); ++i) {
            if (form[i] == '<') {
                fault += '1';
                // Moves to the closing bracket, and the loop's ++i then steps past it: a form
                // "name=<n>" becomes "0:name=1".
                i = form.find('>', i);
                // Must stop here, since ++i would wrap npos round to 0 and scan the form again
                // without end.
                ASSERT_NE(i, std::string::npos) << form;
            } else {
                fault += form[i];
            }
        }
        Running r = launch({"--model", "QuarvK", "--count", "1", "--fault", fault});
        read_until_ready(r);
        close_fd(r.to_stdin);
        EXPECT_EQ(wait_exit(r), 0) << fault;
        close_fd(r.from_stdout);
        ASSERT_FALSE(r.lines.empty()) << fault;
        EXPECT_EQ(r.lines.back(), "ready") << fault;
    }
}

// Reads stdout until `line` comes, bounded by kStartLimit.
bool wait_line(Running& r, const std::string& line)
{
    std::string pending;
    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{r.from_stdout, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        // Reads single bytes so that nothing beyond the wanted line is consumed; the next call
        // goes on right after it.
        char c;
        if (::read(r.from_stdout, &c, 1) != 1)
            return false;
        if (c != '\n') {
            pending += c;
            continue;
        }
        // Other lines are skipped, but only a whole line matches, not a part of one.
        if (pending == line)
            return true;
        pending.clear();
    }
    return false;
}

bool act(Running& r, const std::string& fifo, const std::string& line)
{
    // Opening a FIFO for writing blocks until a reader has it open.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const std::string text = line + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The reply repeats only the action and the slot. "insert 0 wronghash" is cut at its second
    // space, giving "insert 0 done"; "remove 0" has no second space, so find returns npos and the
    // whole text is kept.
    return written && wait_line(r, line.substr(0, line.find(' ', line.find(' ') + 1)) + " done");
}

// Opens the port afresh for each try, so it also follows a link that now leads to another node.
// The 500 ms limit turns a silent slot into false.
bool pings(const std::string& path)
{
    simtest::TestHost host;
    return host.open(path, 115200) && host.write("ping\n") && host.read(4, 500ms) == "ping";
}

// Boards taken off, put on and swapped on a live slot through the control FIFO: a removed
// board is silent while its node stays, a swapped one comes back at the same link as a fresh
// board, and the record keeps every board with what it saw.
TEST(SimProgram, ControlFifoSwapsBoardsOnALiveSlot)
{
    QTemporaryDir dump;
    QTemporaryDir links;
    const std::string dir = dump.path().toStdString();
    const std::string link = links.path().toStdString() + "/dev0";
    Running r = launch({"--model", "QuarvK", "--count", "1", "--flash-size", "65536", "--dump", dir, "--control",
                        "--links", links.path().toStdString()});
    read_until_ready(r);
    ASSERT_FALSE(r.lines.empty());
    ASSERT_EQ(r.lines.back(), "ready");
    const std::string fifo = dir + "/control";

    EXPECT_TRUE(pings(link));
    ASSERT_TRUE(act(r, fifo, "remove 0"));
    EXPECT_EQ(::access(link.c_str(), F_OK), 0) << "the node stays";
    EXPECT_FALSE(pings(link)) << "no board answers";
    ASSERT_TRUE(act(r, fifo, "insert 0 wronghash"));
    EXPECT_TRUE(pings(link));
    ASSERT_TRUE(act(r, fifo, "unplug 0"));
    // access() follows symbolic links, so a link left without its target counts as gone too.
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the node is gone";
    ASSERT_TRUE(act(r, fifo, "swap 0"));
    EXPECT_TRUE(pings(link)) << "back at the same link";

    close_fd(r.to_stdin);
    EXPECT_EQ(wait_exit(r), 0);
    close_fd(r.from_stdout);
    const QJsonObject dev = read_record(dump.path()).value("devices").toArray().at(0).toObject();
    // Counts the boards taken off: the first by "remove", the one with the fault by "unplug". The
    // swap then puts the third on the empty slot.
    EXPECT_EQ(dev.value("board").toInt(), 2);
    const QJsonArray past = dev.value("past_boards").toArray();
    ASSERT_EQ(past.size(), 2);
    EXPECT_EQ(past.at(0).toObject().value("commands").toArray().size(), 1) << "the first board saw one ping";
    EXPECT_EQ(past.at(1).toObject().value("faults").toArray().at(0).toString(), "wronghash");
    // The last board starts with an empty record and no faults, so it shows just the ping sent
    // after the swap.
    EXPECT_EQ(dev.value("commands").toArray().size(), 1);
    EXPECT_TRUE(dev.value("faults").toArray().isEmpty());
    EXPECT_EQ(::access(fifo.c_str(), F_OK), -1) << "the FIFO goes with the simulator";
}

// name becomes the suffix of the test's name, where googletest accepts only letters, digits and
// underscores.
struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

class SimProgramArgs : public ::testing::TestWithParam<BadArgs> {};

TEST_P(SimProgramArgs, RefusedWithStatus2)
{
    Running r = launch(GetParam().args);
    close_fd(r.to_stdin);
    // Status 2 tells a refused command line from a normal end, 0, and from a program that could
    // not be started, 127.
    EXPECT_EQ(wait_exit(r), 2);
    close_fd(r.from_stdout);
}

// Each case departs from a valid command line in one point. In "fault_device", for instance, a
// count of 1 leaves index 0 as the only device, so "1:silent" names none.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimProgramArgs,
    ::testing::Values(BadArgs{"no_count", {"--model", "QuarvK"}},
                      BadArgs{"unknown_model", {"--model", "Nope", "--count", "1"}},
                      BadArgs{"zero_count", {"--model", "QuarvK", "--count", "0"}},
                      BadArgs{"bad_size", {"--model", "QuarvK", "--count", "1", "--flash-size", "0xZZ"}},
                      BadArgs{"fault_device", {"--model", "QuarvK", "--count", "1", "--fault", "1:silent"}},
                      BadArgs{"unknown_option", {"--model", "QuarvK", "--count", "1", "--fast"}},
                      BadArgs{"control_without_dump", {"--model", "QuarvK", "--count", "1", "--control"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
