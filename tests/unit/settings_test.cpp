// The settings file: its format, the default file, the write-back, and the command
// mode's reading of every field with its fallback.
#include "test_support.h"

#include "settings/safe_file.h"
#include "settings/settings.h"
#include "settings/settings_check.h"

#include <gmock/gmock.h>

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The address checker reserves its shadow memory up front: no address-space limit fits it.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_TEST_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner #if stands alone because a preprocessor without __has_feature cannot parse the call,
// even after a false defined() on the same line.
#define VESK_TEST_ADDRESS_CHECKED 1
#endif
#endif

using namespace vesk;
using vesk::test::InTempDir;

namespace {

// The expected text is spelled out by hand and not taken from the serializer, so a change in key
// order, spacing, boolean spelling or the blank line after a section shows up as a failed
// comparison.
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

// Completes the literal with the ten slot sections, [item1] to [item10], each inactive with port
// NONE and closed by a blank line. A new slot or slot key in the default file has to be added here
// too.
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
    // The line ends at its first separator, whichever of the two it is: "fw_name:C:\fw = x.bin"
    // splits at the colon after fw_name, and the later colon and equals sign stay in the value.
    // Blanks around keys and values are dropped.
    const auto store = IniStore::parse(QStringLiteral("# a comment\n; another\n\n[general]\n  Baudrate  =  115200  \n"
                                                      "fw_name:C:\\fw = x.bin\nEmpty =\n[Item1]\nport= COM3\n"),
                                       &err);
    ASSERT_TRUE(store) << err.what.toStdString();
    EXPECT_EQ(store->value("general", "baudrate"), QStringLiteral("115200"));
    // Keys are looked up without regard to case: the file says "Baudrate", and both spellings find
    // it.
    EXPECT_EQ(store->value("general", "BAUDRATE"), QStringLiteral("115200"));
    EXPECT_EQ(store->value("general", "fw_name"), QStringLiteral("C:\\fw = x.bin"));
    // A key with nothing after its separator is present with an empty value, which is a different
    // answer from the empty optional that a missing key gives.
    EXPECT_EQ(store->value("general", "empty"), QStringLiteral(""));
    EXPECT_EQ(store->value("Item1", "port"), QStringLiteral("COM3"));
    EXPECT_FALSE(store->value("item1", "port")) << "section names are case-sensitive";
}

// Tabs are dropped at the edges of a key or value just as spaces are. A tab inside a key is
// another matter: the next test expects a parse error for it.
TEST(IniStore, tabs_around_keys_and_values_are_blanks)
{
    const auto store = IniStore::parse(QStringLiteral("[general]\nfw_name\t=\ta.bin\t\n"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->value("general", "fw_name"), QStringLiteral("a.bin"));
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
        // What the writer cannot store back: a control character inside a line.
        {"[general]\nfw_name = a\x01.bin\n", 2},
        {"[general]\n\nfw\tname = a.bin\n", 3},
        {"[gen\x7f]\n", 1},
    };
    for (const Case& c : cases) {
        IniStore::ParseError err;
        EXPECT_FALSE(IniStore::parse(QString::fromUtf8(c.text), &err)) << c.text;
        EXPECT_EQ(err.line, c.line) << c.text;
    }
}

// Each test gets a temporary folder that is also the current one: the plain name "vesk.ini" and
// path("vesk.ini") are the same file, and commands find it by the plain name.
class SettingsFile : public InTempDir {};

TEST_F(SettingsFile, default_file_is_written_byte_for_byte_and_survives_a_command)
{
    cmd_gen_default_ini();
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
    // The file is compared again after a harmless command, because reading the settings must not
    // turn into writing them back in another form.
    run_command({"-help"});
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
}

TEST_F(SettingsFile, a_command_in_a_folder_without_settings_creates_the_default_file)
{
    run_command({"-usage"});
    EXPECT_EQ(test::read_file(path("vesk.ini")).toStdString(), default_file_text());
}

TEST_F(SettingsFile, window_file_with_ui_and_serial_keys_and_unknown_sections_survives_a_change)
{
    // The same change is made to this store in memory and by the command on disk. Comparing the
    // two serialized texts therefore checks the order of sections and keys as well as their
    // values, including sections the command has no use for.
    IniStore window_file = window_defaults();
    window_file.set("adapter", "latency", "1");
    window_file.set("record", "path", "records.jsonl");
    test::write_file(QStringLiteral("vesk.ini"), window_file.serialize().toUtf8());
    run_command({"-set", "image", "fw.bin"});
    window_file.set("general", "fw_name", "fw.bin");
    EXPECT_EQ(ini_text(), window_file.serialize());
    EXPECT_TRUE(ini_text().contains(QStringLiteral("[ui]\ntheme = light\n")));
    EXPECT_TRUE(ini_text().contains(QStringLiteral("[item10]\nactive = False\nserial = 10\nport = NONE\n")));
    EXPECT_TRUE(ini_text().contains(QStringLiteral("[adapter]\nlatency = 1\n\n[record]\npath = records.jsonl\n")));
}

