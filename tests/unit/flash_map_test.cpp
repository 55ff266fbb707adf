// The flash map of every chip of the catalogue: its window, the range a run keeps,
// the passes of a write and an erase around it with the block fill and the sector
// rounding at its edges, and where an identity may go.
#include "test_support.h"

#include "engine/options.h"
#include "soc/quarvv.h"

#include <gmock/gmock.h>

using namespace vesk;
using ::testing::HasSubstr;

namespace {

// Each chip's flash as the catalogue gives it: base, data and calibration areas,
// whether the calibration area can be kept, the sector its device erases.
struct ChipFlash {
    int idx;
    const char* name;
    quint32 base;
    std::optional<Area> data;
    std::optional<Area> cal;
    bool cal_keepable;
    quint32 sector;
    // The range kept with keep data, with keep calibration, with both.
    std::optional<Area> kept_data, kept_cal, kept_both;
};

const ChipFlash chips[] = {
    {0, "QuarvK", 0, Area{0x1000, 0x2000}, Area{0x2000, 0x5000}, true, 0,
     Area{0x1000, 0x2000}, Area{0x2000, 0x5000}, Area{0x1000, 0x5000}},
    {1, "QuarvV", 0, Area{0x1000, 0x2000}, Area{0x2000, 0x3000}, true, 0,
     Area{0x1000, 0x2000}, Area{0x2000, 0x3000}, Area{0x1000, 0x3000}},
    {2, "QuarvT", 0x8000000, Area{0x8009000, 0x800A000}, std::nullopt, false, 4096,
     Area{0x8009000, 0x800A000}, std::nullopt, Area{0x8009000, 0x800A000}},
    {3, "QuarvM", 0x8000000, Area{0x8003000, 0x8004000}, std::nullopt, false, 4096,
     Area{0x8003000, 0x8004000}, std::nullopt, Area{0x8003000, 0x8004000}},
    {4, "TX6130", 0x8000000, std::nullopt, std::nullopt, false, 4096, std::nullopt, std::nullopt, std::nullopt},
    {5, "TX6120", 0x8000000, std::nullopt, std::nullopt, false, 4096, std::nullopt, std::nullopt, std::nullopt},
};

FlashMap map_of(int idx) { return test::catalogue().prototype(idx).flash_map(); }

TEST(FlashMap, every_chip_has_the_flash_of_its_row_and_keeps_what_it_can)
{
    ASSERT_EQ(test::catalogue().chip_name().size(), qsizetype(std::size(chips)));
    for (const ChipFlash& c : chips) {
        SCOPED_TRACE(c.name);
        const FlashMap m = map_of(c.idx);
        EXPECT_EQ(m.chip, QString::fromLatin1(c.name));
        EXPECT_EQ(m.base, c.base);
        EXPECT_EQ(m.window_end(), quint64(c.base) + 0x10000000u);
        EXPECT_EQ(m.data_area, c.data);
        EXPECT_EQ(m.cal_area, c.cal);
        EXPECT_EQ(m.sector, c.sector);
        EXPECT_EQ(m.can_keep_data(), c.data.has_value());
        EXPECT_EQ(m.can_keep_cal(), c.cal_keepable);
        EXPECT_EQ(m.kept({}), std::nullopt);
        EXPECT_EQ(m.kept({.data = true}), c.kept_data);
        EXPECT_EQ(m.kept({.cal = true}), c.kept_cal);
        EXPECT_EQ(m.kept({.data = true, .cal = true}), c.kept_both);
        // The copy a job takes has the same map.
        const FlashMap copied = test::catalogue().prototype(c.idx).clone()->flash_map();
        EXPECT_EQ(copied.kept({.data = true, .cal = true}), c.kept_both);
        EXPECT_EQ(copied.sector, c.sector);
    }
}

// An address outside the flash: below the base, at or past the window's end, or past
// the 32-bit space, whatever the size.
TEST(FlashMap, every_chip_refuses_a_range_outside_its_flash_window)
{
    for (const ChipFlash& c : chips) {
        SCOPED_TRACE(c.name);
        const FlashMap m = map_of(c.idx);
        const quint64 end = quint64(c.base) + max_flash_span;
        EXPECT_EQ(m.range_problem(c.base, 0x1000, "write"), QString());
        EXPECT_EQ(m.range_problem(end - 0x1000, 0x1000, "erase"), QString()) << "up to the window's end";
        EXPECT_EQ(m.range_problem(end - 1, 2, "write"),
                  QStringLiteral("write range 0x%1 + 0x2 bytes ends at 0x%2, past the limit 0x%3 (256 MiB from the "
                                 "flash base 0x%4 of %5)")
                      .arg(end - 1, 0, 16)
                      .arg(end + 1, 0, 16)
                      .arg(end, 0, 16)
                      .arg(c.base, 0, 16)
                      .arg(c.name));
        EXPECT_THAT(m.range_problem(end, 1, "identity").toStdString(), HasSubstr("past the limit"));
        EXPECT_EQ(m.range_problem(0xFFFFF000, 0x2000, "erase"),
                  "erase range 0xfffff000 + 0x2000 bytes does not fit the 32-bit address space");
        EXPECT_EQ(m.range_problem(0, 0x100000000ull, "write"),
                  "write range 0x0 + 0x100000000 bytes does not fit the 32-bit address space");
        if (c.base > 0) {
            EXPECT_EQ(m.range_problem(c.base - 1, 1, "write"),
                      QStringLiteral("write address 0x%1 lies below the flash base 0x%2 of %3")
                          .arg(c.base - 1, 0, 16)
                          .arg(c.base, 0, 16)
                          .arg(c.name));
            EXPECT_TRUE(m.below_base(c.base - 1));
        }
        EXPECT_FALSE(m.below_base(c.base));
    }
}

struct PlanCase {
    const char* name;
    int chip;
    KeepAsk ask;
    bool erase;
    quint32 offset;
    quint64 size;
    bool keep;          // the write or erase goes around a kept range
    Span pass1, pass2;  // checked when not refused
    const char* refused;  // the line, or nothing
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, each_write_and_erase_goes_around_the_kept_range_or_is_refused_in_one_line)
{
    const PlanCase& c = GetParam();
    const FlashMap m = map_of(c.chip);
    const FlashPlan p = c.erase ? m.erase_plan(c.offset, c.size, c.ask) : m.write_plan(c.offset, c.size, c.ask);
    EXPECT_EQ(p.keep.enabled, c.keep);
    if (c.refused) {
        EXPECT_EQ(p.refused.toStdString(), c.refused);
        return;
    }
    EXPECT_EQ(p.refused, QString());
    EXPECT_EQ(p.pass1, c.pass1);
    EXPECT_EQ(p.pass2, c.pass2);
    // Whatever goes out, rounded to the device's blocks (a write) and sectors, misses
    // every byte the run keeps.
    if (const std::optional<Area> kept = m.kept(c.ask))
        for (const Span& pass : {p.pass1, p.pass2}) {
            if (pass.size() == 0)
                continue;
            quint64 from = pass.from;
            quint64 to = c.erase ? pass.to : (pass.from + (pass.size() + 1023) / 1024 * 1024);
            if (m.sector) {
                from = from / m.sector * m.sector;
                to = (pass.from + (pass.size() + m.sector - 1) / m.sector * m.sector + m.sector - 1) / m.sector * m.sector;
            }
            EXPECT_TRUE(to <= kept->start || from >= kept->end) << std::hex << from << "-" << to;
        }
}

constexpr KeepAsk none{};
constexpr KeepAsk data{.data = true};
constexpr KeepAsk cal{.cal = true};
constexpr KeepAsk both{.data = true, .cal = true};
constexpr bool write = false, erase = true;

INSTANTIATE_TEST_SUITE_P(
    EveryChip, Plans,
    ::testing::Values(
        // QuarvK: data [0x1000,0x2000), calibration [0x2000,0x5000), no sectors.
        PlanCase{"quarvk_nothing_kept", 0, none, write, 0, 0x3000, false, {0, 0x3000}, {0x3000, 0x3000}, nullptr},
        PlanCase{"quarvk_data", 0, data, write, 0, 0x3000, true, {0, 0x1000}, {0x2000, 0x3000}, nullptr},
        PlanCase{"quarvk_both_joined", 0, both, write, 0, 0x8000, true, {0, 0x1000}, {0x5000, 0x8000}, nullptr},
        PlanCase{"quarvk_cal_only", 0, cal, write, 0, 0x6000, true, {0, 0x2000}, {0x5000, 0x6000}, nullptr},
        PlanCase{"quarvk_ends_at_the_kept_start", 0, data, write, 0, 0x1000, false, {0, 0x1000}, {0x1000, 0x1000},
                 nullptr},
        PlanCase{"quarvk_ends_inside", 0, data, write, 0, 0x1800, true, {0, 0x1000}, {0x2000, 0x2000}, nullptr},
        PlanCase{"quarvk_starts_inside", 0, data, write, 0x1800, 0x1000, true, {0x1800, 0x1800}, {0x2000, 0x2800},
                 nullptr},
        PlanCase{"quarvk_starts_at_the_kept_end", 0, both, write, 0x5000, 0x800, false, {0x5000, 0x5800},
                 {0x5800, 0x5800}, nullptr},
        PlanCase{"quarvk_block_fill_of_one_pass", 0, data, write, 0x100, 0xF00, false, {}, {},
                 "the last block before 0x1000 would reach into the kept range [0x1000,0x2000]: start the write on a "
                 "1024-byte boundary below it"},
        PlanCase{"quarvk_block_fill_of_part_1", 0, data, write, 0x900, 0x2000, true, {}, {},
                 "the last block before 0x1000 would reach into the kept range [0x1000,0x2000]: start the write on a "
                 "1024-byte boundary below it"},
        PlanCase{"quarvk_whole_blocks_below_the_kept_start", 0, data, write, 0x400, 0xC00, false, {0x400, 0x1000},
                 {0x1000, 0x1000}, nullptr},
        PlanCase{"quarvk_erase_around_data", 0, data, erase, 0, 0x4000, true, {0, 0x1000}, {0x2000, 0x4000},
                 nullptr},
        PlanCase{"quarvk_erase_wholly_inside", 0, both, erase, 0x2000, 0x1000, true, {0x2000, 0x2000},
                 {0x5000, 0x5000}, nullptr},
        PlanCase{"quarvk_erase_half_a_sector_below_the_kept_start", 0, data, erase, 0x800, 0x800, false,
                 {0x800, 0x1000}, {0x1000, 0x1000}, nullptr},
        PlanCase{"quarvk_past_the_window", 0, none, write, 0x0FFFF000, 0x2000, false, {}, {},
                 "write range 0xffff000 + 0x2000 bytes ends at 0x10001000, past the limit 0x10000000 (256 MiB from "
                 "the flash base 0x0 of QuarvK)"},
        // QuarvV: data [0x1000,0x2000), calibration [0x2000,0x3000).
        PlanCase{"quarvv_both_joined", 1, both, write, 0, 0x4000, true, {0, 0x1000}, {0x3000, 0x4000}, nullptr},
        PlanCase{"quarvv_erase_cal_only", 1, cal, erase, 0, 0x4000, true, {0, 0x2000}, {0x3000, 0x4000}, nullptr},
        // QuarvT: data [0x8009000,0x800A000), no calibration to keep, 4 KiB sectors.
        PlanCase{"quarvt_cal_asked_keeps_nothing", 2, cal, write, 0x8000000, 0xB000, false, {0x8000000, 0x800B000},
                 {0x800B000, 0x800B000}, nullptr},
        PlanCase{"quarvt_data", 2, data, write, 0x8000000, 0xB000, true, {0x8000000, 0x8009000},
                 {0x800A000, 0x800B000}, nullptr},
        PlanCase{"quarvt_whole_blocks_in_the_sector_below", 2, data, write, 0x8008400, 0xC00, false, {}, {},
                 "the erase of [0x8008000,0x800a000] in whole 4096-byte sectors would reach into the kept range "
                 "[0x8009000,0x800a000]"},
        PlanCase{"quarvt_the_whole_sector_below", 2, data, write, 0x8008000, 0x1000, false, {0x8008000, 0x8009000},
                 {0x8009000, 0x8009000}, nullptr},
        PlanCase{"quarvt_same_without_keeping", 2, none, write, 0x8008400, 0xC00, false, {0x8008400, 0x8009000},
                 {0x8009000, 0x8009000}, nullptr},
        PlanCase{"quarvt_below_the_base", 2, data, write, 0x7FFF000, 0x2000, false, {}, {},
                 "write address 0x7fff000 lies below the flash base 0x8000000 of QuarvT"},
        PlanCase{"quarvt_erase_below_the_base", 2, none, erase, 0, 0x2000, false, {}, {},
                 "erase address 0x0 lies below the flash base 0x8000000 of QuarvT"},
        // QuarvM: data [0x8003000,0x8004000), 4 KiB sectors.
        PlanCase{"quarvm_part_1_from_mid_sector", 3, data, write, 0x8002800, 0x2000, true, {}, {},
                 "the erase of [0x8002000,0x8004000] in whole 4096-byte sectors would reach into the kept range "
                 "[0x8003000,0x8004000]"},
        PlanCase{"quarvm_erase_half_a_sector_below", 3, data, erase, 0x8002800, 0x800, false, {}, {},
                 "the erase of [0x8002000,0x8004000] in whole 4096-byte sectors would reach into the kept range "
                 "[0x8003000,0x8004000]"},
        PlanCase{"quarvm_erase_the_sector_below", 3, data, erase, 0x8002000, 0x1000, false, {0x8002000, 0x8003000},
                 {0x8003000, 0x8003000}, nullptr},
        PlanCase{"quarvm_erase_two_passes_aligned", 3, data, erase, 0x8000000, 0x8000, true, {0x8000000, 0x8003000},
                 {0x8004000, 0x8008000}, nullptr},
        PlanCase{"quarvm_erase_from_the_kept_end", 3, data, erase, 0x8004000, 0x800, false, {0x8004000, 0x8004800},
                 {0x8004800, 0x8004800}, nullptr},
        // TX6130, TX6120: nothing to keep.
        PlanCase{"tx6130_data_asked_keeps_nothing", 4, both, write, 0x8000000, 0x3000, false, {0x8000000, 0x8003000},
                 {0x8003000, 0x8003000}, nullptr},
        PlanCase{"tx6130_past_the_window", 4, none, write, 0x8000000, 0x10000001, false, {}, {},
                 "write range 0x8000000 + 0x10000001 bytes ends at 0x18000001, past the limit 0x18000000 (256 MiB "
                 "from the flash base 0x8000000 of TX6130)"},
        PlanCase{"tx6120_erase_up_to_the_window_end", 5, none, erase, 0x17FFE000, 0x2000, false,
                 {0x17FFE000, 0x18000000}, {0x18000000, 0x18000000}, nullptr},
        PlanCase{"tx6120_past_the_32_bit_space", 5, none, write, 0xFFFFF000, 0x2000, false, {}, {},
                 "write range 0xfffff000 + 0x2000 bytes does not fit the 32-bit address space"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
    const char* name;
    int chip;
    KeepAsk ask;
    quint32 address;
    std::optional<Span> write;
    const char* refused;  // the line, or nothing
    friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
};

class IdentityPlacement : public ::testing::TestWithParam<IdentityCase> {};

// 14 bytes: the size of a serial number record.
TEST_P(IdentityPlacement, an_identity_goes_only_into_the_window_and_write_outside_every_kept_area)
{
    const IdentityCase& c = GetParam();
    EXPECT_EQ(map_of(c.chip).identity_problem(c.address, 14, c.ask, c.write).toStdString(),
              c.refused ? c.refused : "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryChip, IdentityPlacement,
    ::testing::Values(
        IdentityCase{"quarvk_inside", 0, both, 0x5800, Span{0, 0x8000}, nullptr},
        IdentityCase{"quarvk_across_the_data_start", 0, data, 0xFF8, Span{0, 0x8000},
                     "identity [0xff8,0x1006) would touch the kept data area [0x1000,0x2000) of QuarvK"},
        IdentityCase{"quarvk_across_the_data_start_not_kept", 0, none, 0xFF8, Span{0, 0x8000}, nullptr},
        IdentityCase{"quarvk_across_the_data_and_cal_boundary", 0, cal, 0x1FF8, Span{0, 0x8000},
                     "identity [0x1ff8,0x2006) would touch the kept calibration area [0x2000,0x5000) of QuarvK"},
        IdentityCase{"quarvk_in_cal_with_data_kept", 0, data, 0x4FF0, Span{0, 0x8000}, nullptr},
        IdentityCase{"quarvk_kept_area_beyond_the_image", 0, data, 0x1800, Span{0, 0x800},
                     "identity [0x1800,0x180e) would touch the kept data area [0x1000,0x2000) of QuarvK"},
        IdentityCase{"quarvk_ends_at_the_kept_start", 0, data, 0x1000 - 14, Span{0, 0x8000}, nullptr},
        IdentityCase{"quarvv_in_cal", 1, both, 0x2FF8, Span{0, 0x8000},
                     "identity [0x2ff8,0x3006) would touch the kept calibration area [0x2000,0x3000) of QuarvV"},
        IdentityCase{"quarvt_cal_asked_on_its_data_area", 2, cal, 0x8009000, Span{0x8000000, 0x800B000}, nullptr},
        IdentityCase{"quarvt_data_kept", 2, data, 0x8009000, Span{0x8000000, 0x800B000},
                     "identity [0x8009000,0x800900e) would touch the kept data area [0x8009000,0x800a000) of QuarvT"},
        IdentityCase{"quarvt_below_the_base", 2, none, 0x7FFFFF0, Span{0x7FFF000, 0x8001000},
                     "identity address 0x7fffff0 lies below the flash base 0x8000000 of QuarvT"},
        IdentityCase{"quarvm_past_the_write", 3, none, 0x8001000, Span{0x8000000, 0x8001000},
                     "identity [0x8001000,0x800100e) lies outside the image's range [0x8000000,0x8001000): it is "
                     "patched into bytes the image leaves blank"},
        IdentityCase{"quarvm_before_the_write", 3, none, 0x8000FF8, Span{0x8001000, 0x8002000},
                     "identity [0x8000ff8,0x8001006) lies outside the image's range [0x8001000,0x8002000): it is "
                     "patched into bytes the image leaves blank"},
        IdentityCase{"quarvm_write_not_known", 3, none, 0x8001000, std::nullopt, nullptr},
        IdentityCase{"tx6130_last_bytes_of_the_window", 4, none, 0x18000000 - 14, std::nullopt, nullptr},
        IdentityCase{"tx6130_past_the_window", 4, none, 0x17FFFFF8, std::nullopt,
                     "identity range 0x17fffff8 + 0xe bytes ends at 0x18000006, past the limit 0x18000000 (256 MiB "
                     "from the flash base 0x8000000 of TX6130)"},
        IdentityCase{"tx6120_nothing_to_keep", 5, both, 0x8003000, Span{0x8000000, 0x8004000}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The console family's commands take the offset in the flash: an address above the
// base loses it. Both chips of the family have base 0: every address goes out as it is.
TEST(FlashMap, the_console_chips_send_the_address_as_it_is)
{
    for (int idx : {0, 1})
        for (quint32 addr : {0u, 0x1000u, 0x0FFFF000u})
            EXPECT_EQ(map_of(idx).console_offset(addr), addr);
}

// A chip erase refused for an area the run keeps, and only for one: the calibration
// area of a chip that cannot keep it is written over by every download, so a chip
// erase that clears it takes nothing the run keeps. (The refusal had named it from the
// area alone, while the job kept nothing there.)
TEST(FlashMap, a_chip_erase_is_refused_only_for_an_area_the_run_keeps)
{
    ChipParams p = catalogue_rows()[1].params;
    for (const bool keepable : {true, false}) {
        SCOPED_TRACE(keepable ? "calibration kept" : "calibration not keepable");
        p.keep_cal_on = keepable;
        SocQuarvV chip{p};
        chip.set_chip_erase(true);
        Options o;
        o.idx_ic = 1;
        o.keep_wifi_cal = true;
        EXPECT_EQ(chip.flash_map().kept(keep_asked(o)).has_value(), keepable);
        EXPECT_EQ(chip_erase_refusal(chip, o).isEmpty(), !keepable);
        o.keep_data = true;
        EXPECT_EQ(chip_erase_refusal(chip, o),
                  QStringLiteral("chip_erase = True erases the whole flash of QuarvV, which %1 asks to keep: nothing "
                                 "is run")
                      .arg(keepable ? "keep_data = True and keep_wifi_cal = True" : "keep_data = True"));
    }
}

} // namespace
