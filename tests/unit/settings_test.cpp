// The settings file: its format, the default file, the write-back, and the command
// mode's reading of every field with its fallback.
#include "test_support.h"

#include "settings/settings.h"

using namespace vesk;
using vesk::test::InTempDir;

namespace {

const char* const default_file =
    "[general]\n"
    "baudrate = 1000000\n"
    "parity = NONE\n"
    "flowcontrol = NONE\n"
    "fw_name = please select downloading firmware\n"
    "offset = 0\n"
    "length = 0\n"
    "keep_data = True\n"
    "keep_wifi_cal = True\n"
    "reset_dev = False\n"
    "factory_mode = False\n"
    "save_log = True\n"
    "chip_select = QuarvK\n"
    "flash_pin = DualIOS0\n"
    "\n"
    "[quarvv]\n"
    "download_mode = 1\n"
    "chip_erase = False\n"
    "\n";

std::string default_file_text()
{
    std::string text = default_file;
    for (int i = 1; i <= 10; ++i)
        text += "[item" + std::to_string(i) + "]\nactive = False\nport = NONE\n\n";
    return text;
}

TEST(IniStore, parses_the_four_kinds_of_line)
{
    IniStore::ParseError err;
    const auto store = IniStore::parse(QStringLiteral("# a comment\n; another\n\n[general]\n  Baudrate  =  115200  \n"
                                                      "fw_name:C:\\fw = x.bin\nEmpty =\n[Item1]\nport= COM3\n"),
                                       &err);
    ASSERT_TRUE(store) << err.what.toStdString();
    EXPECT_EQ(store->value("general", "baudrate"), QStringLiteral("115200"));
    EXPECT_EQ(store->value("general", "BAUDRATE"), QStringLiteral("115200"));
    EXPECT_EQ(store->value("general", "fw_name"), QStringLiteral("C:\\fw = x.bin"));
    EXPECT_EQ(store->value("general", "empty"), QStringLiteral(""));
    EXPECT_EQ(store->value("Item1", "port"), QStringLiteral("COM3"));
    EXPECT_FALSE(store->value("item1", "port")) << "section names are case-sensitive";
}

TEST(IniStore, refuses_what_it_cannot_understand_with_the_line)
{
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"a = 1\n[general]\n", 1},
        {"[general]\n[x]\n[general]\n", 3},
        {"[general]\nkey = 1\nKEY = 2\n", 3},
        {"[general]\n\nno separator here\n", 3},
        {"[general]\n= value\n", 2},
    };
    for (const Case& c : cases) {
        IniStore::ParseError err;
        EXPECT_FALSE(IniStore::parse(QString::fromUtf8(c.text), &err)) << c.text;
        EXPECT_EQ(err.line, c.line) << c.text;
    }
}

class SettingsFile : public InTempDir {};

TEST_F(SettingsFile, default_file_is_written_byte_for_byte_and_survives_a_command)
{
    cmd_gen_default_ini();
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
    run_command({"-help"});
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
}

TEST_F(SettingsFile, a_command_in_a_folder_without_settings_creates_the_default_file)
{
    run_command({"-usage"});
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
}

TEST_F(SettingsFile, window_file_with_ui_and_serial_keys_passes_the_write_back_unchanged)
{
    const QString window_file = window_defaults().serialize();
    test::write_file(QStringLiteral("vesk.ini"), window_file.toUtf8());
    run_command({"-help"});
    EXPECT_EQ(ini_text(), window_file);
    EXPECT_TRUE(window_file.contains(QStringLiteral("[ui]\ntheme = light\n")));
    EXPECT_TRUE(window_file.contains(QStringLiteral("[item10]\nactive = False\nserial = 10\nport = NONE\n")));
    EXPECT_TRUE(window_file.contains(QStringLiteral("factory_mode = False\nverification = True\nsave_log")));
}

TEST_F(SettingsFile, write_back_drops_comments_and_lower_cases_keys)
{
    test::write_file(QStringLiteral("vesk.ini"), "# operator note\n[general]\nBaudRate : 115200\n; old\n"
                                                 "Save_Log=False\n\n\n[extra]\nKey=Value with blanks  \n");
    run_command({"-help"});
    EXPECT_EQ(ini_text(), QStringLiteral("[general]\nbaudrate = 115200\nsave_log = False\n\n"
                                         "[extra]\nkey = Value with blanks\n\n"));
}

