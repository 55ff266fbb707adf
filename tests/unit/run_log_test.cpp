// The run log: when a file exists, its name and line forms, and whole lines from
// many threads at once.
#include "test_support.h"

#include "settings/settings.h"

#include <QDateTime>
#include <QRegularExpression>

#include <thread>

#include <gmock/gmock.h>

#include <csignal>
#include <sys/resource.h>

using namespace vesk;

namespace {

// Runs the process-wide RunLog against a scratch working directory and compares what it prints on
// standard output with the log files it leaves there. A test first stores a "vesk.ini" with a
// save_log value, because opening the log is where that setting takes effect, then opens, writes
// and closes. Standard output is captured around those calls, since opening and closing print
// lines of their own. The log object outlives each test, so a test that has a log open must close
// it, or the next one would start with it.
class RunLogTest : public test::InTempDir {
protected:
    // Starts from the default settings so that save_log is the one key that differs. The relative
    // file name lands in the scratch directory because that is the working directory during a
    // test.
    void with_save_log(const QString& value)
    {
        IniStore s = default_settings_file();
        s.set("general", "save_log", value);
        ASSERT_TRUE(save_ini_file(s, "vesk.ini"));
    }
    // QDir::Files leaves out folders, so a folder with a log's name does not count as a log.
    QStringList log_files() const { return QDir(dir.path()).entryList({"log_*.txt"}, QDir::Files, QDir::Name); }
    QStringList lines_of(const QString& name) const
    {
        // The newline after the last line would give an empty last entry; skipping empty parts
        // makes the list size the number of lines with text.
        return QString::fromUtf8(test::read_file(path(name))).split('\n', Qt::SkipEmptyParts);
    }
};

TEST_F(RunLogTest, logging_off_or_unreadable_settings_create_no_file_and_drop_writes)
{
    // "maybe" is no boolean text, and nullopt picks the branch that writes a key with no section
    // above it.
    const std::optional<QString> cases[] = {QStringLiteral("False"), QStringLiteral("maybe"), std::nullopt};
    for (const auto& value : cases) {
        if (value)
            with_save_log(*value);
        else
            test::write_file("vesk.ini", "save_log = True\n");  // unparsable: logging is off
        ::testing::internal::CaptureStdout();
        RunLog::instance().log_open();
        RunLog::instance().log_print("dropped");
        RunLog::instance().log_job(3, "dropped");
        RunLog::instance().log_close();
        // Not even the lines that name the log at open and close may appear, since no log was
        // opened.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(log_files().isEmpty());
    }
}

TEST_F(RunLogTest, lines_carry_the_timestamp_and_the_slot_prefix)
{
    with_save_log("True");
    ::testing::internal::CaptureStdout();
    RunLog::instance().log_open();
    // Taken while the log is open; the checks after the close need it to find the file and to
    // build the expected console text.
    const QString name = RunLog::instance().file_name();
    RunLog::instance().log_print("file length 1048576");
    RunLog::instance().log_job(0, "interface COM3");
    RunLog::instance().log_job(9, "ping ok");
    RunLog::instance().log_raw("file name fw.bin");
    RunLog::instance().log_close();
    const std::string console = ::testing::internal::GetCapturedStdout();

    // The plain form without a number behind the seconds is expected here, because the fresh
    // directory holds no earlier log of the same second.
    EXPECT_TRUE(QRegularExpression("^log_\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.txt$").match(name).hasMatch())
        << name.toStdString();
    // Exact comparison: the four written lines go to the file and must not show on the console as
    // well.
    EXPECT_EQ(console, "log file = " + name.toStdString() + "\nclose log file\n");
    const QStringList lines = lines_of(name);
    // The file holds the lines written, from its first line on: nothing of its own.
    ASSERT_EQ(lines.size(), 4);
    const QString ts = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d";
    EXPECT_TRUE(QRegularExpression("^" + ts + " file length 1048576$").match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + ts + " Port0:interface COM3$").match(lines[1]).hasMatch());
    EXPECT_TRUE(QRegularExpression("^" + ts + " Port9:ping ok$").match(lines[2]).hasMatch());
    // log_raw adds neither timestamp nor slot prefix, so this line can be compared as a whole.
    EXPECT_EQ(lines[3], "file name fw.bin");
}

