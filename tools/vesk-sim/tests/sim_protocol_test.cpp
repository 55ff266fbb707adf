// The QuarvK device as a host sees it: answers, line changes, transfers, erases, faults and the
// violations it records.
#include "quarvk_model.h"
#include "simulator.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <thread>

using namespace simtest;
using vesksim::DeviceFaults;
using vesksim::DeviceRecord;
using vesksim::Simulator;
using vesksim::SimOptions;

namespace {

constexpr unsigned kInit = vesksim::quarvk::kInitRate;

// What a fresh device holds: the seed pattern in the kept areas, erased bytes elsewhere.
std::uint8_t initial_byte(std::uint64_t a)
{
    // Treats both kept areas as one stretch, which holds only while they adjoin.
    const bool kept = a >= vesksim::quarvk::kDataArea.start && a < vesksim::quarvk::kCalArea.end;
    return kept ? static_cast<std::uint8_t>((a * 7 + 0x5A) & 0xFF) : 0xFF;
}

// Parses for a single device at index 0. A text that does not parse fails the test but still
// returns default faults, because m[0] creates the entry.
DeviceFaults fault(const std::string& text)
{
    std::map<int, DeviceFaults> m;
    std::string error;
    EXPECT_TRUE(vesksim::parse_fault("0:" + text, 1, m, &error)) << error;
    return m[0];
}

// Runs one simulated device and one host on its line. A test calls start(), talks through host,
// then calls finish() before it looks at the record or the flash.
class QuarvKDevice : public ::testing::Test {
protected:
    // May be called again within a test: the new Simulator replaces the old one, with fresh flash
    // and an empty record. The ASSERTs leave only this function, so the test body runs on after a
    // failure here.
    void start(DeviceFaults faults = {}, bool pace = false)
    {
        SimOptions o;
        o.count = 1;
        o.pace = pace;
        o.faults[0] = std::move(faults);
        sim = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_TRUE(host.open(sim->path(0), kInit));
    }

    // Stops the device so its record and flash can be read.
    const DeviceRecord& finish()
    {
        // The record and the flash are stable only once stop() has returned. The reference
        // returned belongs to sim and dies when start() replaces it.
        host.close();
        sim->stop();
        return sim->record(0);
    }

    // Joins the texts so that a test can search them all at once and print them on failure; no
    // violations give an empty string. Call it after finish().
    std::string violations_text()
    {
        std::string all;
        for (const auto& v : sim->record(0).violations)
            all += v.text + "\n";
        return all;
    }

    // A round trip that proves the device has dealt with everything sent before it.
    void sync_with_ping()
    {
        ASSERT_TRUE(host.write("ping\n"));
        ASSERT_EQ(host.read(4), "ping");
    }

    // The command goes out at the old rate, and the pause lets the device take it before the
    // host's line changes. OK is read only after reopening, because the device answers at the new
    // rate. Parity is always sent as 0.
    void ucfg(unsigned rate, int flow)
    {
        ASSERT_TRUE(host.write("ucfg " + std::to_string(rate) + " 0 " + std::to_string(flow) + "\n"));
        std::this_thread::sleep_for(kRateChangePause);
        ASSERT_TRUE(host.reopen(rate, flow == 1));
        ASSERT_EQ(host.read(2), "OK");
    }

    // Offset 0x4000 becomes "fwd 0 1 4000 " and a newline: lower-case hex, no prefix and a blank
    // at the end. The device calls the command malformed without that blank or with upper-case
    // digits.
    std::string fwd_line(std::uint64_t offset)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "fwd 0 1 %llx \n", static_cast<unsigned long long>(offset));
        return buf;
    }

    // Declared before host, so that host is destroyed first when a test ends early without
    // finish().
    std::unique_ptr<Simulator> sim;
    TestHost host;
};

// ---------------------------------------------------------------------------------------------
struct PingCase {
    int zeros;
};

class PingAnswer : public QuarvKDevice, public ::testing::WithParamInterface<PingCase> {};

