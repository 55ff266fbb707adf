// The flash-loader drivers against a scripted ROM and loader on the fake port: the
// message sequence, what each member puts on the wire (its data, not its name), the
// retry limits, discovery with the reboot request, a missing loader, the checksum.
#include "soc/quarvt.h"

#include "fake_port.h"
#include "soc/catalogue.h"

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

quint32 le(const QByteArray& b, qsizetype at, int width)
{
    quint32 v = 0;
    for (int i = 0; i < width; ++i)
        v |= quint32(quint8(b[at + i])) << (8 * i);
    return v;
}

// A port whose device beacons NAK while it is idle: a read that would find nothing
// gets a NAK one period later, and a fixed wait of the host finds one NAK queued for
// every period it lasted.
class BeaconPort : public FakePort {
public:
    bool beaconing = true;
    ms period = 100ms;
    QByteArray read(qsizetype n) override
    {
        if (beaconing && unread() == 0)
            feed(QByteArray(1, NAK), period);
        return FakePort::read(n);
    }
    void pause(ms t) override
    {
        if (beaconing)
            for (ms at = period; at <= t; at += period)
                feed(QByteArray(1, NAK), at);
        FakePort::pause(t);
    }
};

// The ROM and the loader as the drivers expect them, written from the wire rules.
struct Device {
    bool long_form = false;
    int nak_block = 0;       // image block (1-based) to NAK...
    int nak_times = 0;       // ...this many times
    bool answers_reboot = true;
    bool silent_checksum = false;
    bool silent_frames = false;  // the loader takes no image frame and says nothing
    bool silent_erase = false;   // the loader never confirms an erase
    bool mute_loader = false;    // the loader beacons but answers no command
    quint32 sum_offset = 0;  // added to the true sum

    QByteArray loader;              // what the ROM received
    QByteArray flash = QByteArray(0x20000, char(0xFF));
    QList<quint32> first_addrs;     // first frame address of every transfer
    QList<QByteArray> commands;     // every command, whole
    bool in_loader = false;
    bool in_transfer = false;
    int block = 0;
    int naks_sent = 0;

    void attach(BeaconPort& port)
    {
        port.device([this, &port](const QByteArray& w) -> QByteArray {
            const char first = w.isEmpty() ? 0 : w[0];
            if ((first == 0x02 || first == 0x01) && w.size() == 1032) {
                const quint32 addr = le(w, 3, 4);
                if (!in_transfer) {
                    in_transfer = true;
                    block = 0;
                    first_addrs << addr;
                }
                port.beaconing = false;
                if (in_loader && silent_frames)
                    return {};
                if (in_loader && block + 1 == nak_block && naks_sent < nak_times) {
                    ++naks_sent;
                    return QByteArray(1, NAK);
                }
                ++block;
                if (!in_loader)
                    loader += w.mid(7, 1024);
                else if (addr >= 0x08000000 && addr - 0x08000000 + 1024 <= quint32(flash.size()))
                    flash.replace(addr - 0x08000000, 1024, w.mid(7, 1024));
                return QByteArray(1, ACK);
            }
            if (w == QByteArray(1, EOT)) {
                in_transfer = false;
                in_loader = true;
                port.beaconing = true;
                return QByteArray(1, ACK);
            }
            commands << w;
            if (in_loader && mute_loader)
                return {};
            if (first == 0x17 && silent_erase)
                return {};
            if (first == 0x05 || first == 0x07) {
                port.beaconing = false;
                return QByteArray(1, ACK);
            }
            if (first == 0x26 || first == 0x17)
                return QByteArray(1, ACK);
            if (first == 0x27) {
                if (silent_checksum)
                    return {};
                const int wide = long_form ? 4 : 3;
                const quint32 off = le(w, 1, wide) & (long_form ? 0xFFFFFFFF : 0xFFFFFF);
                const quint32 len = le(w, 1 + wide, wide);
                const quint32 sum = SocQuarvT::checksum_of(flash.mid(off, len)) + sum_offset;
                return bytes({0x27, int(sum & 0xFF), int((sum >> 8) & 0xFF), int((sum >> 16) & 0xFF), int(sum >> 24)});
            }
            if (w == "reboot uartburn\r\n" && answers_reboot)
                port.feed(QByteArray(1, NAK), 50ms);
            return {};
        });
    }
};

