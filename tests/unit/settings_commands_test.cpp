// "-show", "-set", "-scan", "-add" and "-remove" through the real CommandHandler in a
// scratch working directory: what each prints, and what "vesk.ini" holds afterwards.
#include "test_support.h"

#include "cli/command_handler.h"
#include "serial/qt_serial_port.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include "fake_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace vesk;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Drives CommandHandler with whole argument lists and checks the text on standard output and the
// "vesk.ini" left behind. A test stores a starting file and calls run(), which builds a new
// handler over that file with a fake port opener. The file is then compared with a store edited
// the way the command should have edited it, or, for a refusal, with its text from before. The
// scan tests put in an opener of their own to decide which ports open and which answer. The
// Catalogue is shared by the whole process, so a test that changes a chip in it has to change it
// back.
QString usage_for(int chip_idx)
{
    const Catalogue& c = Catalogue::instance();
    return usage_text(c.chip_name()[chip_idx], c.chip_name(), c.prototype(chip_idx).flash_pins);
}

// The rates offered for QuarvK, in the quoted form a refusal prints; the list for QuarvT ends at
// 1500000.
const QString all_rates = QStringLiteral(
    "['115200', '230400', '460800', '921600', '1000000', '1500000', '2000000', '3000000']");
// The order gives the chip indexes used below: QuarvK is 0, QuarvV 1, QuarvT 2.
const QString chip_list = QStringLiteral("['QuarvK', 'QuarvV', 'QuarvT', 'QuarvM', 'TX6130', 'TX6120']");

class SettingsCommands : public test::InTempDir {
protected:
    void SetUp() override
    {
        // The base comes first because it sets up the scratch directory; the default file written
        // next must land there.
        InTempDir::SetUp();
        cmd_gen_default_ini();
        // A value inherited from the calling shell would add ports to a scan.
        qunsetenv(extra_ports_env);
    }

    void TearDown() override
    {
        // Runs also when a test stops early at an assertion, so no port list reaches the next
        // test.
        qunsetenv(extra_ports_env);
        InTempDir::TearDown();
    }

    // The default file with some keys changed: {section, key, value}.
    static IniStore settings_with(std::initializer_list<std::array<const char*, 3>> edits)
    {
        // Built in memory only: the caller writes it and can keep the same store as the base of
        // its expected result.
        IniStore s = default_settings_file();
        for (const auto& [section, key, value] : edits)
            s.set(QString::fromUtf8(section), QString::fromUtf8(key), QString::fromUtf8(value));
        return s;
    }

    // The assertion ends this helper, not the test that called it.
    static void write_settings(const IniStore& s) { ASSERT_TRUE(save_ini_file(s, settings_file_name)); }

    static QString file_text()
    {
        // The raw text, so the order of keys, blank lines and comments count in a comparison.
        QFile f(settings_file_name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QString::fromUtf8(f.readAll());
    }

    static IniStore file_store()
    {
        // For tests that ask for single values; a file that no longer parses fails here.
        const IniFileResult r = load_ini_file(settings_file_name);
        EXPECT_EQ(r.status, IniFileResult::Status::Ok) << r.error.toStdString();
        return r.store;
    }

    // Runs one command line (without the program name) and returns its standard output.
    QString run(const QStringList& args)
    {
        // Capturing starts before the handler is built, because its constructor already reads the
        // settings and may print.
        testing::internal::CaptureStdout();
        // A new handler for each command reads the file afresh, as a new start of the program
        // would.
        CommandHandler h(QStringList{QStringLiteral("vesk")} + args, Catalogue::instance(), opener);
        h.run();
        return QString::fromStdString(testing::internal::GetCapturedStdout());
    }

    // Without a device set on it the fake port stays silent, and no real port is opened. run()
    // reads this member at each call, so a derived fixture can put another opener in.
    PortOpener opener = [](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
        return std::make_unique<FakePort>(LineSettings{baud}, timeout, name);
    };
};

// ---------------------------------------------------------------- -set

struct SetCase {
    const char* chip;       // chip_select in the file before the command
    QStringList args;       // after "-set"
    const char* key;        // the key in "general" that must now hold `stored`; null: file unchanged
    const char* stored;
    QString out;            // standard output, exactly
};

// GoogleTest finds this by the argument's type and uses it to show the failing command line
// instead of the raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.chip << " -set " << c.args.join(' ').toStdString(); }

class SetCommand : public SettingsCommands, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetCommand, stores_the_expected_text_or_refuses_and_keeps_the_file)
{
    const SetCase& c = GetParam();
    // The chip is part of each case because the flash base, the rates and the pin table depend on
    // it.
    const IniStore before = settings_with({{"general", "chip_select", c.chip}});
    write_settings(before);

    const QString out = run(QStringList{QStringLiteral("-set")} + c.args);

    EXPECT_EQ(out, c.out);
    // A refusal leaves this copy as it is, so one comparison serves both outcomes. For
    // "flowcontrol HW" it becomes the starting file with flowcontrol set to "HW(RTS/CTS)".
    IniStore expected = before;
    if (c.key)
        expected.set(QStringLiteral("general"), QString::fromUtf8(c.key), QString::fromUtf8(c.stored));
    // Whole-file comparison: the setter touched its own key and nothing else.
    EXPECT_EQ(file_text(), expected.serialize());
}

// A null QString equals the empty text that run() returns for a silent command.
const QString no_output;

