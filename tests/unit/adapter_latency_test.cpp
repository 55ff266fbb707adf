// Low-latency mode against a test sysfs folder and a real pseudo-terminal: the
// adapter's latency_timer is set to 1 ms while the port is open and put back on
// every path out; where it cannot be set it is left as it was.
#include "test_support.h"

#include "serial/adapter_latency.h"
#include "serial/qt_serial_port.h"

#include <QFileInfo>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using namespace std::chrono_literals;
using Timer = LowLatencyReport::Timer;

namespace {

class AdapterLatencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::qt_app();
        ASSERT_TRUE(sysfs.isValid());
        qputenv(sysfs_root_env, sysfs.path().toLocal8Bit());
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = QString::fromLocal8Bit(ptsname(master));
        tty = slave.mid(5).replace('/', '!');
        device_dir = sysfs.filePath("class/tty/" + tty + "/device");
    }
    void TearDown() override
    {
        port.reset();
        if (master >= 0)
            ::close(master);
        qunsetenv(sysfs_root_env);
    }
    void make_timer(const QByteArray& value)
    {
        ASSERT_TRUE(QDir().mkpath(device_dir));
        test::write_file(timer(), value);
    }
    QString timer() const { return device_dir + "/latency_timer"; }
    QByteArray timer_value() const { return test::read_file(timer()).trimmed(); }

    QTemporaryDir sysfs;
    int master = -1;
    QString slave;
    QString tty;
    QString device_dir;
    std::unique_ptr<SerialPort> port;
};

TEST_F(AdapterLatencyTest, tty_name_is_the_device_path_below_dev_with_bang_for_slash)
{
    EXPECT_EQ(tty_name_of(slave), tty);
    EXPECT_TRUE(tty.startsWith("pts!"));
    QTemporaryDir links;
    const QString link = links.filePath("by-id-adapter");
    ASSERT_TRUE(QFile::link(slave, link));
    EXPECT_EQ(tty_name_of(link), tty);  // a by-id symlink names the same tty
    EXPECT_EQ(tty_name_of(links.filePath("nothing")), QString());
    EXPECT_EQ(tty_name_of("COM3"), QString());
}

// Every way a job lets go of its port puts the timer back.
struct RestoreCase {
    const char* name;
    std::function<void(std::unique_ptr<SerialPort>&, int& master)> end;
    friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};

class TimerRestored : public AdapterLatencyTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(TimerRestored, timer_is_1_ms_while_open_and_back_at_16_afterwards)
{
    make_timer("16\n");
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.timer, Timer::Set);
    EXPECT_EQ(r.timer_was_ms, 16);
    EXPECT_EQ(r.tty_name, tty);
    EXPECT_EQ(timer_value(), "1");
    // A rate change closes and opens the port: the job still holds it.
    port->reopen({3000000, Parity::None, FlowControl::None});
    EXPECT_EQ(timer_value(), "1");
    // Taking it again (a second job step) keeps what was there first.
    EXPECT_EQ(port->take_low_latency().timer_was_ms, 16);
    GetParam().end(port, master);
    EXPECT_EQ(timer_value(), "16");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TimerRestored,
    ::testing::Values(RestoreCase{"closed", [](auto& p, int&) { p->close(); }},
                      RestoreCase{"dropped_without_close", [](auto& p, int&) { p.reset(); }},
                      RestoreCase{"port_failed",
                                  [](auto& p, int& master) {
                                      // The cable is pulled: the write fails and the adapter
                                      // closes the port itself; the job only drops it later.
                                      ::close(master);
                                      master = -1;
                                      EXPECT_THROW(p->write("ping\n"), SerialError);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterLatencyTest, timer_already_at_1_ms_is_left_alone)
{
    make_timer("1\n");
    port = open_qt_serial_port(slave, 115200, 200ms);
    EXPECT_EQ(port->take_low_latency().timer, Timer::AlreadyLow);
    port->close();
    EXPECT_EQ(timer_value(), "1");
}

TEST_F(AdapterLatencyTest, no_attribute_means_nothing_is_taken_or_made)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.timer, Timer::Absent);
    EXPECT_FALSE(r.driver_flag);  // a pseudo-terminal has no serial driver flags
    port->close();
    EXPECT_FALSE(QFile::exists(timer()));
}

TEST_F(AdapterLatencyTest, timer_that_cannot_be_written_is_reported_and_left_as_it_was)
{
    // A file that no one may write, root included: a read-only sysctl.
    const QString read_only = QStringLiteral("/proc/sys/kernel/cap_last_cap");
    const auto before = read_latency_timer(read_only);
    if (!before.ok())
        GTEST_SKIP() << "no read-only number file to stand in for the attribute";
    ASSERT_TRUE(QDir().mkpath(device_dir));
    ASSERT_TRUE(QFile::link(read_only, timer()));
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.timer, Timer::NotWritable);
    EXPECT_EQ(r.timer_was_ms, before.value());
    EXPECT_FALSE(r.error.isEmpty());
    port->close();
    EXPECT_EQ(read_latency_timer(read_only), before);
}

