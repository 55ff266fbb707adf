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
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <csignal>
#include <cstdio>
#include <mutex>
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
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the schema step would run on a connection that may not be open.
        if (HasFatalFailure())
            return;
        QString error;
        QSqlDatabase d = db();
        ASSERT_TRUE(line::init_schema(d, &error)) << error.toStdString();
    }

    std::unique_ptr<line::LineIdentitySource> source(const QString& folder, const QString& station, quint64 first,
                                                     quint64 last, quint64 block, const QString& machine = {},
                                                     quint64 reserve_minutes = 0)
    {
        line::LineIdentitySource::Config c;
        c.machine = machine;
        c.reserve_minutes = reserve_minutes;
        c.uri = uri;
        c.station = station;
        c.state_path = QDir(folder).filePath(line::identity_lease_state_name);
        c.first = first;
        c.last = last;
        c.block = block;
        c.say = [this](const QString& l) { said << l; };
        return std::make_unique<line::LineIdentitySource>(c);
    }

    static QByteArray read_state(const QString& folder)
    {
        QFile f(QDir(folder).filePath(line::identity_lease_state_name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void write_state(const QString& folder, const QByteArray& text)
    {
        QFile f(QDir(folder).filePath(line::identity_lease_state_name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }

    QStringList said;
};

TEST_F(LineIdentity, stations_leasing_at_once_never_share_a_number)
{
    // 160 numbers in all. With blocks of 7 a station needs at least six leases for its 40 numbers
    // (five give only 35), so the four stations compete for leases many times.
    constexpr int stations = 4, each = 40;
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    // Sized before the threads start, so nothing reallocates under them; each thread writes only
    // the element of its own index, and the main thread reads them after the joins.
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
                // The refusal is kept and checked on the main thread, where its text can be shown
                // next to the station it belongs to.
                if (!t.number) {
                    refused[size_t(i)] = t.refused;
                    return;
                }
                got[size_t(i)].push_back(*t.number);
                src->mark_used(*t.number);
            }
            src->finish(std::chrono::seconds(30));
        });
    // The checks below use the fixture's database connection, which Qt allows only in the thread
    // that opened it, so they wait until the stations are done.
    for (auto& t : threads)
        t.join();
    std::set<quint64> all;
    for (int i = 0; i < stations; ++i) {
        EXPECT_TRUE(refused[size_t(i)].isEmpty()) << refused[size_t(i)].toStdString();
        EXPECT_EQ(got[size_t(i)].size(), size_t(each));
        for (quint64 n : got[size_t(i)]) {
            // The set spans all stations, so a failed insert shows a repeat within one station as
            // well as between two.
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
        // Uses 1 to 3 of the leased block 1 to 10 and leaves 4 to 10 for the next start. The inner
        // scope then destroys this source before another opens the same state file.
        for (quint64 want : {1u, 2u, 3u}) {
            const IdentityTake t = a->take();
            ASSERT_EQ(t.number, want) << t.refused.toStdString();
            a->mark_used(want);
        }
        EXPECT_TRUE(a->finish(std::chrono::seconds(30)));
    }
    auto b = source(folder.path(), "st", 1, 1000, 10);
    // Asked before any take: the remaining 7 (10 less the 3 used) can only come from what the
    // first source left in the folder.
    EXPECT_TRUE(b->outlook().summary.startsWith("next 4, 7 left")) << b->outlook().summary.toStdString();
    const IdentityTake t = b->take();
    EXPECT_EQ(t.number, 4u);
    // A void number still gets its row in the database, so 4 is accounted for although no board
    // carries it.
    b->mark_void(4);
    EXPECT_TRUE(b->finish(std::chrono::seconds(30)));
    // Still the one lease of the first run: the restart took its number from the block already
    // held.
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
        std::printf("taken %llu %s\n", static_cast<unsigned long long>(t.number.value_or(0)), qPrintable(t.refused));
        std::fflush(stdout);
        if (t.number && endless)
            src->mark_used(*t.number);
    } while (endless);
    std::raise(SIGKILL);
}

// Picks the numbers out of output that also holds the test framework's own lines. Zeros, printed
// for refused takes, are dropped.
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
    // The four children share one folder and station name, so each starts from the state its
    // killed predecessor left. The delay counts from the first number seen, which moves the kill
    // to different points of the work.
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
        // Fetches what was still in the pipe when the child died; numbers missed here would escape
        // the check for repeats.
        out += QString::fromUtf8(child.readAllStandardOutput());
        const auto numbers = taken(out);
        ASSERT_FALSE(numbers.empty()) << out.toStdString();
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    auto src = source(folder.path(), "st", 1, 200, 5);
    // Drains the rest of the range, so that a number wrongly kept as free after a kill would come
    // out again here.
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
    // Holds only if no row has a state other than used or lost.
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
    // Shows that the child died by the signal and did not skip or end normally.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const qsizetype at = out.indexOf("taken ");
    ASSERT_GE(at, 0) << out.toStdString();
    const quint64 lost = out.mid(at + 6).section('\n', 0, 0).toULongLong();
    // Zero would mean that the child's take was refused and there is no lost number to look for.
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
        // Ends the loop if a twelfth number comes, since the lost one leaves only 11 of the 12.
        ASSERT_LT(given.size(), 12u);
    }
    // Blocks of 5 do not divide 12 evenly, so reaching 11 also shows that the two numbers after 10
    // are leased.
    EXPECT_EQ(given.size(), 11u);
    // The dead child's number must not linger as taken but undecided; the restart settles it as
    // lost.
    EXPECT_TRUE(src->outlook().open.empty());
    EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM identity_numbers WHERE number = %1").arg(lost)), "lost");
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'"), "11");
}

