// SocQuarvK against a scripted boot console on the fake port: the wire text of every
// command, the answers it accepts, and every failure's message.
#include "soc/quarvk.h"

#include "fake_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>

using namespace vesk;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace xp = vesk::xmodem_peer;

namespace {

// The chip description the driver is built from. The order of flash_pins matters, as a pin's index
// is its position in this list. Only flash_base varies between tests, for the erase cases with bus
// addresses.
ChipParams quarvk_row(quint32 flash_base = 0)
{
    return {.name = "QuarvK",
            .data_area = Area{0x1000, 0x2000},
            .cal_area = Area{0x2000, 0x5000},
            .flash_pins = {"DualIOS0", "QuadIOS0", "OctalIO", "DualIOS1", "QuadIOS1"},
            .pin_on = true,
            .len_on = false,
            .keep_cal_on = true,
            .reset_dev_on = true,
            .init_baud = 115200,
            .max_baud = 3000000,
            .dft_addr = 0,
            .flash_base = flash_base,
            .loader_file = nullptr,
            .loader_dst = std::nullopt};
}

// A fixed pattern, so a failure repeats exactly. As 13 is odd, each run of 256 bytes holds every
// byte value once, the XMODEM control bytes included, and these must travel as plain data.
QByteArray image(qsizetype size)
{
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 13 + 5) & 0xFF);
    return b;
}

QByteArray sha256(const QByteArray& b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha256); }

// The boot console as the driver expects it. Each answer can be changed per test;
// the image that arrives over XMODEM is kept.
struct Console {
    QByteArray ping = "ping";
    QByteArray ucfg = "OK";
    // Setup waits 300 ms before it reopens the port, so an answer at 350 ms falls just after the
    // switch and well within the 1 s read timeout.
    FakePort::ms ucfg_delay = 350ms;  // the device answers once both sides have switched
    QByteArray xmodem_start = "C";
    QByteArray after_eot = "OK";
    QByteArray hash;  // the whole answer to hashq
    QByteArray erase = "OK";
    // Longer than the usual 1 s read timeout, so even the default answer is seen only if the
    // driver has raised its timeout for the erase.
    FakePort::ms erase_delay = 2s;
    std::function<void()> on_eot;  // a fault to inject once the transfer ends

    QByteArray received;
    QList<xp::Frame> frames;

    // The callback is given each write of the driver; what it returns is the immediate answer,
    // while feed schedules one for later. It keeps this and port by reference, so the console must
    // stay in place as long as the port is used.
    void attach(FakePort& port)
    {
        port.device([this, &port](const QByteArray& w) -> QByteArray {
            if (const auto frame = xp::parse(w)) {
                frames << *frame;
                // The fill of a last, partly used block is kept as well, so a test cuts this to
                // the image's length before comparing.
                received += frame->data;
                // The block is acknowledged whether or not its check was right; the download test
                // looks at check_ok itself.
                return QByteArray(1, xp::ACK);
            }
            if (w == QByteArray(1, xp::EOT)) {
                if (on_eot)
                    on_eot();
                // The ACK belongs to the transfer and the rest to the driver, and both arrive
                // together. The transfer must take just its one byte and leave the answer unread.
                return QByteArray(1, xp::ACK) + after_eot;
            }
            if (w == "ping\n")
                return ping;
            if (w.startsWith("ucfg ")) {
                // Scheduled rather than returned, because an immediate answer would arrive before
                // the port is reopened and be lost.
                port.feed(ucfg, ucfg_delay);
                return {};
            }
            if (w.startsWith("fwd "))
                return xmodem_start;
            if (w.startsWith("hashq "))
                return hash;
            if (w.startsWith("seras ") || w.startsWith("ceras ")) {
                port.feed(erase, erase_delay);
                return {};
            }
            // Other writes, disc among them, get no answer.
            return {};
        });
    }
};

class QuarvKTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the driver is given a pointer to this port and the
    // console's callback refers to it.
    FakePort port;
    Console console;
    SocQuarvK drv{quarvk_row()};
    QStringList log;

    void SetUp() override
    {
        console.attach(port);
        drv.set_ser(&port);
        // Every message of the driver lands in log. Tests mostly compare the whole list, so an
        // extra message fails them as well as a missing one.
        drv.set_msg([this](const QString& m) { log << m; });
    }
};

