// "-download" and "-erase" batches run in-process on in-memory ports: the slot
// choice, the status list, logging on and off, and runs that must not start.
#include "test_support.h"

#include "engine/batch_stop.h"
#include "engine/pg_thread.h"
#include "fake_port.h"
#include "settings/settings.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QThread>

#include <atomic>
#include <mutex>

#include <sys/stat.h>
#include <new>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace vesk;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Fixture for whole batches: a test edits `settings`, `run()` saves them as vesk.ini and runs the
// command in this process, and `opener()` supplies silent in-memory ports in place of real ones.
// Results are read back from the console text, the status list, the log files and `opened`. The
// status list lives in a process-wide table that `run()` does not clear, so a test that runs
// several cases must reset it before each one.
class Batch : public test::InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        settings = default_settings_file();
        settings.set("general", "fw_name", "fw.bin");
        test::write_file(path("fw.bin"), QByteArray(5000, 'x'));
        // Port numbers run one ahead of slot indexes: slot 0 gets COM1 and slot 4 gets COM5. A
        // test that names COM5 therefore expects its word at index 4.
        for (int i = 0; i < max_item; ++i)
            settings.set(item_section(i), "port", QStringLiteral("COM%1").arg(i + 1));
    }

    // Every opened port is a silent device: an active slot ends "Ping Fail".
    PortOpener opener()
    {
        // The returned opener keeps a pointer to the fixture and is called from the workers'
        // threads, so the fixture has to outlive each worker that may still open a port.
        return [this](const QString& name, qint32 baud, std::chrono::milliseconds t) {
            {
                // Workers open their ports side by side, so the list needs the lock. The inner
                // block lets it go before the hook runs, so a hook that throws or takes long does
                // not hold up the other slots. The name is noted first: `opened` lists attempts,
                // including those the hook then refuses.
                std::lock_guard g(lock);
                opened << name;
            }
            // Called before the port exists, so an exception thrown here reaches the job as a
            // failed open.
            if (on_open)
                on_open(name);
            auto p = std::make_unique<FakePort>(LineSettings{baud}, t, name);
            // The empty answer is what makes the device silent: each write is accepted and nothing
            // comes back, so the job gets as far as its ping and ends there.
            p->device([this, name](const QByteArray& w) {
                if (on_write)
                    on_write(name, w);
                QThread::msleep(hold_ms);  // keeps the port busy for a while
                return QByteArray();
            });
            return std::unique_ptr<SerialPort>(std::move(p));
        };
    }

    std::string run(const QStringList& args)
    {
        // Saved on each call, so settings changed between two runs take effect. `before` is read
        // after the save, so any later difference in the file comes from the command itself.
        EXPECT_TRUE(save_ini_file(settings, "vesk.ini"));
        before = test::read_file(path("vesk.ini"));
        return run_command(args, opener());
    }

    QStringList statuses() const { return CmdTables::instance().status_list(); }
    QStringList log_files() const { return QDir(dir.path()).entryList({"log_*.txt"}, QDir::Files); }
    QString only_log() const
    {
        // `value(0)` gives an empty name when there is no log, so a missing file shows up as a
        // failed expectation and not as an out-of-range access.
        const QStringList files = log_files();
        EXPECT_EQ(files.size(), 1);
        return QString::fromUtf8(test::read_file(path(files.value(0))));
    }

    IniStore settings;
    QByteArray before;
    std::mutex lock;
    QStringList opened;
    int hold_ms = 0;
    // Faults of the test's choosing, run on the worker's thread.
    std::function<void(const QString& name)> on_open;
    std::function<void(const QString& name, const QByteArray& written)> on_write;
};

// Builds the expected list from its exceptions: `words({{1, "Ping Fail"}})` is ten entries, "Ping
// Fail" at index 1 and "Off" in the other nine.
QStringList words(std::initializer_list<std::pair<int, const char*>> set)
{
    QStringList w(10, "Off");
    for (const auto& [slot, word] : set)
        w[slot] = word;
    return w;
}