const ChipParams& row(int chip) { return catalogue_rows()[size_t(chip)].params; }

QByteArray image(qsizetype n, int salt = 1)
{
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 31 + salt) & 0xFF);
    return b;
}

class Family : public ::testing::Test {
protected:
    std::unique_ptr<SocQuarv> driver(int chip, std::optional<QByteArray> loader = image(3000, 9))
    {
        auto d = catalogue_rows()[size_t(chip)].make(row(chip));
        d->fw_loader = std::move(loader);
        d->set_ser(&port);
        d->set_msg([this](const QString& m) { log << m; });
        dev.long_form = chip >= 4;
        dev.attach(port);
        return d;
    }
    void start_beacons() { port.feed(QByteArray(2, NAK)); }

    BeaconPort port;
    Device dev;
    QStringList log;
};

TEST_F(Family, a_quarvm_download_logs_every_message_in_order)
{
    auto d = driver(3);
    start_beacons();
    const QByteArray fw = image(5000);
    ASSERT_TRUE(d->discover());
    ASSERT_TRUE(d->setup(5, 0, 0, 0));
    ASSERT_TRUE(d->downloading(fw, 0x08000000, 0, {}));
    ASSERT_TRUE(d->verifing(0x08000000, fw.size(), d->hash_calculating(fw)));
    d->disconnect_reset();
    const QString sum = hex0x(SocQuarvT::checksum_of(fw));
    EXPECT_EQ(log, QStringList({"start ping", "ping ok", "rate update 115200", "init zyk xmodem", "handshake1",
                                "rate update 1500000", "handshake2", "download flash loader", "rate update 115200",
                                "handshake1", "rate update 1500000", "handshake2", "download flash loader",
                                "rate update 115200", "SRC checksum: " + sum, "DST checksum: " + sum, "checksum match",
                                "reset target"}));
    EXPECT_EQ(dev.loader.left(3000), image(3000, 9));
    EXPECT_EQ(dev.first_addrs, QList<quint32>({0x82000, 0x08000000}));
    EXPECT_EQ(dev.flash.left(5000), fw);
    EXPECT_EQ(dev.commands.value(0), bytes({0x05, 24}));
    EXPECT_EQ(dev.commands.value(2), bytes({0x26, 0x01, 0x01, 0x00}));
    EXPECT_EQ(dev.commands.value(3), bytes({0x17, 0x00, 0x00, 0x00, 0x02, 0x00})) << "5000 bytes: 2 sectors";
    EXPECT_EQ(port.written().right(1), QByteArray(1, 0x1B));
}

// What differs between the members is data: the same steps give these bytes.
TEST_F(Family, each_member_puts_its_own_forms_on_the_wire)
{
    struct Case {
        int chip;
        bool baudset;        // the target rate differs from the initial one
        QByteArray erase;    // the erase before a 4097-byte image at 0x08000000
        QByteArray sum_cmd;  // the checksum of it
        bool settle_pause;   // 0.5 s after the switch to the target rate
        bool sum_pause;      // 2 s before the checksum, output emptied too
    };
    const Case cases[] = {
        {2, false, bytes({0x17, 0, 0, 0, 2, 0}), bytes({0x27, 0, 0, 0, 0x01, 0x10, 0}), false, false},
        {3, true, bytes({0x17, 0, 0, 0, 2, 0}), bytes({0x27, 0, 0, 0, 0x01, 0x10, 0}), false, false},
        {4, true, bytes({0x17, 0, 0, 0, 8, 2, 0}), bytes({0x27, 0, 0, 0, 0, 0x01, 0x10, 0, 0}), true, true},
        {5, true, bytes({0x17, 0, 0, 0, 8, 2, 0}), bytes({0x27, 0, 0, 0, 0, 0x01, 0x10, 0, 0}), true, true},
    };
    for (const Case& c : cases) {
        port = BeaconPort();
        dev = Device();
        log.clear();
        auto d = driver(c.chip);
        start_beacons();
        const QByteArray fw = image(4097);
        ASSERT_TRUE(d->discover() && d->setup(5, 0, 0, 0)) << c.chip;
        ASSERT_TRUE(d->downloading(fw, 0x08000000, 0, {})) << c.chip;
        ASSERT_TRUE(d->verifing(0x08000000, fw.size(), d->hash_calculating(fw))) << c.chip;
        EXPECT_EQ(dev.commands.contains(bytes({0x05, 24})), c.baudset) << c.chip;
        EXPECT_EQ(dev.commands.count(bytes({0x07})), 2) << "BAUDCHK goes out in every transfer";
        EXPECT_TRUE(dev.commands.contains(c.erase)) << c.chip;
        EXPECT_EQ(dev.commands.last(), c.sum_cmd) << c.chip;
        EXPECT_EQ(dev.first_addrs, QList<quint32>({*row(c.chip).loader_dst, 0x08000000})) << c.chip;
        const auto pauses = port.pauses();
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 500ms), c.settle_pause ? 2 : 0) << c.chip;
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 2000ms), c.sum_pause ? 1 : 0) << c.chip;
        // The initial rate after setup: three switches in setup, two per download.
        EXPECT_EQ(port.reopens().size(), 5u) << c.chip;
        EXPECT_EQ(port.reopens().back().baud, row(c.chip).init_baud) << c.chip;
    }
}