TEST_F(AdapterLatencyTest, a_value_that_is_no_timer_is_not_touched)
{
    make_timer("fast\n");
    port = open_qt_serial_port(slave, 115200, 200ms);
    EXPECT_EQ(port->take_low_latency().timer, Timer::Absent);
    port->close();
    EXPECT_EQ(timer_value(), "fast");
}

TEST_F(AdapterLatencyTest, identity_of_a_pseudo_terminal_is_its_location_only)
{
    port = open_qt_serial_port(slave, 115200, 200ms);
    const AdapterIdentity id = port->adapter_identity();
    EXPECT_EQ(id.location, slave);
    EXPECT_FALSE(id.vendor_id);
    EXPECT_FALSE(id.product_id);
}

} // namespace

namespace {

// A run killed while it held the adapter (here a child process that takes the timer
// and ends without putting it back) leaves the timer at 1 ms and its state file; the
// next take, by any process, puts the timer back first and so finds the true value.
TEST_F(AdapterLatencyTest, a_timer_a_killed_run_left_low_is_put_back_by_the_next_take)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    make_timer("16\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AdapterLatency latency;
        const bool taken = latency.take(-1, slave).timer == Timer::Set;
        ::_exit(taken ? 0 : 1);  // no restore, no destructor: as a SIGKILL leaves it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(timer_value(), "1");
    EXPECT_EQ(QDir(runtime.path()).entryList({"vesk-latency-*"}, QDir::Files),
              QStringList{QStringLiteral("vesk-latency-%1").arg(child)});

    AdapterLatency latency;
    const LowLatencyReport r = latency.take(-1, slave);
    EXPECT_EQ(r.timer, Timer::Set);
    EXPECT_EQ(r.timer_was_ms, 16);
    EXPECT_EQ(timer_value(), "1");
    latency.restore(-1);
    EXPECT_EQ(timer_value(), "16");
    EXPECT_TRUE(QDir(runtime.path()).entryList({"vesk-latency-*"}, QDir::Files).isEmpty())
        << "the killed run's file and this run's own are gone";
    qunsetenv("XDG_RUNTIME_DIR");
}

// A timer changed since the killed run (someone set it on purpose) is not touched.
TEST_F(AdapterLatencyTest, a_timer_changed_since_the_killed_run_is_left_alone)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    make_timer("8\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    test::write_file(runtime.filePath(QStringLiteral("vesk-latency-%1").arg(child)),
                     QFile::encodeName(QFileInfo(timer()).canonicalFilePath()) + "\t16\n");
    EXPECT_EQ(recover_adapter_state(), 0);
    EXPECT_EQ(timer_value(), "8");
    EXPECT_TRUE(QDir(runtime.path()).entryList({"vesk-latency-*"}, QDir::Files).isEmpty());
    qunsetenv("XDG_RUNTIME_DIR");
}

} // namespace

namespace {

// A driver like the common USB serial ones, for a pseudo-terminal that has none: its
// low-latency flag is kept beside the test's sysfs attribute (so the next process sees
// what a killed one left), and while the flag is set the attribute reads 1 ms, whatever
// the adapter holds.
class FlagDriver final : public AdapterDriver {
public:
    static QString flag_file_of_dir(const QString& device_dir) { return device_dir + "/low_latency_flag"; }
    std::optional<bool> low_latency_flag(int fd) override
    {
        const QString dir = device_dir(fd);
        if (dir.isEmpty())
            return std::nullopt;
        return test::read_file(flag_file_of_dir(dir)).trimmed() == "1";
    }
    bool set_low_latency_flag(int fd, bool on) override
    {
        const QString dir = device_dir(fd);
        if (dir.isEmpty() || !QDir().mkpath(dir))
            return false;
        QFile f(flag_file_of_dir(dir));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(on ? "1\n" : "0\n") == 2;
    }
    Outcome<int> read_timer(const QString& path) override
    {
        if (test::read_file(flag_file_of_dir(QFileInfo(path).absolutePath())).trimmed() == "1")
            return Outcome<int>::of(low_latency_timer_ms);
        bool ok = false;
        const int v = test::read_file(path).trimmed().toInt(&ok);
        return ok && v >= 1 && v <= 255 ? Outcome<int>::of(v) : Outcome<int>::failure("not a timer value");
    }
    Outcome<void> write_timer(const QString& path, int ms) override
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return Outcome<void>::failure(f.errorString());
        f.write(QByteArray::number(ms) + '\n');
        return Outcome<void>::done();
    }

private:
    static QString device_dir(int fd)
    {
        char name[256];
        if (fd < 0 || ::ttyname_r(fd, name, sizeof name) != 0)
            return {};
        return sysfs_root() + "/class/tty/" + QString::fromLocal8Bit(name).mid(5).replace('/', '!') + "/device";
    }
};