TEST_P(PingAnswer, ZeroBytesThenPing)
{
    const int zeros = GetParam().zeros;
    // Zero runs with no fault set at all, so the plain answer is covered by the same test.
    start(zeros ? fault("pingzeros=" + std::to_string(zeros)) : DeviceFaults{});
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(static_cast<std::size_t>(zeros) + 4), std::string(static_cast<std::size_t>(zeros), '\0') + "ping");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].word, "ping");
}

INSTANTIATE_TEST_SUITE_P(Zeros, PingAnswer, ::testing::Values(PingCase{0}, PingCase{3}),
                         [](const auto& info) { return "zeros" + std::to_string(info.param.zeros); });

// ---------------------------------------------------------------------------------------------
struct RateCase {
    unsigned rate;
    int flow;
};

class RateChange : public QuarvKDevice, public ::testing::WithParamInterface<RateCase> {};

// The first ping proves the device works at the initial rate, and OK comes at the new one. The
// second ping shows that the new rate holds for later commands and not just for that answer.
TEST_P(RateChange, AnswersAtTheNewRateAndStaysThere)
{
    const auto [rate, flow] = GetParam();
    start();
    sync_with_ping();
    ucfg(rate, flow);
    sync_with_ping();  // the device now listens at the new rate
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    ASSERT_EQ(r.rate_changes.size(), 1u);
    EXPECT_EQ(r.rate_changes[0].rate, rate);
    EXPECT_EQ(r.rate_changes[0].parity, 0);
    EXPECT_EQ(r.rate_changes[0].flow, flow);
}

// The last case asks for the rate already in use; it must still be answered and recorded as a
// change.
INSTANTIATE_TEST_SUITE_P(Rates, RateChange,
                         ::testing::Values(RateCase{1500000, 1}, RateCase{921600, 0}, RateCase{3000000, 1},
                                           RateCase{kInit, 0}),
                         [](const auto& info) {
                             return "rate" + std::to_string(info.param.rate) + "_flow" + std::to_string(info.param.flow);
                         });

// The command announces flow control, but the host reopens without it. The device still answers
// OK, so the mismatch shows only in the record.
TEST_F(QuarvKDevice, FlowControlOtherThanAnnouncedIsAViolation)
{
    start();
    ASSERT_TRUE(host.write("ucfg 1500000 0 1\n"));
    std::this_thread::sleep_for(kRateChangePause);
    ASSERT_TRUE(host.reopen(1500000, false));
    EXPECT_EQ(host.read(2), "OK");
    finish();
    EXPECT_NE(violations_text().find("flow control"), std::string::npos) << violations_text();
}

// The host changes its rate without a ucfg, so the device still listens at the initial one. It
// must both stay quiet and record the mismatch.
TEST_F(QuarvKDevice, BytesAtAnotherRateAreAViolation)
{
    start();
    ASSERT_TRUE(host.reopen(230400, false));
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(4, kQuietWindow), "");  // garbage on a real line: no answer the host can read
    finish();
    EXPECT_NE(violations_text().find("talks at 115200"), std::string::npos) << violations_text();
}

// Moves to 1500000 first, so that the ping at the initial rate is answered only if disc really
// took the device back.
TEST_F(QuarvKDevice, DiscResetsToTheInitialRate)
{
    start();
    ucfg(1500000, 0);
    ASSERT_TRUE(host.write("disc\n"));
    // No answer to disc; the host closes and comes back at the initial rate.
    ASSERT_TRUE(host.reopen(kInit, false));
    sync_with_ping();
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    EXPECT_EQ(r.resets, 1);
}

// ---------------------------------------------------------------------------------------------
struct TransferCase {
    std::size_t size;
    std::uint64_t offset;
};

class Download : public QuarvKDevice, public ::testing::WithParamInterface<TransferCase> {};

