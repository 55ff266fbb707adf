// Low-latency mode end to end: vesk against simulated USB adapters whose latency_timer
// files live in a test sysfs folder that vesk-sim makes and reads at each delivery.
#include "harness.h"

using namespace e2e;

namespace {

// Starting timer value given to the simulator. It has to differ from the 1 ms of low-latency mode,
// since the checks tell the two states apart by it. The expected log line and the "16" key below
// spell the number out, so they change together with it.
constexpr int adapter_ms = 16;

QString timer_file(const QString& sysfs, const QString& pty)
{
    // For "/dev/pts/3", mid(5) leaves "pts/3" and the replacement gives "pts!3": sysfs writes a
    // slash inside a device name as "!", so the name stays one folder under class/tty.
    QString name = pty.mid(5);  // below /dev/
    name.replace('/', '!');
    return QDir(sysfs).filePath("class/tty/" + name + "/device/latency_timer");
}

QString run_log(const QString& folder)
{
    // QDir::Time sorts newest first, so the first entry is the latest log. With no log the result
    // is empty, and a check for a line in it fails instead of reading a missing file.
    const QStringList logs = QDir(folder).entryList({"log_*.txt"}, QDir::Files, QDir::Time);
    return logs.isEmpty() ? QString() : QString::fromUtf8(read_all(QDir(folder).filePath(logs.first())));
}

struct LatencyCase {
    const char* name;
    // Goes after the whole generated file, so it has to open its own section; empty leaves the key
    // out.
    QByteArray adapter_section;  // appended to the settings file
    bool low_latency;
    friend void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }
};

class LowLatency : public ::testing::TestWithParam<LatencyCase> {
protected:
    // Fixture members outlive the Sim made in the test body, so its folders are still there when
    // it is destroyed.
    QTemporaryDir work, dump, sysfs;
};

TEST_P(LowLatency, timer_is_taken_for_the_job_and_put_back_or_left_alone_when_off)
{
    const LatencyCase& c = GetParam();
    Sim sim(2, {"--adapter-latency", QString::number(adapter_ms), "--sysfs-root", sysfs.path()}, dump.path());
    ASSERT_EQ(sim.paths.size(), 2);
    write_all(work.filePath("fw.bin"), make_image(8 * 1024));
    write_all(work.filePath("vesk.ini"),
              settings_file({"baudrate = 3000000", "fw_name = fw.bin", "keep_data = False", "keep_wifi_cal = False",
                             "verification = True", "reset_dev = True", "save_log = True", "chip_select = QuarvK"},
                            sim.paths) +
                  c.adapter_section);

    const RunResult r = run_vesk(work.path(), {"-download"}, {"VESK_SYSFS_ROOT=" + sysfs.path()});
    // The status list has ten slots: two with simulated ports, eight unused.
    const QStringList want = QStringList{"OK", "OK"} + QStringList(8, "Off");
    EXPECT_EQ(statuses(r.out), want) << r.out.toStdString();
    // Holds in all three cases, so it cannot tell a restored timer from an untouched one; the log
    // line and the delivery record below do that.
    for (const QString& pty : sim.paths)
        EXPECT_EQ(read_all(timer_file(sysfs.path(), pty)).trimmed(), QByteArray::number(adapter_ms));

    const QString log = run_log(work.path());
    for (int dev = 0; dev < 2; ++dev) {
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:adapter vid n/a pid n/a serial n/a location %2\n")
                                     .arg(dev)
                                     .arg(sim.paths[dev])))
            << log.toStdString();
        // Comparing with the flag checks both ways: the line must be there when the mode is on and
        // absent when it is off.
        EXPECT_EQ(log.contains(QStringLiteral(" Port%1:low latency: latency_timer 16 ms -> 1 ms\n").arg(dev)),
                  c.low_latency)
            << log.toStdString();
    }

    sim.stop();
    EXPECT_EQ(sim.violations(), 0) << sim.violation_text().toStdString();
    for (int dev = 0; dev < 2; ++dev) {
        const QJsonObject holds = sim.device(dev).value("adapter").toObject().value("holds_by_timer_ms").toObject();
        // Every answer of the job is delivered at the timer in force: 1 ms while vesk
        // holds the port in low-latency mode, the adapter's own 16 ms otherwise.
        EXPECT_EQ(holds.contains("1"), c.low_latency) << sim.violation_text().toStdString();
        // With the mode on, even one answer delivered at 16 ms fails here, so the timer must drop
        // before the first answer and rise only after the last.
        EXPECT_EQ(holds.contains("16"), !c.low_latency) << sim.violation_text().toStdString();
    }
    // The write-back keeps an operator's key as it was.
    EXPECT_EQ(read_all(work.filePath("vesk.ini")).contains("[adapter]"), !c.adapter_section.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Settings, LowLatency,
                         ::testing::Values(LatencyCase{"key_missing_means_on", {}, true},
                                           LatencyCase{"on", "[adapter]\nlow_latency = True\n", true},
                                           LatencyCase{"off", "[adapter]\nlow_latency = False\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LowLatencyDenied, timer_that_cannot_be_written_gets_one_line_and_the_job_goes_on)
{
    // A number file that no one may write, root included, stands in for the attribute.
    const QString read_only = QStringLiteral("/proc/sys/kernel/cap_last_cap");
    // Read before the run, both to skip where the file is missing or empty and to compare with
    // afterwards.
    const QByteArray value = read_all(read_only).trimmed();
    if (value.isEmpty())
        GTEST_SKIP() << "no read-only number file to stand in for the attribute";
    QTemporaryDir work, dump, sysfs;
    Sim sim(1, {"--adapter-latency", QString::number(adapter_ms), "--sysfs-root", sysfs.path()}, dump.path());
    ASSERT_EQ(sim.paths.size(), 1);
    const QString timer = timer_file(sysfs.path(), sim.paths[0]);
    // Removal must succeed, which also proves that the computed path is the one the simulator
    // made; the link then takes its place, so reads give the kernel's number.
    ASSERT_TRUE(QFile::remove(timer));
    ASSERT_TRUE(QFile::link(read_only, timer));
    write_all(work.filePath("fw.bin"), make_image(4 * 1024));
    write_all(work.filePath("vesk.ini"),
              settings_file({"baudrate = 3000000", "fw_name = fw.bin", "keep_data = False", "keep_wifi_cal = False",
                             "verification = True", "save_log = True", "chip_select = QuarvK"},
                            sim.paths));

    const RunResult r = run_vesk(work.path(), {"-download"}, {"VESK_SYSFS_ROOT=" + sysfs.path()});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QString log = run_log(work.path());
    EXPECT_EQ(log.count("latency_timer of "), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("stays at %1 ms").arg(QString::fromLatin1(value))));
    EXPECT_TRUE(log.contains("SUBSYSTEM==\"usb-serial\"")) << log.toStdString();
    EXPECT_EQ(read_all(read_only).trimmed(), value);
}

TEST(LowLatencyDefaults, default_settings_file_has_no_adapter_section)
{
    QTemporaryDir work;
    run_vesk(work.path(), {"-show"});
    const QByteArray ini = read_all(work.filePath("vesk.ini"));
    // Without this, a missing or empty file would pass the check below.
    ASSERT_FALSE(ini.isEmpty());
    EXPECT_FALSE(ini.contains("adapter"));
}

} // namespace
