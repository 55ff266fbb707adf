// The chain as the record file writes it: over restarts (with and without the state
// beside the file), rotation, a file removed while it runs, two stations in one file;
// every edit found by the chain check, an edit of the last line by the head; a state
// that cannot be used refuses, and one that could not be written is caught up.
#include "test_support.h"

#include "records/record.h"
#include "records/record_chain.h"
#include "records/record_chain_state.h"

#include <gmock/gmock.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QDir>
#include <QUuid>

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vesk;

namespace {

// One written line with the two fields the checks need. The bytes are kept beside the parsed
// values because a digest is taken of the line as written, and JSON put together again could
// differ from it.
struct Line {
    QByteArray text;  // without its line end
    QString prev;
    QString station;
};

// Reads the files in the order given and joins their lines into one list, so a chain that runs
// over a rotation is checked as a whole only when the oldest file comes first.
std::vector<Line> lines_in(const QStringList& files)
{
    std::vector<Line> out;
    for (const QString& f : files)
        for (const QByteArray& text : test::read_file(f).split('\n')) {
            // Each record ends in a line end, so splitting leaves an empty piece after the last
            // one. It is no record and would otherwise spoil the line counts.
            if (text.isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(text).object();
            // A line that is not JSON gives an empty object, so it stays in the list with an empty
            // `prev` and station instead of being dropped; the counts in the tests still see it.
            out.push_back({text, o.value(QLatin1String(chain_key)).toString(), o.value("station").toString()});
        }
    return out;
}

// Keeps the order of the file, which the check depends on. Two stations may alternate in one file,
// and a line names the one before it of its own station, not its neighbour.
std::vector<Line> of_station(const std::vector<Line>& lines, const QString& station)
{
    std::vector<Line> out;
    for (const Line& l : lines)
        if (l.station == station)
            out.push_back(l);
    return out;
}

// Feeds the lines to a new check one after the other. The `true` asks for a chain seen from its
// beginning, so a first line that names a line not in the list counts as a break.
std::optional<ChainBreak> first_break(const std::vector<Line>& lines)
{
    ChainCheck c;
    for (const Line& l : lines)
        c.add(l.text, l.prev);
    return c.first_break(true);
}

// Text for failure messages. The index counts from 0 in the list that was checked, which after
// of_station() is not the line number in the file.
std::string said(const std::optional<ChainBreak>& b)
{
    return b ? "break at " + std::to_string(b->index) + ": " + chain_break_reason(b->kind).toStdString() : "holds";
}

class RecordChainFile : public test::InTempDir {
protected:
    QString file() const { return path("vesk-records.jsonl"); }

    // EXPECT is used because a failed ASSERT returns without a value, which a function returning a
    // pointer cannot do. A failed open therefore still hands the null pointer to the caller.
    std::shared_ptr<RecordFile> open()
    {
        QString error;
        auto f = RecordFile::open(file(), &error);
        EXPECT_TRUE(f) << error.toStdString();
        return f;
    }

    // One record of `station`, as a station writes it: its line names what it is given.
    static bool write(RecordFile& f, const QString& station, QString* error = nullptr)
    {
        // Counts over all tests of the process, and a forked child goes on from its own copy, so
        // `n` may repeat between two children. The record ids are what tells their records apart.
        static int n = 0;
        ++n;
        // The line is built inside the callback because the digest it has to name is known only to
        // append_record(), which passes it in.
        return f.append_record(
            station,
            [&](const QByteArray& prev) {
                const QJsonObject o{{"n", n},
                                    {"prev_sha256", QString::fromLatin1(prev)},
                                    {"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                    {"station", station},
                                    {"status", "OK"}};
                // Compact JSON holds no line break, so one record is exactly one line, closed by
                // the line end added here.
                return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
            },
            error);
    }

    const QString st = QStringLiteral("line3-station2");
};

TEST_F(RecordChainFile, the_first_record_starts_and_each_names_the_one_before)
{
    auto f = open();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(write(*f, st));
    const auto lines = lines_in({file()});
    ASSERT_EQ(lines.size(), 3u);
    // The first record has nothing before it and names the fixed start marker in place of a
    // digest.
    EXPECT_EQ(lines[0].prev, QLatin1String(chain_start));
    EXPECT_EQ(lines[2].prev, QString::fromLatin1(chain_digest(lines[1].text)));
    EXPECT_FALSE(first_break(lines)) << said(first_break(lines));
    // The state file is read back on its own and must describe the third line: its digest, its
    // record id, and in `end` the offset just behind its line end, which here is the size of the
    // file.
    const ChainStateRead state = read_chain_state(file(), st);
    ASSERT_EQ(int(state.status), int(ChainStateRead::Status::Ok)) << state.refusal.toStdString();
    EXPECT_EQ(state.head.digest, chain_digest(lines[2].text));
    EXPECT_EQ(state.head.record_id, QJsonDocument::fromJson(lines[2].text).object().value("record_id").toString());
    EXPECT_EQ(state.head.end, QFileInfo(file()).size());
}

// What happens between the records, and which files hold the station's chain after it.
struct Between {
    std::string name;
    // `held` is the handle the test goes on writing with. A case that plays a restart must put the
    // reopened one there; a case that leaves it alone tests a running handle whose file was moved
    // or removed under it.
    std::function<void(const QString& file, std::shared_ptr<RecordFile>& held,
                       const std::function<std::shared_ptr<RecordFile>()>& reopen)>
        happen;
    QStringList files;  // the chain's files, oldest first, by name in the folder
};

// Lets the test framework show the case by its name in place of the raw bytes of the struct.
void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

class ChainAcross : public RecordChainFile, public ::testing::WithParamInterface<Between> {};

// Two records are written before the event and two after it, so the third is the one that must
// find its predecessor across the event. The fourth shows that the chain goes on normally from
// there.
TEST_P(ChainAcross, the_station_chain_holds)
{
    const Between& b = GetParam();
    auto f = open();
    ASSERT_TRUE(write(*f, st));
    ASSERT_TRUE(write(*f, st));
    b.happen(file(), f, [&] { return open(); });
    QString error;
    ASSERT_TRUE(write(*f, st, &error)) << error.toStdString();
    ASSERT_TRUE(write(*f, st, &error)) << error.toStdString();
    QStringList files;
    // Turns the names into full paths and keeps their order, oldest first, as lines_in() needs.
    for (const QString& name : b.files)
        files << path(name);
    const auto lines = lines_in(files);
    // The count comes before the chain check because a lost tail leaves a shorter chain that still
    // holds.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(first_break(lines)) << said(first_break(lines));
}

INSTANTIATE_TEST_SUITE_P(
    Record, ChainAcross,
    ::testing::Values(
        Between{"restart", [](auto&, auto& held, auto reopen) { held = reopen(); }, {"vesk-records.jsonl"}},
        Between{"restart_without_the_state",
                [](const QString& file, auto& held, auto reopen) {
                    // The old handle is given up before the state is removed, so the reopened one
                    // can learn the predecessor only from the station's last line in the record
                    // file.
                    held.reset();
                    // A failed ASSERT in one of these callbacks leaves the callback only; the test
                    // itself goes on to write and check.
                    ASSERT_TRUE(QFile::remove(chain_state_path(file, "line3-station2")));
                    held = reopen();
                },
                {"vesk-records.jsonl"}},
        Between{"rotation_while_it_runs",
                [](const QString& file, auto&, auto) { ASSERT_TRUE(QFile::rename(file, file + ".1")); },
                {"vesk-records.jsonl.1", "vesk-records.jsonl"}},
        Between{"rotation_and_a_new_file_while_it_runs",
                [](const QString& file, auto&, auto) {
                    // A rename does not disturb an open descriptor, which stays with the moved
                    // file. The empty file made next takes over the name, so the name exists again
                    // but stands for another file.
                    ASSERT_TRUE(QFile::rename(file, file + "-20270104"));
                    test::write_file(file, {});
                },
                {"vesk-records.jsonl-20270104", "vesk-records.jsonl"}},
        Between{"rotation_then_a_restart",
                [](const QString& file, auto& held, auto reopen) {
                    // Here nothing is open during the rotation. The new handle finds no file under
                    // the record file's name, and the line that the third record must name is in
                    // the rotated one.
                    held.reset();
                    ASSERT_TRUE(QFile::rename(file, file + ".1"));
                    held = reopen();
                },
                {"vesk-records.jsonl.1", "vesk-records.jsonl"}},
        Between{"removed_while_it_runs",
                [](const QString& file, auto&, auto) {
                    // The copy saves the first two lines for the check. If the running handle went
                    // on writing into the removed file, its two records would be lost and the
                    // count would be 2, not 4.
                    ASSERT_TRUE(QFile::copy(file, file + ".kept"));
                    ASSERT_TRUE(QFile::remove(file));
                },
                {"vesk-records.jsonl.kept", "vesk-records.jsonl"}}));

TEST_F(RecordChainFile, two_stations_in_one_file_each_keep_a_chain_of_their_own)
{
    const QString other = QStringLiteral("line3-station7");
    auto a = open();
    auto b = open();  // another station folder's process on the same file
    // The order a, b, b puts lines of both stations next to each other. A line that named its
    // neighbour in the file, whoever wrote it, would break the check of its station.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(write(*a, st));
        ASSERT_TRUE(write(*b, other));
        ASSERT_TRUE(write(*b, other));
    }
    const auto all = lines_in({file()});
    ASSERT_EQ(all.size(), 9u);
    for (const QString& s : {st, other}) {
        const auto mine = of_station(all, s);
        EXPECT_FALSE(first_break(mine)) << s.toStdString() << ": " << said(first_break(mine));
        EXPECT_EQ(mine.front().prev, QLatin1String(chain_start));
    }
    // Without their states, each finds its own last line, not the other's.
    a.reset();
    b.reset();
    // Only the state of `st` is removed. The last two lines of the file belong to the other
    // station, so the search for the last line of `st` has to look past them.
    ASSERT_TRUE(QFile::remove(chain_state_path(file(), st)));
    a = open();
    ASSERT_TRUE(write(*a, st));
    const auto mine = of_station(lines_in({file()}), st);
    EXPECT_FALSE(first_break(mine)) << said(first_break(mine));
}

TEST_F(RecordChainFile, two_processes_of_one_station_writing_at_once_keep_one_chain)
{
    constexpr int each = 40;
    // The pipe is a starting gate and carries no data: both children wait in read() until every
    // write end is closed, which the parent does once both exist.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child leaves through _exit(), so it never returns into the test framework or clears
        // away the folder that it shares with the parent.
        if (children[c] == 0) {
            ::close(go[1]);
            char b;
            // The child has closed its own write end just before; with it open, this read would
            // never see the end of the pipe. It returns 0 when the parent closes the last one.
            [[maybe_unused]] const auto n = ::read(go[0], &b, 1);  // both start at the close
            // Each child opens the file for itself after the fork, as two separate processes
            // would, and shares no handle with the other.
            auto f = RecordFile::open(file());
            // A failed expectation in a child would not reach the parent's test result, so
            // failures are counted and handed over as the exit status. A file that did not open
            // counts as one.
            int bad = f ? 0 : 1;
            for (int k = 0; k < each && f; ++k)
                bad += write(*f, st) ? 0 : 1;
            ::_exit(bad == 0 ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children) {
        int status = 0;
        // Both children are waited for before the file is read, so no line is still to come.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status of its own, so a normal exit is required
        // first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = lines_in({file()});
    ASSERT_EQ(lines.size(), size_t(2 * each));
    EXPECT_FALSE(first_break(lines)) << said(first_break(lines)) << ": a line named one another line named too";
}

TEST_F(RecordChainFile, a_station_name_of_any_characters_finds_its_last_line_without_its_state)
{
    // Quotes, backslashes and tabs are escaped in JSON, so a search for the plain name in the text
    // of a line would miss the last line of those stations. The slash of the first name cannot
    // stand in a file name.
    for (const QString& name : {QStringLiteral("Prüfplatz 3/ä"), QStringLiteral("quote\"back\\slash"),
                                QString::fromUtf8("line\u2028sep\x7f"), QStringLiteral("tab\there")}) {
        SCOPED_TRACE(name.toStdString());
        // Each name starts with a new record file, so the two lines counted below are its own.
        QFile::remove(file());
        {
            auto f = open();
            ASSERT_TRUE(write(*f, name));
            // This record makes the last line of the file another station's, so taking simply the
            // last line would be wrong.
            ASSERT_TRUE(write(*f, "elsewhere"));
        }
        ASSERT_TRUE(QFile::remove(chain_state_path(file(), name)));
        auto f = open();
        ASSERT_TRUE(write(*f, name));
        const auto mine = of_station(lines_in({file()}), name);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_FALSE(first_break(mine)) << said(first_break(mine));
        QFile::remove(chain_state_path(file(), name));
    }
}

TEST_F(RecordChainFile, a_station_with_neither_state_nor_a_line_starts_even_beside_another_stations_records)
{
    auto a = open();
    // One handle writes for both names here, so the chain belongs to the station named in the call
    // and not to the handle.
    ASSERT_TRUE(write(*a, QStringLiteral("elsewhere")));
    ASSERT_TRUE(write(*a, st));
    EXPECT_EQ(of_station(lines_in({file()}), st).front().prev, QLatin1String(chain_start));
}

TEST_F(RecordChainFile, a_file_from_before_the_chain_is_continued_from_the_stations_last_line)
{
    // A record without `prev_sha256`. It is put together by hand, without a line end, because its
    // digest is compared below with what the next record names.
    const QByteArray old = R"({"record_id":"0b6f4c1e-2f7a-4a35-9d0e-5f4f9d1b7c20","station":")" + st.toUtf8()
                           + R"(","status":"OK"})";
    // The other station's line comes last, so the line to continue from is the first one of the
    // file.
    test::write_file(file(), old + "\n{\"station\":\"elsewhere\"}\n");
    auto f = open();
    ASSERT_TRUE(write(*f, st));
    const auto mine = of_station(lines_in({file()}), st);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1].prev, QString::fromLatin1(chain_digest(old)));
    // The old line names nothing, and the check still holds: unchained lines are accepted as long
    // as no chained one has come before them.
    EXPECT_FALSE(first_break(mine)) << said(first_break(mine));
}

