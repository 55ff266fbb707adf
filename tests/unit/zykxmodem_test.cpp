// ZYKXMODEM on the fake port: every byte layout, short and long form, the sequence
// wrap, the 0xFF fill, the pause after each frame, the retry rules and the bounds of
// every wait. Frames are read back by a parser written from the wire rules alone.
#include "soc/zykxmodem.h"

#include "fake_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vesk;
using namespace std::chrono_literals;

namespace {

constexpr char NAK = 0x15;
constexpr char ACK = 0x06;
constexpr char EOT = 0x04;

QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list)
        b += char(v);
    return b;
}

// One address-carrying frame as the device sees it.
struct Frame {
    char start = 0;
    quint8 seq = 0;
    bool complement_ok = false;
    quint32 addr = 0;
    QByteArray data;
    bool sum_ok = false;
};

std::optional<Frame> parse(const QByteArray& w)
{
    if (w.isEmpty() || (w[0] != 0x01 && w[0] != 0x02))
        return std::nullopt;
    const qsizetype data_len = w[0] == 0x02 ? 1024 : 128;
    if (w.size() != 3 + 4 + data_len + 1)
        return std::nullopt;
    Frame f;
    f.start = w[0];
    f.seq = quint8(w[1]);
    f.complement_ok = quint8(w[2]) == quint8(255 - f.seq);
    for (int i = 0; i < 4; ++i)
        f.addr |= quint32(quint8(w[3 + i])) << (8 * i);
    f.data = w.mid(7, data_len);
    unsigned sum = 0;
    for (qsizetype i = 3; i < 7 + data_len; ++i)
        sum += quint8(w[i]);
    f.sum_ok = quint8(sum) == quint8(w.back());
    return f;
}

QByteArray source(qsizetype n)
{
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 7 + i / 1024) & 0x7F);  // never 0xFF, so the fill shows
    return b;
}

class Link : public ::testing::Test {
protected:
    ZYKXMODEM make(ZYKXMODEM::Mode mode = ZYKXMODEM::Mode::Xmodem1k, quint8 init_idx = 13)
    {
        ZYKXMODEM link([this](qsizetype n) { return port.read(n); }, [this](QByteArrayView b) { port.write(b); },
                       [this](std::chrono::milliseconds t) { port.pause(t); }, mode, char(0xFF), init_idx);
        link.set_now([this] { return port.time_now(); });  // waits run on the port's virtual clock
        link.set_trailing([this] { return port.read_waiting(); });
        return link;
    }
    // A device that acknowledges every frame and the EOT.
    void acknowledging()
    {
        port.device([](const QByteArray& w) { return parse(w) || w == QByteArray(1, EOT) ? QByteArray(1, ACK) : QByteArray(); });
    }
    QList<Frame> frames() const
    {
        QList<Frame> out;
        for (const QByteArray& w : port.writes())
            if (auto f = parse(w))
                out << *f;
        return out;
    }
    FakePort port;
};

TEST_F(Link, frames_carry_sequence_address_fill_and_sum)
{
    struct Case {
        qsizetype size;
        int frames;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1023, 1}, Case{1024, 1}, Case{1025, 2}, Case{3000, 3}}) {
        port = FakePort();
        acknowledging();
        std::vector<std::array<int, 3>> calls;
        ZYKXMODEM link = make();
        const QByteArray src = source(c.size);
        ASSERT_TRUE(link.trans(src, 0x08000000, 4, [&](int t, int s, int e) { calls.push_back({t, s, e}); }));
        const QList<Frame> got = frames();
        ASSERT_EQ(got.size(), c.frames) << c.size;
        QByteArray joined;
        for (int i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, 0x02);
            EXPECT_EQ(got[i].seq, quint8(i + 1));
            EXPECT_TRUE(got[i].complement_ok);
            EXPECT_TRUE(got[i].sum_ok);
            EXPECT_EQ(got[i].addr, 0x08000000u + quint32(i) * 1024);
            EXPECT_EQ(calls[size_t(i)], (std::array<int, 3>{i + 1, i + 1, 0}));
            joined += got[i].data;
        }
        EXPECT_EQ(joined, src + QByteArray(joined.size() - src.size(), char(0xFF))) << "the fill is 0xFF";
        EXPECT_EQ(calls.size(), size_t(c.frames)) << "an empty source never calls back";
        EXPECT_EQ(port.writes().back(), QByteArray(1, EOT));
        EXPECT_EQ(port.writes().size(), c.frames + 1);
        // A pause after every frame, none after the EOT.
        EXPECT_EQ(port.pauses(), std::vector<FakePort::ms>(size_t(c.frames), 20ms));
    }
}