// ---------------------------------------------------------------- catalogue side

struct PinCase {
    const char* pin;
    int idx;
    // GoogleTest finds this by argument-dependent lookup when it prints a case. Without it a plain
    // struct is shown as raw bytes.
    friend void PrintTo(const PinCase& c, std::ostream* os) { *os << '"' << c.pin << "\" at " << c.idx; }
};

class QuarvKPins : public QuarvKTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(QuarvKPins, pin_name_maps_to_its_position_and_unknown_names_to_0)
{
    EXPECT_EQ(drv.get_flash_pin_idx(QString::fromLatin1(GetParam().pin)), GetParam().idx);
}

// The last three names are not in the list and give 0, the same index as DualIOS0. The lower-case
// octalio shows that the match minds case.
INSTANTIATE_TEST_SUITE_P(Names, QuarvKPins,
                         ::testing::Values(PinCase{"DualIOS0", 0}, PinCase{"QuadIOS0", 1}, PinCase{"OctalIO", 2},
                                           PinCase{"DualIOS1", 3}, PinCase{"QuadIOS1", 4}, PinCase{"PIN_B6_B12", 0},
                                           PinCase{"octalio", 0}, PinCase{"", 0}));

TEST_F(QuarvKTest, clone_is_a_deep_copy_of_the_same_class)
{
    drv.set_download_mode(2);
    const std::unique_ptr<SocQuarv> copy = drv.clone();
    ASSERT_TRUE(dynamic_cast<SocQuarvK*>(copy.get()));
    EXPECT_EQ(copy->class_name(), QStringLiteral("SocQuarvK"));
    EXPECT_EQ(copy->flash_pins, drv.flash_pins);
    EXPECT_EQ(copy->get_download_mode(), 2);
    // Changing the copy shows that the two share nothing: the original keeps mode 2 and its five
    // pins.
    copy->set_download_mode(5);
    copy->flash_pins.clear();
    EXPECT_EQ(drv.get_download_mode(), 2);
    EXPECT_EQ(drv.flash_pins.size(), 5);
}