TEST_F(Batch, ten_inactive_slots_print_ten_off_and_open_no_port)
{
    const std::string out = run({"-download"});
    // The newlines at both ends check that the status list has a console line to itself.
    EXPECT_THAT(out, HasSubstr("\nstatus: ['Off', 'Off', 'Off', 'Off', 'Off', 'Off', 'Off', 'Off', 'Off', 'Off']\n"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_THAT(only_log().toStdString(), HasSubstr(" status: ['Off', 'Off'"));
}

TEST_F(Batch, slot_choice_from_the_command_line)
{
    struct Case {
        QStringList args;
        QStringList expect;
    };
    // Sections count from 1 and slots from 0, so "item6" is slot 5.
    settings.set("item6", "port", "COM3");  // COM3 is held by slot 2 and slot 5
    settings.set("item2", "active", "True");
    // Only the first case goes by the active flag, which is set for slot 1. Once slots are named
    // the flag no longer counts: with PORT1 and COM5, slot 1 stays "Off". PORTn counts from 1, so
    // PORT10 is index 9. A slot named twice runs once, and a port name held by slots 2 and 5 picks
    // slot 2 alone. For "-erase" the first two values are the range, and slot names start after
    // them.
    const Case cases[] = {
        {{"-download"}, words({{1, "Ping Fail"}})},
        {{"-download", "PORT1", "COM5"}, words({{0, "Ping Fail"}, {4, "Ping Fail"}})},
        {{"-download", "PORT3", "PORT3"}, words({{2, "Ping Fail"}})},
        {{"-download", "COM3"}, words({{2, "Ping Fail"}})},
        {{"-download", "PORT10"}, words({{9, "Ping Fail"}})},
        {{"-erase", "0x2000", "4", "COM2", "PORT4"}, words({{1, "Ping Fail"}, {3, "Ping Fail"}})},
    };
    for (const Case& c : cases) {
        // The table still holds the previous case's words; without the reset, a run that set
        // nothing could pass on old results.
        CmdTables::instance().reset();
        opened.clear();
        run(c.args);
        EXPECT_EQ(statuses(), c.expect) << c.args.join(' ').toStdString();
        EXPECT_EQ(test::read_file(path("vesk.ini")), before) << "the choice never reaches the settings file";
    }
}

TEST_F(Batch, slot_arguments_that_name_no_slot_are_refused_before_any_port_opens)
{
    settings.set("item1", "active", "True");
    // PORT0 and PORT11 lie just outside 1 to 10. "PORT+1" holds a number that a lenient parser
    // would take as 1. COM99 is well formed but assigned to no slot.
    for (const char* bad : {"PORT0", "PORT11", "PORTx", "PORT", "PORT+1", "COM99", "NONE"}) {
        CmdTables::instance().reset();
        for (const char* cmd : {"-download", "-erase"}) {
            QStringList args{cmd};
            if (QString(cmd) == "-erase")
                args << "0" << "4";
            // A valid slot goes in front of the bad one, to show that one bad argument refuses the
            // whole command and that PORT2 is not run on its own.
            args << "PORT2" << bad;
            const std::string out = run(args);
            EXPECT_THAT(out, HasSubstr(std::string("invalid slot argument ") + bad)) << cmd;
            EXPECT_THAT(out, Not(HasSubstr("status:")));
            EXPECT_TRUE(opened.isEmpty()) << bad;
            EXPECT_EQ(test::read_file(path("vesk.ini")), before);
        }
    }
    // Logging is not switched off in this test, so the absence of a file shows that the refusal
    // comes before a log is opened.
    EXPECT_TRUE(log_files().isEmpty());
}

TEST_F(Batch, a_missing_image_prints_download_fail_and_no_status_list)
{
    settings.set("item1", "active", "True");
    settings.set("general", "fw_name", "missing.bin");
    const std::string out = run({"-download"});
    EXPECT_THAT(out, HasSubstr("download fail\n"));
    EXPECT_THAT(out, Not(HasSubstr("status:")));
    EXPECT_TRUE(opened.isEmpty());
    // The log holds both the name that was asked for and the failure to open it.
    const QString log = only_log();
    EXPECT_THAT(log.toStdString(), HasSubstr(" file name missing.bin\n"));
    EXPECT_THAT(log.toStdString(), HasSubstr(" cannot open file missing.bin\n"));
}

TEST_F(Batch, logging_off_runs_the_same_without_a_file)
{
    settings.set("item1", "active", "True");
    settings.set("general", "save_log", "False");
    const std::string out = run({"-download"});
    EXPECT_THAT(out, HasSubstr("status: ['Ping Fail', 'Off'"));
    EXPECT_THAT(out, Not(HasSubstr("log file =")));
    EXPECT_TRUE(log_files().isEmpty());
}

TEST_F(Batch, logging_on_writes_file_lines_job_lines_and_the_status_last)
{
    settings.set("item3", "active", "True");
    const std::string out = run({"-download"});
    EXPECT_THAT(out, HasSubstr("log file = log_"));
    // The file ends in a newline; without `SkipEmptyParts` the last element would be an empty
    // string and the check on `lines.last()` would look at nothing.
    const QStringList lines = only_log().split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(lines[0].endsWith(" file name fw.bin")) << "the batch's own lines come first";
    EXPECT_TRUE(lines[1].endsWith(" file length 5000"));
    // Slot numbers in job lines count from 0: "item3" is logged as Port2, on COM3.
    EXPECT_TRUE(lines[2].endsWith(" Port2:interface COM3"));
    EXPECT_TRUE(lines[3].contains(" Port2:"));
    EXPECT_FALSE(only_log().contains(" run log")) << "no line of the program's own";
    EXPECT_TRUE(lines.last().endsWith(" status: ['Off', 'Off', 'Ping Fail', 'Off', 'Off', 'Off', 'Off', 'Off', "
                                      "'Off', 'Off']"));
}

TEST_F(Batch, offsets_and_lengths_that_are_not_hexadecimal_run_no_job)
{
    struct Case {
        QStringList args;
        const char* offset;
        const char* why;
    };
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    // Erase lengths are hexadecimal and count units of 1 KiB: "8" is 0x2000 bytes, and "400000" is
    // 0x400000 * 0x400 = 0x100000000 bytes. From 0xFFFFF000, 0x2000 bytes would end at
    // 0x100001000, beyond the 32-bit space. The last three cases consist of well-formed numbers,
    // so the range check alone refuses them.
    const Case cases[] = {
        {{"-download"}, "0x8g00", "offset 0x8g00 is not a hexadecimal number"},
        {{"-erase", "2000", "four"}, "0", "length four is not a hexadecimal number"},
        {{"-erase", "zz", "4"}, "0", "offset zz is not a hexadecimal number"},
        {{"-erase", "0xFFFFF000", "8"}, "0",
         "erase range 0xfffff000 + 0x2000 bytes does not fit the 32-bit address space"},
        // Exactly 4 GiB: a size that would wrap to 0 in 32 bits.
        {{"-erase", "0", "400000"}, "0", "erase range 0x0 + 0x100000000 bytes does not fit the 32-bit address space"},
        {{"-download"}, "0xFFFFF000", "write range 0xfffff000 + 0x2000 bytes does not fit the 32-bit address space"},
    };
    for (const Case& c : cases) {
        // Each run leaves a log, and `only_log()` expects exactly one file.
        for (const QString& f : log_files())
            QFile::remove(path(f));
        CmdTables::instance().reset();
        // This offset matters to the "-download" cases; the "-erase" cases bring their own offset
        // and length on the command line.
        settings.set("general", "offset", c.offset);
        settings.set("general", "length", "0x2000");
        const std::string out = run(c.args);
        // Both active slots get the word and no port is opened: the numbers are checked before a
        // job touches its device.
        EXPECT_EQ(statuses(), words({{0, "PARAM Fail"}, {1, "PARAM Fail"}})) << c.why;
        EXPECT_TRUE(opened.isEmpty());
        // The log is checked for slot 0 and the console for slot 1, so between them the two lines
        // cover both jobs and both outputs.
        EXPECT_THAT(only_log().toStdString(), HasSubstr(std::string(" Port0:") + c.why));
        EXPECT_THAT(out, HasSubstr(std::string("Port1:") + c.why + "\n")) << "the reason is on the console too";
    }
}

TEST_F(Batch, erase_with_fewer_than_two_values_prints_the_usage)
{
    settings.set("item1", "active", "True");
    // No value at all and an offset without a length: both print the usage, even with an active
    // slot waiting.
    for (QStringList args : {QStringList{"-erase"}, QStringList{"-erase", "0x2000"}}) {
        const std::string out = run(args);
        EXPECT_THAT(out, HasSubstr("usage:\n\t-download"));
        EXPECT_TRUE(opened.isEmpty());
    }
}

TEST_F(Batch, two_slots_on_one_port_never_share_it)
{
    settings.set("item2", "port", "COM1");
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    hold_ms = 1000;  // long enough that the second worker always meets the port held
    run({"-download"});
    const QStringList s = statuses();
    // Which worker gets the port first is up to the scheduler, so the two words are compared as a
    // set. The set has two members, so this also proves that the slots ended differently.
    EXPECT_EQ(QSet<QString>({s[0], s[1]}), QSet<QString>({"Ping Fail", "Check PORT"}));
    // One entry only: the losing slot is turned away before the opener is called.
    EXPECT_EQ(opened, QStringList{"COM1"});
}

TEST_F(Batch, an_empty_or_missing_image_stops_the_batch_before_any_worker)
{
    struct Case {
        const char* name;
        bool exists;
        bool save_log;
        const char* line;
        bool fifo = false;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, so that case would hang
    // the test if the image were opened without a look at its file type first.
    const Case cases[] = {
        {"empty_logged", true, true, "image file fw.bin is empty"},
        {"empty_unlogged", true, false, "image file fw.bin is empty"},
        {"missing_unlogged", false, false, "cannot open file fw.bin"},
        {"fifo_never_blocks", false, false, "cannot open file fw.bin: it is a FIFO, not a regular file", true},
    };
    settings.set("item1", "active", "True");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& f : log_files())
            QFile::remove(path(f));
        CmdTables::instance().reset();
        // The name must be free before each case: `mkfifo` fails on an existing path, and the
        // missing case needs no file there.
        QFile::remove(path("fw.bin"));
        if (c.exists)
            test::write_file(path("fw.bin"), QByteArray());
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path("fw.bin")).constData(), 0600), 0);
        }
        settings.set("general", "save_log", c.save_log ? "True" : "False");
        const std::string out = run({"-download"});
        EXPECT_THAT(out, HasSubstr(std::string(c.line) + "\n")) << "on the console, with or without a run log";
        EXPECT_THAT(out, HasSubstr("download fail\n"));
        EXPECT_THAT(out, Not(HasSubstr("status:")));
        EXPECT_TRUE(opened.isEmpty());
        // "---" is what a reset table holds. A worker that had run would have replaced it, with
        // "Off" even for an inactive slot.
        EXPECT_EQ(statuses(), QStringList(10, "---")) << "no worker ran";
        if (c.save_log) {
            EXPECT_THAT(only_log().toStdString(), HasSubstr(std::string(" ") + c.line + "\n"));
        }
    }
}