TEST_F(Family, retry_limits_are_four_or_five_thousand)
{
    struct Case {
        int chip;
        int naks;
        bool ok;
    };
    for (const Case c : {Case{3, 4, true}, Case{3, 5, false}, Case{4, 40, true}}) {
        port = BeaconPort();
        dev = Device();
        log.clear();
        auto d = driver(c.chip);
        dev.nak_block = 2;
        dev.nak_times = c.naks;
        start_beacons();
        ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
        std::vector<int> errors;
        EXPECT_EQ(d->downloading(image(3000), 0x08000000, 0, [&](int, int, int e) { errors.push_back(e); }), c.ok)
            << c.chip << " " << c.naks;
        EXPECT_EQ(*std::max_element(errors.begin(), errors.end()), c.naks) << c.chip;
        EXPECT_EQ(port.reopens().back().baud, row(c.chip).init_baud) << "back at the initial rate either way";
    }
}

TEST_F(Family, discovery_asks_for_the_reboot_when_no_nak_comes)
{
    for (const bool answers : {true, false}) {
        port = BeaconPort();
        dev = Device();
        log.clear();
        auto d = driver(2);  // QuarvT: initial rate 1500000
        port.beaconing = false;  // the application runs: no beacons
        dev.answers_reboot = answers;
        EXPECT_EQ(d->discover(), answers);
        EXPECT_EQ(port.written(), QByteArray("\x1b\r\nreboot uartburn\r\n"));
        EXPECT_EQ(port.line_settings().baud, 115200) << "left at the application's rate";
        EXPECT_EQ(log.last(), answers ? "ping ok" : "no nak after reboot to uartburn");
        EXPECT_EQ(log.mid(0, 3), QStringList({"start ping", "ping reboot uartburn", "rate update 115200"}));
    }
}

// A line with no device, only noise in which NAK and ACK are frequent, is not a chip
// in its download mode, before the reboot request or after it: a chip says NAK and
// nothing else there.
TEST_F(Family, noise_is_never_discovered_as_a_device)
{
    for (int chip = 2; chip <= 5; ++chip)
        for (quint32 seed = 1; seed <= 5; ++seed) {
            port = BeaconPort();
            dev = Device();
            log.clear();
            auto d = driver(chip);
            port.beaconing = false;
            quint32 x = seed;
            const char awaited[] = {ACK, NAK, NAK, 'C', '\n'};
            for (auto t = 0ms; t < 5s; t += 5ms) {
                QByteArray burst;
                for (int i = 0; i < 8; ++i) {
                    x = x * 1664525u + 1013904223u;
                    const quint32 r = x >> 8;
                    burst += r % 10 < 5 ? awaited[r % 5] : char(r >> 8);
                }
                port.feed(burst, t);
            }
            EXPECT_FALSE(d->discover()) << chip << " " << seed;
            EXPECT_TRUE(log.join('\n').contains("bytes heard are not NAK")) << log.join('\n').toStdString();
        }
}

