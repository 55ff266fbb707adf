// XMODEM-1K sender against a scripted receiver on the fake port: framing, the start,
// retry and end rules, cancellation, progress, and a pulled cable.
#include "soc/xmodem.h"

#include "fake_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

using namespace vesk;
namespace xp = vesk::xmodem_peer;
using Result = XmodemSender::Result;
using Progress = std::tuple<int, int, int>;

namespace {

const QByteArray ack(1, xp::ACK);
const QByteArray nak(1, xp::NAK);
const QByteArray can(1, xp::CAN);
const QByteArray eot(1, xp::EOT);
const QByteArray silence;
const QByteArray cancel_pair(2, xp::CAN);

// Distinct bytes in every position of a block, the fill byte among them.
QByteArray image(qsizetype size)
{
    QByteArray b(size, '\0');
    // The i / 1024 term sets neighbouring blocks apart: 7 * 1024 is a multiple of 256, so without
    // it all blocks would hold the same bytes and a swapped or repeated block would go unnoticed.
    // Byte 0 is 3 and byte 1024 is 4. The pattern comes round again after 256 blocks.
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 1024 + 3) & 0xFF);
    return b;
}

// A receiver that answers each block write and each EOT from a script; past the end
// of a script it acknowledges. Everything it was sent is on the fake port.
class Receiver {
public:
    // Each write of a block uses up one entry, a resend included, so a script lists answers by
    // attempt and not by block.
    std::deque<QByteArray> block_answers;
    std::deque<QByteArray> eot_answers;
    // Counts each EOT write, retries included, whatever the script answers to it.
    int eots = 0;

    explicit Receiver(FakePort& port)
    {
        // The callback holds this object's address, so a Receiver must stay where it was built for
        // as long as the port is written to; a copy would leave the port using the first object's
        // scripts.
        port.device([this](const QByteArray& w) -> QByteArray {
            // EOT is matched as a whole write and a block by its first byte, so this relies on the
            // sender putting each of them out in one write of its own.
            if (w == eot) {
                ++eots;
                return next(eot_answers);
            }
            if (!w.isEmpty() && w[0] == xp::STX)
                return next(block_answers);
            // The sender's closing pair of CAN bytes ends here: it gets no answer and takes
            // nothing from either script.
            return {};
        });
    }

private:
    static QByteArray next(std::deque<QByteArray>& script)
    {
        if (script.empty())
            return ack;
        QByteArray a = script.front();
        script.pop_front();
        return a;
    }
};

// Holds one sender and one scripted receiver on the same port. A test feeds the start byte and
// fills the scripts first, then calls send(), which runs the transfer to its end in the test's own
// thread.
class XmodemTest : public ::testing::Test {
protected:
    // Must stay declared ahead of the receiver and the sender, since both are built from a
    // reference to it.
    FakePort port;
    Receiver receiver{port};
    XmodemSender sender{port};
    // Grows across calls: a test that sends twice finds the reports of both transfers here.
    std::vector<Progress> progress;

    Result send(QByteArrayView content)
    {
        return sender.send(content, [this](int total, int ok, int errors) { progress.emplace_back(total, ok, errors); });
    }

    // Picks the blocks out of all that was written, in order and with resends, so its size is the
    // number of attempts and not of distinct blocks.
    QList<QByteArray> block_writes() const
    {
        QList<QByteArray> blocks;
        for (const QByteArray& w : port.writes())
            if (!w.isEmpty() && w[0] == xp::STX)
                blocks << w;
        return blocks;
    }
};

// ---------------------------------------------------------------- framing

