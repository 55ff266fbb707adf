// The port job against a scripted driver and the in-memory port: status words and
// run-log lines, the kept range and the two passes around it, progress accounting.
#include "test_support.h"

#include "engine/batch_stop.h"
#include "engine/pg_process.h"
#include "fake_port.h"
#include "settings/settings.h"

#include <QRegularExpression>

#include <gmock/gmock.h>

using namespace vesk;

namespace {

// A driver whose every answer the test chooses; it records what the job asked.
class ScriptedDriver : public SocQuarv {
public:
    struct Download {
        QByteArray fw;
        quint32 offset;
    };
    struct Erase {
        quint32 offset;
        quint32 size;
    };
    // The answers are fixed per call number, counted from 1, so 0 in a fail field matches no call.
    // What the job asked is recorded through pointers, so a clone of the driver writes to the same
    // lists as the driver it came from.
    struct Script {
        bool discover = true;
        bool setup = true;
        int fail_download = 0;        // which downloading call fails (1-based), 0: none
        int fail_download_after = 0;  // blocks delivered before that call fails
        int fail_verify = 0;
        int fail_erase = 0;
        int unconfirmed_erase = 0;    // which downloading call finds its erase unconfirmed, 0: none
        QStringList* calls = nullptr;
        std::vector<Download>* downloads = nullptr;
        std::vector<Erase>* erases = nullptr;
        std::function<void(const QString& call)> on_call;  // runs inside each call
    };

    // The script is copied in, so a test has to finish arranging it before the driver is built;
    // later changes to the test's own script have no effect here.
    ScriptedDriver(const ChipParams& p, Script s) : SocQuarv("ScriptedDriver", p), script(s) {}
    // The copy takes the call counters along at their present values.
    std::unique_ptr<SocQuarv> clone() const override { return std::make_unique<ScriptedDriver>(*this); }

    // The call is noted before the answer is given, so an on_call hook has already run when the
    // job sees the result.
    bool discover() override { return note("discover"), script.discover; }
    bool setup(int br, int pc, int fc, int pin) override
    {
        note(QStringLiteral("setup %1 %2 %3 %4").arg(br).arg(pc).arg(fc).arg(pin));
        return script.setup;
    }
    bool downloading(QByteArrayView fw, quint32 offset, int, const ProgressCb& cb) override
    {
        // Counted first, so the first call is number 1 in the comparisons below.
        ++download_calls;
        note(QStringLiteral("downloading %1 %2").arg(hex0x(offset)).arg(fw.size()));
        // The view does not own its bytes, so they are copied for the test to look at after the
        // job.
        if (script.downloads)
            script.downloads->push_back({fw.toByteArray(), offset});
        // Filling erase_failure is what sets this apart from a failed transfer: both return false,
        // but here no block is reported and the job is expected to name the erase.
        if (download_calls == script.unconfirmed_erase) {
            erase_failure = QStringLiteral("erase of 3 sectors at %1 before download not confirmed").arg(hex0x(offset));
            return false;
        }
        // Rounded up to whole 1024-byte blocks: 3000 bytes make 3, and an empty image makes 0,
        // which succeeds without a single progress report.
        const int blocks = int((fw.size() + 1023) / 1024);
        const bool fails = download_calls == script.fail_download;
        for (int b = 1; b <= blocks; ++b) {
            // With fail_download_after at 2, blocks 1 and 2 are reported as delivered, then block
            // 3 is reported with 2 good and 1 failed, and the call ends.
            if (fails && b > script.fail_download_after) {
                cb(b, b - 1, 1);
                return false;
            }
            cb(b, b, 0);
        }
        return !fails;
    }
    QByteArray hash_calculating(QByteArrayView fw) override
    {
        note(QStringLiteral("hash %1").arg(fw.size()));
        // Any value that depends on the bytes will do, because verifing below ignores the digest
        // and follows the script.
        return QByteArray::number(qHash(fw));
    }
    bool verifing(quint32 offset, qint64 len, const QByteArray&) override
    {
        note(QStringLiteral("verifing %1 %2").arg(hex0x(offset)).arg(len));
        // The counter goes up before the comparison, so it is at least 1 and a fail_verify of 0
        // lets every call pass.
        return ++verify_calls != script.fail_verify;
    }
    bool erasing(const QString& mode, quint32 offset, quint32 size) override
    {
        note(QStringLiteral("erasing %1 %2 %3").arg(mode, hex0x(offset), hex0x(size)));
        if (script.erases)
            script.erases->push_back({offset, size});
        return ++erase_calls != script.fail_erase;
    }
    void disconnect_reset() override { note("disconnect_reset"); }

private:
    // Recording comes before the hook, so a call during which the hook stops the batch is still in
    // the list.
    void note(const QString& call)
    {
        if (script.calls)
            *script.calls << call;
        if (script.on_call)
            script.on_call(call);
    }
    Script script;
    int download_calls = 0;
    int verify_calls = 0;
    int erase_calls = 0;
};

class RecordingView : public SlotView {
public:
    void show_progress(int, double p) override { shown.push_back(p); }
    void reset_progress(int) override { resets++; }
    void show_status(int, const QString& w) override { status = w; }
    // The reason is set only here. A later show_status changes the word and leaves the reason
    // standing.
    void show_failure(int, const QString& w, const QString& why) override
    {
        status = w;
        reason = why;
    }
    std::vector<double> shown;
    int resets = 0;
    QString status;
    QString reason;
};

const ChipParams& row(int chip) { return catalogue_rows()[size_t(chip)].params; }

class Job : public test::InTempDir {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the settings file below is saved under a relative
        // name.
        InTempDir::SetUp();
        IniStore s = default_settings_file();
        ASSERT_TRUE(save_ini_file(s, "vesk.ini"));
        ::testing::internal::CaptureStdout();
        // Opened under capture, so whatever this prints stays out of the test output and out of
        // the captures the tests make themselves.
        RunLog::instance().log_open();
        ::testing::internal::GetCapturedStdout();
        // The script holds addresses of the fixture's own lists. They gather the calls of every
        // job a test builds, so a test that runs several jobs clears them in between.
        script.calls = &calls;
        script.downloads = &downloads;
        script.erases = &erases;
    }

