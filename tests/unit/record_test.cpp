// The per-board record: its settings, the shape of one line, whole lines when two
// processes append at once, and the command-mode batch writing one line per active slot.
#include "test_support.h"

#include "engine/pg_thread.h"
#include "records/record.h"
#include "fake_port.h"
#include "settings/settings.h"

#include <gmock/gmock.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Reads a record file back as one object for each line that isn't empty. A line that isn't a JSON
// object marks the test failed but still adds an empty object, so the list size remains the number
// of lines, which the callers compare.
QList<QJsonObject> records_in(const QString& path)
{
    QList<QJsonObject> out;
    for (const QByteArray& line : test::read_file(path).split('\n')) {
        // Text that ends in a line end splits into one empty piece more than it has lines; that
        // piece is no record.
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function
        // returns a list. The message is cut to 200 bytes since some lines under test are tens of
        // thousands long.
        EXPECT_TRUE(doc.isObject()) << line.left(200).toStdString();
        out << doc.object();
    }
    return out;
}

// Each case is parsed from text and run through record_settings. A case that sets one key also
// shows that the other keeps its default, as with enabled = False, which leaves the file name
// alone.
TEST(RecordSettings, missing_keys_take_their_defaults_and_set_keys_win)
{
    struct Case {
        const char* ini;
        bool enabled;
        const char* file;
    } cases[] = {
        {"[general]\nsave_log = True\n", true, "vesk-records.jsonl"},
        {"[record]\nenabled = False\n", false, "vesk-records.jsonl"},
        {"[record]\nenabled = no\nfile = /srv/line3.jsonl\n", false, "/srv/line3.jsonl"},
        {"[record]\nfile = station.jsonl\n", true, "station.jsonl"},
        {"[record]\nenabled = maybe\n", true, "vesk-records.jsonl"},  // not a boolean word: the default
    };
    for (const Case& c : cases) {
        const auto store = IniStore::parse(QString::fromLatin1(c.ini));
        // ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(store) << c.ini;
        const RecordSettings s = record_settings(*store);
        EXPECT_EQ(s.enabled, c.enabled) << c.ini;
        EXPECT_EQ(s.file, QString::fromLatin1(c.file)) << c.ini;
    }
}

TEST(RecordSettings, default_settings_file_has_no_record_section)
{
    // With no section in the default file, recording is on by the fallback values that the test
    // above checks, not by anything written there. The RecordBatch tests build on this: they start
    // from these defaults and expect vesk-records.jsonl.
    EXPECT_FALSE(default_settings_file().has_section("record"));
    EXPECT_FALSE(window_defaults().has_section("record"));
}