// Two folders whose lease state is a link to one file, a process in each trying to take
// numbers as fast as it can: a lease belongs to one station instance (its folder), so a
// linked state hands out nothing, said in one line, and no number reaches two boards.
TEST_F(LineIdentity, folders_linked_to_one_lease_state_hand_out_nothing)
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
    // Until both said why they take none (or a minute passed).
    QElapsedTimer waited;
    waited.start();
    const auto said = [&] { return out[0].contains(" is a link to ") && out[1].contains(" is a link to "); };
    while (!said() && waited.elapsed() < 60000)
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
    EXPECT_TRUE(said()) << out[0].toStdString() << out[1].toStdString();
    EXPECT_EQ(all.size(), 0u) << out[0].toStdString() << out[1].toStdString();
    EXPECT_TRUE(QFileInfo(a.filePath(line::identity_lease_state_name)).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(shared.filePath(line::identity_lease_state_name))) << "nothing was leased";
}

TEST_F(LineIdentity, a_used_up_or_overlapping_range_starts_no_board)
{
    QTemporaryDir a_folder, b_folder;
    auto a = source(a_folder.path(), "a", 1, 6, 4);
    // None of the six is marked used, yet the range is spent: taking alone consumes a number. The
    // block of 4 leaves a second lease of just 5 and 6.
    for (int i = 0; i < 6; ++i) {
        const IdentityTake t = a->take();
        ASSERT_TRUE(t.number) << t.refused.toStdString();
    }
    EXPECT_EQ(a->take().refused, "identity numbers 1 to 6 of the line are used up: no board starts");
    EXPECT_EQ(a->ready(), "identity numbers 1 to 6 of the line are used up: no board starts");

    // Another station in its own folder, whose range shares 5 and 6 with the first.
    auto b = source(b_folder.path(), "b", 5, 100, 4);
    const QString refused = b->ready();
    EXPECT_TRUE(refused.contains("identity range 5 to 100 overlaps the line's range 1 to 6")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("no new board starts")) << refused.toStdString();
    EXPECT_FALSE(b->take().number);
    // The refused range left no row behind; only 1 to 6 is recorded.
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_ranges"), "1");
}

// Takes `count` numbers and marks each used; the numbers, or fewer when one was refused.
std::vector<quint64> use(line::LineIdentitySource& src, int count)
{
    std::vector<quint64> got;
    for (int i = 0; i < count; ++i) {
        const IdentityTake t = src.take();
        if (!t.number)
            break;
        got.push_back(*t.number);
        src.mark_used(*t.number);
    }
    return got;
}

