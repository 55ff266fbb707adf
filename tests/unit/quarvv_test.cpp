// SocQuarvV against a scripted dual-mode device on the fake port, in virtual time:
// every road of the download mode, the connect step, the chip erase, the ROM download
// and reset, and the loader upload with its reboot and reconnection.
#include "soc/quarvv.h"

#include "fake_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>

using namespace vesk;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace xp = vesk::xmodem_peer;
using ms = FakePort::ms;

namespace {

// A stand-alone catalogue row, so the tests don't depend on the real catalogue. The order of
// flash_pins matters, since a pin's index is its position in that list, and the file name in
// loader_file has to turn up in the message about a missing loader.
ChipParams quarvv_row()
{
    return {.name = "QuarvV",
            .data_area = Area{0x1000, 0x2000},
            .cal_area = Area{0x2000, 0x3000},
            .flash_pins = {"PIN_A7_A12", "PIN_B6_B12"},
            .pin_on = true,
            .len_on = false,
            .keep_cal_on = true,
            .reset_dev_on = true,
            .init_baud = 115200,
            .max_baud = 3000000,
            .dft_addr = 0,
            .flash_base = 0,
            .loader_file = "data/vorl_flashloader_quarvv.bin",
            .loader_dst = std::nullopt};
}

// Byte i is (13 * i + 5 * salt) mod 256, so salt 1 starts 5, 18, 31. 13 is odd, so the pattern
// repeats after 256 bytes, and images with salts 1 and 2 differ at each position, which lets a
// test tell two transfers apart.
QByteArray image(qsizetype size, int salt = 1)
{
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 13 + 5 * salt) & 0xFF);
    return b;
}

// The two forms are not interchangeable: the boot console answers just the one with the line end,
// while the ROM reached through "ATXX" also takes the bare word.
const QByteArray access_crlf = "Vqa4296X\r\n";
const QByteArray access_alone = "Vqa4296X";
const QByteArray wdt = "EW 40002800 7EFFFFFF\r\n";
const LineSettings at_115200{115200, Parity::None, FlowControl::None};

// The chip as the driver expects it, in one of its consoles. Answers can be changed
// per test; what arrives over XMODEM is kept per transfer.
struct Device {
    // RomWaiting is the ROM just after "ATXX": it stays silent until the access word arrives.
    // Loader is the state after a reboot that followed "uboot"; it shares the Boot commands except
    // "uboot" itself.
    enum class Console { Boot, Rom, RomWaiting, Hash, Loader };
    Console console = Console::Boot;
    QByteArray boot_access_answer;                 // the boot console's answer to the access word
    bool rom_behind_hash = true;                   // "ATXX" restarts into the ROM
    QByteArray wdt_answer = "OK\r\n";
    QByteArray ucfg = "OK";
    // Bytes that arrive before the host reopens the port at the new rate are lost with the old
    // settings, so this answer comes later than the 300 ms pause that ends the connect step.
    ms ucfg_delay = 350ms;
    QByteArray erase = "OK";
    QByteArray uboot_banner;                       // text before the loader receiver starts
    ms xmodem_start_delay = 10ms;                  // the receiver's 'C' after its command
    // The host pauses 300 ms twice after the "\r" and then reopens the port, so the 'C' must come
    // later than 600 ms. At 700 ms it is received at the new settings.
    ms rom_start_delay = 700ms;                    // 'C' after the ROM's "\r": the host moves first
    QByteArray loader_boot_text = "loader up\r\n";
    ms loader_chatter_for = 0ms;                   // the loader talks this long after booting
    bool pull_cable_on_reboot = false;

    QList<QByteArray> transfers;  // one entry per XMODEM transfer, filled as blocks arrive
    QByteArray pending_rom;       // the ROM command waiting for its "\r"
    int resets = 0;
    // Set when "uboot" arrives, not when the transfer ends. It decides whether the next "disc"
    // starts the loader or leaves the device in its boot console.
    bool loader_taken = false;