    // Builds a job on chip row `chip` with the current script; the port is a fake.
    std::unique_ptr<PGProcess> job(int chip, std::optional<QByteArray> fw, QString port_name = "COM3")
    {
        // The driver takes its copy of the script and of erase_sector here, so both must be set
        // before job() is called. The driver of an earlier job is destroyed at this point.
        driver = std::make_unique<ScriptedDriver>(row(chip), script);
        driver->erase_sector = erase_sector;
        PortOpener opener = [this](const QString& name, qint32 baud, std::chrono::milliseconds t) {
            opened_rate = baud;
            // The test keeps the port: it looks at it after the job has let it go.
            kept_port = std::make_shared<FakePort>(LineSettings{baud}, t, name);
            // Set before the handle is given out, so that the job's very first discard of input
            // can already fail.
            kept_port->fail_discard_input(discard_fails);
            port = kept_port.get();
            return std::unique_ptr<SerialPort>(std::make_unique<FakePortHandle>(kept_port));
        };
        // 7, 0 and 1 are the settings that come back as the first three numbers of "setup 7 0 1 0"
        // in the expected calls.
        auto j = std::make_unique<PGProcess>(0, PortSlot{true, port_name}, &view, 7, 0, 1, chip, std::move(fw),
                                             *driver, opener);
        j->set_verification(true);
        return j;
    }

    // The job's own log lines, without the timestamp and the slot prefix.
    QStringList log_lines()
    {
        // The name is taken while the log is still open, then the log is closed and read from
        // disk. A job run after this call needs the log opened again.
        const QString name = RunLog::instance().file_name();
        RunLog::instance().log_close();
        QStringList out;
        // A line without a timestamp and the prefix of slot 0 is dropped, so lines of the log
        // itself do not count as lines of the job.
        const QRegularExpression prefix("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Port0:");
        for (const QString& line : QString::fromUtf8(test::read_file(path(name))).split('\n', Qt::SkipEmptyParts))
            if (const auto m = prefix.match(line); m.hasMatch())
                out << line.mid(m.capturedLength());
        return out;
    }

    ScriptedDriver::Script script;
    QStringList calls;
    std::vector<ScriptedDriver::Download> downloads;
    std::vector<ScriptedDriver::Erase> erases;
    std::unique_ptr<ScriptedDriver> driver;
    RecordingView view;
    // Points into kept_port and is set when the opener runs; null therefore means that no port was
    // opened.
    FakePort* port = nullptr;
    std::shared_ptr<FakePort> kept_port;
    qint32 opened_rate = 0;
    bool discard_fails = false;
    // At 0 the sector rule stays out of the way; the sector test sets 4096.
    quint32 erase_sector = 0;
};

QByteArray image(qsizetype size)
{
    // Because 1024 * 13 is a multiple of 256, the 1024-byte blocks would all be alike without the
    // i / 1024 term. With it, each block differs from the one before, and a part taken from the
    // wrong block is noticed.
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 13 + i / 1024) & 0xFF);
    return b;
}

TEST_F(Job, a_slot_without_a_port_is_check_port)
{
    // The image is valid, so the missing port is the one reason for the refusal. The log still
    // names the rate that would have been used.
    auto j = job(0, image(100), "NONE");
    EXPECT_FALSE(j->start());
    EXPECT_EQ(view.status, "Check PORT");
    EXPECT_EQ(log_lines(), (QStringList{"Port NONE cannot open, rate 115200",
                                        "Invalid port setting or port cannot open"}));
    EXPECT_EQ(port, nullptr) << "NONE is never opened";
}

TEST_F(Job, the_port_opens_at_the_chip_initial_rate)
{
    for (int chip : {0, 2}) {
        auto j = job(chip, image(10));
        // start() is not called: building the job already opens the port.
        EXPECT_EQ(opened_rate, row(chip).init_baud);
        EXPECT_EQ(port->timeout(), std::chrono::milliseconds(1000));
    }
}