// A station folder copied with its state file (to another folder, or the same folder on
// another machine) is another instance: it leases numbers of its own and never uses the
// blocks the original holds, which goes on with them.
TEST_F(LineIdentity, a_copied_state_file_leases_its_own_numbers)
{
    struct Case {
        const char* name;
        bool other_folder;
        const char* machine;  // of the copy
    };
    const Case cases[] = {{"another folder", true, "m1"}, {"another machine", false, "m2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec("TRUNCATE identity_numbers, identity_refused, identity_leases, identity_ranges, "
                           "station_instances"));
        QTemporaryDir a_folder, b_folder;
        said.clear();
        std::vector<quint64> all;
        {
            auto a = source(a_folder.path(), "a", 1, 100000, 10, "m1");
            ASSERT_TRUE(a->ready().isEmpty());
            const auto got = use(*a, 3);
            all.insert(all.end(), got.begin(), got.end());
            EXPECT_TRUE(a->finish(std::chrono::seconds(30)));
        }
        const QString state = line::identity_lease_state_name;
        const QString copy_folder = c.other_folder ? b_folder.path() : a_folder.path();
        if (c.other_folder) {
            ASSERT_TRUE(QFile::copy(QDir(a_folder.path()).filePath(state), QDir(b_folder.path()).filePath(state)));
        }
        QByteArray original = read_state(a_folder.path());
        {
            auto b = source(copy_folder, "b", 1, 100000, 10, c.machine);
            ASSERT_TRUE(b->ready().isEmpty());
            const auto got = use(*b, 12);
            EXPECT_EQ(got.size(), 12u);
            all.insert(all.end(), got.begin(), got.end());
            EXPECT_TRUE(b->finish(std::chrono::seconds(30)));
        }
        EXPECT_TRUE(said.join('\n').contains("this folder is a copy")) << said.join('\n').toStdString();
        if (!c.other_folder)
            write_state(a_folder.path(), original);  // the original machine still has its own file
        {
            auto a = source(a_folder.path(), "a", 1, 100000, 10, "m1");
            const auto got = use(*a, 12);
            EXPECT_EQ(got.size(), 12u);
            all.insert(all.end(), got.begin(), got.end());
            EXPECT_TRUE(a->finish(std::chrono::seconds(30)));
        }
        const std::set<quint64> distinct(all.begin(), all.end());
        EXPECT_EQ(distinct.size(), all.size()) << "a number was handed out twice";
        EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'").toInt(), int(all.size()));
        EXPECT_EQ(scalar("SELECT count(*) FROM identity_refused"), "0");
        EXPECT_EQ(scalar("SELECT count(DISTINCT instance) FROM identity_leases"), "2");
        // Each number lies in a lease of the instance that reported it.
        EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers n JOIN identity_leases l ON n.number BETWEEN "
                         "l.lease_first AND l.lease_last WHERE l.instance IS DISTINCT FROM n.instance"),
                  "0");
    }
}

// A state file whose report holds a number leased to another instance (a file copied
// back into an instance's folder by hand): the line refuses it, keeps it apart and the
// station says so; the holder's own report of it goes in.
TEST_F(LineIdentity, a_report_of_another_instances_number_is_refused_and_said)
{
    QTemporaryDir a_folder, b_folder;
    auto a = source(a_folder.path(), "a", 1, 1000, 10, "m1");
    ASSERT_TRUE(a->ready().isEmpty());
    const IdentityTake mine = a->take();
    ASSERT_TRUE(mine.number);
    {
        auto b = source(b_folder.path(), "b", 1, 1000, 10, "m1");
        ASSERT_TRUE(b->ready().isEmpty());
        EXPECT_TRUE(b->finish(std::chrono::seconds(30)));
    }
    // b's own state, its report edited to name a's number.
    QString why;
    auto s = line::parse_lease_state(read_state(b_folder.path()), &why);
    ASSERT_TRUE(s) << why.toStdString();
    s->report.push_back({*mine.number, "used"});
    write_state(b_folder.path(), line::lease_state_text(*s));
    const QString b_instance = s->instance;
    {
        auto b = source(b_folder.path(), "b", 1, 1000, 10, "m1");
        b->mark_used(999999);  // a round; the mark itself is of no number it holds
        EXPECT_TRUE(b->finish(std::chrono::seconds(30)));
        EXPECT_TRUE(b->outlook().summary.contains(
            QStringLiteral("refused by the line database as another station's: %1").arg(*mine.number)))
            << b->outlook().summary.toStdString();
    }
    const QString all_said = said.join('\n');
    EXPECT_TRUE(all_said.contains(QStringLiteral("identity numbers this station reported are refused by the line "
                                                 "database as another station's: %1 (used, leased to station instance ")
                                      .arg(*mine.number)))
        << all_said.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT instance || ' ' || holder FROM identity_refused WHERE number = %1")
                         .arg(*mine.number)),
              b_instance + " " + scalar("SELECT instance FROM station_instances WHERE station = 'a'"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM identity_numbers WHERE number = %1").arg(*mine.number)), "0");
    // The report is settled: it is not sent again.
    EXPECT_TRUE(line::parse_lease_state(read_state(b_folder.path()), &why)->report.empty());

    a->mark_used(*mine.number);
    EXPECT_TRUE(a->finish(std::chrono::seconds(30)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT station FROM identity_numbers WHERE number = %1").arg(*mine.number)), "a");
}

// Two folders under one station name: the second is refused at its start with one line
// naming both; it takes no number.
TEST_F(LineIdentity, a_second_instance_under_a_held_name_is_refused)
{
    QTemporaryDir a_folder, b_folder;
    auto a = source(a_folder.path(), "st", 1, 1000, 10, "m1");
    ASSERT_TRUE(a->ready().isEmpty());
    auto b = source(b_folder.path(), "st", 1, 1000, 10, "m1");
    const QString refused = b->ready();
    const QString a_folder_real = QFileInfo(a_folder.path()).canonicalFilePath();
    const QString b_folder_real = QFileInfo(b_folder.path()).canonicalFilePath();
    EXPECT_TRUE(refused.startsWith("station name st is held by station instance ")) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("(folder %1 on machine m1)").arg(a_folder_real))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("(folder %1 on machine m1) cannot use it").arg(b_folder_real)))
        << refused.toStdString();
    EXPECT_EQ(b->take().refused, refused);
    EXPECT_EQ(b->available(), refused);
    EXPECT_TRUE(a->take().number);
    EXPECT_EQ(scalar("SELECT count(*) FROM station_instances"), "1");
    EXPECT_EQ(scalar("SELECT count(DISTINCT instance) FROM identity_leases"), "1");
}