// Sends an image, asks for its hash, then checks the flash and the record. The offset must be
// above 0, because the byte before it is read too.
TEST_P(Download, FlashHoldsWholeBlocksAndHashMatches)
{
    const auto [size, offset] = GetParam();
    start();
    ucfg(3000000, 1);
    const std::string image = image_bytes(size, static_cast<unsigned>(size));
    ASSERT_TRUE(host.write(fwd_line(offset)));
    std::string answer;
    const SendResult sent = send_image(host, image, &answer);
    ASSERT_TRUE(sent.ok) << sent.why;
    EXPECT_EQ(answer, "OK");

    // The length is decimal and is that of the image, not of the padded blocks: for 5000 bytes the
    // digest leaves out the 120 fill bytes that are in the flash. The answer is "hashs " and 32
    // raw digest bytes.
    ASSERT_TRUE(host.write("hashq " + std::to_string(size) + " 0 0 \n"));
    EXPECT_EQ(host.read(6), "hashs ");
    EXPECT_EQ(host.read(32), sha256(image));

    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    // Rounds up: (5000 + 1023) / 1024 is 5 blocks, so 5120 bytes are expected in the flash.
    const std::size_t blocks = (size + 1023) / 1024;
    std::string expected = image;
    expected.resize(blocks * 1024, static_cast<char>(kFill));
    const auto& flash = sim->flash(0);
    // At 0x4000 the image lands partly on seeded bytes, so this holds only if the old content is
    // replaced and not merged with the new.
    EXPECT_EQ(flash.view(offset, expected.size()), expected);
    // The bytes on either side of the written range must be as on a fresh device. For offset
    // 0x4000 the one before, at 0x3FFF, still holds its seed 0x53, so an erase that reached too
    // far down would show.
    EXPECT_EQ(flash.bytes()[offset + expected.size()], initial_byte(offset + expected.size()));
    EXPECT_EQ(flash.bytes()[offset - 1], initial_byte(offset - 1));

    ASSERT_EQ(r.transfers.size(), 1u);
    const auto& t = r.transfers[0];
    EXPECT_EQ(t.offset, offset);
    EXPECT_EQ(t.pin, 1);
    EXPECT_EQ(t.blocks, static_cast<int>(blocks));
    EXPECT_EQ(t.naks, 0);
    EXPECT_EQ(t.result, "ok");
    EXPECT_GE(t.seconds(), 0.0);
    // One host turnaround after every ACK of a block: to the next block or to EOT.
    EXPECT_EQ(r.turnaround_us.size(), blocks);
}

// The last size rounds up to 301 blocks, more than a one-byte block number can count.
INSTANTIATE_TEST_SUITE_P(Sizes, Download,
                         ::testing::Values(TransferCase{5000, 0x4000},     // 5 blocks, 120 fill bytes
                                           TransferCase{2048, 0x10000},    // exact blocks, no fill
                                           TransferCase{300 * 1024 + 7, 0x100000}),  // block numbers wrap
                         [](const auto& info) {
                             return "bytes" + std::to_string(info.param.size) + "_at" + std::to_string(info.param.offset);
                         });