TEST(Booleans, the_two_readings_meet_on_every_word)
{
    struct Case {
        const char* text;
        std::optional<bool> ini;  // the command mode: nothing means malformed
        bool config;              // the window and "-set"
    };
    const Case cases[] = {
        {"True", true, true},   {"true", true, true},    {"YES", true, true},   {"on", true, true},
        {"1", true, true},      {"False", false, false}, {"no", false, false},  {"0", false, true},
        {"off", false, true},   {"", std::nullopt, false}, {"maybe", std::nullopt, true},
        {"2", std::nullopt, true}, {"NO", false, false},
    };
    for (const Case& c : cases) {
        const QString t = QString::fromLatin1(c.text);
        EXPECT_EQ(Utility::ini_bool(t), c.ini) << c.text;
        EXPECT_EQ(Utility::configbool(t), c.config) << c.text;
    }
}

TEST(Lookups, texts_map_to_indexes_exactly)
{
    EXPECT_EQ(Utility::get_baudrate_idx("3000000"), 7);
    EXPECT_EQ(Utility::get_baudrate_idx("115200"), 0);
    EXPECT_EQ(Utility::get_baudrate_idx("9600"), 0);
    EXPECT_EQ(Utility::get_parity_idx("EVEN"), 2);
    EXPECT_EQ(Utility::get_parity_idx("odd"), 0);
    EXPECT_EQ(Utility::get_flowcontrol_idx("HW(RTS/CTS)"), 1);
    EXPECT_EQ(Utility::get_flowcontrol_idx("NONE(RTS/CTS)"), 0);
}

// Reading one "general" key with the rest of the default file around it.
class Reading : public InTempDir {
protected:
    CommandHandler read_with(const QString& section, const QString& key, const std::optional<QString>& value)
    {
        IniStore store = default_settings_file();
        if (value)
            store.set(section, key, *value);
        else
            remove_key(store, section, key);
        EXPECT_TRUE(save_ini_file(store, QStringLiteral("vesk.ini")));
        return CommandHandler({QStringLiteral("vesk"), QStringLiteral("-help")}, test::catalogue(), {});
    }
    static void remove_key(IniStore& store, const QString& section, const QString& key)
    {
        IniStore out;
        for (const auto& s : store.sections())
            for (const auto& kv : s.keys)
                if (!(s.name == section && kv.first == key))
                    out.set(s.name, kv.first, kv.second);
        store = out;
    }
};