// Nearly everything here is lost in a rewrite: the comments, the mixed-case keys, the colon, the
// doubled blank line and the trailing blanks. Comparing bytes with this text thus tells whether a
// command wrote the file at all.
const QByteArray hand_written_file = "# operator note\n[general]\nBaudRate : 115200\n; old\n"
                                     "Save_Log=False\n\n\n[extra]\nKey=Value with blanks  \n";

TEST_F(SettingsFile, a_change_rewrites_the_file_without_comments_and_with_lower_case_keys)
{
    test::write_file(QStringLiteral("vesk.ini"), hand_written_file);
    run_command({"-set", "parity", "ODD"});
    // The missing parity key is added at the end of its section, and other absent keys are not
    // filled in from the defaults. Section names and the letter case of values stay as they were.
    EXPECT_EQ(ini_text(), QStringLiteral("[general]\nbaudrate = 115200\nsave_log = False\nparity = ODD\n\n"
                                         "[extra]\nkey = Value with blanks\n\n"));
}

#ifdef Q_OS_UNIX
// Tells a file from its rewritten self even when the bytes are equal: replacing it by a rename
// changes the inode, and writing into it in place changes the modification time to the nanosecond.
struct FileIdentity {
    ino_t inode;
    timespec mtime;
    bool operator==(const FileIdentity& o) const
    {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileIdentity identity(const char* path)
{
    // The struct starts zeroed so that a failed stat still returns defined values. The check is an
    // EXPECT because the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0);
    return {st.st_ino, st.st_mtim};
}
#endif

TEST_F(SettingsFile, a_command_that_changes_nothing_leaves_the_file_untouched)
{
    // Comments and the key's case would be gone after any rewrite.
    const QList<QStringList> commands{
        {"-help"},
        {"-show"},
        {"-show", "device"},
        {"-download"},
        {"-erase", "0", "4"},
        {"-set", "baudrate", "9600"},       // refused
        {"-set", "address", "zz"},          // refused
        {"-set", "savelog", "False"},       // the value it already has
        {"-combine", "missing.bin", "0", "x.bin", "0x10"},
    };
    for (const QStringList& c : commands) {
        // The file is laid down afresh for each command, so a command that did rewrite it cannot
        // spoil the starting point of the next one.
        test::write_file(QStringLiteral("vesk.ini"), hand_written_file);
#ifdef Q_OS_UNIX
        // Taken after the test's own write and before the command, so that a difference can come
        // from the command alone.
        const FileIdentity before = identity("vesk.ini");
#endif
        run_command(c);
        EXPECT_EQ(test::read_file(path("vesk.ini")), hand_written_file) << c.join(' ').toStdString();
#ifdef Q_OS_UNIX
        EXPECT_TRUE(identity("vesk.ini") == before) << c.join(' ').toStdString() << ": the file was rewritten";
#endif
    }
}

// Two commands whose runs overlap: both read the file before either writes. The
// second's write-back must keep what the first stored.
TEST_F(SettingsFile, overlapping_commands_each_keep_the_others_change)
{
    struct Case {
        QStringList first;
        QStringList second;
        std::vector<std::array<const char*, 3>> expected;  // {section, key, value} set on the default file
    };
    const Case cases[] = {
        {{"-set", "image", "a.bin"}, {"-set", "address", "1000"},
         {{"general", "fw_name", "a.bin"}, {"general", "offset", "1000"}}},
        {{"-set", "address", "1000"}, {"-set", "image", "a.bin"},
         {{"general", "fw_name", "a.bin"}, {"general", "offset", "1000"}}},
        // A batch that started before the change never writes its old view back.
        {{"-set", "image", "new.bin"}, {"-download"}, {{"general", "fw_name", "new.bin"}}},
        {{"-set", "image", "new.bin"}, {"-show"}, {{"general", "fw_name", "new.bin"}}},
        {{"-add", "device", "COM5"}, {"-set", "chip", "QuarvV"},
         {{"item1", "active", "True"}, {"item1", "port", "COM5"}, {"general", "chip_select", "QuarvV"}}},
        // The same key in both: the later write wins, and the file stays whole.
        {{"-set", "image", "a.bin"}, {"-set", "image", "b.bin"}, {{"general", "fw_name", "b.bin"}}},
    };
    const PortOpener no_port = [](const QString& name, qint32, std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
        throw SerialError(name, SerialOp::Open, "no such port", "no such port " + name);
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(cmd_gen_default_ini());
        testing::internal::CaptureStdout();
        CommandHandler second(QStringList{"vesk"} + c.second, test::catalogue(), no_port);
        {
            CommandHandler first(QStringList{"vesk"} + c.first, test::catalogue(), no_port);
            first.run();
        }
        second.run();
        testing::internal::GetCapturedStdout();
        IniStore expected = default_settings_file();
        for (const auto& [section, key, value] : c.expected)
            expected.set(section, key, value);
        EXPECT_EQ(ini_text(), expected.serialize()) << c.first.join(' ').toStdString() << " | "
                                                    << c.second.join(' ').toStdString();
    }
}

// A write that cannot finish (a full disk, a file-size limit) keeps the old file
// exactly, leaves no new file behind and says so once on standard error.
TEST_F(SettingsFile, a_write_back_that_fails_keeps_the_old_file_and_says_so)
{
    struct Case {
        QStringList command;
        qint64 room;  // bytes the disk takes before it is full
    };
    // The rooms cover a disk that takes nothing, one that takes a single byte, and ones that stop
    // part way. Each is smaller than the file being written, so no case can succeed by accident.
    const Case cases[] = {
        {{"-set", "image", "x.bin"}, 0},
        {{"-set", "image", "x.bin"}, 100},
        {{"-set", "chip", "QuarvV"}, 600},
        {{"-add", "device", "COM9"}, 4096 - 1},
        {{"-remove", "device", "COM3"}, 1},
    };
    IniStore big = default_settings_file();
    // Slot 1 is filled so that "-remove device COM3" has something to remove; a command without a
    // change would not reach the write.
    big.set("item1", "active", "True");
    big.set("item1", "port", "COM3");
    // The notes alone come to 6490 bytes: 10 lines of 31, 90 of 32 and 100 of 33. That exceeds the
    // largest room, 4095.
    for (int i = 0; i < 200; ++i)  // larger than a page, as the partial case needs
        big.set("notes", QStringLiteral("n%1").arg(i), "a note the operator keeps");
    const QByteArray old = big.serialize().toUtf8();
    for (const Case& c : cases) {
        test::write_file("vesk.ini", old);
        // The lambda below holds a reference to this counter, so it is declared outside the block
        // and outlives the handler. Room used by one write stays used for the next.
        qint64 left = c.room;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            CommandHandler h(QStringList{"vesk"} + c.command, test::catalogue(), {});
            // Plays a disk that fills up. With room 100 it really puts 100 bytes in the new file,
            // then returns the short count with an error text, so a partial file exists and has to
            // be cleared away. A return of -1 means that the real write failed.
            h.file_writer.write = [&left](QFile& f, QByteArrayView bytes, QString* error) -> qint64 {
                const qint64 n = std::min<qint64>(left, bytes.size());
                left -= n;
                if (n > 0 && f.write(bytes.data(), n) != n)
                    return -1;
                if (n < bytes.size())
                    *error = QStringLiteral("No space left on device");
                return n;
            };
            h.run();
        }
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string what = c.command.join(' ').toStdString() + " with room " + std::to_string(c.room);
        EXPECT_EQ(test::read_file(path("vesk.ini")), old) << what;
        // Hidden files are listed because the new file's name starts with a dot, as in
        // ".vesk.ini.new-0123abcd"; a plain listing would miss it. A lock file left behind would
        // show here too.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"vesk.ini"}) << what;
        EXPECT_THAT(err, testing::StartsWith("cannot write vesk.ini: No space left on device")) << what;
        EXPECT_THAT(err, testing::EndsWith("; it was left as it was\n")) << what;
        // One newline in the whole output means one message: the failure is not reported a second
        // time by a caller further up.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
    }
}

TEST_F(SettingsFile, text_that_is_not_utf8_is_reported_with_its_line_and_never_rewritten)
{
    struct Case {
        QByteArray file;
        int line;
    };
    const QByteArray tail = "[quarvv]\ndownload_mode = 1\n";
    const Case cases[] = {
        {"[general]\nfw_name = caf\xe9.bin\n" + tail, 2},
        {"[general]\nfw_name = a.bin\n" + tail + "[notes]\nn = \xff\xfe\n", 6},
        {"[general]\n\xc3\n", 2},                   // a sequence cut short
        {"[general]\nfw_name = \xed\xa0\x80\n", 2},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        // One command that would change the file and one that just reads it: both have to stop
        // before doing their work, which is why standard output must be empty as well.
        for (const QStringList& command : {QStringList{"-set", "image", "x.bin"}, QStringList{"-show"}}) {
            test::write_file("vesk.ini", c.file);
            testing::internal::CaptureStderr();
            const std::string out = run_command(command);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(test::read_file(path("vesk.ini")), c.file) << c.line;
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, QStringLiteral("cannot read settings: vesk.ini:%1: not valid UTF-8 text; the command did "
                                          "not run and vesk.ini was left as it is\n")
                               .arg(c.line)
                               .toStdString());
        }
    }
    // Text beyond ASCII that is valid UTF-8 is read and kept as it is.
    test::write_file("vesk.ini", "[general]\nfw_name = Bild_ä€𝄞.bin\n");
    // The counterpart to the refusals: a change rewrites the file, so this shows that multi-byte
    // text, including a character outside the basic plane, survives both decoding and encoding.
    run_command({"-set", "address", "10"});
    EXPECT_EQ(ini_text(), QStringLiteral("[general]\nfw_name = Bild_ä€𝄞.bin\noffset = 10\n\n"));
}