// With no data the host goes straight to the end of transmission. That is still a full transfer:
// it is answered with OK and recorded with 0 blocks.
TEST_F(QuarvKDevice, EmptyImageIsOnlyAnEndOfTransmission)
{
    start();
    ASSERT_TRUE(host.write(fwd_line(0x8000)));
    std::string answer;
    ASSERT_TRUE(send_image(host, "", &answer).ok);
    EXPECT_EQ(answer, "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0].blocks, 0);
}

// No fwd has set a start address, so the hash must run from 0. The expected bytes are erased up to
// the data area and seeded from there to the end of the second area.
TEST_F(QuarvKDevice, HashWithoutDownloadStartsAtZeroOverTheSeededAreas)
{
    start();
    const std::uint64_t len = vesksim::quarvk::kCalArea.end;
    std::string expected(len, '\xff');
    for (std::uint64_t a = vesksim::quarvk::kDataArea.start; a < len; ++a)
        expected[a] = static_cast<char>((a * 7 + 0x5A) & 0xFF);
    ASSERT_TRUE(host.write("hashq " + std::to_string(len) + " 0 0 \n"));
    EXPECT_EQ(host.read(38), "hashs " + sha256(expected));
    finish();
    EXPECT_TRUE(violations_text().empty()) << violations_text();
}

// Only the digest may differ: the answer keeps its prefix and its length of 38 bytes, so a host
// has to compare the hash to notice.
TEST_F(QuarvKDevice, WrongHashFaultGivesAnotherDigest)
{
    start(fault("wronghash"));
    ASSERT_TRUE(host.write(fwd_line(0)));
    const std::string image = image_bytes(1024, 1);
    ASSERT_TRUE(send_image(host, image, nullptr).ok);
    ASSERT_TRUE(host.write("hashq 1024 0 0 \n"));
    const std::string answer = host.read(38);
    // Must stop the test on a short answer, since substr(6) throws when the string has fewer than
    // 6 characters.
    ASSERT_EQ(answer.size(), 38u);
    EXPECT_EQ(answer.substr(0, 6), "hashs ");
    EXPECT_NE(answer.substr(6), sha256(image));
}

// ---------------------------------------------------------------------------------------------
TEST_F(QuarvKDevice, SectorAndChipErase)
{
    // The numbers are hex without a prefix: 0x1000 bytes from 0x2000. The range lies inside the
    // seeded areas, because erasing bytes that are already 0xFF would prove nothing.
    start();
    ASSERT_TRUE(host.write("seras 2000 1000 0 0\n"));
    EXPECT_EQ(host.read(2), "OK");
    {
        host.close();
        sim->stop();
        const auto& f = sim->flash(0).bytes();
        // Walks all the seeded bytes, so an erase that is too long, too short or shifted shows as
        // a wrong byte.
        for (std::uint64_t a = 0x1000; a < 0x5000; ++a) {
            const std::uint8_t want = (a >= 0x2000 && a < 0x3000) ? 0xFF : static_cast<std::uint8_t>((a * 7 + 0x5A) & 0xFF);
            ASSERT_EQ(f[a], want) << "at " << a;
        }
        const auto& r = sim->record(0);
        ASSERT_EQ(r.erases.size(), 1u);
        EXPECT_EQ(r.erases[0].offset, 0x2000u);
        EXPECT_EQ(r.erases[0].len, 0x1000u);
        EXPECT_FALSE(r.erases[0].chip);
    }
    // A new simulator brings the seed back, which gives the chip erase something to clear, and
    // starts a new record, so one erase is expected again.
    start();
    ASSERT_TRUE(host.write("ceras 0 0\n"));
    EXPECT_EQ(host.read(2), "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    const auto& f = sim->flash(0).bytes();
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(r.erases.size(), 1u);
    EXPECT_TRUE(r.erases[0].chip);
}

// kQuietWindow must run out before the held answer comes, or the first read would already see OK.
// The early ping is recorded as a violation, yet the erase still finishes and answers.
TEST_F(QuarvKDevice, EraseFaultHoldsTheAnswerAndEarlyBytesAreAViolation)
{
    start(fault("slowerase=0.4"));
    ASSERT_TRUE(host.write("seras 0 1000 0 0\n"));
    EXPECT_EQ(host.read(2, kQuietWindow), "");
    ASSERT_TRUE(host.write("ping\n"));  // too early: the erase has not answered
    EXPECT_EQ(host.read(2), "OK");
    finish();
    EXPECT_NE(violations_text().find("before the device answered"), std::string::npos) << violations_text();
}

// ---------------------------------------------------------------------------------------------
TEST_F(QuarvKDevice, NakFaultRefusesTheBlockThenTakesIt)
{
    // Block 2 is refused 3 times and then taken. The host thus sends 6 blocks in all, while the
    // record counts 3 taken and 3 refused.
    start(fault("nak=2,3"));
    const std::string image = image_bytes(3 * 1024, 7);
    ASSERT_TRUE(host.write(fwd_line(0x20000)));
    std::string answer;
    const SendResult sent = send_image(host, image, &answer);
    ASSERT_TRUE(sent.ok) << sent.why;
    EXPECT_EQ(sent.naks, 3);
    EXPECT_EQ(answer, "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0].naks, 3);
    EXPECT_EQ(r.transfers[0].blocks, 3);
    EXPECT_EQ(sim->flash(0).view(0x20000, image.size()), image);
}

// The device would refuse block 1 nine times, but the host gives up after 5 refusals and sends two
// CANs. The transfer ends as cancelled, which is allowed behaviour and not a violation.
TEST_F(QuarvKDevice, TwoCansCancelTheTransferWithoutViolation)
{
    start(fault("nak=1,9"));
    ASSERT_TRUE(host.write(fwd_line(0)));
    const SendResult sent = send_image(host, image_bytes(1024, 3), nullptr);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.naks, 5);
    sync_with_ping();  // back to commands after the cancel
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0].result, "cancelled");
    EXPECT_EQ(r.transfers[0].cans, 2);
}