// An image that cannot be used says why; one beyond the 32-bit address space is
// refused from its size, before any of it is read.
TEST_F(Batch, an_image_that_cannot_be_used_is_refused_with_its_reason)
{
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        const char* line;
    };
    // Each `make` puts something different at the image's path. /dev/zero never reaches an end, so
    // reading it to the end would not return; the link that points to itself fails with the
    // system's own error text. An ASSERT inside these lambdas leaves only the lambda, and the test
    // goes on to its expectations.
    const Case cases[] = {
        {"folder", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); },
         "cannot open file fw.bin: it is a folder, not a regular file"},
        {"device", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); },
         "cannot open file fw.bin: it is a character device, not a regular file"},
        {"link_loop", [](const QString& p) { ASSERT_TRUE(QFile::link(p, p)); },
         "cannot open file fw.bin: Too many levels of symbolic links"},
        {"four_gib",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // The cast comes before the shift because 4 << 30 is 4294967296, which does not fit a
             // 32-bit int.
             ASSERT_TRUE(f.resize(qint64(4) << 30));  // sparse: costs no disk, and must cost no memory
         },
         "cannot open file fw.bin: it holds 4294967296 bytes, more than a 32-bit flash address space"},
    };
    settings.set("item1", "active", "True");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One call removes a file or a link, the next an empty folder; whichever does not apply
        // fails without effect. Removing a link leaves its target alone, so /dev/zero is not
        // touched.
        QFile::remove(path("fw.bin"));
        QDir().rmdir(path("fw.bin"));
        c.make(path("fw.bin"));
        CmdTables::instance().reset();
        const std::string out = run({"-download"});
        EXPECT_THAT(out, HasSubstr(std::string(c.line) + "\n"));
        EXPECT_THAT(out, HasSubstr("download fail\n"));
        EXPECT_TRUE(opened.isEmpty());
    }
    QFile::remove(path("fw.bin"));
}