TEST(RecordLine, one_compact_line_with_slot_number_hex_addresses_and_nulls_for_the_unknown)
{
    UnitRecord rec;
    // A fixed UTC time with milliseconds, so the text can be compared exactly: 14:07:09.120 plus
    // 12345 ms is 14:07:21.465.
    rec.start = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 120), Qt::UTC);
    rec.end = rec.start.addMSecs(12345);
    rec.host = "station-3";
    rec.command = "download";
    rec.chip = "QuarvK";
    // Counted from 0 here and from 1 in the record, so this must come out as slot 1.
    rec.num = 0;
    rec.port = "/dev/ttyUSB0";
    // The vendor id has a leading zero that must survive as four hex digits, "0403". The empty
    // serial number must become null, not an empty string.
    rec.adapter = AdapterIdentity{0x0403, 0x6001, "", "1-1.4", ""};
    rec.image = ImageFacts{"fw.bin", 5000, QByteArray(32, '\xab'), std::nullopt};
    rec.offset = 0x8000000;
    rec.length = 0;
    rec.verify = true;
    rec.job.kept = Area{0x8009000, 0x800A000};
    rec.job.line = LineSettings{1500000, Parity::Even, FlowControl::RtsCts};
    // The two passes lie on either side of the kept area: the first ends at 0x8009000 where it
    // starts, the second begins at 0x800A000 where it ends. The second pass ends at 0x100000000,
    // one past the last 32-bit address, so the end needs a wider type. Its answered digest is left
    // empty to get the null checked below.
    rec.job.passes = {{0x8000000, 0x8009000, QByteArray::fromHex("0a0b0c0d"), QByteArray::fromHex("0a0b0c0d")},
                      {0x800A000, 0x100000000ull, QByteArray::fromHex("01020304"), {}}};
    rec.elapsed_s = 12.3456;
    rec.status = "VERIFY Fail 2";

    // A line end as the last byte and a count of one together mean that nothing inside the record
    // breaks the line, which a reader splitting at line ends depends on.
    const QByteArray line = record_line(rec);
    ASSERT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1) << "one line per board";
    const QJsonObject o = QJsonDocument::fromJson(line).object();

    EXPECT_EQ(o.value("start").toString(), "2026-03-05T14:07:09.120Z");
    EXPECT_EQ(o.value("end").toString(), "2026-03-05T14:07:21.465Z");
    EXPECT_EQ(o.value("slot").toInt(), 1) << "slot numbers count from 1, as PORT1 and item1";
    // Comparing the whole object also fails on a key that is extra or missing, not just on a wrong
    // value.
    EXPECT_EQ(o.value("adapter").toObject(),
              (QJsonObject{{"vendor_id", "0403"}, {"product_id", "6001"}, {"serial_number", QJsonValue()},
                           {"location", "1-1.4"}}));
    EXPECT_EQ(o.value("line").toObject(),
              (QJsonObject{{"baud", 1500000}, {"parity", "EVEN"}, {"flow_control", "HW(RTS/CTS)"}}));
    // 32 bytes of 0xab are written as 64 hex digits, "ab" 32 times.
    EXPECT_EQ(o.value("image").toObject().value("sha256").toString(), QString("ab").repeated(32));
    EXPECT_EQ(o.value("offset").toString(), "0x8000000");
    // Addresses come out in lower case without padding: 0x800A000 is written 0x800a000.
    EXPECT_EQ(o.value("kept").toObject(), (QJsonObject{{"start", "0x8009000"}, {"end", "0x800a000"}}));
    const QJsonArray passes = o.value("passes").toArray();
    ASSERT_EQ(passes.size(), 2);
    EXPECT_EQ(passes[1].toObject().value("end").toString(), "0x100000000") << "a range may end at the top";
    EXPECT_EQ(passes[0].toObject().value("answered").toString(), "0a0b0c0d");
    // A missing key reads as undefined, for which isNull is false, so this passes only if the key
    // is there with null as its value.
    EXPECT_TRUE(passes[1].toObject().value("answered").isNull()) << "the device answered none";
    // Seconds are rounded to three decimals: 12.3456 becomes 12.346.
    EXPECT_DOUBLE_EQ(o.value("elapsed_s").toDouble(), 12.346);
    EXPECT_EQ(o.value("status").toString(), "VERIFY Fail 2");
    // The fallback is true, so a missing "ok", or one that is no boolean, fails here instead of
    // passing as false.
    EXPECT_FALSE(o.value("ok").toBool(true));
    EXPECT_EQ(o.value("app_version").toString(), "2.1.0_beta");
}

// Who and what order: always the four keys, null and {} where nothing was set, so a
// reader tells a run without them from a record written before they existed.
TEST(RecordLine, operator_work_order_lot_and_fields_are_always_there)
{
    // Apart from the two times nothing is set, so the trace values are at their defaults for the
    // first half of the test.
    UnitRecord rec;
    rec.start = rec.end = QDateTime::currentDateTimeUtc();
    QJsonObject o = QJsonDocument::fromJson(record_line(rec)).object();
    for (const char* key : {"operator", "work_order", "lot"}) {
        ASSERT_TRUE(o.contains(key)) << key;
        EXPECT_TRUE(o.value(key).isNull()) << key;
    }
    ASSERT_TRUE(o.value("fields").isObject());
    EXPECT_TRUE(o.value("fields").toObject().isEmpty());

    // A letter outside ASCII and two quote marks: the quotes have to be escaped and the UTF-8 kept
    // for the name to read back unchanged.
    rec.trace.operator_id = QString::fromUtf8("j.m\xc3\xbcller \"2\"");
    rec.trace.work_order = "WO-4711";
    rec.trace.lot = "L-2027-01";
    rec.trace.fields = {{"line", "smt3"}, {"shift", "B"}};
    const QByteArray line = record_line(rec);
    EXPECT_EQ(line.count('\n'), 1);
    o = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(o.value("operator").toString(), QString::fromUtf8("j.m\xc3\xbcller \"2\""));
    EXPECT_EQ(o.value("work_order").toString(), "WO-4711");
    EXPECT_EQ(o.value("lot").toString(), "L-2027-01");
    EXPECT_EQ(o.value("fields").toObject(), (QJsonObject{{"line", "smt3"}, {"shift", "B"}}));
}