// Steps through the blocks by hand instead of using send_image(), so the test knows that the line
// goes right after the second ACK.
TEST_F(QuarvKDevice, PullFaultTakesTheLineAway)
{
    start(fault("pull=2"));
    ASSERT_TRUE(host.write(fwd_line(0)));
    ASSERT_EQ(host.read(1), "C");
    for (std::uint8_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(host.write(make_block(n, image_bytes(1024, n))));
        // at(0) throws on an empty read, so a missing answer fails the test instead of reading
        // past the string.
        ASSERT_EQ(static_cast<std::uint8_t>(host.read(1).at(0)), kAck);
    }
    // The result is left unchecked because the line may already be gone; the empty read and
    // line_lost() are what count.
    host.write(make_block(3, image_bytes(1024, 3)));
    EXPECT_EQ(host.read(1), "");
    EXPECT_TRUE(host.line_lost());
    const auto& r = finish();
    EXPECT_TRUE(r.pulled);
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0].result, "pulled");
}

// The device hears and records the command as usual; only the answer is missing.
TEST_F(QuarvKDevice, SilentDeviceNeverAnswers)
{
    start(fault("silent"));
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(1, kQuietWindow), "");
    const auto& r = finish();
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].word, "ping");
    EXPECT_TRUE(r.violations.empty());
}

// No device behind the line: a stream of random bytes in which the bytes a host waits
// for are frequent, whatever the host writes; the host's bytes reach nothing.
TEST_F(QuarvKDevice, NoiseFaultCarriesAwaitedBytesAndHearsNothing)
{
    start(fault("noise"));
    ASSERT_TRUE(host.write("ping\n"));
    // If all byte values were equally likely, a given one would be missing from 600 bytes about
    // one time in ten, (255/256)^600. The search below relies on the awaited bytes coming more
    // often than that.
    const std::string heard = host.read(600);
    ASSERT_EQ(heard.size(), 600u);
    for (const char awaited : {char(0x06), char(0x15), 'C', '\r', '\n'})
        EXPECT_NE(heard.find(awaited), std::string::npos) << int(awaited);
    EXPECT_EQ(heard.find("ping"), std::string::npos);
    const auto& r = finish();
    // The ping must not turn up in the record either: nothing behind the line has read it as a
    // command.
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.violations.empty()) << violations_text();
}

// disc suits the stop because it has no answer of its own, so any byte that still comes afterwards
// is chatter.
TEST_F(QuarvKDevice, ZerosFaultChattersUntilTheHostWrites)
{
    start(fault("zeros"));
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(500), std::string(500, '\0'));
    ASSERT_TRUE(host.write("disc\n"));  // anything else stops the chatter
    // Zeros sent before the device saw disc may still be waiting. The pause lets them arrive and
    // discard_input() drops them, so the last read sees only what is sent after that.
    std::this_thread::sleep_for(kQuietWindow);
    host.discard_input();
    EXPECT_EQ(host.read(1, kQuietWindow), "");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
}