// A loader that is missing fails every job of the batch at its setup; the console says
// which file and where it was looked for once for the batch, with or without a run log.
TEST_F(Batch, a_missing_loader_is_named_on_the_console_once_per_batch)
{
    // This chip needs a loader file, and the test puts none in place. Two slots are active so that
    // a message printed per job would appear twice.
    settings.set("general", "chip_select", "TX6130");
    settings.set("general", "save_log", "False");
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    const std::string out = run({"-download"});
    const std::string line = "cannot read loader file floader_tx6130.bin (searched: no folder)\n";
    // This has to be an ASSERT: if the line were absent, `find` and `rfind` would both return
    // `npos` and the comparison below would pass.
    ASSERT_THAT(out, HasSubstr(line));
    // The first and the last occurrence are at the same position, so the line occurs exactly once.
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// Whatever a job throws, an allocation failure included, ends its own slot with the
// failure word of its step and a log line; the other slots and the status list go on.
TEST_F(Batch, an_exception_inside_a_job_ends_only_its_slot)
{
    struct Case {
        const char* name;
        bool at_open;  // thrown while the port opens, else while the device is pinged
        const char* word;
    };
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    // The same exception is thrown at two steps, and the slot's word follows the step: "Check
    // PORT" while opening, "Ping Fail" while pinging.
    for (const Case& c : {Case{"opening", true, "Check PORT"}, Case{"discover", false, "Ping Fail"}}) {
        SCOPED_TRACE(c.name);
        for (const QString& f : log_files())
            QFile::remove(path(f));
        CmdTables::instance().reset();
        // Both hooks refer to the current case and act on COM1 only, which is slot 0. They run on
        // the worker's thread, so the exception passes through the job's own code.
        on_open = [&](const QString& name) {
            if (c.at_open && name == "COM1")
                throw std::bad_alloc();
        };
        on_write = [&](const QString& name, const QByteArray&) {
            if (!c.at_open && name == "COM1")
                throw std::bad_alloc();
        };
        const std::string out = run({"-download"});
        // Slot 1 gets its ordinary "Ping Fail" from the silent device on COM2, so it ran to its
        // usual end beside the broken job.
        EXPECT_EQ(statuses(), words({{0, c.word}, {1, "Ping Fail"}}));
        EXPECT_THAT(out, HasSubstr("\nstatus: ['"));
        EXPECT_THAT(only_log().toStdString(), HasSubstr(" Port0:job ended by std::bad_alloc\n"));
    }
}

// A symlink (as /dev/serial/by-id names are) and its target are one device: the
// second slot to claim it is "Check PORT". So is a device another process holds.
TEST_F(Batch, a_device_is_claimed_by_what_its_name_leads_to)
{
    // A plain file takes the place of the device, because a link can be followed to its target
    // only if there is something at the end of it.
    test::write_file(path("ttyFAKE0"), QByteArray());
    ASSERT_TRUE(QFile::link(path("ttyFAKE0"), path("by-id-link")));
    settings.set("item1", "port", path("by-id-link"));
    settings.set("item2", "port", path("ttyFAKE0"));
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    hold_ms = 1000;  // long enough that the second worker always meets the device held
    run({"-download"});
    const QStringList s = statuses();
    EXPECT_EQ(QSet<QString>({s[0], s[1]}), QSet<QString>({"Ping Fail", "Check PORT"}));
    // Only the count is checked, since the winner may have opened the device under the link's name
    // or under the target's.
    EXPECT_EQ(opened.size(), 1);
    // Either slot may lose, so the message has to name the target even when the loser was
    // configured with the link.
    EXPECT_THAT(only_log().toStdString(), HasSubstr("ttyFAKE0 is in use by another slot"));
}

#ifdef Q_OS_UNIX
TEST_F(Batch, a_device_locked_elsewhere_is_check_port)
{
    test::write_file(path("ttyFAKE1"), QByteArray());
    const int fd = ::open(QFile::encodeName(path("ttyFAKE1")).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An flock belongs to the open file description, not to the process. A second open of the same
    // file conflicts with it even here, so the test can play the other process. The lock lasts
    // until `fd` is closed, which is why that happens after the run.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as another vesk holding it would
    settings.set("item1", "port", path("ttyFAKE1"));
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    run({"-download"});
    ::close(fd);
    EXPECT_EQ(statuses(), words({{0, "Check PORT"}, {1, "Ping Fail"}}));
    EXPECT_EQ(opened, QStringList{"COM2"});
    EXPECT_THAT(only_log().toStdString(), HasSubstr("ttyFAKE1 is in use by another process"));
}
#endif

#ifdef Q_OS_UNIX
// "Check PORT" alone does not say why: the console names the reason under the slot's
// prefix, with logging off too (the run log is then nowhere to look).
TEST_F(Batch, a_port_that_cannot_open_says_why_on_the_console)
{
    struct Case {
        const char* name;
        QString port;
        const char* refusal;  // the reason the opener throws for an open, if any
        QString line;         // the console's line for the slot
    };
    test::write_file(path("ttyFAKE2"), QByteArray());
    const int fd = ::open(QFile::encodeName(path("ttyFAKE2")).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as another program holding it would
    // The first two cases fail in the opener, through the hook. The other two have no refusal to
    // throw: the lock held above and the missing port assignment stop the slot by themselves.
    const Case cases[] = {
        {"missing", "COM1", "No such file or directory", "Port0:COM1: open: No such file or directory"},
        {"refused", "COM1", "Permission denied", "Port0:COM1: open: Permission denied"},
        {"in use", path("ttyFAKE2"), nullptr, "Port0:" + path("ttyFAKE2") + " is in use by another process"},
        {"no port", "NONE", nullptr, "Port0:no port assigned"},
    };
    settings.set("general", "save_log", "False");
    settings.set("item1", "active", "True");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set("item1", "port", c.port);
        // The port name, the operation and the reason together make the console text, for example
        // "COM1: open: Permission denied".
        on_open = [&c](const QString& name) {
            if (c.refusal)
                throw SerialError(name, SerialOp::Open, c.refusal);
        };
        const std::string out = run({"-download"});
        EXPECT_EQ(statuses(), words({{0, "Check PORT"}}));
        // The newline put in front of the output lets the search for a full line also match when
        // that line is the very first one.
        EXPECT_THAT("\n" + out, HasSubstr("\n" + c.line.toStdString() + "\n")) << "a line of its own";
        EXPECT_TRUE(log_files().isEmpty());
    }
    ::close(fd);
}
#endif

// A refused image names the setting it concerns and whether its file could not be read:
// the window clears only a refusal of a file that could not be read once it can be.
TEST_F(Batch, an_image_refusal_says_its_setting_and_whether_the_file_could_not_be_read)
{
    QDir(dir.path()).mkdir("folder.bin");
    test::write_file(path("empty.bin"), QByteArray());
    struct Case {
        const char* name;
        QString file;
        bool refused;
        bool unreadable;
    };
    // The empty file is the case that separates the two flags: it is refused, yet it could be
    // read, so becoming readable cannot lift the refusal.
    const Case cases[] = {
        {"no name", "", true, true},
        {"missing", "missing.bin", true, true},
        {"a folder", "folder.bin", true, true},
        {"empty", "empty.bin", true, false},
        {"an image", "fw.bin", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageRead r = read_image_file(c.file);
        EXPECT_EQ(r.refused.refused(), c.refused);
        // The bytes are there exactly when the image is not refused; a caller never gets both or
        // neither.
        EXPECT_EQ(!r.bytes, c.refused);
        EXPECT_EQ(r.refused.file_unreadable(image_file_setting), c.unreadable) << r.refused.reason.toStdString();
        if (c.refused) {
            EXPECT_EQ(r.refused.setting.toStdString(), "general/fw_name");
        }
    }
}

// How a job ended is a value beside its word: the station counts by it, never by the
// word's text.
TEST_F(Batch, each_job_says_how_it_ended_as_a_value_beside_its_word)
{
    struct Case {
        const char* name;
        bool active;
        bool stop_before;
        bool stop_on_write;
        JobOutcome outcome;
        const char* word;
    };
    const Case cases[] = {
        {"off", false, false, false, JobOutcome::Off, "Off"},
        {"silent board", true, false, false, JobOutcome::Failed, "Ping Fail"},
        {"stopped before", true, true, false, JobOutcome::Stopped, "Stopped"},
        {"stopped while talking", true, false, true, JobOutcome::Stopped, "Stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop request is process-wide and stays set, so without this the request from one
        // case would stop the next before it began.
        BatchStop::instance().reset();
        PortSlots items;
        items[0] = PortSlot{c.active, "COM1"};
        const BatchStart start = prepare_batch({Options{}, items, "fw.bin", BatchKind::Command});
        // Must hold before `*start.plan` is used below; a refused batch has no plan.
        ASSERT_TRUE(start.plan) << start.refused.reason.toStdString();
        // Requests the stop from inside the device's write, when the job has already opened its
        // port and is talking, unlike the request made before the worker starts.
        on_write = [&c](const QString&, const QByteArray&) {
            if (c.stop_on_write)
                BatchStop::instance().request();
        };
        if (c.stop_before)
            BatchStop::instance().request();
        LastStatusView last(nullptr);
        // The other views stay null. Only worker 0 is run, and it reports to `last`.
        std::array<SlotView*, max_slots> views{};
        views[0] = &last;
        auto workers = make_batch(*start.plan, views, opener());
        // Runs the job to its end before returning, so the outcome and the word can be read at
        // once, without waiting or locking.
        workers[0]->run_here();
        EXPECT_EQ(workers[0]->outcome(), c.outcome);
        EXPECT_EQ(last.last.toStdString(), c.word);
    }
    BatchStop::instance().reset();
    // The hook holds a reference to the loop's `c`, which no longer exists here.
    on_write = {};
}

TEST_F(Batch, a_slot_whose_port_cannot_open_is_check_port_while_the_others_go_on)
{
    settings.set("item1", "active", "True");
    settings.set("item2", "active", "True");
    settings.set("item2", "port", "NONE");
    run({"-download"});
    EXPECT_EQ(statuses(), words({{0, "Ping Fail"}, {1, "Check PORT"}}));
}

} // namespace

namespace {

// Starts batches the way the window does: options, slots and image name are passed in directly,
// not read from vesk.ini, and words arrive through `SlotView` objects while the caller carries on.
class WindowLaunch : public Batch {};

// A view that stands in for a window row.
class RowView : public SlotView {
public:
    void show_progress(int, double) override {}
    void reset_progress(int) override {}
    // Called from a worker while the test polls the same row, hence the lock. The word is stored
    // under the slot number it came with, so a word sent to the wrong row leaves that row's
    // expected entry empty.
    void show_status(int num, const QString& w) override
    {
        std::lock_guard g(lock);
        words[size_t(num)] = w;
        ++updates;
    }
    std::mutex lock;
    std::array<QString, 10> words;
    int updates = 0;
};

TEST_F(WindowLaunch, returns_at_once_and_the_rows_get_their_words)
{
    test::qt_app();
    settings.set("general", "save_log", "True");
    ASSERT_TRUE(save_ini_file(settings, "vesk.ini"));
    ::testing::internal::CaptureStdout();
    // The test opens the log itself, and closes it below before reading the file back.
    RunLog::instance().log_open();
    std::array<RowView, 10> rows;
    std::array<SlotView*, 10> views;
    for (int i = 0; i < 10; ++i)
        views[size_t(i)] = &rows[size_t(i)];
    PortSlots items;
    items[4] = PortSlot{true, "COM5"};
    Options opts;
    opts.erase = true;  // ignored: the window only downloads
    ASSERT_TRUE(launch_window_batch(opts, items, views, "fw.bin", opener()));
    auto word = [&](int i) {
        std::lock_guard g(rows[size_t(i)].lock);
        return rows[size_t(i)].words[size_t(i)];
    };
    // True once each row has its final word: "Ping Fail" for slot 4, "Off" for the rest.
    auto settled = [&] {
        for (int i = 0; i < 10; ++i)
            if (word(i) != (i == 4 ? "Ping Fail" : "Off"))
                return false;
        return true;
    };
    // The launch does not wait for its workers, so the test polls: up to 500 rounds of 10 ms,
    // about 5 seconds, ending early once all rows are settled. The limit turns a lost word into a
    // failed expectation below and not into a hang. Events are processed each round so that queued
    // work on this thread gets its turn.
    for (int spin = 0; spin < 500 && !settled(); ++spin) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_EQ(rows[0].words[0], "Off");
    EXPECT_EQ(rows[9].words[9], "Off");
    EXPECT_EQ(rows[4].words[4], "Ping Fail") << "a download, not an erase";
    RunLog::instance().log_close();
    ::testing::internal::GetCapturedStdout();
    const QStringList lines = only_log().split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    // Compared whole, not by its end as in the command-line test: here the line has nothing in
    // front of it.
    EXPECT_EQ(lines[0], "file name fw.bin") << "the file starts with the batch's own lines";
    EXPECT_EQ(lines[1], "file length 5000");
}

TEST_F(WindowLaunch, an_unreadable_image_starts_no_worker)
{
    // All views are null, so a launch that went on to start workers would have no row to report
    // to.
    std::array<SlotView*, 10> views{};
    PortSlots items;
    items[0] = PortSlot{true, "COM1"};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(launch_window_batch(Options{}, items, views, "missing.bin", opener()));
    // An exact match: the reason is all that is printed, without the "download fail" line of the
    // command-line run.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cannot open file missing.bin\n");
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(WindowLaunch, an_empty_image_starts_no_worker)
{
    // This file exists and can be opened, so the refusal rests on its size of zero and not on a
    // failed open.
    test::write_file(path("empty.bin"), QByteArray());
    std::array<SlotView*, 10> views{};
    PortSlots items;
    items[0] = PortSlot{true, "COM1"};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(launch_window_batch(Options{}, items, views, "empty.bin", opener()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "image file empty.bin is empty\n");
    EXPECT_TRUE(opened.isEmpty());
}

} // namespace