// With reserve_minutes, the numbers held cover that many minutes at the rate the station
// took them (at least a block); without, half a block is the mark.
TEST_F(LineIdentity, the_reserve_covers_the_minutes_at_the_measured_rate)
{
    struct Case {
        quint64 minutes;
        quint64 at_least, at_most;  // numbers held once the leases settled
    };
    // 20 numbers taken within a minute: 20 a minute.
    const Case cases[] = {{0, 1, 15}, {30, 20 * 30, 20 * 30 + 10}, {2, 40, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        QTemporaryDir folder;
        auto src = source(folder.path(), QStringLiteral("r%1").arg(c.minutes), 1, 1000000, 10, "m1", c.minutes);
        ASSERT_TRUE(src->ready().isEmpty());
        ASSERT_EQ(use(*src, 20).size(), 20u);
        quint64 left = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            QThread::msleep(100);
            src->ready();  // leases ahead when below the reserve
            left = src->outlook().left;
        } while (left < c.at_least && std::chrono::steady_clock::now() < until);
        EXPECT_GE(left, c.at_least);
        EXPECT_LE(left, c.at_most);
        EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
    }
}

// Boards let through by available() each have a number waiting for them: with one
// number left and the database away, one board passes, the next waits.
TEST_F(LineIdentity, one_number_left_lets_one_board_through)
{
    QTemporaryDir folder;
    auto src = source(folder.path(), "st", 1, 1000, 3, "m1");
    ASSERT_TRUE(src->ready().isEmpty());
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    ASSERT_EQ(use(*src, 2).size(), 2u);  // one of the block left
    const QString first = src->available();
    const QString second = src->available();
    const IdentityTake t = src->take();
    const QString after = src->available();
    const bool up = pg.up();
    QString error;
    ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    ASSERT_TRUE(up);
    EXPECT_TRUE(first.isEmpty()) << first.toStdString();
    EXPECT_TRUE(second.startsWith("no identity numbers left: line database unreachable since")) << second.toStdString();
    EXPECT_EQ(t.number, 3u) << t.refused.toStdString();
    EXPECT_TRUE(after.startsWith("no identity numbers left")) << after.toStdString();
    EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
}