// Three gaps of 0.2 s make 0.6 s. Without a gap before the first zero it would be 0.4 s, so the
// 500 ms floor also checks that the first one waits.
TEST_F(QuarvKDevice, SlowZerosFaultTricklesSingleZerosUntilTheHostWrites)
{
    start(fault("slowzeros=0.2"));
    ASSERT_TRUE(host.write("ping\n"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.read(3, 5s), std::string(3, '\0'));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms) << "one zero a gap, not a flood";
    ASSERT_TRUE(host.write("disc\n"));
    std::this_thread::sleep_for(kQuietWindow);
    host.discard_input();
    EXPECT_EQ(host.read(1, kQuietWindow), "");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
}

// The simulator runs on while the host closes and opens the same path again. No ping is sent after
// that, so a quiet line means that the chatter ended with the close.
TEST_F(QuarvKDevice, ZerosFaultStopsWhenTheHostCloses)
{
    start(fault("zeros"));
    ASSERT_TRUE(host.write("ping\n"));
    EXPECT_EQ(host.read(100), std::string(100, '\0'));
    const std::string path = sim->path(0);
    host.close();
    std::this_thread::sleep_for(kQuietWindow);
    ASSERT_TRUE(host.open(path, kInit));
    host.discard_input();
    EXPECT_EQ(host.read(1, kQuietWindow), "");
}

// ---------------------------------------------------------------------------------------------
struct ViolationCase {
    const char* name;
    std::string bytes;
    const char* expected;
};

class ProtocolViolation : public QuarvKDevice, public ::testing::WithParamInterface<ViolationCase> {};

// The ping afterwards shows that the device has dealt with the bad bytes and is ready for commands
// again. It reads the first four bytes that arrive, so a case that drew some other answer would
// fail there.
TEST_P(ProtocolViolation, IsRecorded)
{
    start();
    ASSERT_TRUE(host.write(GetParam().bytes));
    sync_with_ping();
    const auto& r = finish();
    ASSERT_FALSE(r.violations.empty());
    EXPECT_NE(violations_text().find(GetParam().expected), std::string::npos) << violations_text();
}

// The blank at the end matters both ways: fwd and hashq are malformed without it, ucfg and ping
// with it. The stray ACK has no newline, so the ping that follows must still be read as a command
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Commands, ProtocolViolation,
    ::testing::Values(ViolationCase{"unknown", "foo\n", "unknown command"},
                      ViolationCase{"empty_line", "\n", "unknown command"},
                      ViolationCase{"fwd_without_blank", "fwd 0 1 4000\n", "malformed fwd"},
                      ViolationCase{"fwd_upper_hex", "fwd 0 1 4A00 \n", "malformed fwd"},
                      ViolationCase{"fwd_bad_pin", "fwd 0 5 0 \n", "malformed fwd"},
                      ViolationCase{"hashq_without_blank", "hashq 5000 0 0\n", "malformed hashq"},
                      ViolationCase{"ucfg_parity", "ucfg 1500000 3 0\n", "malformed ucfg"},
                      ViolationCase{"ucfg_trailing_blank", "ucfg 1500000 0 0 \n", "malformed ucfg"},
                      ViolationCase{"seras_prefix", "seras 0x2000 1000 0 0\n", "malformed seras"},
                      ViolationCase{"ping_blank", "ping \n", "malformed ping"},
                      ViolationCase{"carriage_return", "ping\r\n", "unexpected byte"},
                      ViolationCase{"stray_ack", "\x06", "outside a command"}),
    [](const auto& info) { return std::string(info.param.name); });