// An edit of the written file, and what finds it: the chain, or (the last line) the head.
struct Edit {
    std::string name;
    std::function<void(QList<QByteArray>& lines)> edit;  // the file's lines, last one empty
    // False where the edit touches only the end of the file: no later line names the last one, so
    // the lines alone cannot show it.
    bool chain_breaks;
    // The head check compares the station's last line with the state beside the file, so it
    // answers for the end and says nothing about earlier lines.
    ChainHeadCheck::Result head;
};

void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

class ChainFileEdits : public RecordChainFile, public ::testing::WithParamInterface<Edit> {};

TEST_P(ChainFileEdits, every_edit_is_found)
{
    const Edit& e = GetParam();
    {
        auto f = open();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(write(*f, st));
    }
    QList<QByteArray> lines = test::read_file(file()).split('\n');
    // Five records and the empty piece behind the last line end. The edits rely on this: 0 to 4
    // are records, and joining the pieces puts the final line end back.
    ASSERT_EQ(lines.size(), 6);
    e.edit(lines);
    test::write_file(file(), lines.join('\n'));
    const auto chain = lines_in({file()});
    EXPECT_EQ(bool(first_break(chain)), e.chain_breaks) << said(first_break(chain));
    // The last line is taken from the edited file, while the state is still the one written with
    // the fifth record.
    const ChainHeadCheck head = check_chain_head(file(), st, QByteArrayView(chain.back().text));
    EXPECT_EQ(int(head.result), int(e.head)) << head.reason.toStdString();
    if (e.head == ChainHeadCheck::Result::Differs) {
        EXPECT_FALSE(head.reason.isEmpty());
    }
}

