// Mode selection, dispatch and the usage text of the command mode.
#include "test_support.h"

#include "settings/settings.h"

using namespace vesk;
using vesk::test::InTempDir;

namespace {

struct ModeCase {
    QStringList args;
    bool command_mode;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << '"' << c.args.join(' ').toStdString() << '"'; }
};

class ModeSelection : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelection, first_argument_prefix_decides_the_mode)
{
    // The program name goes in front, as in a real argument list, so the case {"x", "-help"} is
    // judged by "x" and the empty case consists of the name alone.
    QStringList args = GetParam().args;
    args.prepend(QStringLiteral("vesk"));
    EXPECT_EQ(is_command_mode(args), GetParam().command_mode) << args.join(' ').toStdString();
}

// A longer word counts when it begins with a command word: -downloads begins with -download and
// -scanner with -scan. Case matters, and a lone or doubled dash does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSelection,
    ::testing::Values(ModeCase{{}, false}, ModeCase{{"-help"}, true}, ModeCase{{"-usage"}, true},
                      ModeCase{{"-download", "PORT1"}, true}, ModeCase{{"-downloads"}, true},
                      ModeCase{{"-set_image"}, true}, ModeCase{{"-set_chip", "x"}, true},
                      ModeCase{{"-scanner"}, true}, ModeCase{{"-combine"}, true}, ModeCase{{"-erase"}, true},
                      ModeCase{{"-Help"}, false}, ModeCase{{"download"}, false}, ModeCase{{"--help"}, false},
                      ModeCase{{"-"}, false}, ModeCase{{"x", "-help"}, false}));

const char* const usage_quarvk =
    "usage:\n"
    "\t-download <port1> <port2>\n"
    "\t\tE.g. -download\n"
    "\t\tE.g. -download PORT1 PORT2\n"
    "\t\tNote: could use -show to check PORT1~10 setting\n"
    "\t-scan device\n"
    "\t-add device <dev1> <dev2>\n"
    "\t\tE.g. -add_device COM1 COM2 COM3\n"
    "\t\tE.g. -add_device /dev/ttyUSB0 /dev/ttyUSB1\n"
    "\t-remove device <dev1> <dev2>\n"
    "\t\tE.g. -remove_device COM1 COM2 COM3\n"
    "\t\tE.g. -remove_device /dev/ttyUSB0 /dev/ttyUSB1\n"
    "\t-show [device|setting]\n"
    "\t\tE.g. -show device\n"
    "\t-set [keepdata|keepcal|verify|savelog|resetdev|factory] [True|False]\n"
    "\t\tE.g. -set skipsys False\n"
    "\t-set [baudrate] <value>\n"
    "\t\tNote: baudrate:    115200/230400/460800/921600/1000000/1500000/2000000/3000000\n"
    "\t-set [address|length] <hex value>\n"
    "\t\tE.g. -set address 8000000\n"
    "\t-set image <path/filename>\n"
    "\t\tE.g. -set image current_path/flash_image.bin\n"
    "\t-set chip <chip_name>\n"
    "\t\tE.g. -set chip QuarvV\n"
    "\t\tNote: current setting is QuarvK, valid chip name ['QuarvK', 'QuarvV', 'QuarvT', 'QuarvM', 'TX6130', "
    "'TX6120']\n"
    "\t-set flashpin <index>\n"
    "\t\tNote: flash pin index of ['DualIOS0', 'QuadIOS0', 'OctalIO', 'DualIOS1', 'QuadIOS1']\n"
    "\t-erase [addr/offset] [len(KB)] <dev1> <dev2>\n"
    "\t\tE.g. -erase 0x2000 4 COM1 COM2\n"
    "\t-combine <File1> <offset1> <File2> <offset2> <File3> ...\n"
    "\t\tE.g. -combine test1.bin 0x0000 test2.bin 0x4000\n"
    "\t\tE.g. -combine /<PATH>/test1.bin 0x0000 /<PATH>/test2.bin 0x4000\n"
    "\t-usage\n"
    "\t-help\n"
    "\t\tShow this help message\n";