// The range starts inside the 4 MiB flash, but 0x3ff000 + 0x2000 is 0x401000, which is 0x1000 past
// the end. It is refused whole, so no erase is recorded for the part that would fit.
TEST_F(QuarvKDevice, EraseOutsideTheFlashAnswersNotOk)
{
    start();
    ASSERT_TRUE(host.write("seras 3ff000 2000 0 0\n"));
    EXPECT_EQ(host.read(2), "ER");
    const auto& r = finish();
    EXPECT_TRUE(r.erases.empty());
    EXPECT_NE(violations_text().find("past the flash end"), std::string::npos) << violations_text();
}

struct BlockFaultCase {
    const char* name;
    std::string block;
    std::uint8_t answer;
    const char* expected;
};

class BadBlock : public QuarvKDevice, public ::testing::WithParamInterface<BlockFaultCase> {};

// Waits for the device's C, then sends a single faulty block. A damaged block is answered with
// NAK, which invites a resend; a wrong block number gets CAN, since sending the same block again
// would not help.
TEST_P(BadBlock, IsRefusedAndRecorded)
{
    start();
    ASSERT_TRUE(host.write(fwd_line(0)));
    ASSERT_EQ(host.read(1), "C");
    ASSERT_TRUE(host.write(GetParam().block));
    const std::string a = host.read(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(a[0]), GetParam().answer);
    finish();
    EXPECT_NE(violations_text().find(GetParam().expected), std::string::npos) << violations_text();
}

// For block 1 the third byte would be 0xFE. The CRC covers only the data, so it stays right and
// the complement is the one thing wrong.
std::string bad_complement()
{
    std::string b = make_block(1, "x");
    b[2] = 0x00;
    return b;
}