TEST(IniStore, a_store_with_control_characters_is_never_written)
{
    QTemporaryDir d;
    const QString file = d.filePath("vesk.ini");
    ASSERT_TRUE(save_ini_file(default_settings_file(), file));
    const QByteArray old = test::read_file(file);
    // Written as they stand, several of these would alter the file's structure. The first would
    // leave a line without a separator, which the parser refuses, and the second would add a whole
    // [item11] section with active = True. Section names and keys are covered as well as values.
    const struct {
        const char* section;
        const char* key;
        QString value;
    } cases[] = {
        {"general", "fw_name", "fw.bin\nbogus line"},
        {"general", "fw_name", "x.bin\n[item11]\nactive = True"},
        {"item1", "port", "/dev/x\ry"},
        {"general", "offset", QString("10") + QChar(0)},
        {"general", "fw_name", "a\tb"},
        {"general", "fw_name", QString("a") + QChar(0x7f)},
        {"general", "fw_name", QString("a") + QChar(0x85)},
        {"general\n[x", "k", "v"},
        {"general", "k\nx", "v"},
    };
    for (const auto& c : cases) {
        IniStore s = default_settings_file();
        // Setting the value is not what is refused; the check belongs to saving. A store can
        // therefore hold text that cannot be written, and the caller learns of it from
        // save_ini_file.
        s.set(c.section, c.key, c.value);
        QString error;
        EXPECT_FALSE(save_ini_file(s, file, &error)) << printable(c.value).toStdString();
        EXPECT_THAT(error.toStdString(), testing::HasSubstr("control character"));
        // The refusal comes before the file is touched, so one bad value does not cost the other
        // settings.
        EXPECT_EQ(test::read_file(file), old);
    }
    // For messages, text is put in quotes and its control characters are escaped, so that a
    // newline in a value cannot break a message into two lines.
    EXPECT_EQ(printable("a\nb\tc\x01"), QStringLiteral("\"a\\nb\\tc\\x01\""));
}