TEST_F(Family, a_missing_loader_is_said_and_nothing_is_sent)
{
    const QString missing = "cannot read loader file floader_tx6130.bin (searched: /nowhere)";
    for (const auto& loader : {std::optional<QByteArray>(), std::optional<QByteArray>(QByteArray())}) {
        port = BeaconPort();
        log.clear();
        auto d = driver(4, loader);
        d->loader_missing = loader ? QString() : missing;
        start_beacons();
        ASSERT_TRUE(d->discover());
        EXPECT_FALSE(d->setup(0, 0, 0, 0));
        EXPECT_TRUE(port.written().isEmpty());
        EXPECT_TRUE(port.reopens().empty());
        ASSERT_EQ(log.size(), 3);
        EXPECT_EQ(log.last(), loader ? QStringLiteral("the flash loader of TX6130 is empty") : missing);
    }
}

TEST_F(Family, checksum_of_the_image)
{
    EXPECT_EQ(SocQuarvT::checksum_of(QByteArray()), 0u);
    EXPECT_EQ(SocQuarvT::checksum_of("abc"), 0x636261u);
    EXPECT_EQ(SocQuarvT::checksum_of(bytes({1, 2, 3, 4, 5, 6})), 0x04030806u);
    EXPECT_EQ(SocQuarvT::checksum_of(QByteArray(8, char(0xFF))), 0xFFFFFFFEu) << "modulo 2^32";
    auto d = driver(3);
    EXPECT_EQ(d->hash_calculating(bytes({1, 2, 3, 4, 5, 6})), bytes({0x06, 0x08, 0x03, 0x04}));
}

// A failed exchange never verifies, even for an image whose own sum is 0xFFFFFFFF.
TEST_F(Family, verification_outcomes)
{
    struct Case {
        const char* name;
        bool silent;
        quint32 offset;
        bool ok;
        const char* last;
    };
    const Case cases[] = {
        {"match", false, 0, true, "checksum match"},
        {"wrong_sum", false, 1, false, "checksum mismatch"},
        {"no_answer", true, 0, false, "checksum mismatch"},
    };
    for (const Case& c : cases) {
        port = BeaconPort();
        dev = Device();
        log.clear();
        auto d = driver(3);
        dev.silent_checksum = c.silent;
        dev.sum_offset = c.offset;
        start_beacons();
        ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
        const QByteArray all_ones(4, char(0xFF));  // its sum is 0xFFFFFFFF, the failure value
        ASSERT_TRUE(d->downloading(all_ones, 0x08000000, 0, {}));
        EXPECT_EQ(d->verifing(0x08000000, 4, d->hash_calculating(all_ones)), c.ok) << c.name;
        EXPECT_EQ(log.last(), c.last) << c.name;
        EXPECT_EQ(log.at(log.size() - 3), "SRC checksum: 0xffffffff");
        if (c.silent) {
            EXPECT_EQ(log.at(log.size() - 2), "DST checksum: 0xffffffff");
        }
    }
}

TEST_F(Family, sector_erase_counts_and_refusals)
{
    struct Case {
        QString mode;
        quint32 offset;
        quint32 size;
        bool sent;
        int sectors;
    };
    const Case cases[] = {
        {"sector", 0x08000000, 0, true, 0},      {"sector", 0x08000000, 1, true, 1},
        {"sector", 0x08000000, 4096, true, 1},   {"sector", 0x08000000, 4097, true, 2},
        {"sector", 0x08000000, 0xFFFFFFFF, false, 0},  // past 16 bits of sectors
        {"sector", 0xFFFFF000, 0x2000, false, 0},      // past the 32-bit address space
        {"chip", 0, 0, false, 0},
        {"bulk", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        port = BeaconPort();
        dev = Device();
        auto d = driver(3);
        start_beacons();
        ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
        dev.commands.clear();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(d->erasing(c.mode, c.offset, c.size), c.sent) << c.size;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out == "No support chip erase function\n", c.mode == "chip");
        if (c.sent) {
            EXPECT_EQ(dev.commands, QList<QByteArray>({bytes({0x17, 0, 0, 0, c.sectors, 0})})) << c.size;
        } else {
            EXPECT_TRUE(dev.commands.isEmpty()) << c.size;
        }
    }
}

TEST_F(Family, a_silent_device_cannot_hold_a_transfer_for_hours)
{
    auto d = driver(4);  // retry limit 5000
    start_beacons();
    ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
    dev.silent_frames = true;
    const auto before = port.now();
    int attempts = 0;
    EXPECT_FALSE(d->downloading(image(3000), 0x08000000, 0, [&](int, int, int) { ++attempts; }));
    EXPECT_EQ(attempts, ZYKXMODEM::silent_attempts_limit);
    EXPECT_LT(port.now() - before, 60s);
}

