// Identity numbers leased from a real line database: stations leasing at once never
// share a number, a block left at a stop is used first after it, a kill between taking a
// number and using it leaves a lost number (reported, never handed out again), a used-up
// or overlapping range starts nothing, and the state file's damage is never guessed at.
#include "line/identity_lease.h"
#include "line/schema.h"
#include "line_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>

using namespace vesk;
using namespace vesk::test;

namespace {

// The child of the kill cases: set to "FOLDER URI LAST" it takes one number of 1..LAST,
// prints it and is killed before its board could use it; with " forever" after it, it
// takes and uses numbers until it is killed.
const char* const child_env = "VESK_LEASE_CHILD";

class LineIdentity : public LineDbTest {
protected:
    void SetUp() override
    {
        LineDbTest::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
        QSqlDatabase d = db();
        ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    }

    std::unique_ptr<line::LineIdentitySource> source(const QString& folder, const QString& station, quint64 first,
                                                     quint64 last, quint64 block)
    {
        line::LineIdentitySource::Config c;
        c.uri = uri;
        c.station = station;
        c.state_path = QDir(folder).filePath(line::identity_lease_state_name);
        c.first = first;
        c.last = last;
        c.block = block;
        c.say = [this](const QString& l) { said << l; };
        return std::make_unique<line::LineIdentitySource>(c);
    }

    QStringList said;
};

TEST_F(LineIdentity, stations_leasing_at_once_never_share_a_number)
{
    constexpr int stations = 4, each = 40;
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::vector<quint64>> got(stations);
    std::vector<QString> refused(stations);
    for (int i = 0; i < stations; ++i)
        folders.push_back(std::make_unique<QTemporaryDir>());
    std::vector<std::thread> threads;
    for (int i = 0; i < stations; ++i)
        threads.emplace_back([&, i] {
            // A small block: many leases, each against the others.
            auto src = source(folders[size_t(i)]->path(), QStringLiteral("s%1").arg(i), 1, 100000, 7);
            for (int k = 0; k < each; ++k) {
                const IdentityTake t = src->take();
                if (!t.number) {
                    refused[size_t(i)] = t.refused;
                    return;
                }
                got[size_t(i)].push_back(*t.number);
                src->mark_used(*t.number);
            }
            src->finish(std::chrono::seconds(30));
        });
    for (auto& t : threads)
        t.join();
    std::set<quint64> all;
    for (int i = 0; i < stations; ++i) {
        EXPECT_TRUE(refused[size_t(i)].isEmpty()) << refused[size_t(i)].toStdString();
        EXPECT_EQ(got[size_t(i)].size(), size_t(each));
        for (quint64 n : got[size_t(i)]) {
            EXPECT_TRUE(all.insert(n).second) << "number " << n << " given twice";
            // Each number lies in a block the database leased to the station that used it.
            EXPECT_EQ(scalar(QStringLiteral("SELECT station FROM identity_leases WHERE %1 BETWEEN lease_first AND "
                                            "lease_last")
                                 .arg(n)),
                      QStringLiteral("s%1").arg(i));
        }
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'").toInt(), stations * each);
    EXPECT_EQ(scalar("SELECT count(DISTINCT station) FROM identity_numbers").toInt(), stations);
}

TEST_F(LineIdentity, a_block_left_at_a_stop_is_used_first_after_a_restart)
{
    QTemporaryDir folder;
    {
        auto a = source(folder.path(), "st", 1, 1000, 10);
        ASSERT_TRUE(a->ready().isEmpty());
        for (quint64 want : {1u, 2u, 3u}) {
            const IdentityTake t = a->take();
            ASSERT_EQ(t.number, want) << t.refused.toStdString();
            a->mark_used(want);
        }
        EXPECT_TRUE(a->finish(std::chrono::seconds(30)));
    }
    auto b = source(folder.path(), "st", 1, 1000, 10);
    EXPECT_TRUE(b->outlook().summary.startsWith("next 4, 7 left")) << b->outlook().summary.toStdString();
    const IdentityTake t = b->take();
    EXPECT_EQ(t.number, 4u);
    b->mark_void(4);
    EXPECT_TRUE(b->finish(std::chrono::seconds(30)));
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_leases"), "1");
    EXPECT_EQ(scalar("SELECT string_agg(number || ' ' || state, ', ' ORDER BY number) FROM identity_numbers"),
              "1 used, 2 used, 3 used, 4 void");
}

// Run as a child by the case below (without a server of its own).
TEST(LineIdentityChild, takes_one_number_and_is_killed)
{
    const QString arg = qEnvironmentVariable(child_env);
    if (arg.isEmpty())
        GTEST_SKIP() << "run by a_kill_between_taking_and_using_leaves_a_lost_number";
    line::LineIdentitySource::Config c;
    QString error;
    c.uri = *line::parse_line_uri(arg.section(' ', 1, 1), &error);
    c.station = "st";
    c.state_path = QDir(arg.section(' ', 0, 0)).filePath(line::identity_lease_state_name);
    c.first = 1;
    c.last = arg.section(' ', 2, 2).toULongLong();
    c.block = 5;
    const bool endless = arg.section(' ', 3, 3) == "forever";
    auto* src = new line::LineIdentitySource(c);  // killed before it could end
    do {
        const IdentityTake t = src->take();
        std::printf("taken %llu\n", static_cast<unsigned long long>(t.number.value_or(0)));
        std::fflush(stdout);
        if (t.number && endless)
            src->mark_used(*t.number);
    } while (endless);
    std::raise(SIGKILL);
}

std::vector<quint64> taken(const QString& out)
{
    std::vector<quint64> numbers;
    for (const QString& line : out.split('\n'))
        if (line.startsWith("taken ") && line.mid(6).toULongLong() > 0)
            numbers.push_back(line.mid(6).toULongLong());
    return numbers;
}

// Killed at any moment (in a lease's transaction, between its commit and the note, in
// a take): numbers are burned, never handed out twice.
TEST_F(LineIdentity, kills_at_any_moment_never_hand_a_number_out_twice)
{
    QTemporaryDir folder;
    std::vector<quint64> all;
    for (int delay_ms : {0, 20, 60, 150}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(child_env, folder.path() + " " + uri_text + " 200 forever");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=LineIdentityChild.*"});
        ASSERT_TRUE(child.waitForStarted(30000));
        QString out;
        while (!out.contains("taken ") && child.waitForReadyRead(60000))
            out += QString::fromUtf8(child.readAllStandardOutput());
        QThread::msleep(ulong(delay_ms));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        out += QString::fromUtf8(child.readAllStandardOutput());
        const auto numbers = taken(out);
        ASSERT_FALSE(numbers.empty()) << out.toStdString();
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    auto src = source(folder.path(), "st", 1, 200, 5);
    for (;;) {
        const IdentityTake t = src->take();
        if (!t.number)
            break;
        all.push_back(*t.number);
        src->mark_used(*t.number);
    }
    EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
    const std::set<quint64> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "a number was handed out twice";
    // Every number handed out lies in a lease of this station, and every report in the
    // database is one of them.
    for (quint64 n : distinct)
        EXPECT_EQ(scalar(QStringLiteral("SELECT station FROM identity_leases WHERE %1 BETWEEN lease_first AND lease_last")
                             .arg(n)),
                  "st");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'").toInt() +
                  scalar("SELECT count(*) FROM identity_numbers WHERE state = 'lost'").toInt(),
              scalar("SELECT count(*) FROM identity_numbers").toInt());
}

TEST_F(LineIdentity, a_kill_between_taking_and_using_leaves_a_lost_number_never_a_second_board)
{
    QTemporaryDir folder;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(child_env, folder.path() + " " + uri_text + " 12");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=LineIdentityChild.*"});
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const qsizetype at = out.indexOf("taken ");
    ASSERT_GE(at, 0) << out.toStdString();
    const quint64 lost = out.mid(at + 6).section('\n', 0, 0).toULongLong();
    ASSERT_GT(lost, 0u) << out.toStdString();

    // The same station again: every other number of the range, never the lost one.
    auto src = source(folder.path(), "st", 1, 12, 5);
    std::set<quint64> given;
    for (;;) {
        const IdentityTake t = src->take();
        if (!t.number) {
            EXPECT_TRUE(t.refused.contains("identity numbers 1 to 12 of the line are used up")) << t.refused.toStdString();
            break;
        }
        EXPECT_NE(*t.number, lost);
        EXPECT_TRUE(given.insert(*t.number).second);
        src->mark_used(*t.number);
        ASSERT_LT(given.size(), 12u);
    }
    EXPECT_EQ(given.size(), 11u);
    EXPECT_TRUE(src->outlook().open.empty());
    EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM identity_numbers WHERE number = %1").arg(lost)), "lost");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'"), "11");
}

