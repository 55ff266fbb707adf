// The QuarvV device as a host sees it: each console's answers to the mode selection's
// bytes, and the bytes its strict consoles record as violations.
#include "quarvv_model.h"
#include "simulator.h"
#include "test_host.h"

#include <gtest/gtest.h>

using namespace simtest;
using vesksim::DeviceFaults;
using vesksim::Simulator;
using vesksim::SimOptions;

namespace {

// Plays short host dialogues against a simulated device and checks, for each one, the exact bytes
// that come back and the violations recorded. A row's power-on word goes through parse_fault into
// the simulator's options, so it picks the console the device starts in. The test body then starts
// the simulator, opens its path with TestHost, sends the writes in order and shuts both ends
// before comparing. Row names become test names, so they must be unique and hold only letters,
// digits and underscores.
struct ConsoleCase {
    const char* name;
    const char* poweron;
    std::vector<std::string> writes;  // written one by one, a short pause between
    std::string answer;               // all that comes back
    std::string violation;            // a text the only violation holds; empty: none
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in failures
    // instead of a dump of its bytes.
    friend void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }
};

class QuarvVConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(QuarvVConsole, answers_and_violations)
{
    const ConsoleCase& c = GetParam();
    SimOptions o;
    o.model = "QuarvV";
    o.count = 1;
    std::map<int, DeviceFaults> faults;
    std::string error;
    ASSERT_TRUE(vesksim::parse_fault(std::string("0:poweron=") + c.poweron, 1, faults, &error)) << error;
    o.faults = faults;
    Simulator sim(o);
    ASSERT_TRUE(sim.start(&error)) << error;
    TestHost host;
    ASSERT_TRUE(host.open(sim.path(0), vesksim::quarvv::kInitRate));
    std::string got;
    for (const std::string& w : c.writes) {
        ASSERT_TRUE(host.write(w));
        // No expected answer reaches 64 bytes, so a passing read lasts the whole quiet window.
        // That wait is also the pause between writes, and it catches surplus bytes.
        got += host.read(64, kQuietWindow);
    }
    host.close();
    sim.stop();
    EXPECT_EQ(got, c.answer);
    const auto& v = sim.record(0).violations;
    if (c.violation.empty()) {
        EXPECT_TRUE(v.empty()) << v.front().text;
    } else {
        // A fatal check, because the next line indexes v[0], which must not happen on an empty
        // list.
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NE(v[0].text.find(c.violation), std::string::npos) << v[0].text;
    }
}

// Answers are joined over all writes of a row, so the hash row checks the order of its three
// replies but not which write drew which.
INSTANTIATE_TEST_SUITE_P(
    Consoles, QuarvVConsole,
    ::testing::Values(
        ConsoleCase{"rom_prompt_on_the_access_word_with_line_end", "rom", {"Vqa4296X\r\n"},
                    "$6403k>\r\n$6403k>", ""},
        ConsoleCase{"rom_prompt_on_the_access_word_alone", "rom", {"Vqa4296X"}, "$6403k>", ""},
        ConsoleCase{"boot_console_silent_on_the_mode_selection", "boot", {"Vqa4296X\r\n", "\r\n"}, "", ""},
        ConsoleCase{"hash_console_then_rom_after_atxx", "hash", {"\r\n", "ATXX\r\n", "Vqa4296X"},
                    "\r\n#\r\nOK\r\n$6403k>", ""},
        ConsoleCase{"boot_watchdog_command", "boot", {"EW 40002800 7EFFFFFF\r\n"}, "OK\r\n", ""},
        ConsoleCase{"rom_download_command_ending_in_crlf", "rom", {"fwd 16 15 921600 0 0 0 0 0x0\r\n"}, "",
                    "before the device answered"},
        ConsoleCase{"rom_download_command_ending_in_lf", "rom", {"fwd 16 15 921600 0 0 0 0 0x0\n"}, "",
                    "must end with"},
        ConsoleCase{"rom_download_command_with_a_bare_offset", "rom", {"fwd 16 15 921600 0 0 0 0 10000\r"}, "",
                    "malformed ROM download command"},
        ConsoleCase{"unknown_rom_command", "rom", {"ping\n"}, "", "unknown ROM command"},
        ConsoleCase{"boot_console_cr_without_lf", "boot", {"\rping\n"}, "ping", "not followed by"},
        ConsoleCase{"malformed_watchdog_command", "boot", {"EW 40002800 0\r\n"}, "", "malformed watchdog"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