// A window opened and closed again with no batch run in between wrote nothing worth
// keeping: five such starts leave no file, while a log that took a line stays.
TEST_F(RunLogTest, a_log_that_took_no_line_is_removed_when_closed)
{
    with_save_log("True");
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        RunLog::instance().log_open();
        // From the second round on, a count of 1 also shows that the close before it removed its
        // file.
        ASSERT_EQ(log_files().size(), 1) << "made at open";
        EXPECT_EQ(test::read_file(path(log_files()[0])), QByteArray()) << "made empty";
        RunLog::instance().log_close();
    }
    EXPECT_TRUE(log_files().isEmpty());
    RunLog::instance().log_open();
    RunLog::instance().log_raw("file name fw.bin");
    // One raw line is enough to keep the file, although it carries no timestamp.
    RunLog::instance().log_close();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(log_files().size(), 1);
    EXPECT_EQ(lines_of(log_files()[0]), QStringList{"file name fw.bin"});
}

TEST_F(RunLogTest, job_lines_are_on_disk_at_once)
{
    // "yes" turns logging on just as "True" does.
    with_save_log("yes");
    ::testing::internal::CaptureStdout();
    RunLog::instance().log_open();
    RunLog::instance().log_job(2, "ucfg success");
    // Read while the log is still open: a line held in a buffer until the close would be missing
    // here.
    EXPECT_TRUE(test::read_file(path(RunLog::instance().file_name())).endsWith("Port2:ucfg success\n"));
    RunLog::instance().log_close();
    ::testing::internal::GetCapturedStdout();
}

TEST_F(RunLogTest, logs_opened_in_the_same_second_never_overwrite_each_other)
{
    with_save_log("True");
    ::testing::internal::CaptureStdout();
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        // The first call finds no log open, the next two find one that holds a line; each must end
        // in a new file.
        RunLog::instance().log_next();
        names << RunLog::instance().file_name();
        RunLog::instance().log_print(QStringLiteral("run %1").arg(i));
    }
    RunLog::instance().log_close();
    ::testing::internal::GetCapturedStdout();
    // A set drops duplicates, so a size of 3 means that the names differ even when the three opens
    // fall within one second.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines_of(names[i]).size(), 1) << "each file holds its own line only";
        // value(0) gives an empty string for an empty list, so a file without lines fails the
        // check instead of indexing past the end.
        EXPECT_TRUE(lines_of(names[i]).value(0).endsWith(QStringLiteral("run %1").arg(i)));
    }
}

TEST_F(RunLogTest, a_log_file_that_cannot_be_created_gives_one_line_and_no_log)
{
    with_save_log("True");
    // Folders in the way of every name the next seconds could give (also as root,
    // which ignores folder permissions).
    const QDateTime now = QDateTime::currentDateTime();
    // Covers the current second and the two after it; the open below has to fall into one of these
    // three.
    for (int s = 0; s < 3; ++s) {
        const QString stem = "log_" + now.addSecs(s).toString("yyyy_MM_dd_HH_mm_ss");
        ASSERT_TRUE(QDir().mkdir(path(stem + ".txt")));
        // With the plain name and the suffixes 1 to 99, each second has 100 names blocked, 300
        // folders in total.
        for (int n = 1; n < 100; ++n)
            ASSERT_TRUE(QDir().mkdir(path(QStringLiteral("%1_%2.txt").arg(stem).arg(n))));
    }
    ::testing::internal::CaptureStdout();
    RunLog::instance().log_open();
    RunLog::instance().log_print("dropped");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(RunLog::instance().is_open());
    // One newline in the whole output: the failed open reports itself, and the write after it is
    // dropped without a word.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("cannot create log file log_"), std::string::npos) << out;
}

