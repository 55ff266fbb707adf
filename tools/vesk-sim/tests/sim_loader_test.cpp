// A flash-loader chip (QuarvM) as a host sees it: ROM beacons, the loader upload, the rate
// check on the host's side of the pty, NOR flash writes, sector erases and the checksum.
#include "loader_model.h"
#include "simulator.h"
#include "test_host.h"

#include <gtest/gtest.h>

using namespace simtest;
using vesksim::DeviceRecord;
using vesksim::Simulator;
using vesksim::SimOptions;

namespace {

constexpr unsigned kInit = 115200;
constexpr std::uint32_t kLoaderAddr = 0x82000;

std::string le(std::uint32_t v, int width)
{
    std::string s;
    for (int i = 0; i < width; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// One address-carrying frame, written here from the wire rules.
std::string frame(std::uint8_t seq, std::uint32_t addr, std::string data)
{
    data.resize(1024, '\xFF');
    std::string body = le(addr, 4) + data;
    std::uint8_t sum = 0;
    for (const char c : body)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return std::string{'\x02', static_cast<char>(seq), static_cast<char>(255 - seq)} + body + static_cast<char>(sum);
}

class LoaderDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimOptions o;
        o.model = "QuarvM";
        o.count = 1;
        sim = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_TRUE(host.open(sim->path(0), kInit));
    }

    bool await(char b)
    {
        for (int i = 0; i < 50; ++i) {
            const std::string got = host.read(1);
            if (got.empty())
                return false;
            if (got[0] == b)
                return true;
        }
        return false;
    }

    // The loader upload at the initial rate, then the status write.
    void start_loader()
    {
        ASSERT_TRUE(await('\x15')) << "the ROM beacons NAK";
        ASSERT_TRUE(host.write("\x07"));
        ASSERT_TRUE(await('\x06'));
        ASSERT_TRUE(host.write(frame(1, kLoaderAddr, "loader")));
        ASSERT_EQ(host.read(1), "\x06");
        ASSERT_TRUE(host.write("\x04"));
        ASSERT_EQ(host.read(1), "\x06");
        ASSERT_TRUE(await('\x15')) << "the loader beacons";
        ASSERT_TRUE(host.write(std::string("\x26\x01\x01\x00", 4)));
        ASSERT_TRUE(await('\x06'));
    }

    const DeviceRecord& finish()
    {
        host.close();
        sim->stop();
        return sim->record(0);
    }

    std::unique_ptr<Simulator> sim;
    TestHost host;
};

TEST_F(LoaderDevice, erase_write_and_checksum_follow_nor_flash)
{
    start_loader();
    // Erase 1 sector at 0x1800: the whole sector [0x1000, 0x2000) and the one the count
    // reaches into, [0x2000, 0x3000).
    ASSERT_TRUE(await('\x15'));
    ASSERT_TRUE(host.write(std::string("\x17", 1) + le(0x1800, 3) + le(1, 2)));
    ASSERT_TRUE(await('\x06'));
    // Two frames: one over erased flash, one over the kept area's seed (not erased).
    ASSERT_TRUE(host.write("\x07"));
    ASSERT_TRUE(await('\x06'));
    ASSERT_TRUE(host.write(frame(1, 0x08001000, std::string(1024, '\x0F'))));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write(frame(2, 0x08001400, std::string(1024, '\x0F'))));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write("\x04"));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(await('\x15'));
    ASSERT_TRUE(host.write(std::string("\x27", 1) + le(0x1000, 3) + le(8, 3)));
    ASSERT_EQ(host.read(5), "\x27" + le(0x0F0F0F0F * 2, 4));
    // Now over the kept area's seed, without an erase: the AND stays, and it is a violation.
    ASSERT_TRUE(await('\x15'));
    ASSERT_TRUE(host.write("\x07"));
    ASSERT_TRUE(await('\x06'));
    ASSERT_TRUE(host.write(frame(1, 0x08003000, std::string(1024, '\x0F'))));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write("\x04"));
    ASSERT_EQ(host.read(1), "\x06");
    const DeviceRecord& r = finish();
    const auto& flash = sim->flash(0).bytes();
    EXPECT_EQ(flash[0x1000], 0x0F);
    EXPECT_EQ(flash[0x2000], 0xFF);
    EXPECT_EQ(flash[0x3000], static_cast<std::uint8_t>((0x3000 * 7 + 0x5A) & 0x0F));
    ASSERT_EQ(r.erases.size(), 1u);
    EXPECT_EQ(r.erases[0].offset, 0x1000u);
    EXPECT_EQ(r.erases[0].len, 0x2000u);
    ASSERT_EQ(r.violations.size(), 1u);
    EXPECT_NE(r.violations[0].text.find("unerased"), std::string::npos) << r.violations[0].text;
}

TEST_F(LoaderDevice, a_rate_change_the_host_did_not_make_is_a_violation)
{
    ASSERT_TRUE(await('\x15'));
    ASSERT_TRUE(host.write(std::string("\x05\x18", 2)));  // 1500000
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write("\x07"));  // still at 115200
    EXPECT_EQ(host.read(1, kQuietWindow), "") << "no answer the host could read";
    const DeviceRecord& r = finish();
    ASSERT_FALSE(r.violations.empty());
    EXPECT_NE(r.violations[0].text.find("BAUDCHK with the host's line at 115200"), std::string::npos)
        << r.violations[0].text;
}

TEST_F(LoaderDevice, the_upload_must_start_at_the_loader_address_and_commands_follow_a_nak)
{
    ASSERT_TRUE(await('\x15'));
    ASSERT_TRUE(host.write(frame(1, 0x1000, "x")));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write("\x04"));
    ASSERT_EQ(host.read(1), "\x06");
    ASSERT_TRUE(host.write(std::string("\x26\x01\x01\x00", 4)));  // no NAK awaited
    host.read(1);
    const DeviceRecord& r = finish();
    ASSERT_EQ(r.violations.size(), 2u);
    EXPECT_NE(r.violations[0].text.find("not the loader address 0x82000"), std::string::npos);
    EXPECT_NE(r.violations[1].text.find("WRITESTATUS sent before the device's NAK"), std::string::npos);
}

}  // namespace