TEST_F(QuarvKTest, hash_is_sha256_of_the_image)
{
    // The standard's well-known example for "abc", so the expected value does not depend on the
    // hashing code under test.
    EXPECT_EQ(drv.hash_calculating("abc").toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// ---------------------------------------------------------------- discover

struct PingCase {
    const char* name;
    QByteArray answer;
    bool found;
    const char* message;
    friend void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKPing : public QuarvKTest, public ::testing::WithParamInterface<PingCase> {};

TEST_P(QuarvKPing, answer_decides_found_and_message)
{
    console.ping = GetParam().answer;
    EXPECT_EQ(drv.discover(), GetParam().found);
    EXPECT_EQ(port.written(), QByteArray("ping\n"));
    EXPECT_THAT(log, ElementsAre(QString::fromLatin1(GetParam().message)));
}

// Zeros are skipped only ahead of the word and only up to max_ping_zeros; one more ends in a
// timeout even though "ping" follows. The message tells the failures apart: "ping fail" when other
// bytes came, "ping timeout" when there was silence or only zeros. The zero inside the word needs
// the explicit length 4, since a plain literal would stop at it.
INSTANTIATE_TEST_SUITE_P(
    Answers, QuarvKPing,
    ::testing::Values(
        PingCase{"plain_ping", "ping", true, "ping ok"},
        PingCase{"three_zeros_then_ping", QByteArray(3, '\0') + "ping", true, "ping ok"},
        PingCase{"zeros_up_to_the_bound_then_ping", QByteArray(SocQuarvK::max_ping_zeros, '\0') + "ping", true,
                 "ping ok"},
        PingCase{"other_four_letters", "pong", false, "ping fail"},
        PingCase{"short_answer", "pin", false, "ping fail"},
        PingCase{"zero_inside_the_word", QByteArray("pi\0g", 4), false, "ping fail"},
        PingCase{"silence", "", false, "ping timeout"},
        PingCase{"zeros_then_silence", QByteArray(3, '\0'), false, "ping timeout"},
        PingCase{"endless_zeros", QByteArray(SocQuarvK::max_ping_zeros + 1, '\0') + "ping", false, "ping timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarvKTest, ping_drops_stale_input_before_asking)
{
    port.feed("garbage");
    EXPECT_TRUE(drv.discover());
    // Discarding has to come before the write. The other way round it could throw away the
    // device's answer.
    EXPECT_THAT(port.events().mid(0, 2), ElementsAre("discard_input", "write"));
}

TEST_F(QuarvKTest, silent_device_costs_one_read_timeout)
{
    console.ping = "";
    EXPECT_FALSE(drv.discover());
    // This is the fake port's own clock. One second means that the first read without an answer
    // ends the attempt, with no second try.
    EXPECT_EQ(port.now(), 1s);
}

// A zero byte every `gap`, each within the read timeout, then "ping" after `count` of
// them: discovery gives up at its time limit however the zeros keep coming.
struct TrickleCase {
    const char* name;
    FakePort::ms gap;
    int count;
    bool found;
    const char* message;
    friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKTrickle : public QuarvKTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(QuarvKTrickle, zeros_that_keep_coming_are_bounded_in_time)
{
    const TrickleCase& c = GetParam();
    console.ping = "";
    // Takes the place of the console's callback for this test, since the answer has to be spread
    // over time.
    port.device([&](const QByteArray& w) -> QByteArray {
        if (w == "ping\n") {
            for (int i = 1; i <= c.count; ++i)
                port.feed(QByteArray(1, '\0'), c.gap * i);
            port.feed("ping", c.gap * (c.count + 1));
        }
        return {};
    });
    EXPECT_EQ(drv.discover(), c.found);
    EXPECT_THAT(log, ElementsAre(QString::fromLatin1(c.message)));
    // The limit, the read that crosses it and the three-byte read at most.
    EXPECT_LE(port.now(), SocQuarvK::ping_answer_limit + 2s);
}

// In the first case 4000 zeros at 900 ms make 3,600 s, and no single gap reaches the 1 s read
// timeout, so waiting for a read to run dry would not end it. In the second, zeros come at 0.5,
// 1.0 and 1.5 s and "ping" at 2.0 s.
INSTANTIATE_TEST_SUITE_P(
    Trickle, QuarvKTrickle,
    ::testing::Values(TrickleCase{"one_zero_every_0_9s_for_an_hour", 900ms, 4000, false, "ping timeout"},
                      TrickleCase{"a_few_slow_zeros_within_the_limit", 500ms, 3, true, "ping ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- setup

struct UcfgCase {
    // Passed to setup as its first three arguments, which are indexes into the driver's tables and
    // not the values themselves.
    int br, pc, fc;
    const char* wire;
    LineSettings line;
    const char* console_line;
    friend void PrintTo(const UcfgCase& c, std::ostream* os) { *os << c.console_line; }
};

class QuarvKUcfg : public QuarvKTest, public ::testing::WithParamInterface<UcfgCase> {};

TEST_P(QuarvKUcfg, sends_rate_and_indexes_waits_reopens_and_reads_ok)
{
    const UcfgCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    // The fourth argument, 3 here and 0 in the other calls, leaves no trace in the expected
    // command.
    const bool ok = drv.setup(c.br, c.pc, c.fc, 3);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(ok);
    EXPECT_EQ(port.written(), QByteArray(c.wire));
    EXPECT_THAT(port.pauses(), ElementsAre(300ms));
    EXPECT_THAT(port.reopens(), ElementsAre(c.line));
    EXPECT_EQ(port.line_settings(), c.line);
    EXPECT_EQ(out, std::string(c.console_line) + "\n");
    EXPECT_THAT(log, ElementsAre("ucfg success"));
    // The host switches only after the wait, and reads only after switching.
    EXPECT_THAT(port.events(), ElementsAre("write", "pause", "reopen", "read"));
    EXPECT_EQ(port.timeout(), 1s);
}

// The first number sent is the rate looked up from its index, so 5 goes out as 1500000 and 7 as
// 3000000, while the other two go out as the indexes given. The same choice must show up in the
// line settings the port is reopened with: parity index 2 is Even, flow index 1 is RtsCts.
INSTANTIATE_TEST_SUITE_P(
    Settings, QuarvKUcfg,
    ::testing::Values(
        UcfgCase{5, 0, 1, "ucfg 1500000 0 1\n", {1500000, Parity::None, FlowControl::RtsCts}, "chage rate to 1500000"},
        UcfgCase{0, 0, 0, "ucfg 115200 0 0\n", {115200, Parity::None, FlowControl::None}, "chage rate to 115200"},
        UcfgCase{7, 2, 0, "ucfg 3000000 2 0\n", {3000000, Parity::Even, FlowControl::None}, "chage rate to 3000000"},
        UcfgCase{3, 1, 1, "ucfg 921600 1 1\n", {921600, Parity::Odd, FlowControl::RtsCts}, "chage rate to 921600"}));

struct UcfgFailCase {
    const char* name;
    // Runs after SetUp and just before the call, so it can change the console's answers or break
    // the port.
    std::function<void(FakePort&, Console&)> arrange;
    QStringList log;
    friend void PrintTo(const UcfgFailCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKUcfgFail : public QuarvKTest, public ::testing::WithParamInterface<UcfgFailCase> {};

TEST_P(QuarvKUcfgFail, fails_with_its_message)
{
    GetParam().arrange(port, console);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(drv.setup(5, 0, 1, 0));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, GetParam().log);
}

// The read lasts from 300 ms to 1300 ms after the command, so answers at 100 ms and at 1400 ms
// both miss it. Silence is reported as "ucfg fail"; "ucfg timeout" is kept for a port that fails
// while reading. A failed reopen adds no message of its own.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuarvKUcfgFail,
    ::testing::Values(
        UcfgFailCase{"answer_not_ok", [](FakePort&, Console& c) { c.ucfg = "NO"; }, {"ucfg fail"}},
        UcfgFailCase{"half_an_answer", [](FakePort&, Console& c) { c.ucfg = "O"; }, {"ucfg fail"}},
        UcfgFailCase{"silence", [](FakePort&, Console& c) { c.ucfg = ""; }, {"ucfg fail"}},
        // An answer sent before the host switched is lost with the old line settings.
        UcfgFailCase{"answer_before_host_switched",
                     [](FakePort&, Console& c) { c.ucfg_delay = 100ms; },
                     {"ucfg fail"}},
        UcfgFailCase{"answer_later_than_the_read_timeout",
                     [](FakePort&, Console& c) { c.ucfg_delay = 1400ms; },
                     {"ucfg fail"}},
        UcfgFailCase{"write_fails", [](FakePort& p, Console&) { p.pull_cable(); }, {"ucfg send cmd except"}},
        UcfgFailCase{"reopen_fails", [](FakePort& p, Console&) { p.fail_reopen(); }, {}},
        UcfgFailCase{"read_fails", [](FakePort& p, Console&) { p.fail_reads(); }, {"ucfg timeout"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarvKTest, setup_with_an_index_outside_the_tables_sends_nothing)
{
    // Rate index 7 and parity index 2 are accepted in the cases above, so 8 and 3 are the first
    // values past them. The check must come before the write, or the device would switch alone.
    EXPECT_FALSE(drv.setup(8, 0, 0, 0));
    EXPECT_FALSE(drv.setup(0, 3, 0, 0));
    EXPECT_FALSE(drv.setup(0, 0, -1, 0));
    EXPECT_TRUE(port.written().isEmpty());
}

// ---------------------------------------------------------------- downloading

TEST_F(QuarvKTest, download_of_5000_bytes_sends_fwd_and_five_blocks_with_fill)
{
    // 5000 bytes are four blocks of 1024 and 904 bytes over, so the fifth block carries 1024 - 904
    // = 120 fill bytes of 0x1A.
    const QByteArray fw = image(5000);
    std::vector<int> delivered;
    // The second number given to the progress callback counts the blocks accepted so far, and it
    // is called once for each.
    EXPECT_TRUE(drv.downloading(fw, 0x4000, 1, [&](int, int ok, int) { delivered.push_back(ok); }));

    EXPECT_THAT(log, ElementsAre("download to offset 0x4000 length 5000", "download success"));
    // The offset goes out in hexadecimal without a prefix, and the third argument of downloading
    // is the second number. The blank before the line end is part of the command.
    EXPECT_EQ(port.writes().front(), QByteArray("fwd 0 1 4000 \n"));
    ASSERT_EQ(console.frames.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(console.frames[i].number, i + 1);
        EXPECT_TRUE(console.frames[i].check_ok);
    }
    EXPECT_EQ(console.frames[4].data, fw.mid(4096) + QByteArray(120, 0x1A));
    EXPECT_EQ(console.received.left(5000), fw);
    EXPECT_THAT(delivered, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(QuarvKTest, download_of_2048_bytes_is_two_blocks_without_fill)
{
    // An exact multiple of 1024 must not be followed by a block of nothing but fill, so what
    // arrives equals the image without cutting. The empty progress callback must be tolerated.
    const QByteArray fw = image(2048);
    EXPECT_TRUE(drv.downloading(fw, 0, 0, {}));
    EXPECT_EQ(port.writes().front(), QByteArray("fwd 0 0 0 \n"));
    ASSERT_EQ(console.frames.size(), 2);
    EXPECT_EQ(console.received, fw);
}

struct DownloadFailCase {
    const char* name;
    std::function<void(FakePort&, Console&)> arrange;
    QStringList log;  // after "download to offset ..."
    // Whether the host's last two bytes are CAN. That is expected only when the host itself gives
    // up on a silent receiver, not when the receiver cancelled or the port is gone.
    bool sender_cancelled;
    friend void PrintTo(const DownloadFailCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKDownloadFail : public QuarvKTest, public ::testing::WithParamInterface<DownloadFailCase> {};

TEST_P(QuarvKDownloadFail, fails_with_its_message)
{
    GetParam().arrange(port, console);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(drv.downloading(image(5000), 0x4000, 1, {}));
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, QStringList("download to offset 0x4000 length 5000") + GetParam().log);
    EXPECT_EQ(port.written().endsWith(QByteArray(2, xp::CAN)), GetParam().sender_cancelled);
}

// The pulled cable is counted in bytes: 14 for the command, then 1029 for each block (3 of header,
// 1024 of data, 2 of check), so the failure comes 500 bytes into the third block. In the last case
// one more read succeeds, the one that takes the ACK, and the driver's read of the answer then
// fails. That gives another message than an answer that is wrong or absent.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuarvKDownloadFail,
    ::testing::Values(
        DownloadFailCase{"command_write_fails", [](FakePort& p, Console&) { p.pull_cable(); },
                         {"downloading send cmd except"}, false},
        DownloadFailCase{"receiver_never_starts", [](FakePort&, Console& c) { c.xmodem_start = ""; },
                         {"xmodem transfer fail"}, true},
        DownloadFailCase{"receiver_cancels", [](FakePort&, Console& c) { c.xmodem_start = QByteArray(2, xp::CAN); },
                         {"xmodem transfer fail"}, false},
        DownloadFailCase{"cable_pulled_mid_transfer",
                         [](FakePort& p, Console&) { p.fail_after(14 + 2 * 1029 + 500); },
                         {"xmodem transfer except, maybe losing uart adapter"}, false},
        DownloadFailCase{"answer_after_transfer_not_ok", [](FakePort&, Console& c) { c.after_eot = "NO"; },
                         {"download fail"}, false},
        DownloadFailCase{"no_answer_after_transfer", [](FakePort&, Console& c) { c.after_eot = ""; },
                         {"download fail"}, false},
        DownloadFailCase{"port_fails_reading_the_answer",
                         [](FakePort& p, Console& c) { c.on_eot = [&p] { p.fail_reads_after(1); }; },
                         {"download ack timeout"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarvKTest, failed_download_prints_the_answer_on_the_console)
{
    console.after_eot = QByteArray("E\x01", 2);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(drv.downloading(image(10), 0, 0, {}));
    // The printable E is shown as it is and the byte 1 as the four characters \x01, so an odd
    // answer cannot disturb the terminal.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "E\\x01\n");
}

TEST_F(QuarvKTest, transfer_step_alone_sends_empty_content_as_eot_only)
{
    // With no content there is no block to send, but the transfer is still opened and closed, and
    // the device's OK still decides the result.
    EXPECT_TRUE(drv.downloading(QByteArrayView(), 0x1000, 2, {}));
    EXPECT_THAT(port.writes(), ElementsAre(QByteArray("fwd 0 2 1000 \n"), QByteArray(1, xp::EOT)));
}

// ---------------------------------------------------------------- verifing

struct HashCase {
    const char* name;
    QByteArray answer;  // with d standing for the right digest, built in the test
    bool use_digest;
    bool ok;
    QStringList tail;  // after the SRC/DST lines
    friend void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKHash : public QuarvKTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(QuarvKHash, compares_header_and_digest)
{
    const HashCase& c = GetParam();
    const QByteArray fw = image(5000);
    const QByteArray digest = sha256(fw);
    // The wrong digest has the right length, 32 bytes, so that only its value can cause the
    // mismatch.
    const QByteArray remote = c.use_digest ? digest : QByteArray(32, '\x5A');
    console.hash = c.answer + remote;

    EXPECT_EQ(drv.verifing(0x4000, 5000, drv.hash_calculating(fw)), c.ok);
    // The size is sent in decimal, unlike the hexadecimal offset of fwd, and the offset 0x4000
    // given to verifing does not appear in the command.
    EXPECT_EQ(port.written(), QByteArray("hashq 5000 0 0 \n"));
    // Guards the indexing below. The DST line at index 1 is left to the tests that follow.
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[0], "SRC hash: " + QString::fromLatin1(digest.toHex()));
    EXPECT_EQ(log.mid(2), c.tail);
}

// In the last case the digest's first byte arrives where the blank belongs, so the header is
// refused although the digest after it is right.
INSTANTIATE_TEST_SUITE_P(
    Answers, QuarvKHash,
    ::testing::Values(HashCase{"right_digest", "hashs ", true, true, {"hash match"}},
                      HashCase{"other_digest", "hashs ", false, false, {"hash mismatch"}},
                      HashCase{"wrong_header", "hashx ", true, false, {"wrong response"}},
                      HashCase{"header_without_blank", "hashs", true, false, {"wrong response"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarvKTest, dst_hash_line_shows_what_arrived_even_when_short)
{
    // Three bytes instead of 32 behind a good header: the line shows them with the leading zero
    // kept, and the result is a mismatch, not a wrong response.
    console.hash = "hashs " + QByteArray::fromHex("00ab10");
    EXPECT_FALSE(drv.verifing(0, 5000, sha256("x")));
    EXPECT_THAT(log, ElementsAre("SRC hash: " + QString::fromLatin1(sha256("x").toHex()), "DST hash: 00ab10",
                                 "hash mismatch"));
}

TEST_F(QuarvKTest, silent_device_gives_wrong_response)
{
    console.hash = "";
    // Silence is not an error of the port, so both hash lines are still logged, the second one
    // empty.
    EXPECT_FALSE(drv.verifing(0, 1, sha256("x")));
    EXPECT_THAT(log, ElementsAre("SRC hash: " + QString::fromLatin1(sha256("x").toHex()), "DST hash: ",
                                 "wrong response"));
}

TEST_F(QuarvKTest, hash_answer_of_a_large_image_is_waited_for_longer_and_the_timeout_put_back)
{
    console.hash = "";
    // One byte over 32 MiB tells rounding up from rounding down: 33 seconds are added, not 32. The
    // device stays silent, so this also shows that the timeout is put back when the check fails.
    EXPECT_FALSE(drv.verifing(0, 32 * 1024 * 1024 + 1, sha256("x")));
    // The device hashes 33 started MiB before it answers: one second each on top.
    EXPECT_THAT(port.timeouts(), ElementsAre(1s + 33s, 1s));
    EXPECT_EQ(port.timeout(), 1s);
}

TEST_F(QuarvKTest, verifing_port_failures_have_their_own_messages)
{
    // With only reads failing, the command still goes out; once the cable is pulled, the write
    // itself fails. In neither case is a hash line logged, as those come after an answer has been
    // read.
    port.fail_reads();
    EXPECT_FALSE(drv.verifing(0, 1, sha256("x")));
    port.pull_cable();
    EXPECT_FALSE(drv.verifing(0, 1, sha256("x")));
    EXPECT_THAT(log, ElementsAre("get remote hash timeout", "verifing send cmd except"));
}

// ---------------------------------------------------------------- erasing

struct EraseCase {
    const char* name;
    const char* mode;
    quint32 offset;
    quint32 size;
    quint32 flash_base;
    // Empty where the mode is unknown and nothing may be sent; the checks on timeouts and on the
    // order of events are then skipped.
    QByteArray wire;
    QByteArray answer;
    FakePort::ms delay;
    bool ok;
    QStringList log;
    friend void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKErase : public QuarvKTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(QuarvKErase, sends_its_command_waits_up_to_40s_and_restores_the_timeout)
{
    const EraseCase& c = GetParam();
    // A driver of its own, because flash_base is fixed when the driver is built. It shares the
    // fixture's port, console and log.
    SocQuarvK chip{quarvk_row(c.flash_base)};
    chip.set_ser(&port);
    chip.set_msg([this](const QString& m) { log << m; });
    console.erase = c.answer;
    console.erase_delay = c.delay;

    EXPECT_EQ(chip.erasing(QString::fromLatin1(c.mode), c.offset, c.size), c.ok);
    EXPECT_EQ(port.written(), c.wire);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(port.timeout(), 1s);
    if (!c.wire.isEmpty()) {
        // Raised to 40 s for the erase and put back to 1 s afterwards, whether the answer was OK,
        // wrong or absent.
        EXPECT_THAT(port.timeouts(), ElementsAre(40s, 1s));
        // Discarding after the write could drop the command on its way out.
        EXPECT_THAT(port.events().mid(0, 3), ElementsAre("discard_input", "discard_output", "write"));
    }
}

// Offset and size go out in hexadecimal, so 4096 becomes 1000. An answer at 30 s is within the 40
// s wait and one at 41 s is not. With a flash base of 0x8000000 the offset 0x8002000 is sent as
// 2000, while an offset equal to the base is sent whole: the base is taken off only above it.
INSTANTIATE_TEST_SUITE_P(
    Modes, QuarvKErase,
    ::testing::Values(
        EraseCase{"sector", "sector", 0x2000, 4096, 0, "seras 2000 1000 0 0\n", "OK", 2s, true,
                  {"sector erase success"}},
        EraseCase{"chip_sends_no_range", "chip", 0x2000, 4096, 0, "ceras 0 0\n", "OK", 2s, true,
                  {"chip erase success"}},
        EraseCase{"other_mode_sends_nothing", "block", 0x2000, 4096, 0, "", "OK", 2s, false, {}},
        EraseCase{"sector_answer_after_30s", "sector", 0x5000, 0x3000, 0, "seras 5000 3000 0 0\n", "OK", 30s, true,
                  {"sector erase success"}},
        EraseCase{"sector_answer_after_41s", "sector", 0x5000, 0x3000, 0, "seras 5000 3000 0 0\n", "OK", 41s, false,
                  {"sector erase fail"}},
        EraseCase{"sector_not_ok", "sector", 0, 0x1000, 0, "seras 0 1000 0 0\n", "NO", 1s, false,
                  {"sector erase fail"}},
        EraseCase{"chip_silent", "chip", 0, 0, 0, "ceras 0 0\n", "", 1s, false, {"chip erase fail"}},
        EraseCase{"bus_address_loses_the_flash_base", "sector", 0x8002000, 0x1000, 0x8000000,
                  "seras 2000 1000 0 0\n", "OK", 1s, true, {"sector erase success"}},
        EraseCase{"offset_at_the_flash_base_goes_out_unchanged", "sector", 0x8000000, 0x1000, 0x8000000,
                  "seras 8000000 1000 0 0\n", "OK", 1s, true, {"sector erase success"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EraseFailCase {
    const char* name;
    std::function<void(FakePort&)> arrange;
    QStringList log;
    friend void PrintTo(const EraseFailCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvKEraseFail : public QuarvKTest, public ::testing::WithParamInterface<EraseFailCase> {};

TEST_P(QuarvKEraseFail, fails_with_its_message_and_keeps_the_timeout)
{
    GetParam().arrange(port);
    EXPECT_FALSE(drv.erasing("sector", 0x2000, 4096));
    EXPECT_EQ(log, GetParam().log);
    // Some of these failures come after the timeout may have been raised to 40 s, and it must be
    // back at 1 s on those ways out as well.
    EXPECT_EQ(port.timeout(), 1s);
}

// The expected command, "seras 2000 1000 0 0" with its line end, is 20 bytes long. Failing after 1
// byte therefore breaks the write, while failing after 20 lets the whole command out and breaks
// the read, which is reported like any other failed read. A failed discard ends the erase without
// a message.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuarvKEraseFail,
    ::testing::Values(
        EraseFailCase{"discard_input_fails", [](FakePort& p) { p.fail_discard_input(); }, {}},
        EraseFailCase{"discard_output_fails", [](FakePort& p) { p.fail_discard_output(); }, {}},
        EraseFailCase{"write_fails", [](FakePort& p) { p.fail_after(1); }, {"erasing send cmd except"}},
        EraseFailCase{"read_fails", [](FakePort& p) { p.fail_reads(); }, {"sector erase exception"}},
        EraseFailCase{"cable_pulled_after_the_command", [](FakePort& p) { p.fail_after(20); },
                      {"sector erase exception"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- disconnect

TEST_F(QuarvKTest, disconnect_sends_disc_and_reads_nothing)
{
    drv.disconnect_reset();
    EXPECT_EQ(port.written(), QByteArray("disc\n"));
    // No read may follow: the device does not answer disc, so waiting for it would only cost a
    // timeout.
    EXPECT_THAT(port.events(), ElementsAre("write"));
    EXPECT_THAT(log, IsEmpty());
}

TEST_F(QuarvKTest, disconnect_on_a_dead_port_logs_and_throws_nothing)
{
    port.pull_cable();
    // The call gives back no result, so the log is the only sign that the command did not go out.
    drv.disconnect_reset();
    EXPECT_THAT(log, ElementsAre("disc send cmd except"));
}

// ---------------------------------------------------------------- a whole job

TEST_F(QuarvKTest, job_order_ping_ucfg_download_verify_disc_against_one_device)
{
    const QByteArray fw = image(3000);
    // The console does not hash what it receives; it repeats this preset answer. That the image
    // really arrived is checked separately, through console.received.
    console.hash = "hashs " + sha256(fw);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(drv.discover());
    EXPECT_TRUE(drv.setup(7, 0, 0, 0));
    EXPECT_TRUE(drv.downloading(fw, 0x5000, 0, {}));
    EXPECT_TRUE(drv.verifing(0x5000, fw.size(), drv.hash_calculating(fw)));
    drv.disconnect_reset();
    ::testing::internal::GetCapturedStdout();

    // 3000 bytes travel as three blocks, 3072 bytes with the fill, hence the cut.
    EXPECT_EQ(console.received.left(3000), fw);
    // The rate chosen by setup stays in force to the end of the job; disconnecting does not switch
    // the host back.
    EXPECT_EQ(port.line_settings().baud, 3000000);
    EXPECT_EQ(port.writes().back(), QByteArray("disc\n"));
    EXPECT_THAT(log, ::testing::Contains("hash match"));
}

TEST_F(QuarvKTest, no_port_fails_every_operation_quietly)
{
    // Neither a port nor a message callback is set, so each operation has to cope with the lack of
    // both and return without throwing.
    SocQuarvK unbound{quarvk_row()};
    EXPECT_FALSE(unbound.discover());
    EXPECT_FALSE(unbound.setup(0, 0, 0, 0));
    EXPECT_FALSE(unbound.downloading("x", 0, 0, {}));
    EXPECT_FALSE(unbound.verifing(0, 1, "x"));
    EXPECT_FALSE(unbound.erasing("chip", 0, 0));
    unbound.disconnect_reset();
}

} // namespace
