// Continuous production: what the station refuses before it opens a port, the console
// line of a finished board, and the per-board record's marks.
#include "engine/record.h"
#include "engine/station.h"
#include "soc/quarvv.h"
#include "test_support.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace vesk;

namespace {

struct RefusalCase {
    const char* name;
    const char* chip;
    int download_mode;  // QuarvV only
    bool erase;
    bool any_active;
    const char* offset;
    const char* expected;  // how the line begins; empty: no refusal
};

class StationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StationRefusal, refuses_what_cannot_run_with_one_line)
{
    const RefusalCase& c = GetParam();
    Catalogue& cat = test::catalogue();
    const int idx = cat.get_chip_idx(c.chip);
    const int saved_mode = cat.prototype(idx).download_mode;
    cat.prototype(idx).set_download_mode(c.download_mode);
    Options opts;
    opts.idx_ic = idx;
    opts.erase = c.erase;
    opts.offset = c.offset;
    PortSlots items;
    items[3] = PortSlot{c.any_active, QStringLiteral("/dev/ttyUSB3")};
    items[5] = PortSlot{c.any_active, QStringLiteral("/dev/ttyUSB5")};

    const QString line = Station::refusal(opts, items, cat.prototype(idx));
    cat.prototype(idx).set_download_mode(saved_mode);
    if (*c.expected == '\0') {
        EXPECT_TRUE(line.isEmpty()) << line.toStdString();
    } else {
        EXPECT_TRUE(line.startsWith(QLatin1String(c.expected))) << line.toStdString();
        EXPECT_FALSE(line.contains('\n'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationRefusal,
    ::testing::Values(
        RefusalCase{"quarvk_runs", "QuarvK", -1, false, true, "0", ""},
        RefusalCase{"quarvv_console_mode_runs", "QuarvV", SocQuarvV::mode_console, false, true, "0", ""},
        RefusalCase{"quarvv_auto_mode_runs", "QuarvV", SocQuarvV::mode_auto, false, true, "0", ""},
        RefusalCase{"quarvv_loader_mode_cannot_tell_a_board", "QuarvV", SocQuarvV::mode_loader, false, true, "0",
                    "continuous production cannot tell a board from none"},
        RefusalCase{"erase", "QuarvK", -1, true, true, "0", "continuous production only downloads"},
        RefusalCase{"no_active_slot", "QuarvK", -1, false, false, "0", "continuous production needs an active slot"},
        RefusalCase{"offset_not_hex", "QuarvK", -1, false, true, "0x12g", "offset 0x12g is not a hexadecimal number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationRefusal, two_slots_on_one_port)
{
    Options opts;
    PortSlots items;
    items[1] = PortSlot{true, QStringLiteral("/dev/ttyUSB1")};
    items[4] = PortSlot{false, QStringLiteral("/dev/ttyUSB1")};
    EXPECT_TRUE(Station::refusal(opts, items, test::catalogue().prototype(0)).isEmpty()) << "an inactive slot is no user";
    items[4].active = true;
    EXPECT_EQ(Station::refusal(opts, items, test::catalogue().prototype(0)),
              "continuous production needs one slot per port: PORT2 and PORT5 both name /dev/ttyUSB1");
}

TEST(BoardLine, time_slot_port_result_and_seconds)
{
    BoardResult r;
    r.end = QDateTime(QDate(2026, 12, 15), QTime(18, 2, 3));
    r.num = 0;
    r.port = "/dev/ttyUSB0";
    r.status = "OK 3.1s";
    r.ok = true;
    r.seconds = 3.24;
    EXPECT_EQ(board_line(r), "18:02:03 PORT1 /dev/ttyUSB0 OK 3.2s") << "the job's own seconds are not repeated";
    r.num = 9;
    r.status = "VERIFY Fail 2";
    r.ok = false;
    r.seconds = 12.0;
    EXPECT_EQ(board_line(r), "18:02:03 PORT10 /dev/ttyUSB0 VERIFY Fail 2 12.0s");
    r.identity = "VK24-00000012 void";
    EXPECT_EQ(board_line(r), "18:02:03 PORT10 /dev/ttyUSB0 VERIFY Fail 2 12.0s VK24-00000012 void")
        << "the board's identity closes its line";
}

TEST(ContinuousRecord, board_marks_only_on_records_of_a_station)
{
    test::catalogue();
    BatchRecord batch;
    const Options opts;
    const PortSlot item{true, QStringLiteral("/dev/ttyUSB0")};
    const QJsonObject plain = QJsonDocument::fromJson(record_line(unit_record_begin(batch, 0, item, opts))).object();
    EXPECT_FALSE(plain.contains("mode")) << "a batch's record stays as it was";
    EXPECT_FALSE(plain.contains("board"));

    batch.mode = "continuous";
    batch.board = 7;
    const QJsonObject marked = QJsonDocument::fromJson(record_line(unit_record_begin(batch, 0, item, opts))).object();
    EXPECT_EQ(marked.value("mode").toString(), "continuous");
    EXPECT_EQ(marked.value("board").toInt(), 7);
}

} // namespace
