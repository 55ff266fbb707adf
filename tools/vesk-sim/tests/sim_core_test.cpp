// The simulator's building blocks: checksum, flash store, fault options and statistics.
#include "device_record.h"
#include "faults.h"
#include "flash_store.h"
#include "quarvk_model.h"
#include "test_host.h"

#include <gtest/gtest.h>

namespace {

using namespace vesksim;

// The fixed check value catches a mistake both functions might share, which comparing them with
// each other would let through. The 1024-byte block then compares them on data as long as a
// transfer block.
TEST(Crc16, DeviceAndTestHostAgreeOnTheKnownCheckValue)
{
    EXPECT_EQ(quarvk::crc16("123456789"), 0x31C3);
    EXPECT_EQ(simtest::crc16_ccitt_zero("123456789"), 0x31C3);
    const std::string block = simtest::image_bytes(1024, 11);
    EXPECT_EQ(quarvk::crc16(block), simtest::crc16_ccitt_zero(block));
}

TEST(FlashStore, KeptAreasSeededRestErased)
{
    // The two areas together cover 0x1000 up to 0x5000. The seed runs on from the address, so
    // 0x1000 holds 0x5A and 0x1001 holds 0x61; both edges of the range are checked.
    const FlashStore f(0x8000, {quarvk::kDataArea, quarvk::kCalArea});
    for (std::uint64_t a = 0; a < f.size(); ++a) {
        const bool kept = a >= 0x1000 && a < 0x5000;
        ASSERT_EQ(f.bytes()[a], kept ? static_cast<std::uint8_t>((a * 7 + 0x5A) & 0xFF) : 0xFF) << a;
    }
}

struct RangeCase {
    std::uint64_t offset;
    std::uint64_t len;
    bool fits;
};

class FlashRangeCheck : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FlashRangeCheck, WriteAndEraseOnlyInside)
{
    FlashStore f(0x1000, {});
    const auto [offset, len, fits] = GetParam();
    // The case with a length of 2^64 - 1 cannot be built as a string, so it goes to erase() alone.
    if (len <= 2 * f.size()) {
        EXPECT_EQ(f.write(offset, std::string(static_cast<std::size_t>(len), 'a')), fits);
    }
    EXPECT_EQ(f.erase(offset, len), fits);
    if (!fits) {
        // A refused request must change nothing at all, not even the part of the range that lies
        // inside.
        EXPECT_TRUE(std::all_of(f.bytes().begin(), f.bytes().end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
}

// An empty range right at the end (0x1000) fits, one past it (0x1001) does not. In the last case 8
// + (2^64 - 1) wraps to 7, so a plain check of offset + len against the size would accept it.
INSTANTIATE_TEST_SUITE_P(Ranges, FlashRangeCheck,
                         ::testing::Values(RangeCase{0, 0x1000, true}, RangeCase{0xFFF, 1, true},
                                           RangeCase{0xFFF, 2, false}, RangeCase{0x1000, 0, true},
                                           RangeCase{0x1001, 0, false}, RangeCase{8, 0xFFFFFFFFFFFFFFFFull, false}));

struct FaultCase {
    const char* text;
    bool ok;
};

class FaultParse : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultParse, AcceptsOnlyWellFormedSpecs)
{
    std::map<int, DeviceFaults> faults;
    std::string error;
    EXPECT_EQ(parse_fault(GetParam().text, 2, faults, &error), GetParam().ok) << error;
}

// With two devices, 0 and 1 are the valid indexes. Block numbers for nak and pull start at 1, and
// a fault takes a value only if it needs one.
INSTANTIATE_TEST_SUITE_P(
    Specs, FaultParse,
    ::testing::Values(FaultCase{"0:silent", true}, FaultCase{"1:wronghash", true}, FaultCase{"0:zeros", true},
                      FaultCase{"0:pingzeros=3", true}, FaultCase{"0:nak=2,3", true}, FaultCase{"1:pull=5", true},
                      FaultCase{"0:slowerase=1.5", true}, FaultCase{"0:slowzeros=0.9", true},
                      FaultCase{"0:slowzeros=0", false}, FaultCase{"0:slowzeros", false}, FaultCase{"2:silent", false}, FaultCase{"-1:silent", false},
                      FaultCase{"silent", false}, FaultCase{"0:nak=2", false}, FaultCase{"0:nak=0,1", false},
                      FaultCase{"0:pull=0", false}, FaultCase{"0:slowerase=x", false}, FaultCase{"0:silent=1", false},
                      FaultCase{"0:melt", false}, FaultCase{"0:pingzeros", false}));

// Three calls on the same map must add up in one entry for device 1, without one resetting what
// another set.
TEST(FaultParse, ValuesReachTheDevice)
{
    std::map<int, DeviceFaults> faults;
    ASSERT_TRUE(parse_fault("1:nak=4,2", 2, faults, nullptr));
    ASSERT_TRUE(parse_fault("1:slowerase=0.25", 2, faults, nullptr));
    ASSERT_TRUE(parse_fault("1:pull=7", 2, faults, nullptr));
    const DeviceFaults& f = faults.at(1);
    ASSERT_EQ(f.naks.size(), 1u);
    EXPECT_EQ(f.naks[0].block, 4);
    EXPECT_EQ(f.naks[0].times, 2);
    EXPECT_DOUBLE_EQ(f.slowerase, 0.25);
    EXPECT_EQ(f.pull, 7);
    // count() is used because operator[] would create the entry whose absence is being checked.
    EXPECT_EQ(faults.count(0), 0u);
}

struct StatsCase {
    std::vector<double> samples;
    std::size_t count;
    double median;
    double p99;
};

class Turnaround : public ::testing::TestWithParam<StatsCase> {};

TEST_P(Turnaround, MedianAndNearestRankP99)
{
    const auto s = turnaround_stats(GetParam().samples);
    EXPECT_EQ(s.count, GetParam().count);
    EXPECT_DOUBLE_EQ(s.median, GetParam().median);
    EXPECT_DOUBLE_EQ(s.p99, GetParam().p99);
}

// Counts down, so the statistics come out right only if the samples are put in order first.
std::vector<double> one_to(int n)
{
    std::vector<double> v;
    for (int i = n; i >= 1; --i)
        v.push_back(i);
    return v;
}

// Nearest rank takes sample ceil(0.99 * n): the 4th of 4, the 99th of 100, the 990th of 1000. An
// even count takes the mean of the middle two, here (2 + 3) / 2 = 2.5, and no samples give zeros.
INSTANTIATE_TEST_SUITE_P(Samples, Turnaround,
                         ::testing::Values(StatsCase{{}, 0, 0, 0}, StatsCase{{5}, 1, 5, 5},
                                           StatsCase{{4, 1, 3, 2}, 4, 2.5, 4}, StatsCase{one_to(100), 100, 50.5, 99},
                                           StatsCase{one_to(1000), 1000, 500.5, 990}));

}  // namespace