TEST_F(Reading, every_field_takes_its_own_fallback)
{
    const std::optional<QString> missing;
    using Check = std::function<bool(const CommandHandler&)>;
    struct Case {
        const char* key;
        std::optional<QString> value;
        Check check;
    };
    const Case cases[] = {
        {"baudrate", "9600", [](const CommandHandler& h) { return h.idx_br == 0; }},
        {"baudrate", "2000000", [](const CommandHandler& h) { return h.idx_br == 6; }},
        {"baudrate", missing, [](const CommandHandler& h) { return h.idx_br == 0; }},
        {"parity", "ODD", [](const CommandHandler& h) { return h.idx_pr == 1; }},
        {"parity", "odd", [](const CommandHandler& h) { return h.idx_pr == 0; }},
        {"flowcontrol", "HW(RTS/CTS)", [](const CommandHandler& h) { return h.idx_fc == 1; }},
        {"flowcontrol", "NONE(RTS/CTS)", [](const CommandHandler& h) { return h.idx_fc == 0; }},
        {"chip_select", "quarvk", [](const CommandHandler& h) { return h.idx_ic == 0; }},
        {"chip_select", "TX6130", [](const CommandHandler& h) { return h.idx_ic == 4 && !h.keep_data; }},
        {"chip_select", "QuarvT", [](const CommandHandler& h) { return h.idx_ic == 2 && h.keep_data; }},
        {"chip_select", missing, [](const CommandHandler& h) { return h.idx_ic == 0 && !h.keep_data; }},
        {"flash_pin", "OctalIO", [](const CommandHandler& h) { return h.idx_fp == 2; }},
        {"flash_pin", "PIN_B6_B12", [](const CommandHandler& h) { return h.idx_fp == 0; }},
        {"fw_name", missing, [](const CommandHandler& h) { return h.fw_name.isEmpty(); }},
        {"offset", missing, [](const CommandHandler& h) { return h.offset == "0"; }},
        {"offset", "zz", [](const CommandHandler& h) { return h.offset == "zz" && h.opts.offset == "zz"; }},
        {"length", "0x1000", [](const CommandHandler& h) { return h.opts.length == "0x1000"; }},
        {"keep_wifi_cal", "maybe", [](const CommandHandler& h) { return !h.keep_wifi_cal; }},
        {"keep_wifi_cal", "0", [](const CommandHandler& h) { return !h.keep_wifi_cal; }},
        {"keep_wifi_cal", "on", [](const CommandHandler& h) { return h.keep_wifi_cal && h.opts.keep_wifi_cal; }},
        {"verification", missing, [](const CommandHandler& h) { return !h.verification; }},
        {"verification", "yes", [](const CommandHandler& h) { return h.verification && h.opts.verification; }},
        {"reset_dev", "TRUE", [](const CommandHandler& h) { return h.reset_dev && h.opts.reset_dev; }},
        {"save_log", "nope", [](const CommandHandler& h) { return !h.save_log; }},
        {"factory_mode", "1", [](const CommandHandler& h) { return h.factory_mode; }},
    };
    for (const Case& c : cases) {
        const CommandHandler h = read_with(QStringLiteral("general"), QString::fromLatin1(c.key), c.value);
        EXPECT_TRUE(c.check(h)) << c.key << " = " << (c.value ? c.value->toStdString() : "(missing)");
        EXPECT_FALSE(h.opts.erase);
    }
}

TEST_F(Reading, damaged_slot_sections_read_as_inactive_and_unassigned)
{
    IniStore store = default_settings_file();
    store.set("item1", "active", "True");
    store.set("item1", "port", "/dev/ttyUSB0");
    store.set("item2", "active", "perhaps");
    store.set("item2", "port", "COM2");
    store.set("item3", "active", "yes");
    store.set("item3", "port", "COM3");
    ASSERT_TRUE(save_ini_file(store, "vesk.ini"));
    QString text = ini_text();
    text.replace("[item4]\nactive = False\nport = NONE\n", "[item4]\nactive = True\n");  // no port key
    text.replace("[item5]\nactive = False\nport = NONE\n\n", "");                         // no section
    test::write_file("vesk.ini", text.toUtf8());

    const CommandHandler h({"vesk", "-help"}, test::catalogue(), {});
    EXPECT_EQ(h.items[0], (PortSlot{true, "/dev/ttyUSB0"}));
    EXPECT_EQ(h.items[1], PortSlot{});
    EXPECT_EQ(h.items[2], (PortSlot{true, "COM3"}));
    EXPECT_EQ(h.items[3], PortSlot{});
    EXPECT_EQ(h.items[4], PortSlot{});
    EXPECT_EQ(h.items[5], PortSlot{});
}

TEST_F(Reading, quarvv_settings_reach_the_prototype_only_when_quarvv_is_selected)
{
    Catalogue& cat = test::catalogue();
    cat.prototype(1).set_download_mode(-1);
    IniStore store = default_settings_file();
    store.set("quarvv", "download_mode", "3");
    store.set("quarvv", "chip_erase", "True");
    ASSERT_TRUE(save_ini_file(store, "vesk.ini"));
    CommandHandler({"vesk", "-help"}, cat, {});
    EXPECT_EQ(cat.prototype(1).get_download_mode(), -1);

    store.set("general", "chip_select", "QuarvV");
    ASSERT_TRUE(save_ini_file(store, "vesk.ini"));
    CommandHandler({"vesk", "-help"}, cat, {});
    EXPECT_EQ(cat.prototype(1).get_download_mode(), 3);
    EXPECT_TRUE(cat.prototype(1).chip_erase);
    auto copy = cat.copy(1);
    EXPECT_EQ(copy->download_mode, 3);
    cat.prototype(1).set_download_mode(-1);
    cat.prototype(1).set_chip_erase(false);
}

} // namespace