// A resend is an answer that comes after a failed one in the same pass, whatever its own result.
// Block 2 fails twice and then succeeds, which makes 2 resends; block 3 fails five times, and the
// four answers after the first make 4.
TEST(RecordLine, blocks_resent_counts_attempts_that_follow_a_failed_one)
{
    JobFacts f;
    f.pass_started();
    // block 1 ACK; block 2 NAK, NAK, ACK; block 3 NAK x5 (gave up: the last is not resent)
    const std::pair<int, int> answers[] = {{1, 1}, {2, 1}, {2, 1}, {2, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}};
    // Each pair is the block the answer was for and the number of blocks acknowledged so far. The
    // attempt failed when the first is larger, as in {2, 1}.
    for (auto [taken, delivered] : answers)
        f.block_answered(taken, delivered);
    EXPECT_EQ(f.blocks_resent, 2 + 4);
    // A new pass forgets that the last answer was a failure but keeps the total, so the count is
    // still 6 after block 1 succeeds.
    f.pass_started();
    f.block_answered(1, 1);
    EXPECT_EQ(f.blocks_resent, 6) << "a failure at the end of one pass is not a resend in the next";
}

class RecordFileTest : public test::InTempDir {};

// Two forked children append 80 lines each to one file. The parent then checks from the contents
// that no line was lost, mixed with another or put out of its writer's order.
TEST_F(RecordFileTest, two_processes_appending_at_once_leave_only_whole_lines)
{
    constexpr int lines_each = 80;
    const QString file = path("shared.jsonl");
    // The pipe is a starting gate. Nothing is written to it; the children wait in read until it
    // reports end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child leaves through _exit, so it does not go on into the parent's checks or run the
        // destructors and exit handlers it inherited, which belong to the parent.
        if (children[c] == 0) {
            ::close(go[1]);
            char b;
            // End of file comes when the last write end is closed, so the child has to close its
            // own copy first or it would wait on itself.
            [[maybe_unused]] const auto n = ::read(go[0], &b, 1);  // both start at the close
            auto f = RecordFile::open(file);
            // Counts failures, with a failed open as the first. The exit code carries it to the
            // parent, because a failed expectation in a child would not reach the parent's result.
            int bad = f ? 0 : 1;
            for (int k = 0; k < lines_each && f; ++k) {
                // Lines from a few bytes to far beyond any pipe or stdio buffer.
                const QByteArray pad((k * 7919) % 70000 + 1, char('a' + c));
                // The pad is from 1 to 70000 bytes long by a formula the parent can repeat: k = 0
                // gives 1, k = 1 gives 7920, k = 9 gives 71271 % 70000 + 1 = 1272. With c and k in
                // the line, the parent knows its writer, its place and its length.
                const QByteArray line = QJsonDocument(QJsonObject{{"c", c}, {"k", k}, {"pad", QString::fromLatin1(pad)}})
                                            .toJson(QJsonDocument::Compact) + '\n';
                bad += f->append(line) ? 0 : 1;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFEXITED is asked first, since the exit code has no meaning for a child that a signal
        // ended.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const QList<QJsonObject> lines = records_in(file);
    ASSERT_EQ(lines.size(), 2 * lines_each);
    // The next k expected from each child. The two may interleave in any way, but each one's own
    // lines must count up from 0 without a gap.
    int next[2] = {0, 0};
    for (const QJsonObject& o : lines) {
        const int c = o.value("c").toInt();
        ASSERT_TRUE(c == 0 || c == 1);
        EXPECT_EQ(o.value("k").toInt(), next[c]++) << "each process's lines stay whole and in order";
        EXPECT_EQ(o.value("pad").toString().size(), (o.value("k").toInt() * 7919) % 70000 + 1);
    }
}

// The child holds a lock on the file for 300 ms before it writes. The parent appends in that time,
// and the order of the two lines shows whether it waited.
TEST_F(RecordFileTest, an_append_waits_for_the_lock_another_station_holds)
{
    const QString file = path("shared.jsonl");
    // Made beforehand, because the child opens it without O_CREAT.
    test::write_file(file, QByteArray());
    // Tells the parent that the child has reached the point after locking; without it the parent
    // could append before the lock was taken, and the test would prove nothing.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Another station: takes the lock, and writes its line a while later.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_APPEND);
        // Zeroed, so start and length are both 0, which for fcntl locks means the whole file,
        // including what is added later.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const bool ok = fd >= 0 && ::fcntl(fd, F_SETLKW, &fl) == 0;
        // Sent even if the lock failed, so the parent goes on; the failure shows in the exit code
        // instead.
        [[maybe_unused]] auto n = ::write(held[1], "x", 1);
        ::usleep(300 * 1000);
        n = ::write(fd, "{\"from\":\"other\"}\n", 17);
        ::_exit(ok ? 0 : 1);  // exiting drops the lock
    }
    ::close(held[1]);
    char b;
    // With the parent's own write end closed, a child that dies early gives 0 here and fails the
    // test rather than leaving it to hang.
    ASSERT_EQ(::read(held[0], &b, 1), 1);
    auto f = RecordFile::open(file);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->append("{\"from\":\"us\"}\n"));
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The other line stands first though it was written 300 ms after the signal. An append that
    // ignored the lock would have put "us" first.
    EXPECT_EQ(test::read_file(file), "{\"from\":\"other\"}\n{\"from\":\"us\"}\n");
}