TEST_F(Link, short_blocks_use_soh_and_136_byte_frames)
{
    acknowledging();
    ZYKXMODEM link = make(ZYKXMODEM::Mode::Xmodem);
    ASSERT_TRUE(link.trans(source(129), 0x82000));
    const QList<Frame> got = frames();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(port.writes()[0].size(), 136);
    EXPECT_EQ(got[1].start, 0x01);
    EXPECT_EQ(got[1].addr, 0x82000u + 128);
    EXPECT_EQ(got[1].data, source(129).mid(128) + QByteArray(127, char(0xFF)));
}

TEST_F(Link, sequence_wraps_from_255_to_0_while_the_address_keeps_counting)
{
    acknowledging();
    ZYKXMODEM link = make();
    ASSERT_TRUE(link.trans(source(257 * 1024), 0x10000000));
    const QList<Frame> got = frames();
    ASSERT_EQ(got.size(), 257);
    EXPECT_EQ(got[254].seq, 255);
    EXPECT_EQ(got[255].seq, 0);
    EXPECT_EQ(got[256].seq, 1);
    EXPECT_EQ(got[256].addr, 0x10000000u + 256 * 1024);
}

TEST_F(Link, retry_rules)
{
    struct Case {
        const char* name;
        int retry;
        QList<QByteArray> answers;  // to the frames of block 1, in order; then ACK
        bool ok;
        int writes_of_block;
        std::vector<int> error_counts;
    };
    const QByteArray nak(1, NAK);
    const QByteArray ack(1, ACK);
    const Case cases[] = {
        {"ack", 4, {ack}, true, 1, {0}},
        {"nak_then_ack", 4, {nak, ack}, true, 2, {1, 1}},
        {"nak_four_times_then_ack", 4, {nak, nak, nak, nak, ack}, true, 5, {1, 2, 3, 4, 4}},
        {"nak_to_the_limit", 4, QList<QByteArray>(5, nak), false, 5, {1, 2, 3, 4, 5}},
        // A byte that is neither ACK nor NAK is not this receiver: the transfer ends at once.
        {"junk_ends_the_transfer", 4, {"x", ack}, false, 1, {}},
        {"a_start_byte_ends_the_transfer", 5000, {"C", ack}, false, 1, {}},
        // An ACK with more bytes behind it is a line that carries more than the answer.
        {"ack_with_bytes_behind_it_ends_the_transfer", 5000, {ack + "\r\n", ack}, false, 1, {}},
        // Beacons behind the ACK are the device's own: passed over.
        {"ack_with_beacons_behind_it", 4, {ack + nak + nak}, true, 1, {0}},
        {"many_naks_for_a_large_limit", 5000, QList<QByteArray>(20, nak) << ack, true, 21, {}},
        // A silent device ends the transfer after five silent attempts, whatever the limit.
        {"silence_with_a_large_limit", 5000, QList<QByteArray>(10, QByteArray()), false, 5, {1, 2, 3, 4, 5}},
        {"silence_is_counted_in_a_row", 5000,
         {QByteArray(), QByteArray(), QByteArray(), QByteArray(), nak, QByteArray(), ack}, true, 7, {}},
    };
    for (const Case& c : cases) {
        port = FakePort();
        int frame_writes = 0;
        port.device([&](const QByteArray& w) -> QByteArray {
            if (w == QByteArray(1, EOT))
                return ack;
            if (!parse(w))
                return {};
            ++frame_writes;
            return frame_writes <= c.answers.size() ? c.answers[frame_writes - 1] : ack;
        });
        std::vector<int> errors;
        ZYKXMODEM link = make();
        EXPECT_EQ(link.trans(source(10), 0, c.retry, [&](int, int, int e) { errors.push_back(e); }), c.ok) << c.name;
        EXPECT_EQ(frame_writes, c.writes_of_block) << c.name;
        if (!c.error_counts.empty()) {
            EXPECT_EQ(errors, c.error_counts) << c.name;
        }
        const QByteArray tail = port.written().right(2);
        EXPECT_EQ(tail == bytes({0x18, 0x18}), !c.ok) << c.name << ": two CAN bytes only when giving up";
        if (!c.ok) {
            EXPECT_FALSE(port.written().contains(EOT)) << c.name;
        }
    }
}