std::string usage_for(const std::string& chip, const std::string& pins)
{
    std::string text = usage_quarvk;
    // Replaces the first match. If the phrase is missing, the expectation fails and replace throws
    // std::out_of_range at npos, so changed wording cannot pass unnoticed.
    auto swap = [&](const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
    };
    // The bare name QuarvK also stands in the list of valid chips, which must stay as it is, so
    // the phrase around it is part of the search.
    swap("current setting is QuarvK", "current setting is " + chip);
    // The brackets belong to the replaced part, because a chip without pins shows None in place of
    // a list.
    swap("flash pin index of ['DualIOS0', 'QuadIOS0', 'OctalIO', 'DualIOS1', 'QuadIOS1']", "flash pin index of " + pins);
    return text;
}

class Entry : public InTempDir {};

TEST_F(Entry, usage_text_on_a_fresh_folder_names_quarvk_and_its_five_pins)
{
    const std::string out = run_command({"-usage"});
    EXPECT_EQ(out, usage_quarvk);
    // A number independent of the reference text: a line dropped from both the program and the
    // copy above would still show here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 35);
}

TEST_F(Entry, usage_text_follows_the_selected_chip)
{
    struct Case {
        const char* chip;
        std::string pins;
    };
    const Case cases[] = {
        {"QuarvV", "['PIN_A7_A12', 'PIN_B6_B12']"},
        {"QuarvT", "None"},
        {"TX6120", "None"},
    };
    for (const Case& c : cases) {
        // The replacement below matches only chip_select = QuarvK, and the round before left its
        // own chip in the file, so each round needs the default back.
        cmd_gen_default_ini();
        QString ini = ini_text();
        ini.replace(QStringLiteral("chip_select = QuarvK"), QStringLiteral("chip_select = ") + c.chip);
        test::write_file(QStringLiteral("vesk.ini"), ini.toUtf8());
        EXPECT_EQ(run_command({"-help"}), usage_for(c.chip, c.pins)) << c.chip;
    }
}

TEST_F(Entry, words_outside_the_dispatch_table_give_the_usage_text)
{
    // These words pass the prefix check of is_command_mode, yet name no command to dispatch, so
    // they end in the usage text.
    for (const char* word : {"-set_image", "-set_chip", "-downloads", "-help", "-usage", "-scanner"}) {
        EXPECT_EQ(run_command({word}), usage_quarvk) << word;
    }
}

TEST_F(Entry, usage_rewrites_the_default_file_unchanged)
{
    cmd_gen_default_ini();
    const QByteArray before = test::read_file(path("vesk.ini"));
    run_command({"-usage"});
    // Compared byte for byte, so a changed key order, spacing or line end would show.
    EXPECT_EQ(test::read_file(path("vesk.ini")), before);
}

TEST_F(Entry, unparsable_settings_stop_the_command_and_keep_the_file)
{
    const QByteArray cases[] = {
        "baudrate = 115200\n[general]\n",               // a setting before the first section
        "[general]\nbaudrate = 1\n[general]\n",         // a section given twice
        "[general]\nbaudrate = 1\nBaudRate = 2\n",      // a key given twice (keys ignore case)
        "[general]\n# note\njust some words\n",         // a line of none of the four kinds
    };
    for (const QByteArray& text : cases) {
        test::write_file(QStringLiteral("vesk.ini"), text);
        ::testing::internal::CaptureStderr();
        const std::string out = run_command({"-help"});
        // GoogleTest allows one stderr capture at a time, so each round must collect its own
        // before the next begins.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << text.toStdString();
        EXPECT_NE(err.find("vesk.ini:"), std::string::npos) << err;
        EXPECT_EQ(test::read_file(path("vesk.ini")), text);
    }
}

TEST_F(Entry, unparsable_settings_report_the_line_number)
{
    test::write_file(QStringLiteral("vesk.ini"), "[general]\nparity = NONE\n\n[item1]\n= x\n");
    ::testing::internal::CaptureStderr();
    run_command({"-help"});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("vesk.ini:5:"), std::string::npos);
}

} // namespace
