// Low-latency mode against a test sysfs folder and a real pseudo-terminal: the
// adapter's latency_timer is set to 1 ms while the port is open and put back on
// every path out; where it cannot be set it is left as it was.
#include "test_support.h"

#include "serial/adapter_latency.h"
#include "serial/qt_serial_port.h"

#include <QFileInfo>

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
    if (!before)
        GTEST_SKIP() << "no read-only number file to stand in for the attribute";
    ASSERT_TRUE(QDir().mkpath(device_dir));
    ASSERT_TRUE(QFile::link(read_only, timer()));
    port = open_qt_serial_port(slave, 115200, 200ms);
    const LowLatencyReport r = port->take_low_latency();
    EXPECT_EQ(r.timer, Timer::NotWritable);
    EXPECT_EQ(r.timer_was_ms, *before);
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