// A file whose last line lacks its line end (edited by hand, written by another
// program) gets the next record on a line of its own, never glued onto that line.
TEST_F(RecordFileTest, a_record_starts_on_a_new_line_whatever_the_file_ends_with)
{
    // Pairs of the file before and after. An empty file gets no leading line end, a complete last
    // line gets no blank line after it, and an unfinished one is ended first.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"", "{\"us\":1}\n"},
        {"{\"status\":\"OK\"}\n", "{\"status\":\"OK\"}\n{\"us\":1}\n"},
        {"{\"status\":\"OK\"}", "{\"status\":\"OK\"}\n{\"us\":1}\n"},
    };
    for (const auto& [before, after] : cases) {
        const QString file = path("r.jsonl");
        test::write_file(file, before);
        auto f = RecordFile::open(file);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->append("{\"us\":1}\n"));
        EXPECT_EQ(test::read_file(file), after) << before.toStdString();
    }
}

TEST_F(RecordFileTest, a_file_that_cannot_be_opened_is_refused_with_a_reason)
{
    QString error;
    EXPECT_EQ(RecordFile::open(path("no/such/folder/r.jsonl"), &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
    // The folder exists, so this is a different refusal from the missing path above.
    EXPECT_EQ(RecordFile::open(dir.path(), &error), nullptr) << "a folder is no record file";
}

// A record path that is a link: followed only to a regular file of this account, so a
// link planted in the station's folder sends no record (and makes no file) elsewhere.
TEST_F(RecordFileTest, a_link_is_taken_only_to_a_regular_file_of_this_account)
{
    const QString own = path("own.jsonl");
    test::write_file(own, {});
    const QString others = path("others.jsonl");
    test::write_file(others, {});
    // Giving a file to another user id normally needs privileges, so the case that depends on it
    // is added only where this worked.
    const bool can_give_away = ::chown(QFile::encodeName(others).constData(), ::geteuid() + 1, ::getegid()) == 0;
    struct Case {
        const char* name;
        QString target;
        bool taken;
    };
    std::vector<Case> cases{
        {"own regular file", own, true},
        {"folder", dir.path(), false},
        {"nothing (a file it would make)", path("made-through-link.jsonl"), false},
    };
    if (can_give_away)
        cases.push_back({"another account's file", others, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString link = path("r.jsonl");
        // Removes the link and not its target. It has to go first, as QFile::link does not
        // overwrite an existing name.
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(c.target, link));
        QString error;
        auto f = RecordFile::open(link, &error);
        EXPECT_EQ(f != nullptr, c.taken) << error.toStdString();
        if (f) {
            ASSERT_TRUE(f->append("{\"us\":1}\n"));
            // Read through the target's own path, to show that the record went where the link
            // points.
            EXPECT_EQ(test::read_file(c.target), "{\"us\":1}\n");
        } else {
            EXPECT_EQ(error, "it is a link, and not to a regular file of this account");
        }
    }
    // Opening a dangling link with creation allowed would make its target, so the refusal has to
    // come before any file is made.
    EXPECT_FALSE(QFile::exists(path("made-through-link.jsonl")));
    EXPECT_TRUE(test::read_file(others).isEmpty());
}

// Between two appends the file is removed, its folder removed, or it is moved away with
// or without a new file put in its place: the second line goes into the file at the
// path, and the notice says what happened once.
TEST_F(RecordFileTest, a_file_taken_away_between_appends_is_made_again_at_its_path)
{
    // act changes the disk between two appends while the RecordFile is still open; said is the
    // part of the notice that tells removal from moving or replacing.
    struct Case {
        const char* name;
        void (*act)(const QString& folder, const QString& file);
        const char* said;
    };
    const Case cases[] = {
        {"removed", [](const QString&, const QString& f) { QFile::remove(f); }, "was removed"},
        {"folder removed", [](const QString& d, const QString&) { QDir(d).removeRecursively(); }, "was removed"},
        {"moved away", [](const QString& d, const QString& f) { QFile::rename(f, QDir(d).filePath("old")); },
         "was moved or replaced"},
        {"replaced",
         [](const QString& d, const QString& f) {
             QFile::rename(f, QDir(d).filePath("old"));
             test::write_file(f, "{\"new\":0}\n");
         },
         "was moved or replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path("rec");
        // The cases leave different things behind, so each one starts from an empty folder.
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = QDir(folder).filePath("r.jsonl");
        auto f = RecordFile::open(file);
        ASSERT_NE(f, nullptr);
        QString notice;
        ASSERT_TRUE(f->append("{\"n\":1}\n", nullptr, &notice));
        EXPECT_TRUE(notice.isEmpty());
        c.act(folder, file);
        ASSERT_TRUE(f->append("{\"n\":2}\n", nullptr, &notice));
        EXPECT_TRUE(notice.contains(QLatin1String(c.said))) << notice.toStdString();
        // A fresh string, so that text left from the second append can't be taken for a new
        // notice.
        QString again;
        ASSERT_TRUE(f->append("{\"n\":3}\n", nullptr, &again));
        EXPECT_TRUE(again.isEmpty()) << "said once";
        const QByteArray text = test::read_file(file);
        // The first line went away with the old file; finding it here would mean that the case did
        // not take the file away.
        EXPECT_FALSE(text.contains("{\"n\":1}"));
        // Only the end is compared, because in the "replaced" case the new file already holds a
        // line of its own.
        EXPECT_TRUE(text.endsWith("{\"n\":2}\n{\"n\":3}\n")) << text.toStdString();
        EXPECT_FALSE(f->broken());
    }

    // No place for a file any more: the line is refused (the board ends RECORD Fail),
    // never taken into the removed file.
    const QString folder = path("gone");
    ASSERT_TRUE(QDir().mkpath(folder));
    auto f = RecordFile::open(QDir(folder).filePath("r.jsonl"));
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // A regular file under the folder's name keeps the folder from being made again, so the
    // recovery seen in the cases above is impossible here.
    test::write_file(folder, "a file where the folder was");
    QString error;
    EXPECT_FALSE(f->append("{\"n\":1}\n", &error));
    EXPECT_TRUE(error.startsWith("the file was removed and cannot be made again")) << error.toStdString();
    // broken() tells the two outcomes apart: false above, where the file could be made again, and
    // true here, where it could not.
    EXPECT_TRUE(f->broken());
}

// A disk that takes only part of a line (here a file-size limit, which needs no
// privileges): the part is cut off again, and the next line lands after whole lines.
TEST_F(RecordFileTest, a_line_written_only_in_part_is_cut_off_again)
{
    const QString file = path("r.jsonl");
    test::write_file(file, "{\"before\":1}\n");
    auto f = RecordFile::open(file);
    ASSERT_NE(f, nullptr);

    // By default SIGXFSZ ends the process. When it is ignored, the write comes back short instead,
    // which is what the test needs.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // without privileges.
    rlimit small = old_limit;
    // The line already in the file is 13 bytes, so the limit is 21. Of the 101 bytes appended
    // next, 8 fit.
    small.rlim_cur = 13 + 8;  // room for 8 bytes of the next line
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    // The result is kept and checked after the limit is lifted, because the limit holds for the
    // whole process and could cut off the test's own output too.
    const bool ok = f->append(QByteArray(100, 'x') + "\n", &error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "only 8 of 101 bytes written; the partial line was removed");
    EXPECT_EQ(test::read_file(file), "{\"before\":1}\n");
    // The same object goes on working after a cut, and the file shows no trace of the 100 x's.
    ASSERT_TRUE(f->append("{\"after\":2}\n"));
    EXPECT_EQ(test::read_file(file), "{\"before\":1}\n{\"after\":2}\n");
}

// The command mode in-process: every opened port is a silent device.
class RecordBatch : public test::InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        // A copy in memory. A test changes it freely, and run() writes it to vesk.ini before each
        // command.
        settings = default_settings_file();
        settings.set("general", "fw_name", "fw.bin");
        test::write_file(path("fw.bin"), QByteArray(3000, 'x'));
        // Slot n gets port COMn, so a test can work out the port it expects from the slot number
        // in a record.
        for (int i = 0; i < max_item; ++i)
            settings.set(item_section(i), "port", QStringLiteral("COM%1").arg(i + 1));
    }

    // Saves the settings and runs one command, with a FakePort for each port it opens. Saving each
    // time is what lets a test change settings between two runs. The text it returns is what the
    // tests search for messages.
    std::string run(const QStringList& args)
    {
        EXPECT_TRUE(save_ini_file(settings, "vesk.ini"));
        const PortOpener opener = [](const QString& name, qint32 baud, std::chrono::milliseconds t) {
            return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(LineSettings{baud}, t, name));
        };
        return run_command(args, opener);
    }

    IniStore settings;
};