    // Answers one write of the driver. XMODEM traffic is recognised first, whatever the console,
    // because blocks follow a command in the same console. A command must arrive as one whole
    // write, since nothing is collected between calls except the pending ROM command. The returned
    // bytes answer at once; slower answers are fed to the port with a delay and an empty array is
    // returned.
    QByteArray answer(FakePort& port, const QByteArray& w)
    {
        if (const auto frame = xp::parse(w)) {
            // Needs the entry that start_transfer added, because back() on an empty list is
            // undefined. The block number is not looked at, so a block sent twice would be stored
            // twice and the comparison with the image would fail.
            transfers.back() += frame->data;
            return QByteArray(1, xp::ACK);
        }
        if (w == QByteArray(1, xp::EOT))
            return QByteArray(1, xp::ACK) + "OK";
        switch (console) {
        case Console::Hash:
            // The bare line end is what brings out the '#' prompt. Each other command except
            // "ATXX" gets ERROR, and as this case returns on each path, "ping" or an erase never
            // reaches the shared commands below.
            if (w == "\r\n")
                return "\r\n#";
            if (w == "ATXX\r\n") {
                // With rom_behind_hash off, the device still says OK but lands in the boot
                // console, where the bare access word that follows gets no answer.
                console = rom_behind_hash ? Console::RomWaiting : Console::Boot;
                return "\r\nOK\r\n";
            }
            return "\r\nERROR\r\n#";
        case Console::RomWaiting:
            if (w.contains(access_alone)) {
                console = Console::Rom;
                return "$6403k>";
            }
            return {};
        case Console::Rom:
            if (w == access_crlf || w == access_alone)
                return "$6403k>";
            if (w.startsWith("fwd 16 15 ") || w == "WDTRST") {
                // The ROM acts on the "\r", not on the command text, so the command is kept until
                // then. A "\r" with nothing pending has no effect.
                pending_rom = w;
                return {};
            }
            // Must be tested before the general "\r" case below, which would also match a pending
            // WDTRST and start a transfer instead of counting a reset.
            if (w == "\r" && pending_rom == "WDTRST") {
                ++resets;
                pending_rom.clear();
                return {};
            }
            if (w == "\r" && !pending_rom.isEmpty()) {
                pending_rom.clear();
                start_transfer(port, rom_start_delay);
                return {};
            }
            break;
        case Console::Boot:
        case Console::Loader:
            if (w == access_crlf)
                return boot_access_answer;
            // Taken in the boot console alone; once the loader runs, "uboot" gets no answer. The
            // banner is returned at once, while the receiver's 'C' follows after
            // xmodem_start_delay.
            if (w == "uboot\n" && console == Console::Boot) {
                loader_taken = true;
                start_transfer(port, xmodem_start_delay);
                return uboot_banner;
            }
            if (w == "disc\n") {
                // Counted even when the cable is pulled, so resets tells that "disc" arrived, not
                // that the device came back.
                ++resets;
                if (pull_cable_on_reboot)
                    port.pull_cable();
                else if (loader_taken && console == Console::Boot)
                    reboot_into_loader(port);
                return {};
            }
            if (w == "ping\n")
                return "ping";
            if (w == wdt)
                return wdt_answer;
            if (w.startsWith("ucfg ")) {
                // The "OK" is fed later rather than returned, so a test can make it come too late.
                // An empty ucfg means no answer at all.
                port.feed(ucfg, ucfg_delay);
                return {};
            }
            if (w.startsWith("fwd 0 ")) {
                start_transfer(port, 0ms);
                return {};
            }
            break;
        }
        // Reached from the ROM, Boot and Loader consoles, whose cases end in break for commands
        // they don't know. The answer takes 2 s, longer than a 1 s read timeout.
        if (w.startsWith("ceras ") || w.startsWith("seras ")) {
            port.feed(erase, 2s);
            return {};
        }
        if (w.startsWith("hashq ")) {
            const qsizetype len = w.split(' ').value(1).toLongLong();
            // Hashes the latest transfer, cut to the length in the command, because the stored
            // data still holds the XMODEM padding. An image of 5000 bytes is stored as 5120, and
            // "hashq 5000" hashes the first 5000. With no transfer yet, value() gives an empty
            // array instead of failing.
            return "hashs " + QCryptographicHash::hash(transfers.value(transfers.size() - 1).left(len),
                                                       QCryptographicHash::Sha256);
        }
        return {};
    }

    void start_transfer(FakePort& port, ms delay)
    {
        // The entry is added when the command arrives, before the 'C', so a receiver that starts
        // too late still leaves an empty transfer in the list.
        transfers << QByteArray();
        port.feed("C", delay);
    }

    void reboot_into_loader(FakePort& port)
    {
        console = Console::Loader;
        port.feed(loader_boot_text, 300ms);
        // The first log line falls on the same moment as the boot text. 1500 ms of chatter gives
        // 150 lines, the last one 1790 ms after the reboot; the default of 0 gives none.
        for (ms t = 300ms; t < 300ms + loader_chatter_for; t += 10ms)
            port.feed("loader log line\r\n", t);
    }

    void attach(FakePort& port)
    {
        // The port keeps a lambda that refers to this Device and to the port itself, so the Device
        // must stay at its address for as long as the port may call it.
        port.device([this, &port](const QByteArray& w) { return answer(port, w); });
    }
};

// Joins the fake port, the scripted device and the driver under test. A test first sets the
// device's console and answers, then calls mode(), then discover() and, where needed, setup(),
// because setup() acts on the mode that discover() settled.
class QuarvVTest : public ::testing::Test {
protected:
    FakePort port;
    Device dev;
    SocQuarvV drv{quarvv_row()};
    QStringList log;

    void SetUp() override
    {
        dev.attach(port);
        drv.set_ser(&port);
        drv.set_msg([this](const QString& m) { log << m; });
    }

    void mode(int m, QByteArray loader = image(3000, 7))
    {
        drv.set_download_mode(m);
        // Given in each mode, though just mode 4 uploads it. Salt 7 keeps it distinct from the
        // images the tests download.
        drv.fw_loader = std::move(loader);
    }

    // Runs `fn` with the console output swallowed (the rate change prints a line).
    template <class Fn>
    auto quiet(Fn fn)
    {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one stdout capture at a time, so calls to quiet() can't be nested, and
        // fn has to return a value.
        auto r = fn();
        ::testing::internal::GetCapturedStdout();
        return r;
    }

    // No discard follows a write before the written bytes were sent, and pending
    // output is never thrown away.
    void expect_safe_discards() const
    {
        const QStringList& ev = port.events();
        EXPECT_FALSE(ev.contains("discard_output")) << ev.join(' ').toStdString();
        // Looks at neighbouring events: "write", "wait_sent", "discard_input" passes, while
        // "write", "discard_input" fails because the command may still be on its way out.
        for (qsizetype i = 1; i < ev.size(); ++i)
            if (ev[i] == "discard_input" && ev[i - 1] == "write")
                ADD_FAILURE() << "discard_input right after a write: " << ev.join(' ').toStdString();
    }
};