// The adapter state file in the station's folder (no runtime folder set), with the
// flag driver in place.
class AdapterStateTest : public AdapterLatencyTest {
protected:
    void SetUp() override
    {
        AdapterLatencyTest::SetUp();
        had_runtime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        runtime_was = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(station.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(station.path()));
        set_adapter_driver(&flag_driver);
        ASSERT_TRUE(QDir().mkpath(device_dir));
    }
    void TearDown() override
    {
        AdapterLatencyTest::TearDown();
        set_adapter_driver(nullptr);
        QDir::setCurrent(previous);
        if (had_runtime)
            qputenv("XDG_RUNTIME_DIR", runtime_was);
    }
    // A run that takes the port's low latency and is SIGKILLed holding it (mid-download:
    // nothing is put back).
    void run_killed_after_take()
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY);
            AdapterLatency latency;
            latency.take(fd, slave);
            ::raise(SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    QString flag_file() const { return FlagDriver::flag_file_of_dir(device_dir); }
    QByteArray flag_value() const { return test::read_file(flag_file()).trimmed(); }
    QStringList state_files() const { return QDir(station.path()).entryList({"vesk-latency-*"}, QDir::Files); }

    FlagDriver flag_driver;
    QTemporaryDir station;
    QString previous;
    bool had_runtime = false;
    QByteArray runtime_was;
};

// Both read as found before either changes: with the flag set first, such a driver
// would report the timer at 1 ms, and nothing would be put back.
TEST_F(AdapterStateTest, flag_and_timer_are_read_as_found_before_either_changes)
{
    make_timer("16\n");
    test::write_file(flag_file(), "0\n");
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.flag_found, std::optional(false));
    EXPECT_TRUE(r.driver_flag);
    EXPECT_EQ(r.timer, Timer::Set);
    EXPECT_EQ(r.timer_was_ms, 16);
    EXPECT_EQ(flag_value(), "1");
    EXPECT_EQ(state_files().size(), 1) << "noted in the station's folder";
    port->close();
    EXPECT_EQ(flag_value(), "0");
    EXPECT_EQ(timer_value(), "16");
    EXPECT_TRUE(state_files().isEmpty());
}

// A run SIGKILLed while it held the adapter; the next run, through the port adapter,
// finds the flag and the timer as they were before the first run, and leaves them so.
struct KilledCase {
    const char* name;
    const char* flag;   // before the first run
    const char* timer;  // nothing: no attribute
    std::optional<bool> found_flag;
    int found_ms;  // 0: no timer
};

class KilledRun : public AdapterStateTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledRun, the_next_run_finds_and_leaves_the_adapter_as_before_the_first)
{
    const KilledCase& c = GetParam();
    test::write_file(flag_file(), QByteArray(c.flag) + '\n');
    if (c.timer)
        make_timer(QByteArray(c.timer) + '\n');
    ASSERT_NO_FATAL_FAILURE(run_killed_after_take());
    EXPECT_EQ(flag_value(), "1") << "the killed run left the flag on";

    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.flag_found, c.found_flag);
    EXPECT_EQ(c.found_ms ? r.timer_was_ms : 0, c.found_ms);
    port->close();
    EXPECT_EQ(flag_value(), c.flag);
    if (c.timer) {
        EXPECT_EQ(timer_value(), c.timer);
    }
    EXPECT_TRUE(state_files().isEmpty()) << state_files().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, KilledRun,
    ::testing::Values(KilledCase{"flag_off_timer_16", "0", "16", false, 16},
                      KilledCase{"flag_on_timer_16", "1", "16", true, 1},  // such a driver shows 1 ms then
                      KilledCase{"flag_off_timer_1", "0", "1", false, 1},
                      KilledCase{"flag_off_no_timer", "0", nullptr, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A flag the killed run left on a port that the next run does not take stays noted
// until a run takes that port: only a descriptor of the port can clear it.
TEST_F(AdapterStateTest, a_flag_left_on_another_port_stays_noted_for_the_run_that_takes_it)
{
    make_timer("16\n");
    test::write_file(flag_file(), "0\n");
    ASSERT_NO_FATAL_FAILURE(run_killed_after_take());
    EXPECT_EQ(recover_adapter_state(), 1) << "the timer is put back without the port";
    EXPECT_EQ(state_files().size(), 1) << "the flag's note stays";
    port = open_qt_serial_port(slave, 115200, 200ms);
    EXPECT_EQ(port->take_low_latency().flag_found, std::optional(false));
    port->close();
    EXPECT_EQ(flag_value(), "0");
    EXPECT_EQ(timer_value(), "16");
    EXPECT_TRUE(state_files().isEmpty());
}

// A state file that cannot take the note: nothing is changed that a kill could leave.
TEST_F(AdapterStateTest, an_adapter_whose_change_cannot_be_noted_is_left_as_found)
{
    make_timer("16\n");
    test::write_file(flag_file(), "0\n");
    ASSERT_TRUE(QDir(station.path()).mkdir(QStringLiteral("vesk-latency-%1.new").arg(::getpid())));
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_TRUE(r.unnoted);
    EXPECT_FALSE(r.driver_flag);
    EXPECT_NE(r.timer, Timer::Set);
    EXPECT_EQ(flag_value(), "0");
    EXPECT_EQ(timer_value(), "16");
    port->close();
    EXPECT_EQ(flag_value(), "0");
    EXPECT_EQ(timer_value(), "16");
}

} // namespace