TEST_F(RecordBatch, each_active_slot_appends_one_line_and_off_slots_none)
{
    const std::string out = run({"-download", "PORT2", "PORT7"});
    const QList<QJsonObject> recs = records_in(path("vesk-records.jsonl"));
    ASSERT_EQ(recs.size(), 2);
    QList<int> numbers;
    for (const QJsonObject& r : recs) {
        numbers << r.value("slot").toInt();
        EXPECT_EQ(r.value("status").toString(), "Ping Fail");
        EXPECT_EQ(r.value("port").toString(), QStringLiteral("COM%1").arg(r.value("slot").toInt()));
        EXPECT_EQ(r.value("image").toObject().value("size").toInt(), 3000);
    }
    // The two jobs need not finish in slot order, so the numbers are sorted before they are
    // compared.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (QList<int>{2, 7}));

    run({"-erase", "0", "4", "PORT3"});
    const QList<QJsonObject> after = records_in(path("vesk-records.jsonl"));
    // Two lines from the first run and one from this, with the new one last: the file is added to,
    // not started again.
    ASSERT_EQ(after.size(), 3) << "a later batch appends";
    EXPECT_EQ(after[2].value("command").toString(), "erase");
    EXPECT_EQ(after[2].value("slot").toInt(), 3);
}