TEST_F(Link, eot_is_repeated_up_to_the_limit_then_aborted)
{
    int eots = 0;
    port.device([&](const QByteArray& w) -> QByteArray {
        if (w == QByteArray(1, EOT))
            return ++eots < 3 ? QByteArray(1, NAK) : QByteArray(1, ACK);
        return QByteArray(1, ACK);
    });
    ZYKXMODEM link = make();
    EXPECT_TRUE(link.trans(source(5), 0, 4));
    EXPECT_EQ(eots, 3);

    port = FakePort();
    port.device([](const QByteArray& w) { return w == QByteArray(1, EOT) ? QByteArray(1, NAK) : QByteArray(1, ACK); });
    ZYKXMODEM link2 = make();
    EXPECT_FALSE(link2.trans(source(5), 0, 4));
    EXPECT_EQ(port.written().count(EOT), 5);
    EXPECT_TRUE(port.written().endsWith(bytes({0x18, 0x18})));
}

// Every command waits for the device's NAK, then goes out as these bytes.
TEST_F(Link, command_layouts)
{
    struct Case {
        const char* name;
        std::function<void(ZYKXMODEM&)> call;
        QByteArray wire;
    };
    const Case cases[] = {
        {"baudset_when_the_rates_differ", [](ZYKXMODEM& l) { l.set_target_baud_idx(24); l.handshake1(); }, bytes({0x05, 24})},
        {"nothing_when_the_rates_agree", [](ZYKXMODEM& l) { l.set_target_baud_idx(13); l.handshake1(); }, {}},
        {"baudchk_always", [](ZYKXMODEM& l) { l.handshake2(); }, bytes({0x07})},
        {"status_one_byte", [](ZYKXMODEM& l) { l.write_status_reg(0x01, 1, {0x00, 0x00}, 3); }, bytes({0x26, 0x01, 0x01, 0x00})},
        {"status_two_bytes", [](ZYKXMODEM& l) { l.write_status_reg(0x01, 2, {0x02, 0x40}); }, bytes({0x26, 0x01, 0x02, 0x02, 0x40})},
        {"erase_short", [](ZYKXMODEM& l) { l.eraseflash(0x08001000, 3); }, bytes({0x17, 0x00, 0x10, 0x00, 0x03, 0x00})},
        {"erase_long", [](ZYKXMODEM& l) { l.eraseflash(0x08001000, 0x1234, true); },
         bytes({0x17, 0x00, 0x10, 0x00, 0x08, 0x34, 0x12})},
        {"checksum_short", [](ZYKXMODEM& l) { l.checksum(0x08000000, 0x2801); }, bytes({0x27, 0, 0, 0, 0x01, 0x28, 0x00})},
        {"checksum_long", [](ZYKXMODEM& l) { l.checksum(0x00001000, 0x01000000, true); },
         bytes({0x27, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {"short_form_cuts_at_16_mib", [](ZYKXMODEM& l) { l.checksum(0x09123456, 0x01000010); },
         bytes({0x27, 0x56, 0x34, 0x12, 0x10, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        port = FakePort();
        port.feed(QByteArray(1, NAK));
        port.device([](const QByteArray& w) {
            if (w.startsWith(char(0x27)))
                return bytes({0x27, 1, 2, 3, 4});
            return QByteArray(1, ACK) + QByteArray(1, NAK);
        });
        ZYKXMODEM link = make();
        c.call(link);
        EXPECT_EQ(port.written(), c.wire) << c.name;
    }
}

TEST_F(Link, rom_rate_indexes)
{
    const std::pair<qint32, int> cases[] = {{115200, 13}, {230400, 16},  {460800, 18},  {921600, 20}, {1000000, 21},
                                            {1500000, 24}, {2000000, 26}, {3000000, 29}, {380400, 17}, {1444400, 23},
                                            {384000, 13},  {12345, 13}};
    for (const auto& [rate, idx] : cases)
        EXPECT_EQ(ZYKXMODEM::rate_index(rate), idx) << rate;
}

// Each wait is bounded by time alone: silence, beacons and noise neither end it early
// nor stretch it past its deadline (plus the one read under way).
TEST_F(Link, every_wait_ends_on_its_deadline)
{
    ZYKXMODEM link = make();
    EXPECT_FALSE(link.get_char_forever(ACK));
    EXPECT_EQ(port.now(), ZYKXMODEM::silent_line_limit);

    // A device that beacons for ever, as fast as a chip may.
    for (const auto period : {5ms, 20ms, 50ms, 100ms}) {
        port = FakePort();
        for (auto t = 0ms; t < 60s; t += period)
            port.feed(QByteArray(1, NAK), t);
        ZYKXMODEM beacons = make();
        EXPECT_FALSE(beacons.get_char_forever(ACK)) << period.count();
        EXPECT_GE(port.now(), ZYKXMODEM::silent_line_limit) << period.count();
        EXPECT_LE(port.now(), ZYKXMODEM::silent_line_limit + port.timeout()) << period.count();
    }

    // The answer after beacons, however many, is found.
    for (const QByteArray& before : {QByteArray(5, NAK), QByteArray(1000, NAK)}) {
        port = FakePort();
        port.feed(before + QByteArray(1, ACK));
        ZYKXMODEM found = make();
        EXPECT_TRUE(found.get_char_forever(ACK)) << before.size();
    }
    // A byte that is neither a beacon nor the answer ends the wait unanswered, unless the
    // answer's value is checked on its own (the checksum's marker).
    port = FakePort();
    port.feed(QByteArray(3, NAK) + QByteArray(1, 0x55) + QByteArray(1, ACK));
    ZYKXMODEM strict = make();
    EXPECT_FALSE(strict.get_char_forever(ACK));
    EXPECT_LT(port.now(), ZYKXMODEM::silent_line_limit) << "at once, not at the deadline";
    port = FakePort();
    port.feed(QByteArray(1000, 0x55) + QByteArray(1, ACK));
    ZYKXMODEM lenient = make();
    EXPECT_TRUE(lenient.get_char_forever(ACK, 1, ZYKXMODEM::Passes::Anything));

    port = FakePort();
    port.fail_reads();
    ZYKXMODEM broken = make();
    EXPECT_FALSE(broken.get_char_forever(ACK));
}

// A device that answers a command only after a long stretch of beacons still answers
// in time: the beacons do not count against the wait.
TEST_F(Link, commands_answered_after_beacons_within_their_time)
{
    for (const auto period : {5ms, 20ms, 50ms, 100ms}) {
        port = FakePort();
        port.feed(QByteArray(1, NAK));
        port.device([&](const QByteArray& w) {
            for (auto t = 0ms; t < 10s; t += period)  // before the answer and after it
                port.feed(QByteArray(1, NAK), t);
            if (w.startsWith(char(0x27)))
                port.feed(bytes({0x27, 4, 0, 0, 0}), 5s);
            else
                port.feed(QByteArray(1, ACK), 5s);
            return QByteArray();
        });
        ZYKXMODEM link = make();
        EXPECT_TRUE(link.eraseflash(0x08000000, 4)) << period.count();
        EXPECT_EQ(link.checksum(0, 100), 4u) << period.count();
        EXPECT_TRUE(link.write_status_reg(0x01, 1, {0, 0}, 1)) << period.count();
    }
}

// The batch stop is looked at between the tries of a frame, between frames and inside
// every wait: a device that answers NAK thousands of times does not hold it.
TEST_F(Link, a_stop_ends_a_nak_flood_and_every_wait)
{
    std::atomic<bool> stop{false};
    int frames_sent = 0;
    port.device([&](const QByteArray& w) {
        if (parse(w) && ++frames_sent == 3)
            stop = true;  // Ctrl-C during the flood
        return QByteArray(1, NAK);
    });
    ZYKXMODEM link = make();
    link.set_stop(&stop);
    EXPECT_FALSE(link.trans(source(4096), 0x08000000, 5000));
    EXPECT_EQ(frames_sent, 3);
    EXPECT_TRUE(port.written().endsWith(bytes({0x18, 0x18})));

    port = FakePort();
    for (auto t = 0ms; t < 60s; t += 5ms)
        port.feed(QByteArray(1, NAK), t);
    ZYKXMODEM waiting = make();
    waiting.set_stop(&stop);
    EXPECT_FALSE(waiting.get_char_forever(ACK));
    EXPECT_FALSE(waiting.eraseflash(0, 1000));
    EXPECT_EQ(waiting.checksum(0, 100), std::nullopt);
    EXPECT_FALSE(waiting.handshake1());
    EXPECT_EQ(port.now(), 0ms) << "no wait ran";
    EXPECT_TRUE(port.written().isEmpty());

    port = FakePort();
    acknowledging();
    ZYKXMODEM stopped = make();
    stopped.set_stop(&stop);
    EXPECT_FALSE(stopped.trans(source(10), 0));
    EXPECT_EQ(port.written(), bytes({0x18, 0x18})) << "nothing but the abort";
}

TEST_F(Link, erase_allows_one_wait_per_ten_sectors)
{
    for (const auto& [sectors, waits] : {std::pair{0u, 1}, std::pair{9u, 1}, std::pair{25u, 3}}) {
        port = FakePort();
        port.feed(QByteArray(1, NAK));
        ZYKXMODEM link = make();
        EXPECT_FALSE(link.eraseflash(0, sectors));
        EXPECT_EQ(port.now(), ZYKXMODEM::silent_line_limit * waits) << sectors;
        EXPECT_EQ(port.written().size(), 6) << "the command goes out even for 0 sectors";
    }
    port = FakePort();
    ZYKXMODEM link = make();
    EXPECT_FALSE(link.eraseflash(0, 0x10000)) << "a count past 16 bits is refused, not cut";
    EXPECT_TRUE(port.written().isEmpty());
}

TEST_F(Link, checksum_answers)
{
    struct Case {
        const char* name;
        QByteArray answer;
        std::optional<quint32> result;
    };
    const Case cases[] = {
        {"ack_then_marker", bytes({0x06, 0x27, 0x78, 0x56, 0x34, 0x12}), 0x12345678},
        {"marker_at_once", bytes({0x27, 0x78, 0x56, 0x34, 0x12}), 0x12345678},
        {"a_true_sum_of_all_ones", bytes({0x27, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFF},
        {"garbage_before_the_marker", QByteArray(8, 0x55) + bytes({0x27, 1, 0, 0, 0}), 1},
        {"no_answer", {}, std::nullopt},
        {"short_answer", bytes({0x27, 1, 2}), std::nullopt},
        {"endless_garbage", QByteArray(500, 0x55), std::nullopt},
        {"a_thousand_noise_bytes_before_the_marker", QByteArray(1000, 0x55) + bytes({0x27, 2, 0, 0, 0}), 2},
        {"beacons_queued_before_the_marker", QByteArray(400, NAK) + bytes({0x27, 3, 0, 0, 0}), 3},
    };
    for (const Case& c : cases) {
        port = FakePort();
        port.feed(QByteArray(1, NAK));
        port.device([&](const QByteArray&) { return c.answer; });
        ZYKXMODEM link = make();
        EXPECT_EQ(link.checksum(0, 100), c.result) << c.name;
    }
    port = FakePort();
    ZYKXMODEM silent = make();
    EXPECT_EQ(silent.checksum(0, 100), std::nullopt) << "no NAK: nothing sent";
    EXPECT_TRUE(port.written().isEmpty());
}

TEST_F(Link, status_write_tries_each_attempt_and_gives_up)
{
    // The device beacons again once the wait for its ACK has run out.
    port.feed(QByteArray(1, NAK));
    port.device([this](const QByteArray&) {
        port.feed(QByteArray(1, NAK), ZYKXMODEM::silent_line_limit + 1s);
        return QByteArray();
    });
    ZYKXMODEM link = make();
    EXPECT_FALSE(link.write_status_reg(0x01, 1, {0, 0}, 3));
    EXPECT_EQ(port.written(), bytes({0x26, 1, 1, 0}).repeated(3));
}

// A line with no device, only noise in which ACK, NAK, "C" and line ends are frequent:
// a transfer never takes it for a receiver, however long it runs and however many
// retries it may spend.
TEST_F(Link, noise_never_passes_for_a_transfer)
{
    for (quint32 seed = 1; seed <= 50; ++seed) {
        port = FakePort();
        quint32 x = seed;
        const char awaited[] = {ACK, NAK, 'C', '\r', '\n'};
        for (auto t = 0ms; t < 120s; t += 5ms) {
            QByteArray burst;
            for (int i = 0; i < 8; ++i) {
                x = x * 1664525u + 1013904223u;
                const quint32 r = x >> 8;
                burst += r % 10 < 5 ? awaited[r % 5] : char(r >> 8);
            }
            port.feed(burst, t);
        }
        ZYKXMODEM link = make();
        EXPECT_FALSE(link.trans(source(4 * 1024), 0x08000000, 5000)) << seed;
        EXPECT_TRUE(port.written().endsWith(bytes({0x18, 0x18}))) << seed;
    }
}

// Every handshake and command takes only its exact answer, with the device's NAK
// beacons before it: any other byte where the answer should be fails the step, even
// with the right answer right behind it.
TEST_F(Link, a_stray_byte_before_an_answer_fails_the_step)
{
    struct Step {
        const char* name;
        QByteArray before;  // what comes before the stray byte; the answer follows it
        std::function<bool(ZYKXMODEM&)> run;
    };
    const QByteArray nak(1, NAK);
    const Step steps[] = {
        {"handshake1_nak", {}, [](ZYKXMODEM& l) { return l.handshake1(); }},
        {"handshake1_ack", nak + nak, [](ZYKXMODEM& l) { l.set_target_baud_idx(24); return l.handshake1(); }},
        {"handshake2", nak, [](ZYKXMODEM& l) { return l.handshake2(); }},
        {"status_write", nak, [](ZYKXMODEM& l) { return l.write_status_reg(0x01, 1, {0, 0}, 1); }},
        {"erase", nak + nak, [](ZYKXMODEM& l) { return l.eraseflash(0x08000000, 4, true); }},
        {"eot", nak, [](ZYKXMODEM& l) { return l.trans(QByteArray(), 0x08000000, 4); }},
    };
    for (const char stray : {'C', '\r', '\n', char(0x55), char(0x00)})
        for (const Step& step : steps) {
            port = FakePort();
            port.feed(step.before + QByteArray(1, stray) + nak + QByteArray(1, ACK));
            ZYKXMODEM link = make();
            EXPECT_FALSE(step.run(link)) << step.name << " " << int(stray);
            // The same without the stray byte passes: it is the byte that fails it.
            port = FakePort();
            port.feed(step.before + nak + QByteArray(1, ACK));
            ZYKXMODEM clean = make();
            EXPECT_TRUE(step.run(clean)) << step.name;
        }
}

TEST_F(Link, a_failed_write_inside_a_handshake_is_false)
{
    port.pull_cable();
    ZYKXMODEM link = make();
    link.set_target_baud_idx(24);
    EXPECT_FALSE(link.handshake1());
    EXPECT_FALSE(link.handshake2());
    EXPECT_FALSE(link.eraseflash(0, 1));
    EXPECT_EQ(link.checksum(0, 1), std::nullopt);
    EXPECT_THROW(link.trans(source(1), 0), SerialError) << "the driver catches it";
}

} // namespace
