// Ten QuarvK devices on pseudo-terminals, flashed, verified, erased and failed by
// the real vesk binary: what each device ends up holding is read from its dump.
#include "harness.h"

#include <QCryptographicHash>
#include <QRegularExpression>

using namespace e2e;

namespace {

// Bounds of the seeded region, 0x4000 bytes in all, start included and end excluded. With both
// keep settings on, the two areas touch at 0x2000 and act as one hole, which is why a kept run has
// two passes and not three.
constexpr quint32 data_start = 0x1000;
constexpr quint32 kept_end = 0x5000;  // data [0x1000, 0x2000) and calibration [0x2000, 0x5000)

// Fixture for one run of vesk against simulated devices. The order matters: start_sim() first,
// because run() takes the port paths for vesk.ini from `sim`; then fw.bin; then run(), which also
// stops the simulator. The simulator's record is loaded only at that stop, so device() and
// violations() have nothing to give before it.
class Flash : public ::testing::Test {
protected:
    // The ASSERT needs a void function and leaves only this one: the calling test goes on. A
    // second call replaces `sim`, so read what is wanted from the earlier record first.
    void start_sim(int count, const QStringList& extra = {}) { sim = std::make_unique<Sim>(count, extra, dump.path()); ASSERT_EQ(sim->paths.size(), count); }

    // Default settings with `extra` laid over them by key: "offset = 0x10000" replaces "offset =
    // 0". A key that is not among the defaults is dropped without a word, so a new setting has to
    // be added to the list here.
    QStringList general(const QStringList& extra) const
    {
        QStringList g{"baudrate = 3000000", "parity = NONE", "flowcontrol = NONE", "fw_name = fw.bin",
                      "offset = 0",         "length = 0",    "keep_data = False",  "keep_wifi_cal = False",
                      "reset_dev = True",   "verification = True", "save_log = True", "chip_select = QuarvK",
                      "flash_pin = QuadIOS0"};
        for (const QString& kv : extra) {
            const QString key = kv.section(" = ", 0, 0);
            for (QString& line : g)
                if (line.startsWith(key + " = "))
                    line = kv;
        }
        return g;
    }

    RunResult run(const QStringList& args, const QStringList& settings = {})
    {
        write_all(work.filePath("vesk.ini"), settings_file(general(settings), sim->paths));
        RunResult r = run_vesk(work.path(), args);
        sim->stop();
        // 1 is expected of every run, also when all slots end in OK. run_vesk() gives -1 for a
        // crash or a run killed at its time limit.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.endsWith("command finish\n")) << r.err.toStdString();
        // violations() is -1 when the record could not be read, so a lost record fails here too.
        EXPECT_EQ(sim->violations(), 0) << sim->violation_text().toStdString();
        return r;
    }

    // Also fails the test unless the folder holds exactly one log, so it suits tests with a single
    // run.
    QString log_text() const { return only_run_log(work.path()); }

    // Checks [from, to) against the seed pattern, for example 0x5A at 0x1000. `flash` must hold at
    // least `to` bytes. It stops at the first wrong byte, so an overwritten area gives one failure
    // and not thousands.
    void expect_seed(const QByteArray& flash, quint32 from, quint32 to, int dev)
    {
        for (quint32 a = from; a < to; ++a)
            if (flash[a] != seed(a)) {
                ADD_FAILURE() << "device " << dev << ": kept byte at 0x" << std::hex << a << " was written";
                return;
            }
    }