struct FailCase {
    const char* name;
    // Changes the fixture's script and flag before the driver and port are made from them.
    std::function<void(ScriptedDriver::Script&, bool& discard_fails)> arrange;
    int chip;
    bool keep_data;
    bool erase;
    QString status;
    QString log_line;  // the job's failure line, or empty for none
    // Lets a failing case print its name instead of its raw bytes.
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class JobFailures : public Job, public ::testing::WithParamInterface<FailCase> {};

TEST_P(JobFailures, each_failure_gives_its_status_word_and_line_and_closes_the_port)
{
    const FailCase& c = GetParam();
    // Has to come before job(), which copies the script into the driver.
    c.arrange(script, discard_fails);
    // 0x3000 bytes: twelve blocks in one pass, four on each side of the kept data
    // area in two.
    auto j = job(c.chip, image(0x3000));
    j->set_keep_data(c.keep_data, false);
    j->set_fw_offset(0);
    // The erase size is in KiB: 0x10 is 16 KiB, up to 0x4000, so with the data area kept there is
    // something to erase on both sides of it.
    const bool ok = c.erase ? j->erase(0, 0x10) : j->start();
    EXPECT_FALSE(ok);
    EXPECT_EQ(view.status, c.status);
    ASSERT_NE(port, nullptr);
    // The job has let the port go by now, and it can be asked only because the fixture shares
    // ownership of it.
    EXPECT_TRUE(port->closed());
    const QStringList lines = log_lines();
    ASSERT_FALSE(lines.isEmpty());
    if (!c.log_line.isEmpty())
        EXPECT_EQ(lines.last(), c.log_line);
    else
        EXPECT_FALSE(lines.last().contains("fail")) << lines.last().toStdString();
    // The word goes with the line that explains it: the last one written before the
    // job's own failure line.
    ASSERT_GE(lines.size(), c.log_line.isEmpty() ? 1 : 2);
    EXPECT_EQ(view.reason, c.log_line.isEmpty() ? lines.last() : lines.at(lines.size() - 2));
    EXPECT_FALSE(view.reason.isEmpty());
}

// The percentages count the blocks to be sent, without the kept area. In one pass 2 of 12 blocks
// give 16.7%. In two passes the total is 8, so a second transfer that fails on its first block
// stands at 4 of 8, or 50.0%. A status word ends in 1 or 2 only when the job works in two passes.
INSTANTIATE_TEST_SUITE_P(
    Table, JobFailures,
    ::testing::Values(
        FailCase{"uart", [](auto&, bool& d) { d = true; }, 0, false, false, "UART Fail", ""},
        FailCase{"ping", [](auto& s, bool&) { s.discover = false; }, 0, false, false, "Ping Fail", ""},
        FailCase{"ucfg", [](auto& s, bool&) { s.setup = false; }, 0, false, false, "UCFG Fail", ""},
        FailCase{"xmodem", [](auto& s, bool&) { s.fail_download = 1, s.fail_download_after = 2; }, 0, false, false,
                 "XMODEM Fail", "xmodem fail at 16.7%"},
        FailCase{"verify", [](auto& s, bool&) { s.fail_verify = 1; }, 0, false, false, "VERIFY Fail", ""},
        FailCase{"xmodem1", [](auto& s, bool&) { s.fail_download = 1; }, 0, true, false, "XMODEM Fail 1",
                 "xmodem fail at 0.0%"},
        FailCase{"verify1", [](auto& s, bool&) { s.fail_verify = 1; }, 0, true, false, "VERIFY Fail 1", ""},
        FailCase{"xmodem2", [](auto& s, bool&) { s.fail_download = 2; }, 0, true, false, "XMODEM Fail 2",
                 "xmodem fail at 50.0%"},
        FailCase{"verify2", [](auto& s, bool&) { s.fail_verify = 2; }, 0, true, false, "VERIFY Fail 2", ""},
        FailCase{"erase", [](auto& s, bool&) { s.fail_erase = 1; }, 0, false, true, "ERASE Fail", "erase fail"},
        FailCase{"erase1", [](auto& s, bool&) { s.fail_erase = 1; }, 0, true, true, "ERASE Fail 1",
                 "erase part1 fail"},
        FailCase{"erase2", [](auto& s, bool&) { s.fail_erase = 2; }, 0, true, true, "ERASE Fail 2",
                 "erase part2 fail"},
        FailCase{"erase_ping", [](auto& s, bool&) { s.discover = false; }, 0, false, true, "Ping Fail", ""},
        // The erase a download runs first was not confirmed: the erase is named, not the transfer.
        FailCase{"unconfirmed_erase", [](auto& s, bool&) { s.unconfirmed_erase = 1; }, 0, false, false, "ERASE Fail",
                 ""},
        FailCase{"unconfirmed_erase2", [](auto& s, bool&) { s.unconfirmed_erase = 2; }, 0, true, false,
                 "ERASE Fail 2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Job, an_unconfirmed_erase_before_the_download_is_on_the_console)
{
    script.unconfirmed_erase = 1;
    auto j = job(0, image(0x3000));
    ::testing::internal::CaptureStdout();
    // The job was built before the capture began, so the captured text is that of the run alone.
    EXPECT_FALSE(j->start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(view.status, "ERASE Fail");
    EXPECT_THAT(out, ::testing::HasSubstr("Port0:erase of 3 sectors at 0x0 before download not confirmed\n"));
    EXPECT_FALSE(log_lines().join('\n').contains("xmodem fail")) << "the cable is not to blame";
}

TEST_F(Job, a_full_download_logs_its_steps_and_ends_ok)
{
    auto j = job(0, image(3000));
    j->set_reset_dev(true);
    ASSERT_TRUE(j->start());
    EXPECT_TRUE(port == nullptr || port->closed());
    // The order matters: the digest is taken after the transfer and before the device is asked to
    // verify, and the reset comes last. The length is the 3000 bytes of the image, not a multiple
    // of the block size.
    EXPECT_EQ(calls, (QStringList{"discover", "setup 7 0 1 0", "downloading 0x0 3000", "hash 3000",
                                  "verifing 0x0 3000", "disconnect_reset"}));
    EXPECT_EQ(log_lines(), (QStringList{"interface COM3", "one pass download", "reset"}));
    EXPECT_GE(j->time_elapsed.count(), 0);
}

TEST_F(Job, verification_and_reset_off_skip_their_calls)
{
    auto j = job(0, image(0x3000));
    j->set_keep_data(true, false);
    j->set_verification(false);
    ASSERT_TRUE(j->start());
    // Without verification the digest is not computed either; the log gets one "pass verification"
    // line for each pass instead.
    EXPECT_FALSE(calls.join(' ').contains("hash"));
    EXPECT_FALSE(calls.join(' ').contains("verifing"));
    EXPECT_FALSE(calls.contains("disconnect_reset"));
    EXPECT_EQ(log_lines(), (QStringList{"interface COM3", "two pass download - 1", "range [0x0,0x1000]",
                                        "pass verification", "two pass download - 2", "range [0x2000,0x3000]",
                                        "pass verification"}));
}

struct KeepCase {
    const char* name;
    int chip;
    bool keep_data, keep_cal;
    quint32 offset;
    qsizetype image_size;
    // The second number is a position in the image, not in the flash. It differs from the address
    // when the write does not start at 0: from 0x800, flash address 0x2000 holds image byte
    // 0x1800.
    std::vector<std::pair<quint32, qsizetype>> writes;  // (flash address, image byte where the part starts) ...
    // One size for each entry of writes, in the same order.
    std::vector<qsizetype> sizes;
    friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

class KeptRange : public Job, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeptRange, writes_go_around_the_kept_range_and_never_into_it)
{
    const KeepCase& c = GetParam();
    const QByteArray fw = image(c.image_size);
    auto j = job(c.chip, fw);
    j->set_keep_data(c.keep_data, c.keep_cal);
    j->set_fw_offset(c.offset);
    ASSERT_TRUE(j->start()) << view.status.toStdString();
    ASSERT_EQ(downloads.size(), c.writes.size());
    // Asked of the job again with the offset and size of the run, so the check below uses the
    // job's own idea of the kept range as well as the numbers in the table.
    const KeepRange keep = j->_setup_keep_range(c.offset, quint64(c.image_size));
    for (size_t i = 0; i < downloads.size(); ++i) {
        const auto& d = downloads[i];
        EXPECT_EQ(d.offset, c.writes[i].first) << "part " << i + 1;
        EXPECT_EQ(d.fw.size(), c.sizes[i]) << "part " << i + 1;
        EXPECT_EQ(d.fw, fw.mid(c.writes[i].second, c.sizes[i])) << "part " << i + 1;
        if (keep.enabled) {
            // Added in 64 bits, so an address near the top of the range cannot wrap and pass as
            // lying below the kept start.
            const quint64 end = quint64(d.offset) + quint64(d.fw.size());
            EXPECT_TRUE(end <= keep.start || d.offset >= keep.end) << "part " << i + 1 << " touches the kept range";
        }
    }
}

// On chip 0 the data area is [0x1000,0x2000) and the calibration area [0x2000,0x5000); kept
// together they form one range. Image bytes that fall into a kept range are left out, not moved: a
// 0x1000-byte image written at 0x1800 loses its first 0x800 bytes, and the rest goes to 0x2000. An
// image that ends inside the range has no second part. Chip 2 has no calibration area, so keeping
// it changes nothing there.
INSTANTIATE_TEST_SUITE_P(
    Table, KeptRange,
    ::testing::Values(
        KeepCase{"ends_at_kept_start", 0, true, false, 0, 0x1000, {{0, 0}}, {0x1000}},
        KeepCase{"starts_at_kept_end", 0, true, true, 0x5000, 0x800, {{0x5000, 0}}, {0x800}},
        KeepCase{"data_kept", 0, true, false, 0, 0x3000, {{0, 0}, {0x2000, 0x2000}}, {0x1000, 0x1000}},
        KeepCase{"both_areas_joined", 0, true, true, 0, 0x8000, {{0, 0}, {0x5000, 0x5000}}, {0x1000, 0x3000}},
        KeepCase{"cal_only", 0, false, true, 0, 0x6000, {{0, 0}, {0x5000, 0x5000}}, {0x2000, 0x1000}},
        KeepCase{"cal_on_chip_without_it", 2, false, true, 0x8000000, 0xC000, {{0x8000000, 0}}, {0xC000}},
        KeepCase{"ends_inside_kept_range", 0, true, false, 0, 0x1800, {{0, 0}}, {0x1000}},
        KeepCase{"offset_below_kept", 0, true, false, 0x800, 0x2000, {{0x800, 0}, {0x2000, 0x1800}}, {0x800, 0x800}},
        KeepCase{"offset_inside_kept", 0, true, false, 0x1800, 0x1000, {{0x2000, 0x800}}, {0x800}},
        KeepCase{"offset_above_kept", 0, true, false, 0x6000, 0x1000, {{0x6000, 0}}, {0x1000}},
        KeepCase{"flash_base_chip", 2, true, false, 0x8000000, 0xB000, {{0x8000000, 0}, {0x800A000, 0xA000}},
                 {0x9000, 0x1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Job, two_pass_range_lines_are_image_relative)
{
    auto j = job(2, image(0xB000));
    j->set_keep_data(true, false);
    j->set_fw_offset(0x8000000);
    ASSERT_TRUE(j->start());
    const QStringList lines = log_lines();
    // The write starts at 0x8000000 and the kept area at 0x8009000, so the first part is logged as
    // ending at 0x9000. The addresses given to the driver stay absolute.
    EXPECT_TRUE(lines.contains("range [0x0,0x9000]"));
    EXPECT_TRUE(lines.contains("range [0xa000,0xb000]"));
}

TEST_F(Job, configured_length_pads_or_cuts_so_sent_and_verified_bytes_agree)
{
    // A length of 0 means the size of the image.
    struct Case {
        qsizetype image;
        quint32 length;
        qsizetype sent;
    };
    for (const Case c : {Case{3000, 0, 3000}, Case{3000, 0x1000, 0x1000}, Case{0x1000, 0x800, 0x800}}) {
        calls.clear();
        // The list is shared by the three jobs, and the size check below expects the download of
        // one.
        downloads.clear();
        const QByteArray fw = image(c.image);
        auto j = job(0, fw);
        j->set_fw_length(c.length);
        ASSERT_TRUE(j->start());
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].fw.size(), c.sent);
        EXPECT_EQ(downloads[0].fw.left(std::min(c.image, c.sent)), fw.left(std::min(c.image, c.sent)));
        // For 3000 bytes padded to 0x1000 this is 1096 bytes of 0xFF. When the image is cut, mid()
        // starts past the end and both sides are empty.
        EXPECT_EQ(downloads[0].fw.mid(c.image), QByteArray(std::max<qsizetype>(0, c.sent - c.image), char(0xFF)));
        // The digest and the check on the device must cover the length that was sent, padding
        // included, or a good write would fail its verification.
        EXPECT_TRUE(calls.contains(QStringLiteral("hash %1").arg(c.sent)));
        EXPECT_TRUE(calls.contains(QStringLiteral("verifing 0x0 %1").arg(c.sent)));
        EXPECT_EQ(fw.size(), c.image) << "the shared image is never changed";
    }
}

TEST_F(Job, progress_sequences)
{
    struct Case {
        const char* name;
        qsizetype image;
        bool keep_data;
        quint32 length;
        std::vector<double> expect;  // empty: checked by the properties below
    };
    // Ten blocks report 10 to 100. In the padded case one block of image becomes four blocks,
    // hence steps of 25: the fill counts as work to be done.
    std::vector<double> tens;
    for (int i = 1; i <= 10; ++i)
        tens.push_back(i * 10.0);
    const Case cases[] = {
        {"ten_blocks", 10 * 1024, false, 0, tens},
        {"two_passes_6k_4k", 0x2000 + 4 * 1024, true, 0, {}},
        {"padding_counted", 1024, false, 4 * 1024, {25, 50, 75, 100}},
        {"empty_image", 0, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.shown.clear();
        auto j = job(0, image(c.image));
        j->set_keep_data(c.keep_data, false);
        j->set_fw_length(c.length);
        ASSERT_TRUE(j->start());
        if (!c.expect.empty()) {
            EXPECT_EQ(view.shown, c.expect);
        }
        // An empty image has no blocks, so the driver reports nothing, and the job neither divides
        // by the zero total nor shows a value of its own.
        if (std::string(c.name) == "empty_image") {
            EXPECT_TRUE(view.shown.empty());
        }
    }
}

TEST_F(Job, two_passes_of_6k_and_4k_continue_the_percentage)
{
    // Pass 1 is [0, 0x1000) = 4 KB... the 6 KB/4 KB split needs the kept range at 6 KB.
    ChipParams p = row(0);
    // p is a copy, so the catalogue row keeps its areas. Only the data area is kept: the
    // 0x3000-byte image is sent as [0,0x1800), six blocks, and [0x2000,0x3000), four blocks.
    p.data_area = Area{0x1800, 0x2000};
    p.cal_area = Area{0x2000, 0x5000};
    driver = std::make_unique<ScriptedDriver>(p, script);
    PortOpener opener = [](const QString& n, qint32 b, std::chrono::milliseconds t) {
        return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(LineSettings{b}, t, n));
    };
    // 6 KB before the kept range, 4 KB after it: image of 0x2000 + 4 KB.
    PGProcess j(0, PortSlot{true, "COM3"}, &view, 0, 0, 0, 0, image(0x2000 + 0x1000), *driver, opener);
    j.set_keep_data(true, false);
    ASSERT_TRUE(j.start());
    ASSERT_EQ(view.shown.size(), 10u);
    // The sixth report closes pass 1 at 6 of 10 blocks. The next belongs to pass 2 and must go on
    // from there, not start again at 10.
    EXPECT_DOUBLE_EQ(view.shown[5], 60.0);
    EXPECT_DOUBLE_EQ(view.shown[6], 70.0);
    EXPECT_DOUBLE_EQ(view.shown.back(), 100.0);
}

TEST_F(Job, a_thousand_blocks_show_a_value_about_every_fifth_block_and_end_at_100)
{
    auto j = job(0, image(1000 * 1024));
    ASSERT_TRUE(j->start());
    // One block is 0.1%, and a value is shown once it has moved by 0.5. That gives 199 values for
    // blocks 5 to 995, then five reports at 100 for blocks 996 to 1000, 204 in all. The bounds
    // leave room for floating-point rounding.
    EXPECT_GE(view.shown.size(), 190u);
    EXPECT_LE(view.shown.size(), 210u);  // plus every report at 100 from block 996 on
    // Steps under 0.5 are allowed only at 100, where the last blocks repeat the value.
    for (size_t i = 1; i < view.shown.size(); ++i)
        EXPECT_TRUE(view.shown[i] - view.shown[i - 1] >= 0.5 || view.shown[i] == 100.0) << i;
    EXPECT_DOUBLE_EQ(view.shown.back(), 100.0);
    EXPECT_DOUBLE_EQ(view.shown.front(), 0.5);
}

TEST_F(Job, a_value_above_99_5_shows_as_100)
{
    auto j = job(0, image(300 * 1024));
    ASSERT_TRUE(j->start());
    // 299 of 300 blocks is 99.67: shown as 100, and the last block shows 100 again.
    ASSERT_GE(view.shown.size(), 2u);
    EXPECT_DOUBLE_EQ(view.shown[view.shown.size() - 2], 100.0);
    EXPECT_DOUBLE_EQ(view.shown.back(), 100.0);
}

TEST_F(Job, console_progress_line_lists_every_slot_cut_to_whole_numbers)
{
    CmdTables& tables = CmdTables::instance();
    // Slot 2 is set in the shared tables and not through the view, to show that a line for slot 0
    // also prints what the other slots hold.
    tables.set_progress(2, 100.0);
    CmdSlotView cmd_view(tables, true, true);  // on a terminal
    ::testing::internal::CaptureStdout();
    cmd_view.show_progress(0, 45.9);
    // 45.9 is cut to 45, not rounded. The carriage return without a newline lets the next line
    // overwrite this one on a terminal.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r[45, 0, 100, 0, 0, 0, 0, 0, 0, 0]");
    ::testing::internal::CaptureStdout();
    cmd_view.reset_progress(2);
    cmd_view.show_status(2, "OK 1.0s");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a reset writes no console line";
    EXPECT_EQ(tables.progress(2), 0.0);
    EXPECT_EQ(tables.status_list().value(2), "OK 1.0s");
    EXPECT_EQ(tables.status_list().value(1), "---");
    // The tables are one instance for the whole process, so values left here would show up in
    // later tests.
    tables.reset();
}

TEST_F(Job, console_progress_off_a_terminal_is_whole_lines_on_a_change_of_word_and_once_a_second)
{
    CmdTables& tables = CmdTables::instance();
    tables.reset();
    CmdSlotView cmd_view(tables, true, false);
    ::testing::internal::CaptureStdout();
    cmd_view.show_progress(0, 10.0);  // the first line goes out at once
    cmd_view.show_progress(0, 20.0);  // within the second: held back
    cmd_view.show_status(0, "Programming");  // a new word: the line as it stands now
    // This is a new word for slot 1, but the line would again read 20 for slot 0 and zeros for the
    // rest, so it is not printed a second time.
    cmd_view.show_status(1, "Off");
    cmd_view.show_status(1, "Off");  // no change, no line
    cmd_view.show_progress(0, 30.0);
    cmd_view.finish_line();  // the end is always shown
    cmd_view.finish_line();  // never twice the same line
    // Three lines remain: 10 at once, 20 with the change of word, and 30 from finish_line(). This
    // counts on the calls above running within one second.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[10, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n[20, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n[30, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n");
    tables.reset();
}

struct EraseCase {
    const char* name;
    int chip;
    bool keep_data, keep_cal;
    quint32 offset;
    // Given in KiB as erase() takes it, while the expected pairs below are in bytes: a size of 4
    // is expected as 0x1000.
    quint32 size_kib;
    std::vector<std::pair<quint32, quint32>> erases;  // (offset, bytes)
    friend void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }
};

class EraseJob : public Job, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseJob, erase_works_in_bytes_and_never_asks_for_a_kept_byte)
{
    const EraseCase& c = GetParam();
    auto j = job(c.chip, std::nullopt);
    j->set_keep_data(c.keep_data, c.keep_cal);
    // True is expected also where the table lists no erase at all: a request that lies wholly
    // inside the kept range succeeds without reaching the driver.
    ASSERT_TRUE(j->erase(c.offset, c.size_kib));
    ASSERT_EQ(erases.size(), c.erases.size());
    for (size_t i = 0; i < erases.size(); ++i) {
        EXPECT_EQ(erases[i].offset, c.erases[i].first) << i;
        EXPECT_EQ(erases[i].size, c.erases[i].second) << i;
    }
    // The job takes KiB but the kept range is worked out in bytes, and the widening comes before
    // the multiplication so that the product cannot wrap.
    const KeepRange keep = j->_setup_keep_range(c.offset, quint64(c.size_kib) * 1024);
    for (const auto& e : erases)
        EXPECT_TRUE(!keep.enabled || quint64(e.offset) + e.size <= keep.start || e.offset >= keep.end);
}

// 0x10 is 16 KiB. From 0 it ends at 0x4000, before the joined range ends at 0x5000, so the second
// pass is empty. From 0x1800 it ends at 0x5800, which leaves 0x800 bytes from 0x5000 on. Two KiB
// from 0x800 end exactly at the kept start and are erased in full.
INSTANTIATE_TEST_SUITE_P(
    Table, EraseJob,
    ::testing::Values(EraseCase{"one_pass", 0, false, false, 0x2000, 4, {{0x2000, 0x1000}}},
                      EraseCase{"around_data", 0, true, false, 0, 0x10, {{0, 0x1000}, {0x2000, 0x2000}}},
                      EraseCase{"around_both_empty_pass_2", 0, true, true, 0, 0x10, {{0, 0x1000}}},
                      EraseCase{"start_inside_kept", 0, true, true, 0x1800, 0x10, {{0x5000, 0x800}}},
                      EraseCase{"end_inside_kept", 0, true, true, 0x800, 2, {{0x800, 0x800}}},
                      EraseCase{"wholly_inside_kept", 0, true, true, 0x2000, 4, {}},
                      EraseCase{"above_kept", 0, true, true, 0x5000, 4, {{0x5000, 0x1000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Job, two_pass_erase_logs_its_areas)
{
    auto j = job(0, std::nullopt);
    j->set_keep_data(true, false);
    ASSERT_TRUE(j->erase(0, 0x10));
    // The two passes word their lines differently, "area" for the first and "range" for the
    // second, and both wordings are fixed here.
    EXPECT_EQ(log_lines(), (QStringList{"interface COM3", "two pass erase - 1", "area [0x0,0x1000]",
                                        "two pass erase - 2", "range [0x2000,0x4000]"}));
}

} // namespace

namespace {

// The device stores whole 1024-byte blocks, fill included: a write whose last block
// would reach into the kept range is refused before the device is touched.
TEST_F(Job, a_write_whose_block_fill_would_reach_the_kept_range_is_refused)
{
    struct Case {
        quint32 offset;
        qsizetype size;
        bool keep_cal;
        bool refused;
    };
    // A worked case: from 0x900 the first part is 0x700 bytes, which fill two blocks or 0x800
    // bytes, so the device would write up to 0x1100, past the kept start at 0x1000. From 0x800 the
    // two blocks end exactly at 0x1000.
    const Case cases[] = {
        {0x100, 0xF00, false, true},    // one pass ends at 0x1000, its last block ends at 0x1100
        {0x0, 0xF00, false, false},     // the last block ends exactly at the kept start
        {0x900, 0x2000, false, true},   // part 1 is 0x700 bytes
        {0x800, 0x2000, false, false},  // part 1 is two whole blocks
        {0x1800, 0x1000, false, false}, // inside the kept range: part 1 is empty
        {0x5100, 0x100, true, false},   // above the kept range
        {0x0, 0x1234, true, false},     // ends inside: part 1 is whole, part 2 empty
    };
    for (const Case& c : cases) {
        downloads.clear();
        calls.clear();
        view.status.clear();
        auto j = job(0, image(c.size));
        j->set_keep_data(true, c.keep_cal);
        j->set_fw_offset(c.offset);
        EXPECT_EQ(j->start(), !c.refused) << std::hex << c.offset << " " << c.size;
        if (c.refused) {
            // The refusal comes from the arithmetic alone, before discover, so no command has been
            // sent when the word is shown.
            EXPECT_EQ(view.status, "PARAM Fail");
            EXPECT_TRUE(calls.isEmpty()) << "the device is never touched";
        }
        for (const auto& d : downloads) {
            // The end as the device sees it, with the last block filled up: 0xF00 bytes count as
            // 0x1000.
            const quint64 sent_end = d.offset + quint64((d.fw.size() + 1023) / 1024 * 1024);
            // Keeping the calibration area as well moves the end of the kept range from 0x2000 to
            // 0x5000.
            EXPECT_TRUE(sent_end <= 0x1000 || d.offset >= (c.keep_cal ? 0x5000u : 0x2000u))
                << "block fill at 0x" << std::hex << d.offset;
        }
    }
    // Read once after the loop, because log_lines() closes the log. The line looked for may come
    // from either refused case, as both keep the same range.
    const QStringList lines = log_lines();
    EXPECT_TRUE(lines.contains("the last block before 0x1000 would reach into the kept range [0x1000,0x2000]: "
                               "start the write on a 1024-byte boundary below it"))
        << lines.join('\n').toStdString();
}

// ---------------------------------------------------------------- stop

// The batch stop raised while a step runs: the step's failure word gives way to
// "Stopped", no later step is called, and the port is closed.
struct StopCase {
    const char* name;
    // Compared as the beginning of the recorded call, since the call text also carries its
    // arguments.
    const char* raised_in;  // the driver call during which the flag goes up
    bool erase;
    bool fail_that_call;    // the call itself fails (a transfer that was cut off)
    QStringList calls;
    QString last_line;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class JobStop : public Job, public ::testing::WithParamInterface<StopCase> {
protected:
    void TearDown() override
    {
        // The stop flag belongs to the whole process. Left raised, it would stop the jobs of the
        // tests that follow.
        BatchStop::instance().reset();
        Job::TearDown();
    }
};

TEST_P(JobStop, a_stop_during_a_step_ends_the_job_stopped_with_its_port_closed)
{
    const StopCase& c = GetParam();
    // Set before job() copies the script. The flag goes up while the call is being noted, so the
    // driver call still runs to its end and gives its answer, and the job finds the flag
    // afterwards.
    script.on_call = [&](const QString& call) {
        if (call.startsWith(c.raised_in))
            BatchStop::instance().request();
    };
    if (c.fail_that_call)
        script.fail_download = 1;
    auto j = job(0, image(0x3000));
    // The reset is asked for so that its absence from the expected calls means something: a
    // stopped job does not go on to reset the device.
    j->set_reset_dev(true);
    EXPECT_FALSE(c.erase ? j->erase(0, 0x10) : j->start());
    EXPECT_EQ(view.status, "Stopped");
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->closed());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(log_lines().last(), c.last_line);
}

// The percentage appears only when the transfer itself was cut off, here on its first block, hence
// 0.0%. When all twelve blocks went through, the job stops before the digest, and its line has no
// percentage.
INSTANTIATE_TEST_SUITE_P(
    Steps, JobStop,
    ::testing::Values(
        StopCase{"during_discover", "discover", false, false, {"discover"}, "batch stopped"},
        StopCase{"during_setup", "setup", false, false, {"discover", "setup 7 0 1 0"}, "batch stopped"},
        StopCase{"transfer_cut_off", "downloading", false, true, {"discover", "setup 7 0 1 0", "downloading 0x0 12288"},
                 "batch stopped at 0.0%"},
        StopCase{"after_the_transfer_before_verifying", "downloading", false, false,
                 {"discover", "setup 7 0 1 0", "downloading 0x0 12288"}, "batch stopped"},
        StopCase{"erase_during_setup", "setup", true, false, {"discover", "setup 7 0 1 0"}, "batch stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ranges

// A range that does not fit the 32-bit address space, or that lies outside the chip's
// flash window (below its flash base, or more than 256 MiB past it), never reaches the
// driver: a size that wrapped to 0 in 32 bits would erase nothing and report "OK", an
// address below the base erases the flash through its low bits with no kept range
// guarding it, and a length past any flash streams hours of fill.
TEST_F(Job, ranges_outside_the_flash_window_are_param_fail_and_reach_no_driver)
{
    struct Case {
        const char* name;
        int chip;
        bool erase;
        quint32 offset;
        quint32 length;  // erase: KiB; download: the configured length (0: the image's)
        qsizetype image_size;
        const char* refusal;  // in the line; nothing: carried out
    };
    const char* space = "does not fit the 32-bit address space";
    // The sums behind the cases: 0x400000 KiB are exactly 2^32 bytes, which is 0 in 32 bits.
    // 0xFFFFF000 plus 8 KiB is 0x100001000. 0x0FFFE000 plus 8 KiB is 0x10000000, exactly the limit
    // and still allowed, while 0x1000 higher is refused. For chips based at 0x8000000 the limit
    // moves up with the base to 0x18000000.
    const Case cases[] = {
        {"erase_of_exactly_4_gib", 0, true, 0, 0x400000, 0, space},
        {"erase_past_the_top", 0, true, 0xFFFFF000, 8, 0, space},
        {"image_past_the_top", 0, false, 0xFFFFF000, 0, 0x2000, space},
        {"length_past_the_top", 0, false, 0x1000, 0xFFFFF001, 0x100, space},
        {"length_of_4_gib_less_one", 0, false, 0, 0xFFFFFFFF, 0x100,
         "write range 0x0 + 0xffffffff bytes ends at 0xffffffff, past the limit 0x10000000 (256 MiB from the flash "
         "base 0x0 of QuarvK)"},
        {"erase_up_to_256_mib", 0, true, 0x0FFFE000, 8, 0, nullptr},
        {"erase_past_256_mib", 0, true, 0x0FFFF000, 8, 0, "past the limit 0x10000000"},
        {"image_past_256_mib", 0, false, 0x0FFFF000, 0, 0x2000, "past the limit 0x10000000"},
        {"bus_chip_length_past_256_mib", 4, false, 0x8000000, 0x10000001, 0x100,
         "ends at 0x18000001, past the limit 0x18000000 (256 MiB from the flash base 0x8000000 of TX6130)"},
        {"bus_chip_erase_up_to_256_mib", 5, true, 0x17FFE000, 8, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        view.status.clear();
        ::testing::internal::CaptureStdout();
        // The previous case read its lines with log_lines(), which closed the log, so it is opened
        // again for this one.
        RunLog::instance().log_close();
        RunLog::instance().log_open();
        auto j = job(c.chip, image(c.image_size));
        j->set_fw_offset(c.offset);
        j->set_fw_length(c.length);
        // The same field serves both kinds of case: KiB for the erase, bytes for the configured
        // length set above.
        const bool ok = c.erase ? j->erase(c.offset, c.length) : j->start();
        // The capture ends before the checks, so that their messages reach the real output.
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.refusal) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(view.status, "PARAM Fail");
            EXPECT_TRUE(calls.isEmpty()) << calls.join(", ").toStdString();
            EXPECT_THAT(log_lines().last().toStdString(), ::testing::HasSubstr(c.refusal));
            EXPECT_THAT(out, ::testing::HasSubstr(std::string("Port0:"))) << "the reason is on the console too";
            EXPECT_THAT(out, ::testing::HasSubstr(c.refusal));
        } else {
            EXPECT_TRUE(ok) << view.status.toStdString();
        }
    }
}

// The four chips that take bus addresses (flash base 0x8000000): a download or erase
// that starts below the base is refused whatever the kept range, and one from the base
// up is carried out. QuarvT keeps [0x8009000, 0x800A000), QuarvM [0x8003000,
// 0x8004000); the TX61xx chips keep nothing, and take 0x3000 as their "kept start".
TEST_F(Job, an_address_below_the_flash_base_is_refused_on_every_bus_address_chip)
{
    struct Chip {
        int idx;
        const char* name;
        quint32 kept_start;
    };
    const quint32 base = 0x8000000;
    // The addresses tried on each chip are 0, the kept start without the base (0x9000 for QuarvT),
    // the last address below the base, the base itself and the kept start. Three of the five lie
    // below the base. With two operations and two keep settings that makes 80 jobs.
    for (const Chip chip : {Chip{2, "QuarvT", 0x8009000}, Chip{3, "QuarvM", 0x8003000}, Chip{4, "TX6130", 0x8003000},
                            Chip{5, "TX6120", 0x8003000}})
        for (const bool erase : {false, true})
            for (const quint32 addr : {0u, chip.kept_start - base, base - 1, base, chip.kept_start})
                for (const bool keep : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << chip.name << (erase ? " erase " : " download ") << std::hex
                                                      << addr << (keep ? " keep" : ""));
                    calls.clear();
                    view.status.clear();
                    // The image of 0x2000 bytes and the erase of 8 KiB cover the same length. At
                    // the kept start this reaches past the 0x1000 bytes that QuarvT and QuarvM
                    // keep.
                    auto j = job(chip.idx, erase ? std::nullopt : std::optional<QByteArray>(image(0x2000)));
                    j->set_keep_data(keep, false);
                    j->set_fw_offset(addr);
                    ::testing::internal::CaptureStdout();
                    const bool ok = erase ? j->erase(addr, 8) : j->start();
                    const std::string out = ::testing::internal::GetCapturedStdout();
                    // keep is not part of the condition: the base check holds with and without a
                    // kept range.
                    if (addr < base) {
                        EXPECT_FALSE(ok);
                        EXPECT_EQ(view.status, "PARAM Fail");
                        EXPECT_TRUE(calls.isEmpty()) << calls.join(", ").toStdString();
                        EXPECT_THAT(out, ::testing::HasSubstr(
                                             QStringLiteral("Port0:%1 address 0x%2 lies below the flash base "
                                                            "0x8000000 of %3\n")
                                                 .arg(erase ? "erase" : "write")
                                                 .arg(addr, 0, 16)
                                                 .arg(chip.name)
                                                 .toStdString()));
                    } else {
                        EXPECT_TRUE(ok) << view.status.toStdString();
                    }
                }
}

} // namespace

namespace {

// A driver that erases whole 4 KiB sectors: an erase that, rounded out to them, would
// reach the kept range is refused before the device is touched. QuarvM keeps
// [0x8003000, 0x8004000).
TEST_F(Job, an_erase_that_rounds_out_into_the_kept_range_is_refused)
{
    struct Case {
        const char* name;
        bool download;
        quint32 offset;
        // The unit depends on the operation: 0xC00 for a download is 3072 bytes, 2 for an erase is
        // 2048.
        quint32 size;  // bytes of image, or KiB of erase
        bool keep;
        bool refused;
    };
    // Ending exactly at the kept start 0x8003000 is enough only if the start lies on a sector
    // boundary: 4 KiB from 0x8002000 are carried out, 2 KiB from 0x8002800 are refused. The
    // download from 0x8002400 is three whole blocks, so the block fill would allow it, and it is
    // the sector rule that refuses it. Without a kept range the same unaligned erase goes through.
    const Case cases[] = {
        {"erase_ends_below_the_kept_sector", false, 0x8002800, 2, true, true},
        {"erase_of_the_whole_sector_below", false, 0x8002000, 4, true, false},
        {"erase_two_passes_aligned", false, 0x8000000, 32, true, false},
        {"erase_two_passes_unaligned_start", false, 0x8002800, 8, true, true},
        {"erase_without_keeping", false, 0x8002800, 2, false, false},
        {"download_one_pass_ending_at_the_kept_start", true, 0x8002400, 0xC00, true, true},
        {"download_two_passes_from_the_flash_base", true, 0x8000000, 0x5000, true, false},
        {"download_above_the_kept_range", true, 0x8004000, 0x1800, true, false},
    };
    // Must be set before job(), which hands it to the driver.
    erase_sector = 4096;
    for (const Case& c : cases) {
        calls.clear();
        view.status.clear();
        auto j = job(3, c.download ? std::optional<QByteArray>(image(c.size)) : std::nullopt);
        j->set_keep_data(c.keep, false);
        j->set_fw_offset(c.offset);
        const bool ok = c.download ? j->start() : j->erase(c.offset, c.size);
        EXPECT_EQ(ok, !c.refused) << c.name;
        // Checked in both directions: a refused case shows this word, and a case that is carried
        // out must not.
        EXPECT_EQ(view.status == "PARAM Fail", c.refused) << c.name;
        if (c.refused) {
            EXPECT_TRUE(calls.isEmpty()) << c.name << ": the device is never touched";
        }
    }
    const QStringList lines = log_lines();
    // The range in the message is the one the job reckons with. It ends at 0x8004000, one sector
    // beyond the 0x8003000 at which the refused part ends, which is why an unaligned start below
    // the kept range is refused.
    EXPECT_TRUE(lines.contains("the erase of [0x8002000,0x8004000] in whole 4096-byte sectors would reach into the "
                               "kept range [0x8003000,0x8004000]"))
        << lines.join('\n').toStdString();
}

} // namespace