// A disk that refuses the log's lines (here a file-size limit, which needs no
// privileges): the console says so, once, rather than name a log that stays empty.
// The limit holds for the captured console too, so it leaves room for the console's
// few lines, and the job lines are longer than that room.
TEST_F(RunLogTest, a_log_the_disk_refuses_is_named_on_the_console_once)
{
    with_save_log("True");
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error the log can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ::testing::internal::CaptureStdout();
    rlimit small = old_limit;
    // Lowers the soft limit only; with the hard limit untouched, an unprivileged process may raise
    // it again afterwards. 400 bytes hold the console's lines but not one job line of 500
    // characters.
    small.rlim_cur = 400;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    RunLog::instance().log_open();
    const QString name = RunLog::instance().file_name();
    for (int i = 0; i < 3; ++i)
        RunLog::instance().log_job(i, QString(500, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // The old limit is back by now, so the close and its console line are not subject to the small
    // one.
    RunLog::instance().log_close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::signal(SIGXFSZ, old_handler);
    // The text between the brackets is the reason for the failure and is left unchecked.
    EXPECT_THAT(out, ::testing::HasSubstr("cannot write log file " + name.toStdString() + " ("));
    EXPECT_THAT(out, ::testing::HasSubstr("); the run log misses lines from here on\n"));
    EXPECT_EQ(QString::fromStdString(out).count("cannot write log file"), 1) << out;
}

TEST_F(RunLogTest, ten_threads_logging_at_once_give_only_whole_lines)
{
    with_save_log("True");
    ::testing::internal::CaptureStdout();
    RunLog::instance().log_open();
    const QString name = RunLog::instance().file_name();
    constexpr int per_thread = 300;
    // Makes a line about 230 characters long: 19 of timestamp, 7 of " Port0:", up to 4 of number
    // and blank, 200 of payload. Mixed writes of two threads would break the pattern below.
    const QString payload(200, 'x');
    std::vector<std::thread> threads;
    // The slot number is captured by value because the loop goes on changing it; the rest may be
    // captured by reference, as the threads are joined before it goes out of scope.
    for (int t = 0; t < 10; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                RunLog::instance().log_job(t, QStringLiteral("%1 %2").arg(i).arg(payload));
        });
    // The joins come before the close, so no thread can still be writing when the log ends.
    for (auto& t : threads)
        t.join();
    RunLog::instance().log_close();
    ::testing::internal::GetCapturedStdout();

    const QRegularExpression whole("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Port(\\d):(\\d+) x{200}$");
    const QStringList lines = lines_of(name);
    ASSERT_EQ(lines.size(), 10 * per_thread);
    // The number expected next from each thread, by slot.
    std::array<int, 10> next{};
    for (const QString& line : lines) {
        const auto m = whole.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.left(80).toStdString();
        const int t = m.captured(1).toInt();
        // Port3:0, Port7:0, Port3:1 passes; Port3:1 ahead of Port3:0 fails. Together with the 3000
        // lines counted above, this shows that none was lost or written twice.
        EXPECT_EQ(m.captured(2).toInt(), next[size_t(t)]++) << "lines of one thread keep their order";
    }
}

} // namespace

// The log file or its folder taken away while the station runs: the next line goes
// into a file made again at the same place, said once; a place that cannot take a file
// any more leaves no run log open (the window's banner then shows it).
TEST_F(RunLogTest, a_log_taken_away_goes_on_in_a_file_made_again_or_closes)
{
    // The action gets both paths as arguments because a lambda must capture nothing to convert to
    // a function pointer.
    struct Case {
        const char* name;
        void (*act)(const QString& folder, const QString& file);
        bool goes_on;
    };
    const Case cases[] = {
        {"file removed", [](const QString&, const QString& f) { ASSERT_TRUE(QFile::remove(f)); }, true},
        {"folder removed", [](const QString& d, const QString&) { ASSERT_TRUE(QDir(d).removeRecursively()); }, true},
        {"file moved away",
         [](const QString& d, const QString& f) { ASSERT_TRUE(QFile::rename(f, QDir(d).filePath("moved.txt"))); }, true},
        {"folder made a file",
         [](const QString& d, const QString&) {
             // With a plain file at the folder's path, the folder cannot be made again, so the log
             // has no place to go on.
             ASSERT_TRUE(QDir(d).removeRecursively());
             test::write_file(d, "not a folder");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniStore s = default_settings_file();
        s.set("general", "save_log", "True");
        // A folder of its own can be taken away without touching "vesk.ini" or the working
        // directory.
        s.set("log", "folder", "logs");
        ASSERT_TRUE(save_ini_file(s, "vesk.ini"));
        const QString folder = path("logs");
        ::testing::internal::CaptureStdout();
        RunLog::instance().log_open();
        const QString file = QDir(folder).filePath(RunLog::instance().file_name());
        RunLog::instance().log_job(0, "before");
        c.act(folder, file);
        // This line meets the missing file and triggers the notice; the next one must go into the
        // same new file without a second notice.
        RunLog::instance().log_job(0, "after");
        RunLog::instance().log_job(0, "later");
        // Asked before the close, after which the answer would no longer tell the cases apart.
        const bool open = RunLog::instance().is_open();
        RunLog::instance().log_close();
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(out.count("is gone from its folder"), 1) << out.toStdString();
        EXPECT_EQ(open, c.goes_on);
        if (c.goes_on) {
            const QByteArray text = test::read_file(file);
            // The file is started anew, so the line written before the loss is not in it.
            EXPECT_FALSE(text.contains("Port0:before"));
            EXPECT_EQ(text.count("Port0:after"), 1) << text.toStdString();
            EXPECT_EQ(text.count("Port0:later"), 1) << text.toStdString();
            EXPECT_TRUE(text.contains("is gone from its folder; the run log goes on in")) << text.toStdString();
        }
        // The last case leaves a plain file at this path and the others a folder; the two calls
        // clear either, so that the next case starts without it.
        QFile::remove(folder);
        QDir(folder).removeRecursively();
    }
}
