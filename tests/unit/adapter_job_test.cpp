// What a job does with the adapter behind its port: the identity line, low-latency
// mode taken unless turned off, and the line about an unwritable timer once per port.
#include "test_support.h"

#include "engine/pg_process.h"
#include "fake_port.h"
#include "settings/settings.h"

#include <QRegularExpression>

using namespace vesk;

namespace {

// A driver that succeeds at everything and sends nothing.
class QuietDriver : public SocQuarv {
public:
    explicit QuietDriver(const ChipParams& p) : SocQuarv("QuietDriver", p) {}
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<QuietDriver>(*this); }
    bool discover() override { return true; }
    bool setup(int, int, int, int) override { return true; }
    bool downloading(QByteArrayView, quint32, int, const ProgressCb&) override { return true; }
    // An empty hash does no harm here, as verifing() accepts whatever it is given.
    QByteArray hash_calculating(QByteArrayView) override { return {}; }
    bool verifing(quint32, qint64, const QByteArray&) override { return true; }
    bool erasing(const QString&, quint32, quint32) override { return true; }
    void disconnect_reset() override {}
};

// Answers with a report and an identity fixed when it is made, and counts how often low latency is
// asked for.
class AdapterPort : public FakePort {
public:
    AdapterPort(QString name, LowLatencyReport report, AdapterIdentity id, int* takes)
        : FakePort({}, std::chrono::seconds(1), std::move(name)), report(std::move(report)), id(std::move(id)),
          takes(takes)
    {
    }
    LowLatencyReport take_low_latency() override
    {
        // Counted through a pointer because the port belongs to the job and is gone by the time
        // the test looks.
        ++*takes;
        return report;
    }
    AdapterIdentity adapter_identity() const override { return id; }

private:
    LowLatencyReport report;
    AdapterIdentity id;
    int* takes;
};

// A test fills report and id, runs one or more jobs, then reads the log. Whatever is to affect a
// job must be set before run_job(), since the port takes copies when it is opened.
class AdapterJob : public test::InTempDir {
protected:
    void SetUp() override
    {
        // The base class comes first, so that its folder is ready before the settings and the log
        // are written.
        InTempDir::SetUp();
        ASSERT_TRUE(save_ini_file(default_settings_file(), "vesk.ini"));
        ::testing::internal::CaptureStdout();
        // Standard output is captured around the opening and thrown away, which keeps what it
        // prints out of the test's own output.
        RunLog::instance().log_open();
        ::testing::internal::GetCapturedStdout();
    }

    bool run_job(const QString& port, bool low_latency = true)
    {
        const QuietDriver driver(catalogue_rows()[0].params);
        // Captures by reference, which holds because the job ends inside this function. Each
        // opening makes a new port from the current report and id.
        PortOpener opener = [&](const QString& name, qint32, std::chrono::milliseconds) {
            return std::unique_ptr<SerialPort>(std::make_unique<AdapterPort>(name, report, id, &takes));
        };
        PGProcess job(0, PortSlot{true, port}, nullptr, 7, 0, 0, 0, QByteArray(2048, 'x'), driver, opener);
        // Must come before start(), which is where the job runs.
        job.set_low_latency(low_latency);
        return job.start();
    }

    // Closes the log before reading it, so it is called once for each log_open(). The file's name
    // is fetched first, while the log is still open.
    QStringList log_lines()
    {
        const QString name = RunLog::instance().file_name();
        RunLog::instance().log_close();
        QStringList out;
        // Keeps only this job's lines and cuts the time and port off: a line ending in
        // "Port0:interface /dev/ttyUSB1" becomes "interface /dev/ttyUSB1".
        const QRegularExpression prefix("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Port0:");
        for (const QString& line : QString::fromUtf8(test::read_file(path(name))).split('\n', Qt::SkipEmptyParts))
            if (const auto m = prefix.match(line); m.hasMatch())
                out << line.mid(m.capturedLength());
        return out;
    }

    LowLatencyReport report;
    AdapterIdentity id;
    int takes = 0;
};

TEST_F(AdapterJob, identity_and_what_was_taken_follow_the_interface_line)
{
    // The ids are printed as four hex digits, so 0x0403 gives "0403". The description is not part
    // of the line.
    id = {0x0403, 0x6001, "FT1ABCDE", "/dev/ttyUSB0", "FT232R"};
    report.driver_flag = true;
    report.timer = LowLatencyReport::Timer::Set;
    report.timer_was_ms = 16;
    ASSERT_TRUE(run_job("/dev/serial/by-id/usb-ftdi-a"));
    const QStringList lines = log_lines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 3), (QStringList{"interface /dev/serial/by-id/usb-ftdi-a",
                                            "adapter vid 0403 pid 6001 serial FT1ABCDE location /dev/ttyUSB0",
                                            "low latency: driver flag on, latency_timer 16 ms -> 1 ms"}));
    EXPECT_EQ(takes, 1);
}