// How fast a chip beacons is its own affair: from 5 ms to 100 ms every step ends well,
// the checksum after the large-capacity chips' 2 s pause (hundreds of NAKs queued) too.
TEST_F(Family, every_beacon_period_programs_verifies_and_erases)
{
    for (int chip = 2; chip <= 5; ++chip)
        for (const auto period : {5ms, 20ms, 50ms, 100ms}) {
            port = BeaconPort();
            port.period = period;
            dev = Device();
            log.clear();
            auto d = driver(chip);
            start_beacons();
            const QByteArray fw = image(5000, chip);
            ASSERT_TRUE(d->discover() && d->setup(5, 0, 0, 0)) << chip << " " << period.count();
            EXPECT_TRUE(d->downloading(fw, 0x08000000, 0, {})) << chip << " " << period.count();
            EXPECT_TRUE(d->verifing(0x08000000, fw.size(), d->hash_calculating(fw))) << chip << " " << period.count();
            EXPECT_TRUE(d->erasing("sector", 0x08010000, 0x2000)) << chip << " " << period.count();
            EXPECT_EQ(dev.flash.left(fw.size()), fw);
        }
}

// The write never starts on flash whose erase was not confirmed, and the driver says
// that the erase is what failed.
TEST_F(Family, an_unconfirmed_erase_before_the_download_is_named)
{
    auto d = driver(4);
    start_beacons();
    ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
    dev.silent_erase = true;
    EXPECT_FALSE(d->downloading(image(3000), 0x08000000, 0, {}));
    EXPECT_EQ(d->erase_failure, "erase of 1 sectors at 0x8000000 before download not confirmed");
    EXPECT_EQ(dev.first_addrs.size(), 1) << "only the loader went out";
}

// A loader that beacons for ever and never answers holds a job no longer than its
// three status-write attempts, each one NAK and one ACK wait.
TEST_F(Family, a_loader_that_beacons_for_ever_fails_setup_within_its_bound)
{
    for (const auto period : {5ms, 100ms}) {
        port = BeaconPort();
        port.period = period;
        dev = Device();
        dev.mute_loader = true;
        auto d = driver(4);
        start_beacons();
        ASSERT_TRUE(d->discover());
        const auto before = port.now();
        EXPECT_FALSE(d->setup(0, 0, 0, 0));
        const auto bound = SocQuarvT::status_write_attempts * 2 * (ZYKXMODEM::silent_line_limit + port.timeout());
        EXPECT_LE(port.now() - before, bound + 1s) << period.count();  // + the loader upload itself
    }
}

// A stop raised while the device floods a frame with NAKs ends the transfer at the
// next try; raised before the loader upload, nothing but the abort goes out.
TEST_F(Family, a_stop_ends_a_nak_flood_and_a_loader_upload)
{
    std::atomic<bool> stop{false};
    auto d = driver(4);  // retry limit 5000
    d->set_stop(&stop);
    dev.nak_block = 2;
    dev.nak_times = 5000;
    start_beacons();
    ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
    int attempts = 0;
    const auto before = port.now();
    EXPECT_FALSE(d->downloading(image(3000), 0x08000000, 0, [&](int, int, int) {
        if (++attempts == 10)
            stop = true;
    }));
    EXPECT_EQ(attempts, 10);
    EXPECT_LT(port.now() - before, 2s);
    EXPECT_TRUE(port.written().contains(bytes({0x18, 0x18})));

    port = BeaconPort();
    dev = Device();
    auto fresh = driver(4);
    fresh->set_stop(&stop);
    start_beacons();
    ASSERT_TRUE(fresh->discover());
    EXPECT_FALSE(fresh->setup(0, 0, 0, 0));
    EXPECT_TRUE(dev.loader.isEmpty()) << "no loader frame after the stop";
}

TEST_F(Family, a_copy_never_shares_the_link)
{
    auto d = driver(3);
    start_beacons();
    ASSERT_TRUE(d->discover() && d->setup(0, 0, 0, 0));
    auto copy = d->clone();
    copy->set_ser(&port);
    EXPECT_FALSE(copy->downloading(image(10), 0x08000000, 0, {})) << "no setup on the copy: no link";
    EXPECT_EQ(copy->erase_sector, 4096u);
}

} // namespace