INSTANTIATE_TEST_SUITE_P(Blocks, BadBlock,
                         ::testing::Values(BlockFaultCase{"bad_crc", make_block(1, "x", true), kNak, "bad CRC"},
                                           BlockFaultCase{"bad_complement", bad_complement(), kNak, "complement"},
                                           BlockFaultCase{"out_of_sequence", make_block(2, "x"), kCan, "out of sequence"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that missed an ACK sends the block again. The device has to acknowledge it, or the host
// would be stuck, but must not store it a second time.
TEST_F(QuarvKDevice, RepeatedBlockIsAcknowledgedAndDropped)
{
    start();
    ASSERT_TRUE(host.write(fwd_line(0x30000)));
    ASSERT_EQ(host.read(1), "C");
    const std::string first = make_block(1, image_bytes(1024, 1));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(host.write(first));
        ASSERT_EQ(static_cast<std::uint8_t>(host.read(1).at(0)), kAck);
    }
    ASSERT_TRUE(host.write(std::string(1, static_cast<char>(kEot))));
    EXPECT_EQ(static_cast<std::uint8_t>(host.read(1).at(0)), kAck);
    EXPECT_EQ(host.read(2), "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    EXPECT_EQ(r.transfers.at(0).blocks, 1);
    EXPECT_EQ(r.transfers.at(0).repeats, 1);
    // A second copy would have been stored here, right behind the first block.
    EXPECT_EQ(sim->flash(0).bytes()[0x30000 + 1024], 0xFF);
}

// ---------------------------------------------------------------------------------------------
TEST_F(QuarvKDevice, PacedDeviceTakesAtLeastTheLineTime)
{
    // No ucfg is sent, so the transfer runs at the initial rate: 3 * 1029 * 10 / 115200 is about
    // 0.27 s at the least.
    start({}, true);
    const std::size_t blocks = 3;
    ASSERT_TRUE(host.write(fwd_line(0)));
    std::string answer;
    ASSERT_TRUE(send_image(host, image_bytes(blocks * 1024, 5), &answer).ok);
    EXPECT_EQ(answer, "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    // Every block is 1029 bytes of 10 bits on a 115200 bit/s line; a paced device cannot be faster.
    const double line_seconds = static_cast<double>(blocks * 1029 * 10) / kInit;
    EXPECT_GE(r.transfers.at(0).seconds(), line_seconds);
}

}  // namespace

namespace {

// Builds the 133-byte block by hand: start byte 0x01, number 1, its complement 0xFE, 128 data
// bytes and the CRC with its high byte first.
TEST_F(QuarvKDevice, ShortBlocksAreTakenToo)
{
    start();
    ASSERT_TRUE(host.write(fwd_line(0x40000)));
    ASSERT_EQ(host.read(1), "C");
    const std::string data = image_bytes(128, 9);
    std::string block;
    block += '\x01';
    block += '\x01';
    block += '\xfe';
    block += data;
    const std::uint16_t crc = crc16_ccitt_zero(data);
    block += static_cast<char>(crc >> 8);
    block += static_cast<char>(crc & 0xFF);
    ASSERT_TRUE(host.write(block));
    ASSERT_EQ(static_cast<std::uint8_t>(host.read(1).at(0)), kAck);
    ASSERT_TRUE(host.write(std::string(1, static_cast<char>(kEot))));
    ASSERT_EQ(static_cast<std::uint8_t>(host.read(1).at(0)), kAck);
    EXPECT_EQ(host.read(2), "OK");
    const auto& r = finish();
    EXPECT_TRUE(r.violations.empty()) << violations_text();
    EXPECT_EQ(sim->flash(0).view(0x40000, 128), data);
    // The byte after the data is still erased, so a short block takes up 128 bytes and not 1024.
    EXPECT_EQ(sim->flash(0).bytes()[0x40000 + 128], 0xFF);
}

// Serves three hosts at the same time with images of different content and size, all at the same
// offset, so a mix-up between devices would show in the flash.
TEST(QuarvKDevices, EachDeviceKeepsItsOwnFlashAndTheRecordSumsThem)
{
    constexpr int kDevices = 3;
    SimOptions o;
    o.count = kDevices;
    o.flash_size = 0x100000;
    Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    std::vector<std::string> images;
    std::vector<std::thread> hosts;
    // Each thread writes its own element. That needs int: vector<bool> packs its elements into
    // shared bits, and writing them from several threads would be a data race.
    std::vector<int> ok(kDevices, 0);
    // All images must exist before the first thread starts, because the threads read this vector
    // by reference and push_back may move its contents.
    for (int i = 0; i < kDevices; ++i)
        images.push_back(image_bytes(static_cast<std::size_t>(2048 * (i + 1)), static_cast<unsigned>(100 + i)));
    for (int i = 0; i < kDevices; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run. A host
        // that fails just returns and leaves its ok at 0 for the check after the join.
        hosts.emplace_back([&, i] {
            TestHost h;
            if (!h.open(sim.path(i), kInit) || !h.write("fwd 0 0 8000 \n"))
                return;
            std::string answer;
            ok[static_cast<std::size_t>(i)] = send_image(h, images[static_cast<std::size_t>(i)], &answer).ok && answer == "OK";
        });
    }
    for (auto& t : hosts)
        t.join();
    // Comes after the joins, so that no host is still talking, and before any look at the flash or
    // the record.
    sim.stop();
    std::size_t blocks = 0;
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_TRUE(ok[static_cast<std::size_t>(i)]) << "device " << i;
        EXPECT_EQ(sim.flash(i).view(0x8000, images[static_cast<std::size_t>(i)].size()), images[static_cast<std::size_t>(i)]);
        blocks += images[static_cast<std::size_t>(i)].size() / 1024;
    }
    const QJsonObject rec = sim.record_json();
    // The default of -1 keeps a missing key from passing as 0 violations.
    EXPECT_EQ(rec["violations_total"].toInt(-1), 0);
    // The turnarounds of all devices are summed, one for each block: 2 + 4 + 6 = 12.
    EXPECT_EQ(rec["turnaround_us"].toObject()["count"].toInt(), static_cast<int>(blocks));
    EXPECT_EQ(rec["devices"].toArray().size(), kDevices);
}

}  // namespace