TEST_F(AdapterJob, turned_off_it_is_not_asked_for)
{
    id.location = "/dev/ttyUSB1";
    report.timer = LowLatencyReport::Timer::Set;
    ASSERT_TRUE(run_job("/dev/ttyUSB1", false));
    // The port is not even asked. Its report says the timer was set, so a job that did ask would
    // have had something to log.
    EXPECT_EQ(takes, 0);
    EXPECT_FALSE(log_lines().join('\n').contains("low latency"));
}

TEST_F(AdapterJob, unwritable_timer_is_reported_once_per_port_and_the_jobs_go_on)
{
    id.location = "/dev/ttyUSB7";
    report.timer = LowLatencyReport::Timer::NotWritable;
    report.tty_name = "ttyUSB7";
    report.timer_was_ms = 16;
    report.timer_path = "/sys/devices/x/ttyUSB7/latency_timer";
    report.error = "Permission denied";
    // The "-once" names are used by no other test here, because the memory of reported ports
    // outlasts a single job.
    EXPECT_TRUE(run_job("/dev/ttyUSB7-once"));
    EXPECT_TRUE(run_job("/dev/ttyUSB7-once"));
    EXPECT_TRUE(run_job("/dev/ttyUSB8-once"));
    const QStringList warned = log_lines().filter("latency_timer of ttyUSB7 stays at 16 ms");
    // Three jobs on two port names give two lines. The report names ttyUSB7 each time, so it is
    // the name the job opened that counts, not the one in the report.
    EXPECT_EQ(warned.size(), 2) << "one line for each of the two ports";
    ASSERT_FALSE(warned.isEmpty());
    EXPECT_TRUE(warned[0].contains("cannot write /sys/devices/x/ttyUSB7/latency_timer (Permission denied)"));
    EXPECT_TRUE(warned[0].contains(QLatin1StringView(latency_udev_rule)));
}

// The run log names what low-latency mode found and what it set it to.
TEST_F(AdapterJob, the_log_line_names_what_was_found_and_what_was_set)
{
    using Timer = LowLatencyReport::Timer;
    struct Case {
        // The flag before the change. With no value the line leaves the flag out; if it differs
        // from the state after, both are shown, as in "off -> on".
        std::optional<bool> found;
        bool on;
        // Set prints the old value and the new one, "16 ms -> 1 ms", while AlreadyLow prints only
        // the value found.
        Timer timer;
        int was_ms;
        const char* line;
    };
    const Case cases[] = {
        {false, true, Timer::Set, 16, "low latency: driver flag off -> on, latency_timer 16 ms -> 1 ms"},
        {true, true, Timer::AlreadyLow, 1, "low latency: driver flag on, latency_timer 1 ms"},
        {false, false, Timer::Set, 8, "low latency: driver flag off, latency_timer 8 ms -> 1 ms"},
        {std::nullopt, false, Timer::Set, 16, "low latency: latency_timer 16 ms -> 1 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::testing::internal::CaptureStdout();
        // log_lines() closes the log at the end of each case, so each case opens it again.
        RunLog::instance().log_open();
        ::testing::internal::GetCapturedStdout();
        report = {};
        report.flag_found = c.found;
        report.driver_flag = c.on;
        report.timer = c.timer;
        report.timer_was_ms = c.was_ms;
        // The same port in all cases: unlike the warning about an unwritable timer, this line
        // appears for every job.
        ASSERT_TRUE(run_job("/dev/ttyUSB3"));
        EXPECT_EQ(log_lines().filter("low latency"), QStringList{c.line});
    }
}

// A change that cannot be noted for a killed run's successor is not made, and said.
TEST_F(AdapterJob, an_unnoted_adapter_is_said_and_left)
{
    report.unnoted = true;
    report.tty_name = "ttyUSB4";
    // The timer is marked unwritable as well, yet only the line about the missing note may appear.
    report.timer = LowLatencyReport::Timer::NotWritable;
    report.timer_was_ms = 16;
    ASSERT_TRUE(run_job("/dev/ttyUSB4-unnoted"));
    const QStringList lines = log_lines().filter("low latency");
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("low latency not taken on ttyUSB4: cannot note what it finds in "))
        << lines[0].toStdString();
    // The advice about udev belongs to the unwritable timer and must not show up here.
    EXPECT_FALSE(lines.join('\n').contains("udev"));
}

} // namespace