// Both texts have the same length, so the file keeps its size and the end offset in the state
// still fits; only the content can give the edit away.
const auto same_length_edit = [](QByteArray& line) { line.replace("\"OK\"", "\"NO\""); };

INSTANTIATE_TEST_SUITE_P(
    Record, ChainFileEdits,
    ::testing::Values(
        Edit{"intact", [](auto&) {}, false, ChainHeadCheck::Result::Agrees},
        Edit{"a_line_edited", [](auto& l) { same_length_edit(l[1]); }, true, ChainHeadCheck::Result::Agrees},
        Edit{"a_line_removed", [](auto& l) { l.removeAt(2); }, true, ChainHeadCheck::Result::Agrees},
        Edit{"two_lines_swapped", [](auto& l) { l.swapItemsAt(1, 2); }, true, ChainHeadCheck::Result::Agrees},
        Edit{"a_line_put_in_twice", [](auto& l) { l.insert(3, l[1]); }, true, ChainHeadCheck::Result::Agrees},
        Edit{"the_first_line_removed", [](auto& l) { l.removeAt(0); }, true, ChainHeadCheck::Result::Agrees},
        Edit{"the_last_line_edited", [](auto& l) { same_length_edit(l[4]); }, false, ChainHeadCheck::Result::Differs},
        Edit{"the_last_line_removed", [](auto& l) { l.removeAt(4); }, false, ChainHeadCheck::Result::Differs},
        Edit{"a_line_added_that_names_the_last",
             [](auto& l) {
                 QByteArray forged = l[3];
                 const QByteArray prev = QJsonDocument::fromJson(l[3]).object().value("prev_sha256").toString().toLatin1();
                 forged.replace(prev, chain_digest(l[4]));
                 // Put in before the empty piece, so the file still ends in a line end.
                 l.insert(5, forged);
             },
             false, ChainHeadCheck::Result::Differs}));