// Two null pointers in a row mark a refusal. Output alone does not: changing QuarvK to QuarvT
// stores the new chip and still prints a line about the address, and a stored flash pin is
// confirmed with one.
INSTANTIATE_TEST_SUITE_P(
    Setters, SetCommand,
    ::testing::Values(
        // Normalised booleans follow configbool: only "false", "no" and "" are false.
        SetCase{"QuarvK", {"keepdata", "0"}, "keep_data", "True", no_output},
        SetCase{"QuarvK", {"keepdata", "no"}, "keep_data", "False", no_output},
        SetCase{"QuarvK", {"keepcal", "off"}, "keep_wifi_cal", "True", no_output},
        SetCase{"QuarvK", {"keepcal", "FALSE"}, "keep_wifi_cal", "False", no_output},
        SetCase{"QuarvK", {"resetdev", "yes"}, "reset_dev", "True", no_output},
        SetCase{"QuarvK", {"resetdev", ""}, "reset_dev", "False", no_output},
        SetCase{"QuarvK", {"factory", "True"}, "factory_mode", "True", no_output},
        SetCase{"QuarvK", {"factory", "No"}, "factory_mode", "False", no_output},
        // These two keep the text as typed; verification is added to "general".
        SetCase{"QuarvK", {"verify", "0"}, "verification", "0", no_output},
        SetCase{"QuarvK", {"savelog", "maybe"}, "save_log", "maybe", no_output},
        // Hex values, with or without 0x, stored as typed.
        SetCase{"QuarvK", {"address", "8000000"}, "offset", "8000000", no_output},
        SetCase{"QuarvK", {"address", "0x1A000"}, "offset", "0x1A000", no_output},
        SetCase{"QuarvK", {"address", "0xZZ"}, nullptr, nullptr, "invalid hex value 0xZZ for address\n"},
        // Below the chip's flash base every board would end "PARAM Fail": not stored.
        SetCase{"QuarvT", {"address", "7FFF000"}, nullptr, nullptr,
                "invalid address 7FFF000: it lies below the flash base 0x8000000 of QuarvT, where a download or "
                "erase is refused\n"},
        SetCase{"TX6130", {"address", "0"}, nullptr, nullptr,
                "invalid address 0: it lies below the flash base 0x8000000 of TX6130, where a download or erase is "
                "refused\n"},
        SetCase{"QuarvT", {"address", "8000000"}, "offset", "8000000", no_output},
        SetCase{"QuarvK", {"address", ""}, nullptr, nullptr, "invalid hex value  for address\n"},
        SetCase{"QuarvK", {"length", "4000"}, "length", "4000", no_output},
        SetCase{"QuarvK", {"length", "-5"}, nullptr, nullptr, "invalid hex value -5 for length\n"},
        SetCase{"QuarvK", {"length", "0x"}, nullptr, nullptr, "invalid hex value 0x for length\n"},
        // Rates: the table's texts exactly, and no more than the chip can run.
        SetCase{"QuarvK", {"baudrate", "3000000"}, "baudrate", "3000000", no_output},
        SetCase{"QuarvK", {"baudrate", "9600"}, nullptr, nullptr,
                "invalid value 9600\nvalid values are " + all_rates + "\n"},
        SetCase{"QuarvK", {"baudrate", "0115200"}, nullptr, nullptr,
                "invalid value 0115200\nvalid values are " + all_rates + "\n"},
        SetCase{"QuarvT", {"baudrate", "1500000"}, "baudrate", "1500000", no_output},
        SetCase{"QuarvT", {"baudrate", "2000000"}, nullptr, nullptr,
                "invalid value 2000000\nvalid values are ['115200', '230400', '460800', '921600', '1000000', "
                "'1500000']\n"},
        SetCase{"QuarvK", {"parity", "EVEN"}, "parity", "EVEN", no_output},
        SetCase{"QuarvK", {"parity", "odd"}, nullptr, nullptr,
                "invalid value odd\nvalid values are ['NONE', 'ODD', 'EVEN']\n"},
        SetCase{"QuarvK", {"flowcontrol", "NONE"}, "flowcontrol", "NONE(RTS/CTS)", no_output},
        SetCase{"QuarvK", {"flowcontrol", "HW"}, "flowcontrol", "HW(RTS/CTS)", no_output},
        SetCase{"QuarvK", {"flowcontrol", "HW(RTS/CTS)"}, nullptr, nullptr,
                "invalid value HW(RTS/CTS)\nvalid values are ['NONE', 'HW']\n"},
        SetCase{"QuarvK", {"image", "no/such/file.bin"}, "fw_name", "no/such/file.bin", no_output},
        // A new chip leaves flash_pin alone (QuarvT has no pins; the reading falls back).
        // The address stays; one line says the new chip refuses it (the file's offset is 0).
        SetCase{"QuarvK", {"chip", "QuarvT"}, "chip_select", "QuarvT",
                "address 0 lies below the flash base 0x8000000 of QuarvT: a download or erase there is refused\n"},
        SetCase{"QuarvK", {"chip", "TX6120"}, "chip_select", "TX6120",
                "address 0 lies below the flash base 0x8000000 of TX6120: a download or erase there is refused\n"},
        SetCase{"QuarvT", {"chip", "QuarvK"}, "chip_select", "QuarvK", no_output},
        SetCase{"QuarvK", {"chip", "quarvt"}, nullptr, nullptr, "valid chip name " + chip_list + "\n"},
        // Pin indexes count in the pin table of the chip in the file.
        SetCase{"QuarvK", {"flashpin", "2"}, "flash_pin", "OctalIO",
                "set flash pin to idx 2 in QuarvK is OctalIO\n"},
        SetCase{"QuarvK", {"flashpin", "4"}, "flash_pin", "QuadIOS1",
                "set flash pin to idx 4 in QuarvK is QuadIOS1\n"},
        SetCase{"QuarvV", {"flashpin", "1"}, "flash_pin", "PIN_B6_B12",
                "set flash pin to idx 1 in QuarvV is PIN_B6_B12\n"},
        SetCase{"QuarvK", {"flashpin", "5"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvV", {"flashpin", "2"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvK", {"flashpin", "x"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvK", {"flashpin", "-1"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvK", {"flashpin", "+1"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvK", {"flashpin", "1.0"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvK", {"flashpin", "99999999999"}, nullptr, nullptr, "invalid index\n"},
        SetCase{"QuarvT", {"flashpin", "0"}, nullptr, nullptr, "invalid index\n"}));

// A line break or any other control character in a value would end its line in the
// file and turn the rest into other keys or sections: every writer refuses it and the
// file keeps its bytes.
TEST_F(SettingsCommands, values_with_control_characters_are_refused_and_nothing_is_stored)
{
    struct Case {
        QStringList args;
        QString out;
    };
    const QString nl = "fw.bin\nbogus line";
    // Stored as it stands, this would end the line of fw_name and open a section "item11" with an
    // active key in it.
    const QString section = "x.bin\n[item11]\nactive = True";
    // The expected messages show each control character escaped, a line break as \n and 0x7f as
    // \x7f, so a refusal stays on one line. The quotes show where the value begins and ends.
    const Case cases[] = {
        {{"-set", "image", nl},
         "invalid value \"fw.bin\\nbogus line\" for image: control characters are not allowed\n"},
        {{"-set", "image", section},
         "invalid value \"x.bin\\n[item11]\\nactive = True\" for image: control characters are not allowed\n"},
        {{"-set", "image", "fw.bin\r"}, "invalid value \"fw.bin\\r\" for image: control characters are not allowed\n"},
        {{"-set", "image", QString("a") + QChar(0x7f)},
         "invalid value \"a\\x7f\" for image: control characters are not allowed\n"},
        {{"-set", "image", "a\tb"}, "invalid value \"a\\tb\" for image: control characters are not allowed\n"},
        // parse_hex trims blanks, so "0x10\n" would pass as a number.
        {{"-set", "address", "0x10\n"}, "invalid value \"0x10\\n\" for address: control characters are not allowed\n"},
        {{"-set", "verify", "True\n[x]"},
         "invalid value \"True\\n[x]\" for verify: control characters are not allowed\n"},
        {{"-set", "savelog", "on\nk = v"},
         "invalid value \"on\\nk = v\" for savelog: control characters are not allowed\n"},
        {{"-add", "device", "/dev/x\ny"}, "invalid device name \"/dev/x\\ny\": control characters are not allowed\n"},
        // One bad name among good ones: none of them is added.
        {{"-add", "device", "COM3", "COM4\n[item2]", "COM5"},
         "invalid device name \"COM4\\n[item2]\": control characters are not allowed\n"},
    };
    // One text serves as the reference for the whole table, because no case may change the file.
    const QString before = file_text();
    for (const Case& c : cases) {
        // printable() keeps a failure message readable when the arguments hold line breaks.
        EXPECT_EQ(run(c.args), c.out) << printable(c.args.join(' ')).toStdString();
        EXPECT_EQ(file_text(), before) << printable(c.args.join(' ')).toStdString();
    }
}

// Names that name nothing: an empty or blank port in an active slot, an image name
// whose bytes were not UTF-8 (it arrives with replacement characters and would be
// stored as a file that does not exist). Refused; the file keeps its bytes.
TEST_F(SettingsCommands, names_that_name_nothing_are_refused_and_nothing_is_stored)
{
    struct Case {
        QStringList args;
        QString out;
    };
    // U+FFFD is what a decoder puts in place of bytes that are not valid UTF-8, so its presence
    // tells that the real name was lost.
    const QString not_utf8 = QStringLiteral("fw") + QChar(QChar::ReplacementCharacter) + QStringLiteral(".bin");
    // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 starts a two-byte character that is
    // cut off here. In the rows where "COM3" comes first, the good name must not be stored either:
    // the names are checked before the file is touched.
    const Case cases[] = {
        {{"-add", "device", ""}, "invalid device name \"\": a port needs a name\n"},
        {{"-add", "device", "COM3", "  "}, "invalid device name \"  \": a port needs a name\n"},
        {{"-set", "image", not_utf8},
         "invalid image name \"" + not_utf8 + "\": its bytes are not UTF-8 text; rename the file\n"},
        // As the program reads its arguments: the bytes decoded as a file name.
        {{"-add", "device", QFile::decodeName("/dev/tty\xff\xfeUSB0")},
         "invalid device name \"" + QFile::decodeName("/dev/tty\xff\xfeUSB0") + "\": its bytes are not UTF-8 text\n"},
        {{"-add", "device", "COM3", QFile::decodeName("COM\xc3")},
         "invalid device name \"" + QFile::decodeName("COM\xc3") + "\": its bytes are not UTF-8 text\n"},
    };
    const QString before = file_text();
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.out) << c.args.join(' ').toStdString();
        // Compared after each command, so a name stored by mistake is reported with the row that
        // did it.
        EXPECT_EQ(file_text(), before) << c.args.join(' ').toStdString();
    }
}

// An address and a length are set one after the other: each is refused only for what
// is wrong with it alone, never for the pair it makes with the other one in the file,
// which a batch start judges on the chip.
TEST_F(SettingsCommands, address_and_length_are_refused_only_for_what_is_wrong_with_them_alone)
{
    struct Case {
        const char* offset;  // in the file before the command
        const char* length;
        QStringList args;
        const char* key;  // null: refused, the file unchanged
        QString out;
    };
    // In hex, FFF00001 plus 100000 is 100000001, and 1000 plus FFFFFFFF is 100000FFF; both sums
    // pass 32 bits while each part fits. In the last row the unreadable offset "zz" in the file
    // does not stop a good length from being stored.
    const Case cases[] = {
        {"0", "0", {"length", "xyz"}, nullptr, "invalid hex value xyz for length\n"},
        {"0", "0", {"address", "0x8g00"}, nullptr, "invalid hex value 0x8g00 for address\n"},
        // Past the 32-bit space on its own.
        {"0", "0", {"length", "100000000"}, nullptr, "invalid hex value 100000000 for length\n"},
        {"0", "0", {"address", "0x100000000"}, nullptr, "invalid hex value 0x100000000 for address\n"},
        // Pairs no chip can take, each value good on its own: stored.
        {"0", "10000001", {"address", "8000000"}, "offset", ""},
        {"1000", "0", {"length", "FFFFFFFF"}, "length", ""},
        {"0", "100000", {"address", "FFF00001"}, "offset", ""},
        {"0", "0", {"address", "FFFFFFFF"}, "offset", ""},
        {"zz", "0", {"length", "FFFFFFFF"}, "length", ""},
    };
    for (const Case& c : cases) {
        // The chip stays QuarvK, which accepts an address of 0, so a flash base does not enter
        // into these cases.
        const IniStore before = settings_with({{"general", "offset", c.offset}, {"general", "length", c.length}});
        write_settings(before);
        // Names the pair and the command in a failure, as in "0+10000001: -set address 8000000".
        const std::string what = std::string(c.offset) + "+" + c.length + ": -set " + c.args.join(' ').toStdString();
        EXPECT_EQ(run(QStringList{"-set"} + c.args), c.out) << what;
        IniStore expected = before;
        // The value is expected exactly as typed, with no 0x added and no change of case.
        if (c.key)
            expected.set("general", c.key, c.args[1]);
        EXPECT_EQ(file_text(), expected.serialize()) << what;
    }
}

// The usage text's own steps: a length first, then the address it goes with.
TEST_F(SettingsCommands, the_usage_examples_address_after_a_long_length_is_stored)
{
    // The file's offset is still 0 here; the length must not be judged against it.
    EXPECT_EQ(run({"-set", "length", "10000001"}), "");
    EXPECT_EQ(run({"-set", "address", "8000000"}), "");
    // Parsed once after both commands, which shows that the second one kept what the first had
    // stored.
    const IniStore now = file_store();
    EXPECT_EQ(now.value("general", "length"), QString("10000001"));
    EXPECT_EQ(now.value("general", "offset"), QString("8000000"));
}

TEST_F(SettingsCommands, set_with_wrong_argument_count_or_unknown_word_prints_usage_and_keeps_the_file)
{
    // Covers no word, a missing value, one value too many, an unknown word, and a known word in
    // the wrong case.
    const QList<QStringList> lines{
        {"-set"},
        {"-set", "keepdata"},
        {"-set", "keepdata", "True", "extra"},
        {"-set", "skipsys", "False"},
        {"-set", "KEEPDATA", "False"},
    };
    const QString before = file_text();
    for (const QStringList& line : lines) {
        // Index 0 because the default file selects QuarvK, and the usage text depends on the chip
        // and its pins.
        EXPECT_EQ(run(line), usage_for(0)) << line.join(' ').toStdString();
        EXPECT_EQ(file_text(), before) << line.join(' ').toStdString();
    }
}

TEST_F(SettingsCommands, stored_texts_read_back_as_the_command_mode_reads_them)
{
    // "NONE(RTS/CTS)" is no flow control, "HW(RTS/CTS)" is; "0" is false for the command mode.
    run({"-set", "flowcontrol", "HW"});
    // "-set verify" keeps the "0" as typed and the reading takes it as false, whereas "-set
    // keepdata 0" would store "True".
    run({"-set", "verify", "0"});
    {
        // Built but not run: the constructor alone fills the fields from the file. The scope ends
        // before the next commands, and a second handler then reads what they stored.
        CommandHandler h({"vesk", "-show"}, Catalogue::instance(), opener);
        EXPECT_EQ(h.idx_fc, 1);
        EXPECT_FALSE(h.verification);
    }
    run({"-set", "flowcontrol", "NONE"});
    run({"-set", "verify", "on"});
    run({"-set", "chip", "QuarvT"});
    CommandHandler h({"vesk", "-show"}, Catalogue::instance(), opener);
    EXPECT_EQ(h.idx_fc, 0);
    EXPECT_TRUE(h.verification);
    // QuarvT is the third chip of the list.
    EXPECT_EQ(h.idx_ic, 2);
    // QuarvT has no pins, so the reading falls back to index 0, while the file still holds the pin
    // name, as the last check shows.
    EXPECT_EQ(h.idx_fp, 0);
    EXPECT_EQ(file_store().value("general", "flash_pin"), QStringLiteral("DualIOS0"));
}

// ---------------------------------------------------------------- -show

QString settings_block(const QString& cpu, const QString& uart, const QString& fw, const QString& addr,
                       const QString& len, const char* keep, const char* cal, const char* verify,
                       const char* reset, const char* factory, const char* savelog, const QString& pin)
{
    // Tabs, and the blanks in front of some line ends, belong to the expected output, so they must
    // not be tidied away.
    QString s = "Current Settings\n"
                "\tCPU      : " + cpu + "\n"
                "\tUART     : " + uart + "\n"
                "\tFW NAME  : " + fw + "\n"
                "\tFW ADDR  : " + addr + "\n"
                "\tFW LEN   : " + len + "\n";
    // The three values are filled in by a single arg() call, so a percent sign inside one of them
    // would not be taken for a placeholder.
    s += QStringLiteral("\tOPTS     : keep data    :\t%1 \n\t\t   keep wifi cal:\t%2 \n\t\t   verification :\t%3\n")
             .arg(keep, cal, verify);
    s += QStringLiteral("\t\t   reset device :\t%1 \n\t\t   factory mode :\t%2 \n\t\t   save log     :\t%3\n")
             .arg(reset, factory, savelog);
    // Tests for null, not for empty: a chip without pins passes QString() and the whole line is
    // left out.
    if (!pin.isNull())
        s += "\tFLASHPIN : " + pin + "\n";
    return s;
}

QString default_port_block()
{
    QString s = "Port Settings\n";
    // The output counts slots from 0 to 9, whereas the file's sections count from item1 to item10.
    for (int i = 0; i < 10; ++i)
        s += QStringLiteral("\tPORT %1: active:False device:NONE\n").arg(i);
    return s;
}

// The expected block for the untouched default file, used wherever a test shows the settings
// without changing them first.
const QString default_settings_block =
    settings_block("QuarvK", "1000000 bps parity:N flow control:False", "please select downloading firmware", "0",
                   "0", "True", "True", "False", "False", "False", "True", "DualIOS0");

TEST_F(SettingsCommands, show_on_the_default_file_prints_both_blocks_and_leaves_the_file_as_it_was)
{
    // Showing must not store anything, not even the same settings written anew.
    const QString before = file_text();
    EXPECT_EQ(run({"-show"}), default_settings_block + default_port_block());
    EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsCommands, show_with_one_word_picks_a_block_and_anything_else_prints_nothing)
{
    // The word must match exactly. "devices", "Device" and a second word behind a good one give no
    // output at all, not the usage text that "-set" prints for a bad line.
    EXPECT_EQ(run({"-show", "setting"}), default_settings_block);
    EXPECT_EQ(run({"-show", "device"}), default_port_block());
    EXPECT_EQ(run({"-show", "devices"}), QString());
    EXPECT_EQ(run({"-show", "Device"}), QString());
    EXPECT_EQ(run({"-show", "device", "setting"}), QString());
}

struct ShowCase {
    const char* name;
    // Changes to the default file as {section, key, value}, applied in order.
    std::vector<std::array<const char*, 3>> edits;
    QString block;
};

// Shows the case name in a failure rather than the bytes of the struct.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class ShowSetting : public SettingsCommands, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowSetting, prints_what_the_reading_made_of_the_file)
{
    // Written through the store and not with "-set", which would refuse some of these values; the
    // point is what a reading makes of them.
    IniStore s = default_settings_file();
    for (const auto& [section, key, value] : GetParam().edits)
        s.set(QString::fromUtf8(section), QString::fromUtf8(key), QString::fromUtf8(value));
    write_settings(s);
    EXPECT_EQ(run({"-show", "setting"}), GetParam().block);
}

// In the last row, rate 9600 is not in the table and reads as 115200, and "quarvk" in the wrong
// case falls back to QuarvK. "maybe" for keep_wifi_cal gives False, "1", "on" and "yes" give True,
// and "0" gives False. Address and length are shown as they stand, even "zz". For TX6130 a stored
// keep_data of True is still shown as False.
INSTANTIATE_TEST_SUITE_P(
    Chips, ShowSetting,
    ::testing::Values(
        ShowCase{"quarvv_with_pin_odd_parity_and_flow_control",
                 {{"general", "chip_select", "QuarvV"},
                  {"general", "flash_pin", "PIN_B6_B12"},
                  {"general", "parity", "ODD"},
                  {"general", "flowcontrol", "HW(RTS/CTS)"},
                  {"general", "baudrate", "2000000"}},
                 settings_block("QuarvV", "2000000 bps parity:O flow control:True",
                                "please select downloading firmware", "0", "0", "True", "True", "False", "False",
                                "False", "True", "PIN_B6_B12")},
        ShowCase{"quarvt_has_no_flashpin_line",
                 {{"general", "chip_select", "QuarvT"}, {"general", "parity", "EVEN"}},
                 settings_block("QuarvT", "1000000 bps parity:E flow control:False",
                                "please select downloading firmware", "0", "0", "True", "True", "False", "False",
                                "False", "True", QString())},
        ShowCase{"tx6130_never_keeps_data",
                 {{"general", "chip_select", "TX6130"}, {"general", "keep_data", "True"}},
                 settings_block("TX6130", "1000000 bps parity:N flow control:False",
                                "please select downloading firmware", "0", "0", "False", "True", "False", "False",
                                "False", "True", QString())},
        ShowCase{"fallbacks_for_malformed_values",
                 {{"general", "baudrate", "9600"},
                  {"general", "flowcontrol", "NONE(RTS/CTS)"},
                  {"general", "chip_select", "quarvk"},
                  {"general", "flash_pin", "OctalIO"},
                  {"general", "keep_wifi_cal", "maybe"},
                  {"general", "verification", "1"},
                  {"general", "reset_dev", "on"},
                  {"general", "factory_mode", "yes"},
                  {"general", "save_log", "0"},
                  {"general", "fw_name", "fw/app.bin"},
                  {"general", "offset", "0x8000"},
                  {"general", "length", "zz"}},
                 settings_block("QuarvK", "115200 bps parity:N flow control:False", "fw/app.bin", "0x8000", "zz",
                                "True", "False", "True", "True", "True", "False", "OctalIO")}));

TEST_F(SettingsCommands, show_device_prints_each_slot_with_its_flag_and_port)
{
    // Section numbers are one above the slot numbers: item1 is PORT 0, item3 is PORT 2, item10 is
    // PORT 9. The second slot set here is inactive and must still show its port.
    write_settings(settings_with({{"item1", "active", "True"},
                                  {"item1", "port", "COM3"},
                                  {"item3", "port", "/dev/ttyUSB0"},
                                  {"item10", "active", "True"},
                                  {"item10", "port", "COM12"}}));
    QString expected = "Port Settings\n"
                       "\tPORT 0: active:True device:COM3\n"
                       "\tPORT 1: active:False device:NONE\n"
                       "\tPORT 2: active:False device:/dev/ttyUSB0\n";
    // Slots 3 to 8 were not set and show the default.
    for (int i = 3; i < 9; ++i)
        expected += QStringLiteral("\tPORT %1: active:False device:NONE\n").arg(i);
    expected += "\tPORT 9: active:True device:COM12\n";
    EXPECT_EQ(run({"-show", "device"}), expected);
}

// ---------------------------------------------------------------- -add / -remove

// Slots as {active, port}, slot 0 first; the rest stay inactive "NONE".
IniStore with_slots(const std::vector<std::pair<bool, const char*>>& list)
{
    // Also serves as the expected file after a command: slots missing from the list keep the
    // default, so a slot the command should have cleared needs no entry.
    IniStore s = default_settings_file();
    for (size_t i = 0; i < list.size(); ++i) {
        // item_section takes the slot number counted from 0, so index 0 gives the first section.
        s.set(item_section(int(i)), "active", Utility::bool_text(list[i].first));
        s.set(item_section(int(i)), "port", QString::fromUtf8(list[i].second));
    }
    return s;
}

TEST_F(SettingsCommands, add_fills_the_lowest_free_slots_in_order)
{
    // Slot 1 is active without a port and slot 2 inactive with one: neither is free.
    write_settings(with_slots({{true, "COM1"}, {true, "NONE"}, {false, "COM9"}}));

    // Slots 0 to 2 count as taken, so the two names go to 3 and 4 in the order given. The first
    // line counts the names on the command line, before the slots are looked at.
    EXPECT_EQ(run({"-add", "device", "COM3", "/dev/ttyUSB0"}),
              "total device to add 2\n"
              "add new device COM3 to PORT3\n"
              "add new device /dev/ttyUSB0 to PORT4\n");
    EXPECT_EQ(file_text(),
              with_slots({{true, "COM1"}, {true, "NONE"}, {false, "COM9"}, {true, "COM3"}, {true, "/dev/ttyUSB0"}})
                  .serialize());
}

TEST_F(SettingsCommands, add_of_a_name_any_slot_holds_says_existed_and_changes_nothing)
{
    // Both slots are inactive; a port name in an inactive slot still counts as present.
    write_settings(with_slots({{false, "COM1"}, {false, "COM3"}}));
    const QString before = file_text();

    // The total is 1 although nothing gets added.
    EXPECT_EQ(run({"-add", "device", "COM3"}), "total device to add 1\nCOM3 existed\n");
    EXPECT_EQ(file_text(), before);

    // A name given twice in one command is added once.
    EXPECT_EQ(run({"-add", "device", "COM5", "COM5"}),
              "total device to add 2\nadd new device COM5 to PORT2\nCOM5 existed\n");
}

TEST_F(SettingsCommands, add_writes_only_the_sections_of_slots_that_received_a_device)
{
    IniStore s = default_settings_file();
    // A damaged slot reads as free but sits behind slot 0; its text must survive.
    s.set("item5", "active", "maybe");
    s.set("item5", "port", "COM7");
    // A key that the slot handling does not set and a section that has nothing to do with slots,
    // put in to show that both survive.
    s.set("item2", "serial", "2");
    s.set("ui", "theme", "light");
    write_settings(s);

    EXPECT_EQ(run({"-add", "device", "COM3"}), "total device to add 1\nadd new device COM3 to PORT0\n");
    // Only the first section may differ. The damaged one keeps "maybe" and "COM7" in the file,
    // although the reading treats that slot as free.
    s.set("item1", "active", "True");
    s.set("item1", "port", "COM3");
    EXPECT_EQ(file_text(), s.serialize());
}

TEST_F(SettingsCommands, add_with_every_slot_taken_drops_the_names_silently)
{
    // Ten inactive slots that each hold a name: none is active, yet none is free.
    std::vector<std::pair<bool, const char*>> full;
    const char* names[] = {"A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"};
    for (const char* n : names)
        full.push_back({false, n});
    write_settings(with_slots(full));
    const QString before = file_text();

    // The total is the only output; the two names left over get no line of their own.
    EXPECT_EQ(run({"-add", "device", "COM3", "COM4"}), "total device to add 2\n");
    EXPECT_EQ(file_text(), before);
}

// Both slot lists go through with_slots, so the slots left empty by a removal are expected as
// inactive "NONE" without being listed.
struct RemoveCase {
    const char* name;
    std::vector<std::pair<bool, const char*>> before;
    QStringList names;
    QString out;
    std::vector<std::pair<bool, const char*>> after;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class RemoveCommand : public SettingsCommands, public ::testing::WithParamInterface<RemoveCase> {};

// Entries behind a removed one move up and take their active flag with them: COM3, COM4, COM5
// without COM4 leaves COM3 and COM5 in slots 0 and 1 and nothing in slot 2.
TEST_P(RemoveCommand, closes_the_gap_and_rewrites_all_ten_slots)
{
    const RemoveCase& c = GetParam();
    write_settings(with_slots(c.before));
    EXPECT_EQ(run(QStringList{"-remove", "device"} + c.names), c.out);
    // Compares the whole file, so a slot that kept its old port after the move would show.
    EXPECT_EQ(file_text(), with_slots(c.after).serialize());
}

// Names are removed one after the other from the list as it then stands. In the second row, taking
// out COM3 moves COM5 to slot 1, where the second name still finds it, and COM4 and COM6 remain.
// In the last row A9 goes first and then A0, so A1 to A8 end in slots 0 to 7.
INSTANTIATE_TEST_SUITE_P(
    Lists, RemoveCommand,
    ::testing::Values(
        RemoveCase{"middle_slot_moves_the_rest_up",
                   {{true, "COM3"}, {false, "COM4"}, {true, "COM5"}},
                   {"COM4"},
                   "total device to remove 1\n",
                   {{true, "COM3"}, {true, "COM5"}}},
        RemoveCase{"two_names_in_turn",
                   {{true, "COM3"}, {true, "COM4"}, {false, "COM5"}, {true, "COM6"}},
                   {"COM3", "COM5"},
                   "total device to remove 2\n",
                   {{true, "COM4"}, {true, "COM6"}}},
        RemoveCase{"unknown_name_is_named_and_the_rest_still_removed",
                   {{true, "COM3"}, {true, "COM4"}},
                   {"COM9", "COM3"},
                   "total device to remove 2\nno device COM9 in current config\n",
                   {{true, "COM4"}}},
        RemoveCase{"lowest_of_two_equal_names_goes_first",
                   {{true, "COM3"}, {false, "COM4"}, {false, "COM3"}},
                   {"COM3"},
                   "total device to remove 1\n",
                   {{false, "COM4"}, {false, "COM3"}}},
        RemoveCase{"last_slot",
                   {{true, "A0"}, {true, "A1"}, {true, "A2"}, {true, "A3"}, {true, "A4"},
                    {true, "A5"}, {true, "A6"}, {true, "A7"}, {true, "A8"}, {true, "A9"}},
                   {"A9", "A0"},
                   "total device to remove 2\n",
                   {{true, "A1"}, {true, "A2"}, {true, "A3"}, {true, "A4"}, {true, "A5"},
                    {true, "A6"}, {true, "A7"}, {true, "A8"}}}));

// A removal writes the ten slots from the values that were read, unlike an add, which leaves a
// damaged slot's text alone.
TEST_F(SettingsCommands, remove_rewrites_a_damaged_slot_as_the_reading_saw_it)
{
    IniStore s = with_slots({{true, "COM3"}, {true, "COM5"}});
    s.set("item4", "active", "maybe");
    s.set("item4", "port", "COM7");
    write_settings(s);
    EXPECT_EQ(run({"-remove", "device", "COM3"}), "total device to remove 1\n");
    // The damaged fourth slot was read as free, so it comes back as inactive "NONE", and both
    // "maybe" and "COM7" are gone.
    EXPECT_EQ(file_text(), with_slots({{true, "COM5"}}).serialize());
}

// A command that changes nothing leaves the file byte for byte, comments included,
// and never replaces it.
TEST_F(SettingsCommands, add_of_a_listed_device_and_remove_of_an_absent_one_leave_the_file_untouched)
{
    IniStore s = with_slots({{true, "COM3"}});
    s.set("item4", "active", "maybe");  // a damaged slot is no reason to write either
    write_settings(s);
    // Put together as bytes and written directly, not through the store, so the file holds a
    // comment line in front of the settings.
    QByteArray text = ("; line 7 of the station\n" + file_text()).toUtf8();
    {
        // The inner scope closes the file, so its bytes are written out before the command reads
        // them.
        QFile f(settings_file_name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    // One command for each way of changing nothing: adding a port that is listed, and removing one
    // that is not.
    const QStringList commands[] = {{"-add", "device", "COM3"}, {"-remove", "device", "COM8"}};
    for (const QStringList& c : commands) {
        struct stat before {}, after {};
        ASSERT_EQ(::stat(QFile::encodeName(settings_file_name).constData(), &before), 0);
        run(c);
        ASSERT_EQ(::stat(QFile::encodeName(settings_file_name).constData(), &after), 0);
        EXPECT_EQ(file_text().toUtf8(), text) << c.join(' ').toStdString();
        // A save that writes a new file and renames it over the old one could leave equal bytes
        // but a different inode number, which the text comparison alone would not notice.
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced: " << c.join(' ').toStdString();
    }
}

TEST_F(SettingsCommands, add_and_remove_without_device_word_or_names_print_usage_and_keep_the_file)
{
    write_settings(with_slots({{true, "COM3"}}));
    const QString before = file_text();
    // "device" must be spelled exactly and be followed by at least one name; "COM4" in its place
    // is not taken as a port to add.
    const QList<QStringList> lines{
        {"-add"}, {"-add", "device"}, {"-add", "devices", "COM4"}, {"-add", "COM4", "COM5"},
        {"-remove"}, {"-remove", "device"}, {"-remove", "Device", "COM3"},
    };
    for (const QStringList& line : lines) {
        // The changed file still selects QuarvK, hence index 0.
        EXPECT_EQ(run(line), usage_for(0)) << line.join(' ').toStdString();
        EXPECT_EQ(file_text(), before) << line.join(' ').toStdString();
    }
}

// ---------------------------------------------------------------- -scan

class ScanCommand : public SettingsCommands {
protected:
    void SetUp() override
    {
        // The base writes the default file and clears the port list; only then does this fixture
        // put its own opener in.
        SettingsCommands::SetUp();
        ASSERT_TRUE(ports.isValid());
        // Captures the fixture, so the sets below are looked up when a port is opened and a test
        // may fill them after SetUp.
        opener = [this](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
            // Recorded before the refusal below, so a port that cannot be opened still counts as
            // probed.
            opened.append({name, baud, timeout});
            if (unopenable.contains(name))
                throw SerialError(name, SerialOp::Open, "busy", "busy");
            auto port = std::make_unique<FakePort>(LineSettings{baud}, timeout, name);
            // Only the exact bytes "ping\n" get an answer. A port outside this set opens normally
            // and stays silent.
            if (answering.contains(name))
                port->device([](const QByteArray& w) { return w == "ping\n" ? QByteArray("ping") : QByteArray(); });
            return port;
        };
    }

    // Creates device files named `names` (list_ports only lists paths that exist)
    // and offers them through the environment; returns their paths in that order.
    QStringList make_ports(const QStringList& names)
    {
        QStringList paths;
        for (const QString& n : names) {
            const QString path = ports.filePath(n);
            // An empty ordinary file is enough, since the fake opener stands between the scan and
            // the path.
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            paths << path;
        }
        // Replaces the list set before, so only the ports of the latest call are offered.
        qputenv(extra_ports_env, paths.join(QDir::listSeparator()).toUtf8());
        return paths;
    }

    struct Opened {
        QString name;
        qint32 baud;
        std::chrono::milliseconds timeout;
    };
    // In the order of the calls, which lets a test check the probing order.
    QList<Opened> opened;
    // Both sets hold full paths, as the scan passes them, not the short names given to make_ports.
    QSet<QString> answering;
    QSet<QString> unopenable;
    // Apart from the working directory, so the fake devices do not lie beside "vesk.ini"; it is
    // removed together with the fixture.
    QTemporaryDir ports;
};

TEST_F(ScanCommand, answering_ports_fill_the_first_slots_in_sorted_order_and_the_rest_are_cleared)
{
    // Old slots must not survive a scan.
    write_settings(with_slots({{true, "COM1"}, {false, "COM2"}, {true, "COM3"}, {true, "COM4"}}));
    const QStringList p = make_ports({"ttyE", "ttyB", "ttyD", "ttyA", "ttyC"});  // given unsorted
    // The paths come back in the order given, so the indexes put them into name order: ttyA was
    // the fourth, ttyB the second, ttyC the fifth.
    const QString a = p[3], b = p[1], c = p[4], d = p[2], e = p[0];
    // Of the five ports two answer, one refuses to open and two are silent, so a single scan meets
    // each outcome.
    answering = {d, b};
    unopenable = {a};

    // A further word behind "device" has no effect on the scan.
    const QString out = run({"-scan", "device", "ignored"});

    EXPECT_TRUE(out.startsWith("Automatically add to config\n")) << out.toStdString();
    // A port that cannot be opened is named, and the scan goes on with the next one.
    EXPECT_THAT(out.toStdString(), HasSubstr(QStringLiteral("cannot open %1\n").arg(a).toStdString()));
    EXPECT_THAT(out.toStdString(), ::testing::Not(HasSubstr("no free slot")));
    // ttyB comes before ttyD although the ports were offered the other way round, and the four old
    // slots are gone. The temporary byte arrays live until the end of this statement, long enough
    // for with_slots to copy their text.
    EXPECT_EQ(file_text(), with_slots({{true, b.toUtf8().constData()}, {true, d.toUtf8().constData()}}).serialize());

    // Every offered port was probed once, in name order, at QuarvK's initial rate with a 1 s timeout.
    QStringList ours;
    for (const Opened& o : opened) {
        if (!p.contains(o.name))
            continue;  // a port of this machine, silent behind the fake opener
        ours << o.name;
        EXPECT_EQ(o.baud, 115200);
        EXPECT_EQ(o.timeout, 1000ms);
    }
    // Includes ttyA, which refused to open, and the two silent ports.
    EXPECT_EQ(ours, (QStringList{a, b, c, d, e}));
}

TEST_F(ScanCommand, no_answering_port_leaves_every_slot_free)
{
    write_settings(with_slots({{true, "COM1"}}));
    make_ports({"ttyA", "ttyB"});
    const QString out = run({"-scan", "device"});
    EXPECT_TRUE(out.startsWith("Automatically add to config\n"));
    // The old COM1 is cleared although nothing was found to replace it.
    EXPECT_EQ(file_text(), default_settings_file().serialize());
}

TEST_F(ScanCommand, more_than_ten_answering_ports_fill_ten_slots_and_name_each_one_left_over)
{
    QStringList names;
    // Padded to two digits, p00 to p12, so that sorting by name gives the order of the numbers;
    // "p10" would otherwise come before "p2".
    for (int i = 0; i < 13; ++i)
        names << QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
    const QStringList p = make_ports(names);
    answering = QSet<QString>(p.begin(), p.end());
    // Leaves twelve answering ports for ten slots.
    answering.remove(p[4]);  // one silent port among them

    const QString out = run({"-scan", "device"});

    std::vector<std::pair<bool, const char*>> expected;
    // Owns the bytes that the list above only points to, so it must live as long as that list is
    // used. The pointers are taken after it has been filled.
    std::vector<QByteArray> keep;
    for (const QString& path : p)
        if (path != p[4] && keep.size() < 10)
            keep.push_back(path.toUtf8());
    for (const QByteArray& k : keep)
        expected.push_back({true, k.constData()});
    // The silent p04 takes no slot, so the ten slots hold p00 to p03 and p05 to p10.
    EXPECT_EQ(file_text(), with_slots(expected).serialize());
    const std::string s = out.toStdString();
    // The "ping ok" between the two messages belongs to p12: a port is probed first and only then
    // found to have no slot.
    EXPECT_THAT(s, HasSubstr(QStringLiteral("no free slot for %1\nping ok\nno free slot for %2\n")
                                 .arg(p[11], p[12])
                                 .toStdString()));
    // p10 is the tenth port to answer and gets the last slot, so it must not be named.
    EXPECT_THAT(s, ::testing::Not(HasSubstr(QStringLiteral("no free slot for %1\n").arg(p[10]).toStdString())));
    // Each answering port was probed, the two without a slot included.
    int probed = 0;
    for (const Opened& o : opened)
        probed += p.contains(o.name) ? 1 : 0;
    // Thirteen offered ports, the silent one among them; ports of this machine are not counted.
    EXPECT_EQ(probed, 13);
}

TEST_F(ScanCommand, without_the_device_word_prints_arguments_count_and_usage)
{
    write_settings(with_slots({{true, "COM1"}}));
    const QString before = file_text();
    make_ports({"ttyA"});
    // This port would answer, so a scan started by mistake would show both in the file and in the
    // list of opened ports.
    answering = {ports.filePath("ttyA")};

    // The count includes the program name: two for "-scan" alone, four with two further words.
    EXPECT_EQ(run({"-scan"}), "['vesk', '-scan']\n2\n" + usage_for(0));
    EXPECT_EQ(run({"-scan", "devices", "x"}), "['vesk', '-scan', 'devices', 'x']\n4\n" + usage_for(0));
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(opened.isEmpty());
}

} // namespace

// ---------------------------------------------------------------- commands at the same time

// Two commands that read the file at the same moment: the second one to store sees
// what the first stored, because the slot is chosen on the file as it is under the lock.
TEST_F(SettingsCommands, slot_changes_of_two_commands_read_at_once_never_lose_or_double_a_slot)
{
    struct Case {
        const char* name;
        QStringList first;
        QStringList second;
        std::vector<std::pair<bool, const char*>> before;
        std::vector<std::pair<bool, const char*>> after;
    };
    // In the third case the file starts with A and B. After the removal B stands in slot 0, so Y
    // belongs in slot 1; a slot chosen from the earlier reading would be 2 and leave a gap. In the
    // fourth, a removal that wrote back its earlier reading would lose Y.
    const Case cases[] = {
        {"add_and_add", {"-add", "device", "X"}, {"-add", "device", "Y"}, {}, {{true, "X"}, {true, "Y"}}},
        {"add_same_name_twice", {"-add", "device", "X"}, {"-add", "device", "X"}, {}, {{true, "X"}}},
        {"remove_then_add", {"-remove", "device", "A"}, {"-add", "device", "Y"}, {{true, "A"}, {true, "B"}},
         {{true, "B"}, {true, "Y"}}},
        {"add_then_remove", {"-add", "device", "Y"}, {"-remove", "device", "A"}, {{true, "A"}}, {{true, "Y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(with_slots(c.before));
        // Both handlers are built, and so have read the file, before either runs. That gives the
        // overlap of two processes in a fixed order, without threads.
        CommandHandler first(QStringList{"vesk"} + c.first, Catalogue::instance(), opener);
        CommandHandler second(QStringList{"vesk"} + c.second, Catalogue::instance(), opener);
        testing::internal::CaptureStdout();
        first.run();
        // Works from a reading that the first command has made out of date.
        second.run();
        testing::internal::GetCapturedStdout();
        // The whole file is compared, so a doubled name or a slot left over from the old state
        // fails here.
        EXPECT_EQ(file_text(), with_slots(c.after).serialize());
    }
}

TEST_F(SettingsCommands, a_download_mode_outside_0_to_4_is_named_once_and_kept)
{
    // Reading the settings changes this shared chip entry, and the value is kept for the last line
    // of the test.
    const int was = Catalogue::instance().prototype(1).download_mode;
    // One value above the range and one below it.
    for (const char* mode : {"7", "-1"}) {
        SCOPED_TRACE(mode);
        // The chip's own section is written in small letters, unlike its name in chip_select.
        write_settings(settings_with({{"general", "chip_select", "QuarvV"}, {"quarvv", "download_mode", mode}}));
        testing::internal::CaptureStderr();
        run({"-show"});
        const std::string err = testing::internal::GetCapturedStderr();
        // Exact comparison, so the message must come once and alone, even though the command may
        // look at the value more than once.
        EXPECT_EQ(err, std::string("quarvv download_mode ") + mode + " is not one of 0 to 4; it is used as it is\n");
        // The value is reported but not replaced: 7 stays 7 and -1 stays -1.
        EXPECT_EQ(Catalogue::instance().prototype(1).download_mode, QString(mode).toInt());
    }
    // Both ends of the accepted range must pass without a message.
    for (const char* mode : {"0", "4"}) {
        write_settings(settings_with({{"general", "chip_select", "QuarvV"}, {"quarvv", "download_mode", mode}}));
        testing::internal::CaptureStderr();
        run({"-show"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << mode;
    }
    // Put back because later tests in this process use the same chip entry.
    Catalogue::instance().prototype(1).set_download_mode(was);
}

TEST_F(ScanCommand, a_device_reachable_under_a_link_and_its_target_gets_one_slot)
{
    const QStringList p = make_ports({"ttyA"});
    const QString link = ports.filePath("by-id-adapter");
    // The link lies in the temporary folder too, and so goes away with it.
    ASSERT_TRUE(QFile::link(p[0], link));
    // Offers the file and the link together; make_ports had offered the file alone.
    qputenv(extra_ports_env, (p[0] + QDir::listSeparator() + link).toUtf8());
    // Both names would answer, so only the check for the same device can keep the second one out
    // of a slot.
    answering = {p[0], link};

    const QString out = run({"-scan", "device"});

    // Counts active slots without asking which of the two names was kept.
    EXPECT_EQ(file_text().count("active = True"), 1) << out.toStdString();
    EXPECT_THAT(out.toStdString(), HasSubstr("is the same device as a port already listed; skipped\n"));
}