TEST(Booleans, the_two_readings_meet_on_every_word)
{
    struct Case {
        const char* text;
        std::optional<bool> ini;  // the command mode: nothing means malformed
        bool config;              // the window and "-set"
    };
    // The readings part on words such as "0" and "off": ini_bool takes them as false, configbool
    // as true. Text that ini_bool calls malformed still gets an answer from configbool, true for
    // "maybe" and "2", false for the empty text.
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
    // An unlisted text gives index 0, which is also the index of 115200, so the result cannot tell
    // "unknown" from the first entry. Matching is by exact text and case: "odd" falls back to 0 as
    // well.
    EXPECT_EQ(Utility::get_baudrate_idx("9600"), 0);
    EXPECT_EQ(Utility::get_parity_idx("EVEN"), 2);
    EXPECT_EQ(Utility::get_parity_idx("odd"), 0);
    EXPECT_EQ(Utility::get_flowcontrol_idx("HW(RTS/CTS)"), 1);
    EXPECT_EQ(Utility::get_flowcontrol_idx("NONE(RTS/CTS)"), 0);
}

// Reading one "general" key with the rest of the default file around it.
class Reading : public InTempDir {
protected:
    // Saves the default file with one key changed, or removed when value is empty, and returns a
    // handler built from it. The handler is not run: its constructor has already read the fields
    // that the tests look at.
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
    // Rebuilds the store from the pairs that are to stay. The key is compared exactly, so pass it
    // in the lower case in which it is stored. A section whose last key is removed disappears,
    // because sections arise here through set.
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
    // A fallback is the field's own and not the default file's value: without its key the baud
    // rate is index 0, although the default file says 1000000. Offset and length are kept as text
    // without a check, so "zz" reaches opts unchanged.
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
        // The default file says keep_data = True in all these cases, yet the handler holds false
        // for TX6130 and for a missing chip_select, and true for QuarvT. The value in use depends
        // on the chip as well as on the file.
        const CommandHandler h = read_with(QStringLiteral("general"), QString::fromLatin1(c.key), c.value);
        EXPECT_TRUE(c.check(h)) << c.key << " = " << (c.value ? c.value->toStdString() : "(missing)");
        // Erasing is not a setting: whatever the file holds, reading it must leave this option
        // off.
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
    // The text is edited after saving, since set can add or change a key but not take one away.
    text.replace("[item4]\nactive = False\nport = NONE\n", "[item4]\nactive = True\n");  // no port key
    text.replace("[item5]\nactive = False\nport = NONE\n\n", "");                         // no section
    test::write_file("vesk.ini", text.toUtf8());