// ---------------------------------------------------------------- catalogue side

TEST_F(QuarvVTest, pin_names_map_to_their_positions_and_unknown_names_to_0)
{
    EXPECT_EQ(drv.get_flash_pin_idx("PIN_A7_A12"), 0);
    EXPECT_EQ(drv.get_flash_pin_idx("PIN_B6_B12"), 1);
    // An unknown name gives the same index as the first pin pair, so a caller can't tell the two
    // apart from the result.
    EXPECT_EQ(drv.get_flash_pin_idx("QuadIOS1"), 0);
}

TEST_F(QuarvVTest, clone_is_a_deep_copy_with_the_modes_and_the_loader)
{
    mode(3);
    drv.set_chip_erase(true);
    const std::unique_ptr<SocQuarv> copy = drv.clone();
    ASSERT_TRUE(dynamic_cast<SocQuarvV*>(copy.get()));
    EXPECT_EQ(copy->download_mode, 3);
    // set_download_mode() sets both the mode asked for and the one in force; discover() may later
    // change the second, so the copy has to carry both.
    EXPECT_EQ(copy->get_download_mode(), 3);
    EXPECT_TRUE(copy->chip_erase);
    EXPECT_EQ(copy->fw_loader, drv.fw_loader);
    // Changing the copy must leave the original alone, which shows that the two share no state for
    // the mode.
    copy->set_download_mode(4);
    EXPECT_EQ(drv.download_mode, 3);
}

TEST_F(QuarvVTest, only_mode_4_warns_before_a_scan)
{
    for (int m : {-1, 0, 1, 2, 3, 5}) {
        mode(m);
        EXPECT_TRUE(drv.scan_note().isEmpty()) << m;
    }
    mode(4);
    EXPECT_EQ(drv.scan_note(),
              "download mode 4 sends nothing to find a device: every port that opens is taken as one");
}

// ---------------------------------------------------------------- discover: each mode's road