// Two folders whose lease state is a link to one file, a process in each taking numbers
// as fast as it can: one lock at the file, no number twice.
TEST_F(LineIdentity, folders_linked_to_one_lease_state_never_share_a_number)
{
    QTemporaryDir shared, a, b;
    for (const QTemporaryDir* d : {&a, &b})
        ASSERT_TRUE(QFile::link(shared.filePath(line::identity_lease_state_name),
                                d->filePath(line::identity_lease_state_name)));
    std::array<QProcess, 2> children;
    std::array<QString, 2> out;
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(child_env, (i == 0 ? a : b).path() + " " + uri_text + " 100000 forever");
        children[size_t(i)].setProcessEnvironment(env);
        children[size_t(i)].start(QCoreApplication::applicationFilePath(), {"--gtest_filter=LineIdentityChild.*"});
        ASSERT_TRUE(children[size_t(i)].waitForStarted(30000));
    }
    // Until both together took 120 numbers (or a minute passed).
    QElapsedTimer waited;
    waited.start();
    const auto count = [&] { return taken(out[0]).size() + taken(out[1]).size(); };
    while (count() < 120 && waited.elapsed() < 60000)
        for (int i = 0; i < 2; ++i) {
            children[size_t(i)].waitForReadyRead(100);
            out[size_t(i)] += QString::fromUtf8(children[size_t(i)].readAllStandardOutput());
        }
    for (int i = 0; i < 2; ++i) {
        children[size_t(i)].kill();
        ASSERT_TRUE(children[size_t(i)].waitForFinished(30000));
        out[size_t(i)] += QString::fromUtf8(children[size_t(i)].readAllStandardOutput());
    }
    std::vector<quint64> all = taken(out[0]);
    const auto second = taken(out[1]);
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_GE(all.size(), 120u) << out[0].toStdString() << out[1].toStdString();
    const std::set<quint64> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "a number was handed out twice";
    EXPECT_TRUE(QFileInfo(a.filePath(line::identity_lease_state_name)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(shared.filePath(line::identity_lease_state_name + ".lock")));
    EXPECT_FALSE(QFileInfo::exists(a.filePath(line::identity_lease_state_name + ".lock")));
}