    QTemporaryDir work;
    QTemporaryDir dump;
    std::unique_ptr<Sim> sim;
};

TEST_F(Flash, ten_devices_one_pass_verified_and_reset)
{
    start_sim(10);
    const QByteArray image = make_image(70000);
    write_all(work.filePath("fw.bin"), image);
    // The image starts above the seeded region, so that region must survive although both keep
    // settings are off.
    const RunResult r = run({"-download"}, {"offset = 0x10000"});
    EXPECT_EQ(statuses(r.out), QStringList(10, "OK")) << r.out.toStdString();
    // statuses() cuts the time off, so its form, seconds with one decimal, is checked here on the
    // first slot.
    EXPECT_TRUE(QRegularExpression("status: \\['OK \\d+\\.\\ds'").match(r.out).hasMatch()) << r.out.toStdString();
    // Standard output is a pipe here: the progress comes as whole lines (the line
    // rewritten in place is a terminal's, tests/e2e/console_progress_test.cpp).
    EXPECT_FALSE(r.out.contains('\r')) << "progress off a terminal";
    EXPECT_TRUE(r.out.contains("100, 100, 100, 100, 100, 100, 100, 100, 100, 100]"));
    const QString log = log_text();
    for (int dev = 0; dev < 10; ++dev) {
        const QByteArray flash = sim->flash(dev);
        EXPECT_EQ(flash.mid(0x10000, image.size()), image) << "device " << dev;
        // The pieces add up to 0x1000 + 0x4000 + 0xB000 = 0x10000. The middle one is copied from
        // the dump itself, so this line proves only that the bytes around it are still 0xFF;
        // expect_seed() below checks the middle.
        EXPECT_EQ(flash.mid(0, 0x10000), QByteArray(0x1000, char(0xFF)) + flash.mid(0x1000, 0x4000) +
                                             QByteArray(0xB000, char(0xFF)));
        expect_seed(flash, data_start, kept_end, dev);
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:interface %2\n").arg(dev).arg(sim->paths[dev])));
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:hash match\n").arg(dev)));
        EXPECT_TRUE(log.contains(QStringLiteral(" Port%1:reset\n").arg(dev)));
        EXPECT_EQ(sim->device(dev).value("resets").toInt(), 1);
    }
    EXPECT_TRUE(log.contains(" file length 70000\n"));
}

// An image as large as a flash gets: the device answers its last block within its own
// time whatever the size, so the board passes, verified, and holds the image.
TEST_F(Flash, an_image_of_256_mib_passes_verified)
{
    constexpr qsizetype size = 256 * 1024 * 1024;
    // The flash is exactly as large as the image, which lets the last check compare the whole
    // dump, size included.
    start_sim(1, {"--flash-size", QString::number(size)});
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; i += 4096)
        image[i] = char(i >> 12);  // every 4 KiB a mark of where it is
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString() << log_text().toStdString();
    const QJsonArray transfers = sim->device(0).value("transfers").toArray();
    // One transfer means one pass; the ASSERT also guards the transfers[0] lookups below.
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].toObject().value("result").toString(), "ok");
    EXPECT_EQ(transfers[0].toObject().value("sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    EXPECT_TRUE(sim->flash(0) == image) << "the device holds the image";
}

TEST_F(Flash, two_passes_keep_data_and_calibration_untouched)
{
    start_sim(3);
    // 0x9064 bytes, enough to reach past kept_end, so there is something to write on both sides of
    // the kept areas.
    const QByteArray image = make_image(0x9000 + 100, 2);
    write_all(work.filePath("fw.bin"), image);
    const RunResult r = run({"-download"}, {"keep_data = True", "keep_wifi_cal = True", "baudrate = 921600"});
    EXPECT_EQ(statuses(r.out), QStringList({"OK", "OK", "OK"}) + QStringList(7, "Off")) << r.out.toStdString();
    for (int dev = 0; dev < 3; ++dev) {
        const QByteArray flash = sim->flash(dev);
        EXPECT_EQ(flash.left(data_start), image.left(data_start)) << dev;
        expect_seed(flash, data_start, kept_end, dev);
        EXPECT_EQ(flash.mid(kept_end, image.size() - kept_end), image.mid(kept_end)) << dev;
    }
    const QString log = log_text();
    // The upper bound in the log is exclusive: the byte at 0x1000 is already a kept one.
    EXPECT_TRUE(log.contains(" Port0:range [0x0,0x1000]\n"));
    EXPECT_TRUE(log.contains(" Port0:range [0x5000,0x9064]\n"));
}

TEST_F(Flash, verification_off_sends_no_hash_query)
{
    start_sim(2);
    write_all(work.filePath("fw.bin"), make_image(5000, 3));
    // PORT2 counts from one: it is device 1 here and Port1 in the log. Slot one is active in the
    // settings as well, yet must stay Off because the argument picks a single slot.
    const RunResult r = run({"-download", "PORT2"}, {"verification = False"});
    EXPECT_EQ(statuses(r.out), QStringList({"Off", "OK"}) + QStringList(8, "Off")) << r.out.toStdString();
    EXPECT_TRUE(log_text().contains(" Port1:pass verification\n"));
    EXPECT_FALSE(QJsonDocument(sim->device(1)).toJson().contains("hashq"));
    EXPECT_EQ(sim->flash(1).left(5000), make_image(5000, 3));
}

TEST_F(Flash, erase_in_one_and_in_two_passes)
{
    start_sim(2);
    // An erase has to succeed with an empty image file.
    write_all(work.filePath("fw.bin"), QByteArray());
    // One pass on device 0: 8 KiB at 0x8000. Two passes on device 1: 0x0 to 0x8000
    // around the kept areas.
    RunResult r = run({"-erase", "0x8000", "8", "PORT1"});
    EXPECT_EQ(statuses(r.out).value(0), "OK") << r.out.toStdString();
    const QJsonArray erases0 = sim->device(0).value("erases").toArray();
    ASSERT_EQ(erases0.size(), 1);

    start_sim(2);
    // The length is in KiB and read as hexadecimal: 0x20 KiB is 0x8000 bytes. A decimal 20 would
    // end at 0x5000, leaving nothing to erase after the kept areas and so no second pass.
    r = run({"-erase", "0", "20", "PORT2"}, {"keep_data = True", "keep_wifi_cal = True"});
    EXPECT_EQ(statuses(r.out).value(1), "OK") << r.out.toStdString();
    expect_seed(sim->flash(1), data_start, kept_end, 1);
    EXPECT_EQ(sim->device(1).value("erases").toArray().size(), 2);
}

// One row of the fault table. PrintTo makes GoogleTest show the row's name in its messages.
struct FaultCase {
    const char* name;
    QString fault;       // for device 1
    QStringList settings;
    // Compared after statuses() has cut the time off; "OK" for a fault the run must survive.
    QString word;        // the failure word of device 1
    QString log_line;    // a line device 1's log must hold
    bool erase = false;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

// Flash already brings in ::testing::Test, so only the parameter interface is added; TestWithParam
// would add a second Test base.
class Faults : public Flash, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, one_faulty_device_fails_alone)
{
    const FaultCase& c = GetParam();
    // The fault goes to the middle one of three devices, so a neighbour on either side shows that
    // it does not spread.
    start_sim(3, {"--fault", "1:" + c.fault});
    // Six full 1 KiB blocks and 10 bytes more, so the last block is a partial one.
    write_all(work.filePath("fw.bin"), make_image(6 * 1024 + 10, 4));
    const QStringList args = c.erase ? QStringList{"-erase", "0x8000", "4"} : QStringList{"-download"};
    const RunResult r = run(args, c.settings);
    EXPECT_EQ(statuses(r.out), QStringList({"OK", c.word, "OK"}) + QStringList(7, "Off")) << r.out.toStdString();
    if (!c.log_line.isEmpty()) {
        EXPECT_TRUE(log_text().contains(" Port1:" + c.log_line + "\n")) << log_text().toStdString();
    }
}

// Each row becomes a test named by the lambda at the end, so names must be unique and made of
// letters, digits and underscores. The two nak rows pin the retry limit from both sides: four in a
// row recover, the fifth ends the transfer.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"silent", "silent", {}, "Ping Fail", "ping timeout"},
        FaultCase{"endless_zeros", "zeros", {}, "Ping Fail", "ping timeout"},
        // A zero every half second passes each 1 s read, with room for a loaded
        // machine's jitter: only a bound in time ends it (4096 zeros take 34 minutes).
        FaultCase{"zeros_trickled_slowly", "slowzeros=0.5", {}, "Ping Fail", "ping timeout"},
        FaultCase{"leading_zeros_are_fine", "pingzeros=40", {}, "OK", "ping ok"},
        FaultCase{"nak_four_times_recovers", "nak=2,4", {}, "OK", "download success"},
        FaultCase{"nak_five_times_gives_up", "nak=2,5", {}, "XMODEM Fail", "xmodem transfer fail"},
        FaultCase{"wrong_hash", "wronghash", {}, "VERIFY Fail", "hash mismatch"},
        FaultCase{"cable_pulled", "pull=3", {}, "XMODEM Fail", "xmodem transfer except, maybe losing uart adapter"},
        FaultCase{"cable_pulled_two_pass", "pull=2", {"keep_data = True"}, "XMODEM Fail 1",
                  "xmodem transfer except, maybe losing uart adapter"},
        FaultCase{"slow_erase_within_the_window", "slowerase=2", {}, "OK", "sector erase success", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