    const CommandHandler h({"vesk", "-help"}, test::catalogue(), {});
    EXPECT_EQ(h.items[0], (PortSlot{true, "/dev/ttyUSB0"}));
    // One unusable key discards the whole slot: "perhaps" is no boolean, so the well-formed port
    // COM2 is dropped too and the slot equals a default one.
    EXPECT_EQ(h.items[1], PortSlot{});
    EXPECT_EQ(h.items[2], (PortSlot{true, "COM3"}));
    // The array counts from zero, so this is [item4]. Its active = True has no effect without a
    // port; an active slot with nothing assigned does not come out of the reading.
    EXPECT_EQ(h.items[3], PortSlot{});
    EXPECT_EQ(h.items[4], PortSlot{});
    EXPECT_EQ(h.items[5], PortSlot{});
}

TEST_F(Reading, quarvv_settings_reach_the_prototype_only_when_quarvv_is_selected)
{
    Catalogue& cat = test::catalogue();
    // The catalogue is shared, so the mode is first set to -1, a value the file does not hold. If
    // it is still -1 after a handler was built, the file's 3 was not applied.
    cat.prototype(1).set_download_mode(-1);
    IniStore store = default_settings_file();
    store.set("quarvv", "download_mode", "3");
    store.set("quarvv", "chip_erase", "True");
    ASSERT_TRUE(save_ini_file(store, "vesk.ini"));
    // Building the temporary handler is the whole action: the constructor applies the settings to
    // the prototype. QuarvK is still selected here, so the [quarvv] section has to be ignored.
    CommandHandler({"vesk", "-help"}, cat, {});
    EXPECT_EQ(cat.prototype(1).get_download_mode(), -1);

    store.set("general", "chip_select", "QuarvV");
    ASSERT_TRUE(save_ini_file(store, "vesk.ini"));
    CommandHandler({"vesk", "-help"}, cat, {});
    EXPECT_EQ(cat.prototype(1).get_download_mode(), 3);
    EXPECT_TRUE(cat.prototype(1).chip_erase);
    // Copies taken from the catalogue start from the prototype, which is how the setting reaches
    // the object that does the work.
    auto copy = cat.copy(1);
    EXPECT_EQ(copy->download_mode, 3);
    // The prototype outlives this test, so mode 3 and the chip erase must not carry over into
    // tests that use the same catalogue.
    cat.prototype(1).set_download_mode(-1);
    cat.prototype(1).set_chip_erase(false);
}

} // namespace