// A slot refused before its port is opened touched no board: the run log says why,
// the record holds no board for it, and a later batch's boards are recorded as ever.
TEST_F(RecordBatch, a_slot_refused_before_its_job_leaves_its_log_line_and_no_record)
{
    // Not hexadecimal, so the slots are refused on their parameters before a port is opened.
    settings.set("general", "offset", "0xZZ");
    settings.set("general", "save_log", "True");
    const std::string out = run({"-download", "PORT1", "PORT3"});
    EXPECT_TRUE(records_in(path("vesk-records.jsonl")).isEmpty());
    EXPECT_NE(out.find("PARAM Fail"), std::string::npos) << out;
    QString log;
    // The log's name is found by pattern, and the text of all matches is joined, so the check
    // needs no exact name.
    for (const QFileInfo& f : QDir(path(".")).entryInfoList({"log_*.txt"}, QDir::Files))
        log += QString::fromUtf8(test::read_file(f.filePath()));
    EXPECT_TRUE(log.contains("offset 0xZZ is not a hexadecimal number")) << log.toStdString();

    settings.set("general", "offset", "0x0");
    run({"-download", "PORT1"});
    const QList<QJsonObject> recs = records_in(path("vesk-records.jsonl"));
    // Exactly one: the corrected run is recorded, and the two refused slots have left nothing
    // behind.
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].value("status").toString(), "Ping Fail");
}