TEST_F(LineIdentity, a_used_up_or_overlapping_range_starts_no_board)
{
    QTemporaryDir a_folder, b_folder;
    auto a = source(a_folder.path(), "a", 1, 6, 4);
    for (int i = 0; i < 6; ++i) {
        const IdentityTake t = a->take();
        ASSERT_TRUE(t.number) << t.refused.toStdString();
    }
    EXPECT_EQ(a->take().refused, "identity numbers 1 to 6 of the line are used up: no board starts");
    EXPECT_EQ(a->ready(), "identity numbers 1 to 6 of the line are used up: no board starts");

    auto b = source(b_folder.path(), "b", 5, 100, 4);
    const QString refused = b->ready();
    EXPECT_TRUE(refused.contains("identity range 5 to 100 overlaps the line's range 1 to 6")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("no new board starts")) << refused.toStdString();
    EXPECT_FALSE(b->take().number);
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_ranges"), "1");
}

TEST(LeaseState, damage_is_named_and_a_state_reads_back_as_written)
{
    line::LeaseState s;
    s.held = {{4, 10}, {21, 30}};
    s.open = {{3, "123.456"}};
    s.report = {{1, "used"}, {2, "lost"}};
    QString why;
    const auto back = line::parse_lease_state(line::lease_state_text(s), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(line::lease_state_text(*back), line::lease_state_text(s));
    for (const char* bad : {"held = 10-4\n", "held = 1-x\n", "open = 3\n", "report = 1 gone\n", "next = 5\n", "held\n"}) {
        EXPECT_FALSE(line::parse_lease_state(QByteArray(bad), &why)) << bad;
        EXPECT_TRUE(why.startsWith("damaged at line")) << bad;
    }
    // The line is counted with comments and blank lines.
    EXPECT_FALSE(line::parse_lease_state("# a note\n\nheld = 1-2\nopen = 3\n", &why));
    EXPECT_EQ(why, "damaged at line 4 (key open: 3 is no NUMBER@PROCESS)");

    // A key twice, blocks out of order, a number in two places: damage, named by its key.
    const struct {
        const char* text;
        const char* why;
    } disagree[] = {
        {"held = 1-5\nheld = 20-30\n", "damaged at line 2 (key held: it repeats line 1)"},
        {"held = 1-5\nopen = 9@1.2\nopen = 9@1.2\n", "damaged at line 3 (key open: it repeats line 2)"},
        {"held = 20-30, 1-5\n", "damaged at line 1 (key held: 1-5 does not follow 20-30)"},
        {"held = 1-10, 10-12\n", "damaged at line 1 (key held: 10-12 does not follow 1-10)"},
        {"held = 1-10\nopen = 5@1.2\n", "damaged at line 2 (key open: 5 is also in held)"},
        {"open = 5@1.2\nheld = 1-10\n", "damaged at line 2 (key held: 5 is also in open)"},
        {"open = 5@1.2, 5@3.4\n", "damaged at line 1 (key open: 5 is also in open)"},
        {"open = 5@1.2\nreport = 5 used\n", "damaged at line 2 (key report: 5 is also in open)"},
        {"report = 5 used, 5 void\n", "damaged at line 1 (key report: 5 is also in report)"},
        {"report = 7 lost\nheld = 1-10\n", "damaged at line 2 (key held: 7 is also in report)"},
    };
    for (const auto& c : disagree) {
        EXPECT_FALSE(line::parse_lease_state(QByteArray(c.text), &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    // Blocks leased out of order (a range moved below an older one) are written in order
    // and read back.
    s.held = {{21, 30}, {4, 10}};
    const auto sorted = line::parse_lease_state(line::lease_state_text(s), &why);
    ASSERT_TRUE(sorted) << why.toStdString();
    ASSERT_EQ(sorted->held.size(), 2u);
    EXPECT_EQ(sorted->held[0].from, 4u);
    EXPECT_EQ(sorted->held[1].from, 21u);
}

TEST(LeaseOwner, a_process_that_ended_no_longer_owns_its_numbers)
{
    EXPECT_TRUE(line::owner_alive(line::this_process_owner()));
    QProcess p;
    p.start("true");
    ASSERT_TRUE(p.waitForStarted(30000));
    const qint64 pid = p.processId();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_FALSE(line::owner_alive(QString::number(pid)));
}

} // namespace

VESK_LINE_TEST_MAIN