namespace {

// The write-back follows a chain of links to the file at its end: every link stays a
// link, and the shared file takes the change.
TEST_F(SettingsFile, a_write_back_through_two_links_updates_the_file_at_the_end_of_the_chain)
{
    ASSERT_TRUE(QDir().mkpath(path("shared")));
    ASSERT_TRUE(QDir().mkpath(path("mid")));
    test::write_file(path("shared/vesk.ini"), default_settings_file().serialize().toUtf8());
    // The target text is resolved from mid, where the link lies, and gives shared/vesk.ini.
    // Resolved from the current folder it would point outside the temporary one, so following the
    // chain by hand has to start from each link's own folder.
    ASSERT_TRUE(QFile::link("../shared/vesk.ini", path("mid/link2")));  // relative, from its own folder
    // QFile::link does not replace an existing file, so the name is freed first.
    QFile::remove(path("vesk.ini"));
    ASSERT_TRUE(QFile::link(path("mid/link2"), path("vesk.ini")));

    testing::internal::CaptureStdout();
    CommandHandler(QStringList{"vesk", "-set", "image", "chain.bin"}, test::catalogue(), {}).run();
    testing::internal::GetCapturedStdout();

    // A new file renamed onto vesk.ini itself would replace the link with a plain file and leave
    // the shared one as it was; this check and the read of the shared file below cover both
    // halves.
    EXPECT_TRUE(QFileInfo(path("vesk.ini")).isSymLink());
    EXPECT_TRUE(QFileInfo(path("mid/link2")).isSymLink());
    const IniFileResult shared = load_ini_file(path("shared/vesk.ini"));
    ASSERT_EQ(shared.status, IniFileResult::Status::Ok);
    EXPECT_EQ(shared.store.value("general", "fw_name"), QString("chain.bin"));
}

// What a killed write-back left beside the settings file goes with the next command,
// once it is older than the lock's stale time; a fresh one (another program's write in
// progress) and names not of that pattern stay.
TEST_F(SettingsFile, leftover_new_files_older_than_the_stale_time_go_with_the_next_command)
{
    test::write_file(path("vesk.ini"), default_settings_file().serialize().toUtf8());
    // One minute past the limit, so that the age is clearly over it whatever the clock does during
    // the test.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-stale_temp_age.count() - 60);
    struct Leftover {
        const char* name;
        bool aged;
        bool removed;
    };
    // Age and name must both fit. "notours!" has eight characters like the real endings but they
    // are not hexadecimal digits, and ".other.ini" belongs to a different settings file.
    const Leftover leftovers[] = {
        {".vesk.ini.new-0123abcd", true, true},
        {".vesk.ini.new-89abcdef", false, false},
        {".vesk.ini.new-notours!", true, false},
        {".other.ini.new-0123abcd", true, false},
    };
    for (const Leftover& l : leftovers) {
        test::write_file(path(l.name), "half");
        if (l.aged) {
            // The time can be set only through an open file. ReadWrite keeps the content, and
            // files that are not aged keep the time of their creation just now.
            QFile f(path(l.name));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
    }
    testing::internal::CaptureStdout();
    CommandHandler(QStringList{"vesk", "-show"}, test::catalogue(), {}).run();  // changes nothing
    testing::internal::GetCapturedStdout();
    for (const Leftover& l : leftovers)
        EXPECT_EQ(QFile::exists(path(l.name)), !l.removed) << l.name;
}

// A folder where the lock file belongs is named as such at once: it never goes away
// by waiting for another program.
TEST_F(SettingsFile, a_lock_name_taken_by_a_folder_is_named_at_once)
{
    test::write_file(path("vesk.ini"), default_settings_file().serialize().toUtf8());
    ASSERT_TRUE(QDir().mkdir(path("vesk.ini.lock")));
    QString error;
    // The third argument lists the changes as section, key and value; the second supplies the
    // default settings. The lock has to be had before the change is made, so a name that cannot be
    // locked fails the call.
    EXPECT_FALSE(update_ini_file("vesk.ini", default_settings_file(), {{"general", "fw_name", "x.bin"}}, &error));
    EXPECT_EQ(error, "vesk.ini.lock is a folder, not a lock file; remove it");
}

// Nor does anything else that is no lock: a link (dangling, or to a file) and a file
// whose first line is no process id are named at once, and the settings stay as they are.
TEST_F(SettingsFile, a_lock_name_taken_by_a_link_or_by_garbage_is_named_at_once)
{
    struct Case {
        const char* name;
        // The obstacle is made by a function because it must come into being after the loop has
        // cleared away the previous case, not when the table is built.
        std::function<void()> make;
        QString error;
    };
    const QString target = path("elsewhere.txt");
    const Case cases[] = {
        {"dangling link", [&] { ASSERT_TRUE(QFile::link(target, path("vesk.ini.lock"))); },
         "vesk.ini.lock is a dangling link to " + target + ", not a lock file; remove it"},
        {"link to a file",
         [&] {
             // The target looks like a real lock, with a process id on its first line, so the
             // refusal can come only from the name being a link and not from the content behind
             // it.
             test::write_file(target, "12345\nvesk\nhost\n");
             ASSERT_TRUE(QFile::link(target, path("vesk.ini.lock")));
         },
         "vesk.ini.lock is a link to " + target + ", not a lock file; remove it"},
        {"garbage", [&] { test::write_file(path("vesk.ini.lock"), "hello world\n"); },
         "vesk.ini.lock holds no lock (its first line is no process id); remove it"},
        {"a line without its end", [&] { test::write_file(path("vesk.ini.lock"), "12345"); },
         "vesk.ini.lock holds no lock (its first line is no process id); remove it"},
    };
    const QByteArray settings = default_settings_file().serialize().toUtf8();
    for (const Case& c : cases) {
        // Removing a link removes the link itself and not what it points to, so the target needs
        // its own removal. Without that, the dangling case would depend on its place in the table.
        QFile::remove(path("vesk.ini.lock"));
        QFile::remove(target);
        test::write_file(path("vesk.ini"), settings);
        c.make();
        QString error;
        EXPECT_FALSE(update_ini_file("vesk.ini", default_settings_file(), {{"general", "fw_name", "x.bin"}}, &error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(test::read_file(path("vesk.ini")), settings) << c.name;
    }
}

} // namespace

#ifdef Q_OS_UNIX
// Images are taken up to 4 GiB, but reading a small one must set aside room for what the
// file holds, not for the cap: a station that runs vesk under a memory limit would
// otherwise fail every board before a byte is read. The read runs in a child process
// whose address space is limited to what it holds now plus 2 GiB.
TEST_F(SettingsFile, a_read_under_a_large_cap_takes_room_for_the_file_only)
{
#ifdef VESK_TEST_ADDRESS_CHECKED
    GTEST_SKIP() << "an address-space limit cannot be set under the address checker";
#else
    const QByteArray image(3000, '\x5a');
    vesk::test::write_file("fw.bin", image);
    const QString file = path("fw.bin");
    // A limit on address space cannot be confined to one call, so a child process takes it on and
    // the tests that follow keep their memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Zero stands for "size not known": if statm cannot be opened or read, the child reports 3
        // and does not go on to set a limit that would be too small.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // The first number in statm is the process size in pages, so it is multiplied by the page
        // size to get bytes. With 25600 pages of 4096 bytes the limit is 104857600 + 2147483648 =
        // 2252341248.
        const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(2) << 30);
        const rlimit as{limit, limit};
        // The child leaves through _exit so that it does not run the test program's cleanup or
        // flush its copied output buffers a second time. Its exit code is the one result the
        // parent sees.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0)
            ::_exit(3);
        try {
            // The cap is 4294967295 bytes, about twice the room left under the limit. Reserving
            // that much would throw and end in exit code 2, while the 3000 bytes of the file fit
            // easily.
            const FileRead r = read_regular_file(file, qint64(0xFFFFFFFF));
            ::_exit(r.status == FileRead::Status::Ok && r.bytes == image ? 0 : 1);
        } catch (...) {
            ::_exit(2);  // out of memory
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is settled before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the reading process died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong bytes, 2: out of memory, 3: no limit could be set";
#endif
}
#endif

namespace {

// What a batch makes of a settings file before it runs: the one refusal line (empty:
// it runs) and the warnings, for keep flags and names as operators mistype them.
TEST(SettingsCheck, keep_flags_and_near_miss_names_refuse_lesser_slips_warn)
{
    struct Case {
        const char* name;
        QString text;
        QString refusal;  // after "vesk.ini: ", before ": nothing is run"; empty: none
        QStringList warnings;
    };
    const QString base = QStringLiteral("[general]\nkeep_data = True\nkeep_wifi_cal = False\nreset_dev = True\n");
    const QString zwsp = QString(QChar(0x200B));
    const Case cases[] = {
        {"clean", base, {}, {}},
        {"other_spellings_of_a_boolean", "[general]\nkeep_data = yes\nkeep_wifi_cal = OFF\n", {}, {}},
        {"inline_comment", "[general]\nkeep_data = True ; keep the user data\nkeep_wifi_cal = False\n",
         "[general] keep_data = \"True ; keep the user data\" is not True or False, and a kept area is never guessed",
         {}},
        {"typo", "[general]\nkeep_data = True\nkeep_wifi_cal = Ture\n",
         "[general] keep_wifi_cal = \"Ture\" is not True or False, and a kept area is never guessed", {}},
        {"empty_value", "[general]\nkeep_data =\nkeep_wifi_cal = False\n",
         "[general] keep_data = \"\" is not True or False, and a kept area is never guessed", {}},
        {"space_for_underscore", "[general]\nkeep data = True\nkeep_data = False\nkeep_wifi_cal = False\n",
         "[general] key \"keep data\" is not keep_data", {}},
        {"blank_inside", "[general]\nkeep _data = True\nkeep_data = False\nkeep_wifi_cal = False\n",
         "[general] key \"keep _data\" is not keep_data", {}},
        {"invisible_character", "[general]\nkeep" + zwsp + "_data = True\nkeep_data = False\nkeep_wifi_cal = False\n",
         "[general] key \"keep\\u200b_data\" is not keep_data", {}},
        {"section_case", "[General]\nkeep_data = True\n", "section [General] is not [general]", {}},
        {"section_blanks", "[ general ]\nkeep_data = True\n", "section [ general ] is not [general]", {}},
        {"slot_section_case", base + "[Item3]\nactive = True\n", "section [Item3] is not [item3]", {}},
        {"other_key_near_miss", base + "[record]\nFile Name = r.jsonl\n", {}, {}},
        {"record_key_near_miss", base + "[record]\nen abled = False\n", "[record] key \"en abled\" is not enabled", {}},
        {"station_section_case", base + "[Station]\nprofile = own.ini\n", "section [Station] is not [station]", {}},
        {"station_section_blanks", base + "[ station ]\nprofile = own.ini\n", "section [ station ] is not [station]", {}},
        {"station_key_one_letter_off", base + "[station]\nprofle = own.ini\n", "[station] key \"profle\" is not profile",
         {}},
        {"identity_section_case", base + "[Identity]\naddress = 0x3000\n", "section [Identity] is not [identity]", {}},
        {"identity_section_blank", base + "[ identity]\naddress = 0x3000\n", "section [ identity] is not [identity]", {}},
        {"identity_key_hyphen", base + "[identity]\nmac-base = 02:00:00:00:00:00\n",
         "[identity] key \"mac-base\" is not mac_base", {}},
        {"identity_key_letters_swapped", base + "[identity]\nfirts = 1\n", "[identity] key \"firts\" is not first", {}},
        {"identity_key_letter_added", base + "[identity]\nlasts = 9\n", "[identity] key \"lasts\" is not last", {}},
        {"log_section_case", base + "[LOG]\nkeep_days = 9\n", "section [LOG] is not [log]", {}},
        {"log_key_letter_dropped", base + "[log]\nkeep_day = 9\n", "[log] key \"keep_day\" is not keep_days", {}},
        {"line_key_letter_changed", base + "[line]\ndatabese = host=db\n", "[line] key \"databese\" is not database", {}},
        {"general_key_letter_changed", "[general]\nkeep_data = True\nkeep_wifi_cal = False\nbaudrat = 115200\n",
         "[general] key \"baudrat\" is not baudrate", {}},
        {"profile_image_key_one_off", base + "image_sha265 = ab\n", "[general] key \"image_sha265\" is not image_sha256",
         {}},
        {"slots_beyond_ten_are_kept", base + "[item11]\nactive = True\nport = NONE\n", {}, {}},
        {"station_key_letter_added", base + "[station]\nprofiles = x\n", "[station] key \"profiles\" is not profile", {}},
        {"two_letters_off_is_another_key", base + "[record]\nfiles2 = r\n[identity]\nfrist_serial = 5\n", {}, {}},
        {"keep_days_whole", base + "[log]\nkeep_days = 90\n", {}, {}},
        {"keep_days_zero", base + "[log]\nkeep_days = 0\n", {}, {}},
        {"keep_days_negative", base + "[log]\nkeep_days = -1\n", {},
         {"vesk.ini: [log] keep_days = \"-1\" is not a whole number of days; every run log is kept"}},
        {"keep_days_text", base + "[log]\nkeep_days = abc\n", {},
         {"vesk.ini: [log] keep_days = \"abc\" is not a whole number of days; every run log is kept"}},
        {"keep_days_fraction", base + "[log]\nkeep_days = 0.5\n", {},
         {"vesk.ini: [log] keep_days = \"0.5\" is not a whole number of days; every run log is kept"}},
        {"record_keep_days_whole", base + "[record]\nkeep_days = 365\n", {}, {}},
        {"record_keep_days_zero_keeps_all", base + "[record]\nkeep_days = 0\n", {}, {}},
        {"record_keep_days_text", base + "[record]\nkeep_days = 1y\n", {},
         {"vesk.ini: [record] keep_days = \"1y\" is not a whole number of days; every record file and run log is "
          "kept"}},
        {"record_keep_days_letter_dropped", base + "[record]\nkeepdays = 9\n", "[record] key \"keepdays\" is not keep_days",
         {}},
        {"unknown_names_are_kept_quietly", base + "[site]\nowner = line 3\n[general2]\nx = 1\n", {}, {}},
        {"missing_keep_keys", "[general]\nreset_dev = True\n", {},
         {"vesk.ini has no keep_data and keep_wifi_cal in [general]: read as False, that area is written over"}},
        {"other_malformed_booleans", base + "[quarvv]\nchip_erase = Flase\n[item1]\nactive = ja\n", {},
         {"vesk.ini: [quarvv] chip_erase = \"Flase\" is not True or False; read as False",
          "vesk.ini: [item1] active = \"ja\" is not True or False; read as False"}},
        {"low_latency_reads_as_on", base + "[adapter]\nlow_latency = nein\n", {},
         {"vesk.ini: [adapter] low_latency = \"nein\" is not True or False; read as True"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto store = IniStore::parse(c.text);
        ASSERT_TRUE(store.has_value());
        const SettingsCheck check = check_settings(*store);
        EXPECT_EQ(check.refusal, c.refusal.isEmpty() ? QString() : "vesk.ini: " + c.refusal + ": nothing is run");
        EXPECT_EQ(check.warnings, c.warnings);
    }
}

} // namespace