TEST_F(RecordBatch, a_window_batch_writes_the_same_records)
{
    test::qt_app();
    ASSERT_TRUE(save_ini_file(settings, "vesk.ini"));
    std::array<SlotView*, max_slots> views{};  // rows that show nothing
    PortSlots items;
    // Index 4 is the fifth slot, which the record must number 5.
    items[4] = PortSlot{true, "COM5"};
    const PortOpener opener = [](const QString& name, qint32 baud, std::chrono::milliseconds t) {
        return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(LineSettings{baud}, t, name));
    };
    ASSERT_TRUE(launch_window_batch(Options{}, items, views, "fw.bin", opener));
    // The window does not wait for its workers; the line comes when the job ends.
    for (int spin = 0; spin < 1000 && test::read_file(path("vesk-records.jsonl")).count('\n') < 1; ++spin) {
        // Delivers events queued for this thread while the job runs elsewhere. The loop waits for
        // a line end, so a half-written line doesn't count, and gives up after 1000 rounds of 10
        // ms, about 10 seconds, so a lost record fails the test instead of hanging it.
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    const QList<QJsonObject> recs = records_in(path("vesk-records.jsonl"));
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].value("slot").toInt(), 5);
    EXPECT_EQ(recs[0].value("command").toString(), "download");
    EXPECT_EQ(recs[0].value("status").toString(), "Ping Fail");
    EXPECT_EQ(recs[0].value("image").toObject().value("file").toString(), "fw.bin");
}

TEST_F(RecordBatch, record_off_writes_no_file)
{
    settings.set("record", "enabled", "False");
    run({"-download", "PORT1"});
    EXPECT_FALSE(QFile::exists(path("vesk-records.jsonl")));
    // Looks for any .jsonl file, in case a record was written under another name.
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.jsonl"}, QDir::Files).isEmpty());
}