struct FramingCase {
    const char* name;
    qsizetype size;
    int blocks;
    // Found by GoogleTest through the argument's type; it prints the case's name where the default
    // would dump the struct's raw bytes.
    friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class XmodemFraming : public XmodemTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(XmodemFraming, sends_whole_blocks_numbered_from_one_with_fill_and_valid_crc)
{
    const FramingCase& c = GetParam();
    const QByteArray content = image(c.size);
    // The request is queued before send() starts, as from a receiver already waiting. "C" asks for
    // CRC blocks, where a NAK would ask for the one-byte sum.
    port.feed("C");

    ASSERT_EQ(send(content), Result::Sent);
    EXPECT_TRUE(sender.crc_mode());

    const QList<QByteArray> blocks = block_writes();
    ASSERT_EQ(blocks.size(), c.blocks);
    QByteArray received;
    for (int i = 0; i < blocks.size(); ++i) {
        const auto frame = xp::parse(blocks[i]);
        ASSERT_TRUE(frame) << "block " << i << " is not one write of 1029 bytes";
        // Numbering starts at 1 and keeps the low eight bits: index 254 gives 255, index 255 gives
        // 0, and the last of 300 blocks, index 299, gives 44.
        EXPECT_EQ(frame->number, quint8((i + 1) & 0xFF)) << "block " << i;
        EXPECT_TRUE(frame->complement_ok) << "block " << i;
        EXPECT_TRUE(frame->check_ok) << "block " << i;
        received += frame->data;
    }
    EXPECT_EQ(received.left(c.size), content);
    // What follows the content is fill and nothing else: 1023 bytes for the one-byte image, none
    // for 1024 or 2048. For the empty image both sides are empty.
    EXPECT_EQ(received.mid(c.size), QByteArray(received.size() - c.size, 0x1A));
    // Nothing but the blocks and one EOT, each its own write.
    EXPECT_EQ(port.writes().size(), c.blocks + 1);
    EXPECT_EQ(port.writes().back(), eot);
}

// Sizes sit on both sides of a block's edge: 1023 and 1024 bytes both make one block, 1025 makes
// two. The 300-block case carries the number past its eight bits.
INSTANTIATE_TEST_SUITE_P(Sizes, XmodemFraming,
                         ::testing::Values(FramingCase{"empty_sends_only_eot", 0, 0},
                                           FramingCase{"one_byte", 1, 1},
                                           FramingCase{"one_short_of_a_block", 1023, 1},
                                           FramingCase{"exactly_one_block_gets_no_extra", 1024, 1},
                                           FramingCase{"one_over_a_block", 1025, 2},
                                           FramingCase{"two_blocks_without_fill", 2048, 2},
                                           FramingCase{"block_numbers_wrap_past_255", 300 * 1024, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmodemTest, block_number_after_255_is_0_then_1)
{
    port.feed("C");
    ASSERT_EQ(send(image(258 * 1024)), Result::Sent);
    const QList<QByteArray> blocks = block_writes();
    ASSERT_EQ(blocks.size(), 258);
    EXPECT_EQ(quint8(blocks[254][1]), 255);
    EXPECT_EQ(quint8(blocks[255][1]), 0);
    // The third byte is the complement of the number, so it has to wrap along with it: number 0
    // goes with 255.
    EXPECT_EQ(quint8(blocks[255][2]), 255);
    EXPECT_EQ(quint8(blocks[256][1]), 1);
}

TEST_F(XmodemTest, nak_start_selects_the_one_byte_sum_in_1028_byte_blocks)
{
    const QByteArray content = image(1500);
    port.feed(nak);

    ASSERT_EQ(send(content), Result::Sent);
    EXPECT_FALSE(sender.crc_mode());
    const QList<QByteArray> blocks = block_writes();
    ASSERT_EQ(blocks.size(), 2);
    for (const QByteArray& b : blocks) {
        const auto frame = xp::parse(b, /*crc=*/false);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->check_ok);
    }
    // The second block carries the last 476 bytes of the 1500; the rest of its 1024 is fill, which
    // left() cuts away before the comparison.
    EXPECT_EQ(xp::parse(blocks[1], false)->data.left(1500 - 1024), content.mid(1024));
}

TEST(XmodemChecks, crc16_and_sum_match_known_values)
{
    EXPECT_EQ(XmodemSender::crc16("123456789"), 0x31C3);
    EXPECT_EQ(XmodemSender::crc16(""), 0);
    // The sum keeps its low byte only: 0xFF + 0x02 + 0x10 is 0x111, which leaves 0x11.
    EXPECT_EQ(XmodemSender::checksum("\xFF\x02\x10"), 0x11);
}

// ---------------------------------------------------------------- exchanges

struct ExchangeCase {
    const char* name;
    QByteArray start;                       // what the receiver sent before the transfer
    std::vector<QByteArray> block_answers;  // answer to each block write, in order; then ACK
    std::vector<QByteArray> eot_answers;    // answer to each EOT; then ACK
    qsizetype size;
    Result result;
    // Attempts, not distinct blocks: four NAKs and then an ACK for a 1000-byte image make 5.
    int block_writes;
    int eot_writes;
    bool cancelled_by_sender;  // ends with two CAN bytes
    // Expected only for a CAN that comes before the transfer starts; a CAN that answers a block
    // counts as a plain error and prints nothing.
    bool received_can;         // "received CAN" on standard error
    friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class XmodemExchange : public XmodemTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(XmodemExchange, outcome_retries_and_wire_bytes)
{
    const ExchangeCase& c = GetParam();
    port.feed(c.start);
    receiver.block_answers.assign(c.block_answers.begin(), c.block_answers.end());
    receiver.eot_answers.assign(c.eot_answers.begin(), c.eot_answers.end());

    ::testing::internal::CaptureStderr();
    const Result r = send(image(c.size));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(block_writes().size(), c.block_writes);
    EXPECT_EQ(receiver.eots, c.eot_writes);
    EXPECT_EQ(port.written().endsWith(cancel_pair), c.cancelled_by_sender);
    EXPECT_EQ(err.find("received CAN") != std::string::npos, c.received_can) << err;
    if (c.cancelled_by_sender) {
        // endsWith() would also accept two writes of one byte each; comparing the last write rules
        // that out.
        EXPECT_EQ(port.writes().back(), cancel_pair) << "the two CAN bytes are one write after everything else";
    }
}

const QByteArray junk = QByteArrayLiteral("x");

// Start, block and EOT each allow four failures and give up at the fifth. Before the start, one
// CAN counts as a failure, so CAN and four junk bytes reach the limit; a second CAN ends the
// transfer at once, even with junk between. That end and an EOT at the start send no CAN pair
// back, while giving up at the limit does. The count is per block: 2048 bytes with four NAKs on
// each of two blocks still arrive, in 10 writes.
INSTANTIATE_TEST_SUITE_P(
    Rules, XmodemExchange,
    ::testing::Values(
        ExchangeCase{"receiver_acks_every_block", "C", {}, {}, 3000, Result::Sent, 3, 1, false, false},
        ExchangeCase{"nak_then_ack_resends_the_block", "C", {nak, ack}, {}, 1000, Result::Sent, 2, 1, false, false},
        ExchangeCase{"four_naks_then_ack_is_delivered", "C", {nak, nak, nak, nak, ack}, {}, 1000, Result::Sent, 5, 1,
                     false, false},
        ExchangeCase{"fifth_nak_gives_up_with_two_can", "C", {nak, nak, nak, nak, nak}, {}, 1000, Result::GaveUp, 5, 0,
                     true, false},
        ExchangeCase{"silent_receiver_after_a_block_gives_up", "C",
                     {silence, silence, silence, silence, silence}, {}, 1000, Result::GaveUp, 5, 0, true, false},
        ExchangeCase{"junk_and_can_answers_count_as_errors", "C", {junk, can, ack}, {}, 1000, Result::Sent, 3, 1,
                     false, false},
        ExchangeCase{"error_count_starts_again_for_each_block", "C",
                     {nak, nak, nak, nak, ack, nak, nak, nak, nak, ack}, {}, 2048, Result::Sent, 10, 1, false, false},
        ExchangeCase{"single_can_at_start_counts_one_error", can + "C", {}, {}, 10, Result::Sent, 1, 1, false, true},
        ExchangeCase{"double_can_at_start_ends_at_once", can + can + "C", {}, {}, 10, Result::GaveUp, 0, 0, false,
                     true},
        ExchangeCase{"can_junk_can_at_start_ends_at_once", can + junk + can, {}, {}, 10, Result::GaveUp, 0, 0, false,
                     true},
        ExchangeCase{"eot_at_start_ends_at_once", eot + "C", {}, {}, 10, Result::GaveUp, 0, 0, false, false},
        ExchangeCase{"four_junk_bytes_before_start_are_tolerated", "xyzwC", {}, {}, 10, Result::Sent, 1, 1, false,
                     false},
        ExchangeCase{"fifth_junk_byte_before_start_gives_up", "xyzwvC", {}, {}, 10, Result::GaveUp, 0, 0, true, false},
        ExchangeCase{"can_plus_four_junk_bytes_gives_up", can + "xyzw" + "C", {}, {}, 10, Result::GaveUp, 0, 0, true,
                     true},
        ExchangeCase{"silent_receiver_never_starts", "", {}, {}, 10, Result::GaveUp, 0, 0, true, false},
        ExchangeCase{"eot_answered_late_is_resent", "C", {}, {nak, silence, junk, nak, ack}, 10, Result::Sent, 1, 5,
                     false, false},
        ExchangeCase{"eot_never_acknowledged_gives_up", "C", {}, {nak, nak, nak, nak, nak}, 10, Result::GaveUp, 1, 5,
                     true, false},
        ExchangeCase{"empty_content_sends_no_block", "C", {}, {}, 0, Result::Sent, 0, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmodemTest, silent_receiver_leaves_only_two_can_on_the_wire)
{
    EXPECT_EQ(send(image(10)), Result::GaveUp);
    EXPECT_EQ(port.written(), cancel_pair);
    // One read for each failed wait, so the limit of five holds for silence as it does for junk.
    EXPECT_EQ(std::count(port.events().begin(), port.events().end(), QStringLiteral("read")), 5);
}

TEST_F(XmodemTest, resent_block_is_identical_to_the_first_attempt)
{
    port.feed("C");
    // All three answers belong to the first block; the second finds the script empty and is
    // acknowledged at once, which makes four writes.
    receiver.block_answers = {nak, junk, ack};
    ASSERT_EQ(send(image(1100)), Result::Sent);
    const QList<QByteArray> blocks = block_writes();
    ASSERT_EQ(blocks.size(), 4);
    EXPECT_EQ(blocks[1], blocks[0]);
    EXPECT_EQ(blocks[2], blocks[0]);
    EXPECT_EQ(quint8(blocks[3][1]), 2);
}

// ---------------------------------------------------------------- progress

TEST_F(XmodemTest, progress_reports_taken_delivered_and_failed_attempts_after_every_answer)
{
    port.feed("C");
    receiver.block_answers = {ack, nak, ack, nak, nak};
    ASSERT_EQ(send(image(3 * 1024)), Result::Sent);
    // The third figure belongs to the current block: it is 2 at the end, not 3, because the third
    // block starts its count afresh. An ACK leaves it as it stands, and the EOT's answer adds no
    // report.
    EXPECT_THAT(progress, ::testing::ElementsAre(Progress{1, 1, 0}, Progress{2, 1, 1}, Progress{2, 2, 1},
                                                 Progress{3, 2, 1}, Progress{3, 2, 2}, Progress{3, 3, 2}));
}

TEST_F(XmodemTest, progress_of_a_block_that_hits_the_limit_ends_at_five_failures)
{
    port.feed("C");
    receiver.block_answers = {nak, nak, nak, nak, nak};
    ASSERT_EQ(send(image(100)), Result::GaveUp);
    EXPECT_THAT(progress, ::testing::ElementsAre(Progress{1, 0, 1}, Progress{1, 0, 2}, Progress{1, 0, 3},
                                                 Progress{1, 0, 4}, Progress{1, 0, 5}));
}

TEST_F(XmodemTest, no_progress_callback_is_fine)
{
    port.feed("C");
    // One NAK takes the sender through both a failed and a delivered attempt without a callback to
    // call.
    receiver.block_answers = {nak};
    EXPECT_EQ(sender.send(image(2000)), Result::Sent);
}

// ---------------------------------------------------------------- port failures

TEST_F(XmodemTest, cable_pulled_mid_block_is_a_port_failure_not_a_give_up)
{
    port.feed("C");
    // Two whole frames of 1029 bytes pass and the third breaks off after 100, at byte 2158.
    port.fail_after(2 * XmodemSender::crc_frame_size + 100);
    EXPECT_EQ(send(image(5000)), Result::PortFailed);
    EXPECT_FALSE(sender.port_error().isEmpty());
    // An exact size also shows that no CAN pair follows on a dead port, and the cut block brings
    // no progress report.
    EXPECT_EQ(port.written().size(), 2 * XmodemSender::crc_frame_size + 100);
    EXPECT_THAT(progress, ::testing::ElementsAre(Progress{1, 1, 0}, Progress{2, 2, 0}));
}

TEST_F(XmodemTest, port_failing_while_waiting_for_the_start_is_a_port_failure)
{
    port.fail_reads();
    EXPECT_EQ(send(image(10)), Result::PortFailed);
    EXPECT_TRUE(port.written().isEmpty());
}

TEST_F(XmodemTest, one_sender_runs_two_transfers_with_the_check_each_receiver_asks)
{
    port.feed(nak);
    ASSERT_EQ(send(image(10)), Result::Sent);
    EXPECT_FALSE(sender.crc_mode());
    port.feed("C");
    ASSERT_EQ(send(image(10)), Result::Sent);
    // The check is chosen anew in each send(); the sum mode left by the first transfer must not
    // carry over to the second.
    EXPECT_TRUE(sender.crc_mode());
    EXPECT_TRUE(xp::parse(block_writes().back(), true));
}

} // namespace

// ---------------------------------------------------------------- stop

// The stop flag raised at some point of a transfer: no more block or EOT goes out,
// the wire ends with two CAN bytes, and the result says it was stopped.
struct StopCase {
    const char* name;
    int stop_after_progress;  // progress reports before the flag goes up; -1: before the start
    int blocks_sent;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class XmodemStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(XmodemStop, a_raised_stop_flag_ends_the_transfer_with_two_can)
{
    const StopCase& c = GetParam();
    FakePort port;
    Receiver receiver{port};
    // The sender gets this flag's address, so it is declared first and outlives the sender. With
    // -1 it is up from the beginning, and the "C" already waiting must not start a transfer.
    std::atomic<bool> stop{c.stop_after_progress < 0};
    XmodemSender sender{port, &stop};
    port.feed("C");
    int reports = 0;
    const Result r = sender.send(image(4 * 1024), [&](int, int, int) {
        // Reports come once per answer and each block here is acknowledged at first try, so report
        // 2 means two blocks delivered. With -1 the comparison never holds.
        if (++reports == c.stop_after_progress)
            stop = true;
    });
    EXPECT_EQ(r, Result::Stopped);
    EXPECT_TRUE(port.written().endsWith(cancel_pair));
    EXPECT_EQ(receiver.eots, 0);
    int blocks = 0;
    for (const QByteArray& w : port.writes())
        blocks += !w.isEmpty() && w[0] == xp::STX;
    EXPECT_EQ(blocks, c.blocks_sent);
}

// The last case raises the flag with all four blocks delivered: the EOT is still held back, so the
// receiver is not told that the transfer is complete.
INSTANTIATE_TEST_SUITE_P(Points, XmodemStop,
                         ::testing::Values(StopCase{"before_the_receiver_starts", -1, 0},
                                           StopCase{"after_the_second_block", 2, 2},
                                           StopCase{"after_the_last_block", 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