TEST_F(RecordChainFile, the_head_names_how_the_last_line_differs)
{
    {
        auto f = open();
        ASSERT_TRUE(write(*f, st));
        ASSERT_TRUE(write(*f, st));
    }
    const auto lines = lines_in({file()});
    // The edited line keeps its record id, so it is still the record that the state names, with
    // other bytes. The first line carries another id, which means that the last record itself is
    // gone.
    QByteArray edited = lines[1].text;
    same_length_edit(edited);
    EXPECT_THAT(check_chain_head(file(), st, QByteArrayView(edited)).reason.toStdString(),
                ::testing::HasSubstr("edited"));
    EXPECT_THAT(check_chain_head(file(), st, QByteArrayView(lines[0].text)).reason.toStdString(),
                ::testing::HasSubstr("missing"));
    // No line at all stands for a file in which the station has no record, although its state says
    // there was one.
    EXPECT_THAT(check_chain_head(file(), st, std::nullopt).reason.toStdString(), ::testing::HasSubstr("missing"));
    EXPECT_EQ(int(check_chain_head(file(), "no-such-station", QByteArrayView(lines[0].text)).result),
              int(ChainHeadCheck::Result::NoState));
}

TEST_F(RecordChainFile, a_state_that_cannot_be_used_refuses_every_record_with_one_line)
{
    struct Case {
        const char* name;
        // Called with the path of a state that a first record has just written, and turns it into
        // one that cannot be used.
        std::function<void(const QString& state)> make;
    } cases[] = {
        {"damaged", [](const QString& s) { test::write_file(s, "head = 12\n"); }},
        {"a_key_twice",
         [](const QString& s) {
             QByteArray t = test::read_file(s);
             // Everything from the first "head" on is written a second time, so the keys from
             // there appear twice.
             test::write_file(s, t + t.mid(t.indexOf("head")));
         }},
        {"another_station's",
         [](const QString& s) {
             QByteArray t = test::read_file(s);
             test::write_file(s, t.replace("station = line3-station2", "station = line3-station9"));
         }},
        {"a_link",
         [](const QString& s) {
             // Behind the link is still the state as the station wrote it, so it is the link
             // itself that is refused, not the content.
             QFile::rename(s, s + ".real");
             QFile::link(s + ".real", s);
         }},
        {"a_folder",
         [](const QString& s) {
             QFile::remove(s);
             QDir().mkdir(s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file());
        // What the case before left in this place may be a file, a link or a folder. One of the
        // two calls removes it and the other fails without effect.
        QFile::remove(chain_state_path(file(), st));
        QDir().rmdir(chain_state_path(file(), st));
        auto f = open();
        ASSERT_TRUE(write(*f, st));
        c.make(chain_state_path(file(), st));
        const qint64 size = QFileInfo(file()).size();
        // The refusal can be asked for before any record is tried, and it gives the same answer
        // that the write then meets.
        EXPECT_THAT(f->chain_refusal(st).toStdString(), ::testing::HasSubstr("no record is written until"));
        QString error;
        EXPECT_FALSE(write(*f, st, &error));
        // The message has to name the state file, since that is what somebody must look at before
        // records can be written again.
        EXPECT_THAT(error.toStdString(), ::testing::HasSubstr(chain_state_path(file(), st).toStdString()));
        EXPECT_EQ(QFileInfo(file()).size(), size) << "no line without its chain";
        EXPECT_TRUE(f->broken());
        QFile::remove(chain_state_path(file(), st));
        QDir().rmdir(chain_state_path(file(), st));
        QFile::remove(chain_state_path(file(), st) + ".real");
    }
}

TEST_F(RecordChainFile, another_accounts_state_is_believed_only_where_that_account_may_write_the_record_file)
{
    auto f = open();
    ASSERT_TRUE(write(*f, st));
    // The POSIX calls take the path as bytes in the encoding of the file system, not as a QString.
    const QByteArray state = QFile::encodeName(chain_state_path(file(), st));
    const QByteArray records = QFile::encodeName(file());
    struct stat rec {};
    ASSERT_EQ(::stat(records.constData(), &rec), 0);
    // chown() takes bare numbers, so no account or group with this number has to exist.
    constexpr uid_t other = 54321;
    constexpr gid_t other_group = 54321;
    // The change of owner is also the trial whether this process may do it. Where it may not, the
    // test is skipped instead of failed.
    if (::geteuid() != 0 || ::chown(state.constData(), other, rec.st_gid) != 0)
        GTEST_SKIP() << "giving a file to another account takes root";
    // The first case is believed, and each of the others changes one thing about it: the group's
    // write bit of the record file (0664 to 0644), the state made writable by all (0666), or the
    // state's group.
    struct Case {
        const char* name;
        gid_t group;
        mode_t state_mode;
        mode_t record_mode;
        bool believed;
    } cases[] = {
        {"an_operator_of_the_record_files_group", rec.st_gid, 0664, 0664, true},
        {"the_record_file_not_group_writable", rec.st_gid, 0664, 0644, false},
        {"writable_by_every_account", rec.st_gid, 0666, 0664, false},
        {"of_another_group", other_group, 0664, 0664, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(state.constData(), other, c.group), 0);
        ASSERT_EQ(::chmod(state.constData(), c.state_mode), 0);
        ASSERT_EQ(::chmod(records.constData(), c.record_mode), 0);
        // The same handle is asked after every change, so the answer must follow the files as they
        // are now. The write further down succeeds although three refusals came before it.
        EXPECT_EQ(f->chain_refusal(st).isEmpty(), c.believed) << f->chain_refusal(st).toStdString();
    }
    // The state a station writes stays in the record file's group.
    ASSERT_EQ(::chmod(records.constData(), 0664), 0);
    ASSERT_EQ(::chown(state.constData(), ::geteuid(), rec.st_gid), 0);
    // Now the record file is in another group than the state. The next write must bring the state
    // into that group, or the operators of the record file could no longer update it.
    ASSERT_EQ(::chown(records.constData(), rec.st_uid, other_group), 0);
    ASSERT_TRUE(write(*f, st));
    struct stat now {};
    ASSERT_EQ(::stat(state.constData(), &now), 0);
    EXPECT_EQ(now.st_gid, other_group);
}

TEST_F(RecordChainFile, a_state_that_could_not_be_written_fails_the_record_and_the_next_one_follows_its_line)
{
    // Short lines: room for one more in the record file, none for a state (its comment
    // alone is longer).
    auto brief = [](RecordFile& f, QString* error) {
        return f.append_record(
            "s", [](const QByteArray& prev) { return R"({"prev_sha256":")" + prev + R"(","station":"s"})" + '\n'; },
            error);
    };
    auto f = open();
    QString error;
    ASSERT_TRUE(brief(*f, &error)) << error.toStdString();
    const qint64 size = QFileInfo(file()).size();
    // What the file holds, then a second line, which is at most 64 bytes longer than the first
    // because a digest of 64 digits stands in place of the start marker, and 8 bytes to spare.
    const qint64 limit = size + 64 + size + 8;
    // The test shows something only if a state does not fit under the limit; otherwise both writes
    // would succeed.
    ASSERT_LT(limit, QFileInfo(chain_state_path(file(), "s")).size());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The signal sent at the size limit ends the process by default. When it is ignored, the write
    // fails with an error that the record file can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, because a process may raise that again up to the hard one
    // without privileges.
    small.rlim_cur = rlim_t(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here and is checked after the limit is lifted, since the limit
    // holds for every file that the process writes.
    const bool written = brief(*f, &error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_THAT(error.toStdString(), ::testing::HasSubstr("the record is written, but not the chain state"));
    EXPECT_TRUE(f->broken()) << "a station takes no further board";
    // The record file is now one line ahead of the state: the failure came after the line was
    // added, not before.
    ASSERT_EQ(lines_in({file()}).size(), 2u) << "the line went in";

    auto again = open();  // the station after a restart
    ASSERT_TRUE(brief(*again, &error)) << error.toStdString();
    const auto lines = lines_in({file()});
    ASSERT_EQ(lines.size(), 3u);
    // If the third line had followed the old state and named the first, the check would break at
    // index 2. It has to name the second line, whose state was never written.
    EXPECT_FALSE(first_break(lines)) << said(first_break(lines));
}

} // namespace