// No record, no board: a record file that cannot be opened starts no job at all, with
// one line that says why; a FIFO under the name is refused without waiting in open.
TEST_F(RecordBatch, an_unopenable_record_file_starts_no_board)
{
    struct Case {
        const char* name;
        QString file;
        std::string reason;
    };
    // Opening a FIFO for writing waits until there is a reader, and there is none here, so a plain
    // open would hang the whole batch.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("records.fifo")).constData(), 0600), 0);
    const Case cases[] = {
        {"missing_folder", "no/such/folder/records.jsonl", "No such file or directory"},
        {"fifo", "records.fifo", "it is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set("record", "file", c.file);
        // Two slots, so that one refusal for the batch can be told from one per slot.
        const std::string out = run({"-download", "PORT1", "PORT2"});
        const std::string refusal = "cannot open record file " + c.file.toStdString() + " (" + c.reason +
                                    "); no board is programmed without its record ([record] enabled = False runs "
                                    "without one)\n";
        EXPECT_THAT(out, HasSubstr(refusal));
        // The command's last word follows the refusal (after the run log is closed).
        EXPECT_THAT(out.substr(out.find(refusal) == std::string::npos ? 0 : out.find(refusal)),
                    HasSubstr("download fail\n"));
        EXPECT_EQ(QString::fromStdString(out).count("cannot open record file"), 1) << "one line per batch";
        EXPECT_THAT(out, Not(HasSubstr("status: ["))) << "no job ran";
    }
}

// The loader a job uploads is named in its record by path and digest; a chip without
// one has null there.
TEST_F(RecordBatch, the_record_names_the_loader_by_path_and_sha256)
{
    // A folder apart from the fixture's, holding one loader file made up for the QuarvT chip.
    QTemporaryDir loaders;
    test::write_file(loaders.filePath("vorl_flashloader_quarvt.bin"), "LOADER-T");
    // The catalogue is shared by the whole process, so what is built here also holds for later
    // tests until it is built again.
    Catalogue::instance().build({loaders.path()});
    settings.set("general", "chip_select", "QuarvT");
    settings.set("general", "offset", "0x8000000");  // in the chip's flash: the job opens its port
    run({"-download", "PORT1"});
    settings.set("general", "chip_select", "QuarvK");
    settings.set("general", "offset", "0x0");
    run({"-download", "PORT1"});
    // Emptied before the loader folder is deleted at the end of this test, so that no later test
    // finds its files.
    Catalogue::instance().build({});

    const QList<QJsonObject> recs = records_in(path("vesk-records.jsonl"));
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(recs[0].value("loader").toObject(),
              (QJsonObject{{"file", QFileInfo(loaders.filePath("vorl_flashloader_quarvt.bin")).absoluteFilePath()},
                           {"sha256", QString::fromLatin1(QCryptographicHash::hash("LOADER-T",
                                                                                   QCryptographicHash::Sha256)
                                                              .toHex())}}));
    // contains and isNull together show that the key is there and holds null.
    EXPECT_TRUE(recs[1].contains("loader"));
    EXPECT_TRUE(recs[1].value("loader").isNull());
}

TEST_F(RecordBatch, write_back_keeps_the_record_section_an_operator_added)
{
    settings.set("record", "enabled", "False");
    settings.set("record", "file", "/srv/line3.jsonl");
    run({"-set", "verify", "True"});
    // Read back from disk, because the settings object in memory would hold these values whatever
    // the command wrote.
    const IniFileResult back = load_ini_file(path("vesk.ini"));
    ASSERT_EQ(back.status, IniFileResult::Status::Ok);
    EXPECT_EQ(back.store.value("record", "enabled"), QString("False"));
    EXPECT_EQ(back.store.value("record", "file"), QString("/srv/line3.jsonl"));
}

} // namespace

namespace {

TEST(RecordLine, every_record_gets_an_id_of_its_own)
{
    // Batch, slot and options are the same for all 50 records, so the ids can't differ because of
    // their input.
    BatchRecord batch;
    PortSlot slot{true, "/dev/ttyUSB0"};
    Options opts;
    QSet<QString> ids;
    for (int i = 0; i < 50; ++i) {
        const UnitRecord rec = unit_record_begin(batch, 0, slot, opts);
        const QString id = QJsonDocument::fromJson(record_line(rec)).object().value("record_id").toString();
        // fromString gives a null id for text that isn't a UUID, so this checks the form; the set
        // below, which drops duplicates, checks that the ids differ.
        EXPECT_FALSE(QUuid::fromString(id).isNull()) << id.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50);
}

} // namespace