struct RoadCase {
    // One way through discover(). download_mode is what the user asked for, curr_mode what
    // get_download_mode() reports afterwards, -1 when a search found nothing. Writes, pauses and
    // log are compared in full, so an extra retry or wait fails the case.
    const char* name;
    int download_mode;
    std::function<void(Device&)> arrange;
    bool found;
    int curr_mode;
    QList<QByteArray> writes;
    std::vector<ms> pauses;
    QStringList log;
    // GoogleTest finds this overload by the argument's type and prints the case's name; without
    // it, a failure would show the raw bytes of the struct.
    friend void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvVRoad : public QuarvVTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(QuarvVRoad, discover_takes_its_road_with_its_bytes_and_waits)
{
    const RoadCase& c = GetParam();
    c.arrange(dev);
    mode(c.download_mode);
    EXPECT_EQ(drv.discover(), c.found);
    EXPECT_EQ(drv.get_download_mode(), c.curr_mode);
    // The mode asked for must survive the search, so that a later discover() starts from the
    // user's choice and not from what the last device turned out to be.
    EXPECT_EQ(drv.download_mode, c.download_mode);
    EXPECT_EQ(port.writes(), c.writes);
    EXPECT_EQ(port.pauses(), c.pauses);
    EXPECT_EQ(log, c.log);
    expect_safe_discards();
}

const auto boot = [](Device& d) { d.console = Device::Console::Boot; };
const auto rom = [](Device& d) { d.console = Device::Console::Rom; };
const auto hash = [](Device& d) { d.console = Device::Console::Hash; };

// Mode 0 tries the ROM, then the hash console, then the ping. In the ROM step a silent device gets
// an extra "\r\n", but one that answers without the prompt doesn't. So the boot console sees
// "\r\n" twice in mode 0, once from the ROM step and once from the hash step, while the hash
// console, which answers the access word with ERROR, sees it once.
INSTANTIATE_TEST_SUITE_P(
    Modes, QuarvVRoad,
    ::testing::Values(
        RoadCase{"mode_2_rom_answers_the_prompt", 2, rom, true, 2, {access_crlf}, {100ms}, {}},
        RoadCase{"mode_2_silent_device_fails_without_a_message_or_ping", 2, boot, false, -1,
                 {access_crlf, "\r\n"}, {100ms, 100ms}, {}},
        RoadCase{"mode_2_answer_without_prompt_falls_back_to_the_ping", 2,
                 [](Device& d) { d.boot_access_answer = "?\r\n"; }, true, 1, {access_crlf, "ping\n"}, {100ms},
                 {"ping ok"}},
        RoadCase{"mode_0_finds_the_rom_console", 0, rom, true, 2, {access_crlf}, {100ms}, {}},
        RoadCase{"mode_0_finds_the_rom_through_the_hash_console", 0, hash, true, 3,
                 {access_crlf, "\r\n", "ATXX\r\n", access_alone}, {100ms, 100ms, 200ms, 50ms}, {}},
        RoadCase{"mode_0_falls_back_to_the_console_commands", 0, boot, true, 1,
                 {access_crlf, "\r\n", "\r\n", "ping\n"}, {100ms, 100ms, 100ms}, {"ping ok"}},
        RoadCase{"mode_3_reaches_the_rom_through_the_hash_console", 3, hash, true, 3,
                 {"\r\n", "ATXX\r\n", access_alone}, {100ms, 200ms, 50ms}, {}},
        RoadCase{"mode_3_without_hash_prompt_uses_the_console_commands", 3, boot, true, 1, {"\r\n", "ping\n"},
                 {100ms}, {"ping ok"}},
        RoadCase{"mode_3_hash_console_without_rom_uses_the_console_commands", 3,
                 [](Device& d) {
                     // "ATXX" is answered with OK but leads to the boot console. The access word
                     // then goes unanswered, and the ping is what finds the device, so the mode in
                     // force becomes 1.
                     d.console = Device::Console::Hash;
                     d.rom_behind_hash = false;
                 },
                 true, 1, {"\r\n", "ATXX\r\n", access_alone, "ping\n"}, {100ms, 200ms, 50ms}, {"ping ok"}},
        RoadCase{"mode_1_pings", 1, boot, true, 1, {"ping\n"}, {}, {"ping ok"}},
        RoadCase{"mode_1_against_the_hash_console_fails_the_ping", 1, hash, false, 1, {"ping\n"}, {}, {"ping fail"}},
        RoadCase{"mode_4_sends_nothing", 4, boot, true, 4, {}, {}, {}},
        RoadCase{"mode_never_set_sends_nothing", -1, boot, true, -1, {}, {}, {}},
        RoadCase{"unknown_mode_is_kept_and_sends_nothing", 7, boot, true, 7, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Input left over from before could be taken for an answer to the first command, so it must be
// dropped before the first write, and after waiting for output that is still under way.
TEST_F(QuarvVTest, mode_selection_drops_stale_input_but_never_pending_output)
{
    port.feed("stale bytes");
    dev.console = Device::Console::Hash;
    mode(0);
    EXPECT_TRUE(drv.discover());
    EXPECT_EQ(drv.get_download_mode(), 3);
    EXPECT_THAT(port.events().mid(0, 3), ElementsAre("wait_sent", "discard_input", "write"));
    expect_safe_discards();
}

// A read error must end the search at once as not found: no fallback to the ping, no message, and
// the mode in force reset to -1.
TEST_F(QuarvVTest, port_failure_during_mode_selection_fails_without_a_message)
{
    mode(0);
    port.fail_reads();
    EXPECT_FALSE(drv.discover());
    EXPECT_EQ(drv.get_download_mode(), -1);
    EXPECT_THAT(log, IsEmpty());
}

// ---------------------------------------------------------------- setup: the connect step

struct ConnectCase {
    // Covers the part of setup() that readies the link. In the line "download mode: 2 0" the mode
    // in force comes first and the mode asked for second, so mode 0 on a ROM device logs 2 0.
    const char* name;
    int download_mode;
    std::function<void(Device&)> arrange;
    bool ok;
    QList<QByteArray> writes;
    QStringList log;
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvVConnect : public QuarvVTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(QuarvVConnect, connect_step_sends_what_its_mode_needs)
{
    const ConnectCase& c = GetParam();
    c.arrange(dev);
    mode(c.download_mode);
    ASSERT_TRUE(drv.discover());
    // discover() has already written its own commands, so just the writes after this point belong
    // to the connect step.
    const qsizetype before = port.writes().size();
    log.clear();
    EXPECT_EQ(quiet([&] { return drv.setup(7, 0, 1, 1); }), c.ok);
    EXPECT_EQ(port.writes().mid(before), c.writes);
    EXPECT_EQ(log, c.log);
}

// setup(7, 0, 1, 1) ends up as "ucfg 3000000 0 1": rate index 7 is 3000000 and the next two
// arguments follow as numbers. A missing watchdog answer is logged and passed over, but a missing
// answer to the rate change fails setup in mode 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, QuarvVConnect,
    ::testing::Values(
        ConnectCase{"mode_1_watchdog_then_rate_change", 1, boot, true, {wdt, "ucfg 3000000 0 1\n"},
                    {"download mode: 1 1", "ucfg success"}},
        ConnectCase{"mode_1_unanswered_watchdog_is_logged_and_passed", 1,
                    [](Device& d) { d.wdt_answer = ""; }, true, {wdt, "ucfg 3000000 0 1\n"},
                    {"download mode: 1 1", "timeout after WDT reset", "ucfg success"}},
        ConnectCase{"mode_1_rate_change_unanswered_fails", 1, [](Device& d) { d.ucfg = ""; }, false,
                    {wdt, "ucfg 3000000 0 1\n"}, {"download mode: 1 1", "ucfg fail"}},
        ConnectCase{"mode_0_on_the_rom_sends_nothing", 0, rom, true, {}, {"download mode: 2 0"}},
        ConnectCase{"mode_3_sends_nothing", 3, hash, true, {}, {"download mode: 3 3"}},
        ConnectCase{"mode_never_set_sends_nothing", -1, boot, true, {}, {"download mode: -1 -1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarvVTest, connect_step_waits_around_the_watchdog_answer)
{
    mode(1);
    ASSERT_TRUE(drv.discover());
    const size_t before = port.pauses().size();
    EXPECT_TRUE(quiet([&] { return drv.setup(5, 0, 0, 0); }));
    // The two waits of 200 ms belong to the watchdog write and its answer, the 300 ms to the rate
    // change. Pauses made by discover() are cut off by the offset.
    EXPECT_EQ(std::vector<ms>(port.pauses().begin() + qsizetype(before), port.pauses().end()),
              (std::vector<ms>{200ms, 200ms, 300ms}));
}

TEST_F(QuarvVTest, connect_step_port_failures)
{
    mode(1);
    ASSERT_TRUE(drv.discover());
    port.fail_reads();
    log.clear();
    // Silence after the watchdog command is tolerated, but a read error is not. Setup stops there,
    // before the rate change that prints a line, so quiet() isn't needed.
    EXPECT_FALSE(drv.setup(5, 0, 0, 0));
    EXPECT_THAT(log, ElementsAre("download mode: 1 1", "except after WDT reset"));

    // Reads must work again before the cable is pulled, so that the second failure comes from the
    // write, which stops setup with no message beyond the mode line.
    port.fail_reads(false);
    port.pull_cable();
    log.clear();
    EXPECT_FALSE(drv.setup(5, 0, 0, 0));
    EXPECT_THAT(log, ElementsAre("download mode: 1 1"));
}

TEST_F(QuarvVTest, setup_with_an_index_outside_the_tables_sends_nothing)
{
    mode(2);
    dev.console = Device::Console::Rom;
    ASSERT_TRUE(drv.discover());
    const QByteArray sent = port.written();
    // Each call has one index just past its last valid value: rates go up to 7, the second
    // argument up to 2 and the third up to 1. The check must come before anything is written.
    EXPECT_FALSE(drv.setup(8, 0, 0, 0));
    EXPECT_FALSE(drv.setup(0, 3, 0, 0));
    EXPECT_FALSE(drv.setup(0, 0, 2, 0));
    EXPECT_EQ(port.written(), sent);
}

// ---------------------------------------------------------------- setup: chip erase

struct EraseCase {
    const char* name;
    int download_mode;
    QByteArray answer;
    QStringList log;
    friend void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvVChipErase : public QuarvVTest, public ::testing::WithParamInterface<EraseCase> {};

// A failed or unanswered erase is reported in the log alone; setup() still returns true. The "Done
// chip erase" line therefore marks the end of the step, not its success.
TEST_P(QuarvVChipErase, chip_erase_is_logged_and_setup_goes_on_whatever_it_answered)
{
    const EraseCase& c = GetParam();
    dev.console = c.download_mode == 2 ? Device::Console::Rom : Device::Console::Boot;
    dev.erase = c.answer;
    mode(c.download_mode);
    drv.set_chip_erase(true);
    ASSERT_TRUE(drv.discover());
    log.clear();
    EXPECT_TRUE(quiet([&] { return drv.setup(7, 0, 0, 0); }));
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(port.writes().contains("ceras 0 0\n"));
    // The erase answer takes 2 s, so it needs a longer wait than this; the timeout must stand at 1
    // s once setup() returns, or later reads would wait too long.
    EXPECT_EQ(port.timeout(), 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, QuarvVChipErase,
    ::testing::Values(
        EraseCase{"rom_ok", 2, "OK", {"download mode: 2 2", "Do chip erase", "chip erase success", "Done chip erase"}},
        EraseCase{"rom_not_ok", 2, "ER", {"download mode: 2 2", "Do chip erase", "chip erase fail", "Done chip erase"}},
        EraseCase{"console_silent", 1, "",
                  {"download mode: 1 1", "ucfg success", "Do chip erase", "chip erase fail", "Done chip erase"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ROM download and reset

class QuarvVRom : public QuarvVTest {
protected:
    // In ROM mode setup() just remembers the chosen settings: the port isn't reopened until
    // downloading() runs. Index 2 stands for even parity and 1 for RTS/CTS here. The marks are
    // taken last, so the tests see what happens after setup.
    void SetUp() override
    {
        QuarvVTest::SetUp();
        dev.console = Device::Console::Rom;
        mode(2);
        ASSERT_TRUE(drv.discover());
        ASSERT_TRUE(drv.setup(7, 2, 1, 1));
        log.clear();
        writes_before = port.writes().size();
        pauses_before = port.pauses().size();
    }
    QList<QByteArray> new_writes() const { return port.writes().mid(writes_before); }
    std::vector<ms> new_pauses() const
    {
        return {port.pauses().begin() + qsizetype(pauses_before), port.pauses().end()};
    }

    qsizetype writes_before = 0;
    size_t pauses_before = 0;
};

// The ROM command goes out at 115200 and names the new rate; the host moves after the "\r". The 1
// passed to downloading() becomes the 1 near the end of the command. 5000 bytes need five blocks
// of 1024, so the progress callback reports 1 to 5.
TEST_F(QuarvVRom, download_sends_the_rom_command_at_115200_then_moves_to_the_chosen_settings)
{
    const QByteArray fw = image(5000);
    std::vector<int> delivered;
    EXPECT_TRUE(drv.downloading(fw, 0x10000, 1, [&](int, int ok, int) { delivered.push_back(ok); }));

    const QList<QByteArray> w = new_writes();
    ASSERT_GE(w.size(), 2);
    EXPECT_EQ(w[0], QByteArray("fwd 16 15 3000000 0 0 1 0 0x10000"));
    EXPECT_EQ(w[1], QByteArray("\r"));
    const LineSettings chosen{3000000, Parity::Even, FlowControl::RtsCts};
    EXPECT_THAT(port.reopens(), ElementsAre(at_115200, chosen));
    EXPECT_THAT(new_pauses(), ElementsAre(300ms, 300ms, 300ms));
    EXPECT_THAT(log, ElementsAre("rate update 115200", "download success"));
    ASSERT_EQ(dev.transfers.size(), 1);
    EXPECT_EQ(dev.transfers[0].left(5000), fw);
    EXPECT_THAT(delivered, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(QuarvVRom, events_order_command_wait_enter_wait_wait_reopen)
{
    ASSERT_TRUE(drv.downloading(image(10), 0, 0, {}));
    const QStringList ev = port.events();
    const qsizetype at = ev.indexOf("reopen");
    // The host may not reopen right after the "\r": it first waits, reads what is there and waits
    // again. Reopening earlier could cut off the command, and reopening later could miss the
    // receiver's 'C'.
    EXPECT_THAT(ev.mid(at, 9), ElementsAre("reopen", "write", "pause", "read_waiting", "write", "pause",
                                           "read_waiting", "pause", "reopen"));
}

// After the first pass the port is at 3000000, but the ROM command has to go out at 115200 again,
// hence two reopens for each pass and four in all.
TEST_F(QuarvVRom, second_pass_repeats_the_whole_sequence_from_115200)
{
    ASSERT_TRUE(drv.downloading(image(3000), 0, 1, {}));
    ASSERT_TRUE(drv.downloading(image(2000, 2), 0x3000, 1, {}));
    EXPECT_EQ(port.reopens().size(), 4u);
    // Only the rate goes back: parity and flow control stay as chosen.
    EXPECT_EQ(port.reopens()[2], (LineSettings{115200, Parity::Even, FlowControl::RtsCts}));
    EXPECT_TRUE(new_writes().contains("fwd 16 15 3000000 0 0 1 0 0x3000"));
    ASSERT_EQ(dev.transfers.size(), 2);
    EXPECT_EQ(dev.transfers[1].left(2000), image(2000, 2));
}

TEST_F(QuarvVRom, offset_zero_is_written_0x0)
{
    ASSERT_TRUE(drv.downloading(image(10), 0, 0, {}));
    // The ROM command writes its address with the 0x prefix even for zero, unlike the console's
    // "fwd", which writes plain hex digits.
    EXPECT_EQ(new_writes().value(0), QByteArray("fwd 16 15 3000000 0 0 0 0 0x0"));
}

// After the ROM download the driver stays at the fast rate and speaks the console commands. The
// length in "hashq" is decimal, 5000, while "seras" takes hex without a prefix: 0x4000 and 0x1000
// become "4000 1000".
TEST_F(QuarvVRom, hash_query_and_erase_use_the_console_commands_at_the_settings_in_force)
{
    const QByteArray fw = image(5000);
    ASSERT_TRUE(drv.downloading(fw, 0x10000, 1, {}));
    EXPECT_TRUE(drv.verifing(0x10000, fw.size(), drv.hash_calculating(fw)));
    EXPECT_TRUE(drv.erasing("sector", 0x4000, 0x1000));
    EXPECT_EQ(port.line_settings().baud, 3000000);
    EXPECT_TRUE(new_writes().contains("hashq 5000 0 0 \n"));
    EXPECT_TRUE(new_writes().contains("seras 4000 1000 0 0\n"));
}

struct RomFailCase {
    const char* name;
    std::function<void(FakePort&, Device&)> arrange;
    QStringList log;
    friend void PrintTo(const RomFailCase& c, std::ostream* os) { *os << c.name; }
};

// Builds on QuarvVRom, so discover and setup have already succeeded when arrange breaks something,
// and the failure falls inside downloading().
class QuarvVRomFail : public QuarvVRom, public ::testing::WithParamInterface<RomFailCase> {};

TEST_P(QuarvVRomFail, rom_download_fails_with_its_message)
{
    GetParam().arrange(port, dev);
    EXPECT_FALSE(drv.downloading(image(3000), 0, 0, {}));
    EXPECT_EQ(log, GetParam().log);
}

// "rate update 115200" is logged before the reopen, so it shows up even when that reopen fails.
// The write case lets 5 more bytes through, which cuts the command off after "fwd 1". With a start
// delay of 400 ms the 'C' comes before the host reopens at about 600 ms.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuarvVRomFail,
    ::testing::Values(
        RomFailCase{"reopen_at_115200_fails", [](FakePort& p, Device&) { p.fail_reopen(); }, {"rate update 115200"}},
        RomFailCase{"command_write_fails", [](FakePort& p, Device&) { p.fail_after(p.written().size() + 5); },
                    {"rate update 115200", "ucfg send cmd except"}},
        RomFailCase{"receiver_never_starts", [](FakePort&, Device& d) { d.rom_start_delay = 100s; },
                    {"rate update 115200", "xmodem transfer fail"}},
        // A 'C' sent before the host moved is lost with the old settings.
        RomFailCase{"receiver_starts_before_the_host_moved",
                    [](FakePort&, Device& d) { d.rom_start_delay = 400ms; },
                    {"rate update 115200", "xmodem transfer fail"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The download leaves the port at 3000000, so the reset has to go back to 115200 first. The
// command and the "\r" must be two writes with a pause between them, because the device resets on
// the "\r".
TEST_F(QuarvVRom, reset_writes_wdtrst_and_enter_at_115200)
{
    ASSERT_TRUE(drv.downloading(image(10), 0, 0, {}));
    writes_before = port.writes().size();
    pauses_before = port.pauses().size();
    log.clear();
    drv.disconnect_reset();
    EXPECT_THAT(new_writes(), ElementsAre("WDTRST", "\r"));
    EXPECT_THAT(new_pauses(), ElementsAre(300ms));
    EXPECT_EQ(port.line_settings().baud, 115200);
    EXPECT_THAT(log, ElementsAre("rate update 115200"));
    EXPECT_EQ(dev.resets, 1);
}

TEST_F(QuarvVRom, reset_write_failure_has_its_message)
{
    // Two more bytes get through, so the failure falls within "WDTRST" itself, after the step to
    // 115200 has been logged.
    port.fail_after(port.written().size() + 2);
    drv.disconnect_reset();
    EXPECT_THAT(log, ElementsAre("rate update 115200", "reset send cmd except"));
}

TEST_F(QuarvVTest, console_modes_reset_with_disc)
{
    for (int m : {1, 4, -1}) {
        SCOPED_TRACE(m);
        // A fresh port for each mode keeps written() down to that mode's bytes. No device is
        // attached, as "disc" needs no answer, and discover() isn't run, so the mode in force is
        // the one just set.
        FakePort p;
        SocQuarvV d{quarvv_row()};
        d.set_ser(&p);
        d.set_download_mode(m);
        d.disconnect_reset();
        EXPECT_EQ(p.written(), QByteArray("disc\n"));
    }
}

// Mode -1 sends nothing in discover() or setup(), so "fwd" is the very first write. Rate index 7
// was chosen, but with no rate change sent the port must stay at 115200, or the device could not
// be heard. The address is hex without a prefix: 0x4000 becomes "4000".
TEST_F(QuarvVTest, mode_never_set_downloads_with_the_console_command_at_the_initial_rate)
{
    mode(-1);
    ASSERT_TRUE(drv.discover());
    ASSERT_TRUE(drv.setup(7, 0, 0, 1));
    const QByteArray fw = image(3000);
    EXPECT_TRUE(drv.downloading(fw, 0x4000, 1, {}));
    EXPECT_EQ(port.writes().value(0), QByteArray("fwd 0 1 4000 \n"));
    EXPECT_THAT(port.reopens(), IsEmpty());
    EXPECT_EQ(port.line_settings().baud, 115200);
    EXPECT_EQ(dev.transfers.value(0).left(3000), fw);
}

// ---------------------------------------------------------------- mode 4: the loader road

class QuarvVLoader : public QuarvVTest {
protected:
    // discover() sends nothing in mode 4, so the port is still untouched when a test starts; the
    // checks for an empty written() and the byte count of the failing "uboot" write rely on that.
    void SetUp() override
    {
        QuarvVTest::SetUp();
        mode(4, loader);
        ASSERT_TRUE(drv.discover());
    }
    bool run_setup() { return quiet([&] { return drv.setup(7, 0, 0, 0); }); }

    const QByteArray loader = image(3000, 9);
};

// Follows the whole road: connect at the fast rate, upload, "disc", back to 115200, then watchdog
// and rate change again, because the rebooted device starts at its initial rate. The loader's 3000
// bytes fill three blocks of 1024, or 3072, hence the 72 padding bytes of 0x1A.
TEST_F(QuarvVLoader, uploads_the_loader_reboots_and_reconnects)
{
    EXPECT_TRUE(run_setup());
    EXPECT_THAT(log, ElementsAre("download mode: 4 4", "ucfg success", "download success",
                                 "download flash loader success, reboot device", "rate update 115200",
                                 "download mode: 4 4", "ucfg success", "reconnect success"));
    ASSERT_EQ(dev.transfers.size(), 1);
    EXPECT_EQ(dev.transfers[0], loader + QByteArray(72, 0x1A));
    EXPECT_EQ(dev.console, Device::Console::Loader);
    EXPECT_EQ(dev.resets, 1);
    EXPECT_EQ(drv.get_download_mode(), 4);
    EXPECT_EQ(port.line_settings().baud, 3000000);

    const QList<QByteArray> w = port.writes();
    EXPECT_EQ(w.mid(0, 3), (QList<QByteArray>{wdt, "ucfg 3000000 0 0\n", "uboot\n"}));
    EXPECT_EQ(w.mid(w.size() - 3), (QList<QByteArray>{"disc\n", wdt, "ucfg 3000000 0 0\n"}));
    expect_safe_discards();

    // Then the loader takes the image through the console commands.
    const QByteArray fw = image(5000);
    EXPECT_TRUE(drv.downloading(fw, 0x3000, 0, {}));
    EXPECT_TRUE(port.writes().contains("fwd 0 0 3000 \n"));
    EXPECT_EQ(dev.transfers.value(1).left(5000), fw);
}

TEST_F(QuarvVLoader, uboot_is_sent_before_the_input_is_dropped_and_output_is_kept)
{
    dev.uboot_banner = "loading into RAM\r\n";
    EXPECT_TRUE(run_setup());
    const QStringList ev = port.events();
    // Finds the third write, which is "uboot" after the watchdog and the rate change. The count
    // goes up on write events alone, as the left side of && is tested first; n stays -1 when there
    // are fewer than three.
    const qsizetype uboot_write = [&] {
        qsizetype n = -1, writes = 0;
        for (qsizetype i = 0; i < ev.size(); ++i)
            if (ev[i] == "write" && writes++ == 2)
                n = i;
        return n;
    }();
    ASSERT_GE(uboot_write, 0);
    EXPECT_THAT(ev.mid(uboot_write, 3), ElementsAre("write", "wait_sent", "discard_input"));
}

TEST_F(QuarvVLoader, disc_is_sent_before_the_host_moves_back_and_the_reboot_waits_follow)
{
    EXPECT_TRUE(run_setup());
    const QStringList ev = port.events();
    const qsizetype second_reopen = ev.indexOf("reopen", ev.indexOf("reopen") + 1);
    ASSERT_GT(second_reopen, 0);
    // "disc" must leave at the fast rate the device still listens at, so the host waits until it
    // is sent before it reopens at 115200. The input is dropped after the settling pause, to clear
    // what came in during the change.
    EXPECT_THAT(ev.mid(second_reopen - 2, 5), ElementsAre("write", "wait_sent", "reopen", "pause", "discard_input"));
    EXPECT_EQ(port.reopens()[1], at_115200);
    // The reboot waits, then the drain finds the boot text gone, then the watchdog waits.
    const std::vector<ms>& p = port.pauses();
    const std::vector<ms> reboot{20ms, 1000ms, SocQuarvV::loader_drain_step, 200ms, 200ms};
    EXPECT_NE(std::search(p.begin(), p.end(), reboot.begin(), reboot.end()), p.end());
}

// The chatter lasts 60 s and setup() ends in under 20 s, so the loader is still talking when the
// reconnection runs. The driver has to pick the answers to its commands out of the log lines
// instead of waiting for silence.
TEST_F(QuarvVLoader, a_loader_that_keeps_talking_is_drained_for_a_bounded_time_then_reconnected)
{
    dev.loader_chatter_for = 60s;
    const ms start = port.now();
    EXPECT_TRUE(run_setup());
    EXPECT_EQ(log.count("device still talking after reboot, drain stopped"), 1);
    EXPECT_EQ(log.last(), "reconnect success");
    const auto drain_steps = std::count(port.pauses().begin(), port.pauses().end(), SocQuarvV::loader_drain_step);
    // The settle after the reopen lasts one step too.
    EXPECT_EQ(drain_steps, SocQuarvV::loader_drain_limit / SocQuarvV::loader_drain_step + 1);
    EXPECT_LT(port.now() - start, 20s);
}

TEST_F(QuarvVLoader, a_short_boot_text_is_drained_without_a_message)
{
    // The last log line comes 1790 ms after the reboot. The fixed waits cover about 1020 ms, so
    // the drain has to go on for roughly another 770 ms before it sees silence.
    dev.loader_chatter_for = 1500ms;  // outlasts the fixed second, not the bound
    EXPECT_TRUE(run_setup());
    EXPECT_FALSE(log.contains("device still talking after reboot, drain stopped"));
    EXPECT_EQ(log.last(), "reconnect success");
}

TEST_F(QuarvVLoader, unanswered_rate_change_before_the_upload_does_not_stop_it)
{
    dev.ucfg_delay = 5s;  // every "OK" comes too late
    EXPECT_TRUE(run_setup());
    // One failure comes before the upload and one after the reboot. Unlike in mode 1, where a
    // missing "OK" fails setup(), the loader road goes on both times.
    EXPECT_EQ(log.count("ucfg fail"), 2);
    EXPECT_EQ(log.last(), "reconnect success");
}

TEST_F(QuarvVLoader, missing_loader_is_said_plainly_and_nothing_is_sent)
{
    // A loader that was not set and one that is set but empty must be treated alike. The check
    // comes before the mode line is logged, which is why the log holds exactly one entry.
    for (std::optional<QByteArray> absent : {std::optional<QByteArray>{}, std::optional<QByteArray>{QByteArray()}}) {
        drv.fw_loader = absent;
        log.clear();
        EXPECT_FALSE(run_setup());
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].contains("vorl_flashloader_quarvv.bin")) << log[0].toStdString();
        EXPECT_TRUE(port.written().isEmpty());
    }
    // The catalogue's line, with the folders it searched, is the one logged.
    drv.loader_missing = "cannot read loader file vorl_flashloader_quarvv.bin (searched: /a, /b)";
    log.clear();
    EXPECT_FALSE(run_setup());
    EXPECT_THAT(log, ElementsAre(drv.loader_missing));
    EXPECT_TRUE(port.written().isEmpty());
}

struct LoaderFailCase {
    const char* name;
    std::function<void(FakePort&, Device&)> arrange;
    QStringList tail;
    friend void PrintTo(const LoaderFailCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits the mode 4 start from QuarvVLoader, so arrange acts on a port that has sent nothing
// yet. Just the end of the log is compared, as the lines before it are covered by the full run.
class QuarvVLoaderFail : public QuarvVLoader, public ::testing::WithParamInterface<LoaderFailCase> {};

TEST_P(QuarvVLoaderFail, loader_road_failures_end_setup_with_their_messages)
{
    GetParam().arrange(port, dev);
    EXPECT_FALSE(run_setup());
    EXPECT_EQ(log.mid(log.size() - GetParam().tail.size()), GetParam().tail);
}

// The failing "uboot" write is placed by counting bytes: 22 for the watchdog command, 17 for "ucfg
// 3000000 0 0\n" and 3 more, so the port fails after "ubo". That failure has no message of its own
// and the log ends with "ucfg success". The cable is pulled while "disc" is being answered, so the
// upload still counts as a success and the reconnection is what fails.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuarvVLoaderFail,
    ::testing::Values(
        LoaderFailCase{"receiver_never_starts", [](FakePort&, Device& d) { d.xmodem_start_delay = 100s; },
                       {"xmodem transfer fail", "download flash loader fail"}},
        LoaderFailCase{"uboot_write_fails",
                       [](FakePort& p, Device&) { p.fail_after(qint64(wdt.size()) + 17 + 3); },
                       {"download mode: 4 4", "ucfg success"}},
        LoaderFailCase{"cable_gone_at_the_reboot", [](FakePort&, Device& d) { d.pull_cable_on_reboot = true; },
                       {"download flash loader success, reboot device", "reconnect fail"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