// No number left and the line database away: no board should start, and the station is
// told why with the time the database was last reachable; back, numbers come again.
TEST_F(LineIdentity, with_no_number_left_available_says_why_until_the_server_is_back)
{
    QTemporaryDir folder;
    auto src = source(folder.path(), "st", 1, 1000, 2, "m1");
    ASSERT_TRUE(src->ready().isEmpty());
    EXPECT_TRUE(src->available().isEmpty());
    PgServer& pg = line_server();
    line::close_line_db(conn);
    ASSERT_TRUE(pg.down());
    ASSERT_EQ(use(*src, 5).size(), 2u);
    const QString why = src->available();
    const bool up = pg.up();
    QString error;
    ASSERT_TRUE(line::open_line_db(uri, conn, &error)) << error.toStdString();
    ASSERT_TRUE(up);
    EXPECT_TRUE(QRegularExpression("^no identity numbers left: line database unreachable since \\d\\d:\\d\\d$")
                    .match(why)
                    .hasMatch())
        << why.toStdString();
    // The retry pause is at most 30 s.
    QString now = why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!now.isEmpty() && std::chrono::steady_clock::now() < until) {
        QThread::msleep(200);
        now = src->available();
    }
    EXPECT_TRUE(now.isEmpty()) << now.toStdString();
    EXPECT_TRUE(src->take().number);
    EXPECT_TRUE(src->finish(std::chrono::seconds(30)));
}

// A throw on a source's thread (here from its first line, about a database it cannot
// reach) ends that source's leases alone, said once: a board that asks it for a number
// is told why without waiting for a round that will not come, and another station's
// source in the same process leases on.
TEST_F(LineIdentity, a_throw_on_the_lease_thread_ends_that_source_alone)
{
    QTemporaryDir away_folder, folder;
    std::mutex m;
    QStringList lines;
    int says = 0;
    line::LineIdentitySource::Config c;
    c.uri = uri;
    c.uri.port = 1;  // nothing listens there
    c.station = "away";
    c.state_path = QDir(away_folder.path()).filePath(line::identity_lease_state_name);
    c.first = 1;
    c.last = 1000;
    c.block = 10;
    c.machine = "m1";
    c.say = [&](const QString& l) {
        std::lock_guard g(m);
        if (says++ == 0)
            throw std::bad_alloc();
        lines << l;
    };
    line::LineIdentitySource away(c);
    const IdentityTake none = away.take();
    EXPECT_FALSE(none.number);
    EXPECT_TRUE(none.refused.contains("ended by std::bad_alloc")) << none.refused.toStdString();
    EXPECT_FALSE(away.take().number) << "no round comes any more";
    {
        std::lock_guard g(m);
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0].toStdString(), ("identity leases from line database " + c.uri.text +
                                           " ended by std::bad_alloc: this station goes on with the numbers it holds "
                                           "until the next start")
                                              .toStdString());
    }

    auto healthy = source(folder.path(), "st", 1, 1000, 10, "m2");
    ASSERT_TRUE(healthy->ready().isEmpty());
    const IdentityTake t = healthy->take();
    ASSERT_TRUE(t.number) << t.refused.toStdString();
    EXPECT_TRUE(healthy->mark_used(*t.number).isEmpty());
    EXPECT_TRUE(healthy->finish(std::chrono::seconds(30)));
    EXPECT_TRUE(away.finish(std::chrono::seconds(1)));
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_numbers WHERE state = 'used'"), "1");
}

TEST(LeaseState, damage_is_named_and_a_state_reads_back_as_written)
{
    line::LeaseState s;
    s.held = {{4, 10}, {21, 30}};
    s.open = {{3, "123.456"}};
    s.report = {{1, "used"}, {2, "lost"}};
    s.instance = "0b7c-11";
    s.machine = "abc123";
    s.folder = "/st/a folder=with, odd\nnames";
    s.station = "line 2 = st07";
    QString why;
    const auto back = line::parse_lease_state(line::lease_state_text(s), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(line::lease_state_text(*back), line::lease_state_text(s));
    for (const char* bad : {"held = 10-4\n", "held = 1-x\n", "open = 3\n", "report = 1 gone\n", "next = 5\n", "held\n",
                            "instance = a b\n", "instance =\n", "machine = m/1\n"}) {
        EXPECT_FALSE(line::parse_lease_state(QByteArray(bad), &why)) << bad;
        EXPECT_TRUE(why.startsWith("damaged at line")) << bad;
    }
    // What an instance is bound to means nothing without the instance.
    EXPECT_FALSE(line::parse_lease_state("folder = /x\nheld = 1-2\n", &why));
    EXPECT_EQ(why, "damaged: machine, folder or station without the instance");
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
    // Read while the process is known to have started, because QProcess reports 0 once it has
    // ended.
    const qint64 pid = p.processId();
    // Also reaps the child; until then an ended process keeps its entry in the process table and
    // can still look alive.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_FALSE(line::owner_alive(QString::number(pid)));
}

} // namespace

// The kill cases need the application object too, as they ask it for this program's path to start
// the child.
VESK_LINE_TEST_MAIN
