// `vesk -line boards` against a real PostgreSQL server, asked as the page's role: a batch
// of the real binary on vesk-sim, and a shift's records of three lots written as stations
// write them and pushed by the line sync; each selector, their combination, the edges of
// since and until, the table and the CSV read back, and the refusals.
#include "../common/csv_read.h"
#include "line/board_search.h"
#include "lot_records.h"
#include "station_fixture.h"

#include <QSet>

using namespace e2e;
using namespace vesk;
using namespace vesk::test;
using linetest::LotRecord;

namespace {

// Checks the board search by asking the real binary and comparing its answer with one worked out
// in memory. Each test gets a line database prepared by SetUp; seed then fills lot_a, lot_b and
// lot_c and pushes the same records to the server, so it has to run before a test uses them. The
// expected ids come from newest_first over a filtered copy of those lots, and the actual ones from
// csv_ids, which also checks the form of each CSV answer. Both are joined into one string, so a
// missing, extra or misplaced board fails the comparison. The refusals need no records and skip
// seed.
const QString digest_a = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
const QString digest_b = QStringLiteral("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752");
// The leading equals sign makes a spreadsheet take the cell for a formula. Lot B carries it as its
// operator, so the CSV and the table can be compared on how they write it.
const QString formula_operator = QStringLiteral("=cmd|' /C calc'!A0");

// Adds the schema, the search command and the three seeded lots to the station fixture. The lots
// are members, so the tests derive their expected answers from the very records that were pushed.
class LineBoards : public LineStationTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so that it is in place when the base prepares the test.
        station_role = true;
        LineStationTest::SetUp();
        // A fatal failure in a called function returns from that function alone, so it has to be
        // asked for here before going on.
        if (HasFatalFailure())
            return;
        const RunResult init = init_line();
        ASSERT_EQ(init.exit_code, 0) << init.out.toStdString();
    }

    // Runs the search as the page's role, so a right that role lacks in the database would show as
    // a failed search.
    RunResult boards(const QStringList& args) { return as_page(QStringList{"-line", "boards"} + args); }

    // The record ids of a --csv answer, in its order, after checking its form: the
    // header, thirteen cells a row.
    QStringList csv_ids(const RunResult& r, QList<QStringList>* rows_out = nullptr)
    {
        // EXPECT is used throughout because googletest's ASSERT macros need a function returning
        // void. A failed check is recorded, and the caller still gets a list to compare.
        EXPECT_EQ(r.exit_code, 0) << r.out.toStdString() << r.err.toStdString();
        // Takes the text with or without its byte order mark; left in, the mark would become part
        // of the first header cell.
        const QString text = r.out.startsWith(QChar(0xFEFF)) ? r.out.mid(1) : r.out;
        const auto rows = read_csv(text);
        EXPECT_TRUE(rows) << r.out.left(400).toStdString();
        // Leaves before the first row is read when the text did not parse or is empty. An answer
        // without boards still has its header row and goes on to give an empty list.
        if (!rows || rows->isEmpty())
            return {};
        EXPECT_EQ(rows->first().join(','), line::search_columns().join(','));
        QStringList ids;
        for (const QStringList& row : rows->mid(1)) {
            EXPECT_EQ(row.size(), 13);
            // value gives an empty string for a row without cells, where indexing would be out of
            // range.
            ids << row.value(0);
        }
        // The caller gets the data rows without the header, in the same order as the ids.
        if (rows_out)
            *rows_out = rows->mid(1);
        return ids;
    }

    // The shift: lot A of 1203 boards on two stations (more than one statement's page,
    // with a run of boards ending in the same millisecond across the page's edge), lot B
    // of 30 on one of them under another order and image, lot C of two boards either
    // side of a local midnight.
    void seed()
    {
        const QDateTime base(QDate(2026, 11, 2), QTime(6, 0), Qt::UTC);
        for (int i = 0; i < 1203; ++i) {
            LotRecord r;
            r.station = i % 2 ? QStringLiteral("press-2") : QStringLiteral("press-1");
            // Boards 195 to 210 all end at second 195, the rest one second apart. Newest first,
            // 992 boards come before these sixteen, so they take places 993 to 1008, and their
            // order among themselves cannot come from the time.
            r.ended = base.addSecs(i >= 195 && i <= 210 ? 195 : i);
            r.lot = QStringLiteral("LOT-A");
            r.work_order = QStringLiteral("WO-100");
            r.operator_id = QStringLiteral("op-anna");
            r.image_sha256 = digest_a;
            r.slot = 1 + i % 10;
            // Fails boards 7, 57 and so on up to 1157, 24 in all, so a search must return failed
            // boards as well as passed ones.
            r.status = i % 50 == 7 ? QStringLiteral("VERIFY Fail 1") : QStringLiteral("OK");
            r.identity = QStringLiteral("VK-A-%1").arg(i, 5, 10, QLatin1Char('0'));
            lot_a.push_back(r);
        }
        // A day later than lot A, which spans about twenty minutes, so the times of the two lots
        // do not overlap.
        lot_b_start = base.addDays(1);
        for (int i = 0; i < 30; ++i) {
            LotRecord r;
            // Shared with the odd boards of lot A, so a search by this station has to span two
            // lots.
            r.station = QStringLiteral("press-2");
            r.ended = lot_b_start.addSecs(60 * i);
            r.lot = QStringLiteral("LOT-B");
            r.work_order = QStringLiteral("WO-200");
            r.operator_id = formula_operator;
            r.image_sha256 = digest_b;
            r.identity = QStringLiteral("VK-B-%1").arg(i);
            lot_b.push_back(r);
        }
        // Midnight is taken in the local zone and then turned into UTC, because a date given to
        // the search is read as local midnight.
        midnight = QDateTime(QDate(2026, 11, 10), QTime(0, 0)).toUTC();
        // The order matters: lot_c[0] ends at midnight and lot_c[1] one millisecond before it, and
        // the test of the bounds picks them by index.
        for (const QDateTime& t : {midnight, midnight.addMSecs(-1)}) {
            LotRecord r;
            r.station = QStringLiteral("press-3");
            r.ended = t;
            r.lot = QStringLiteral("LOT-C");
            r.work_order = QStringLiteral("WO-300");
            r.image_sha256 = digest_a;
            lot_c.push_back(r);
        }
        // The push works on a joined copy, so anything it changed there would not reach the three
        // lots from which the expected ids are read.
        std::vector<LotRecord> all = lot_a;
        all.insert(all.end(), lot_b.begin(), lot_b.end());
        all.insert(all.end(), lot_c.begin(), lot_c.end());
        QString error;
        // A failure here ends seed but not the test that called it, which is why each caller asks
        // HasFatalFailure next.
        ASSERT_TRUE(linetest::sync_lot_records(uri, folder.path(), all, &error)) << error.toStdString();
    }

    // Keeps the matching records in their given order; sorting is left to newest_first.
    static std::vector<LotRecord> where(const std::vector<LotRecord>& from, const std::function<bool(const LotRecord&)>& keep)
    {
        std::vector<LotRecord> out;
        std::copy_if(from.begin(), from.end(), std::back_inserter(out), keep);
        return out;
    }

    QTemporaryDir folder;
    std::vector<LotRecord> lot_a, lot_b, lot_c;
    QDateTime lot_b_start, midnight;
};

TEST_F(LineBoards, a_lot_gives_exactly_its_boards_newest_first_as_a_table_and_as_csv)
{
    // A batch of the real station first: its boards carry no lot and stay out of it.
    Sim sim(3, {}, dump.path());
    ASSERT_EQ(sim.paths.size(), 3);
    write_station(quarvk_general("0"), sim.paths);
    const RunResult run = vesk({"-download"});
    // The simulator is stopped before its violations are read, so the count covers the whole run.
    sim.stop();
    EXPECT_EQ(sim.violations(), 0);
    // Counts the three boards in the database directly. Without this, their absence from the lot's
    // answer could simply mean that they had not arrived.
    ASSERT_EQ(scalar("SELECT count(*) FROM boards WHERE station = 'line-e2e'"), "3") << run.out.toStdString();
    seed();
    if (HasFatalFailure())
        return;

    const QStringList expected = linetest::newest_first(lot_a);
    QList<QStringList> rows;
    EXPECT_EQ(csv_ids(boards({"--lot", "LOT-A", "--csv"}), &rows).join(' '), expected.join(' '));
    // Has to be an ASSERT: the checks below would pass without looking at anything if there were
    // no rows.
    ASSERT_EQ(rows.size(), 1203);
    // The cells are counted from 0 in the header's order: 8 is image_sha256, 10 the operator, 11
    // the work order and 12 the lot.
    for (const QStringList& row : rows) {
        EXPECT_EQ(row[12], "LOT-A");
        EXPECT_EQ(row[11], "WO-100");
        EXPECT_EQ(row[10], "op-anna");
        EXPECT_EQ(row[8], digest_a);
    }

    // The bytes as a spreadsheet gets them: UTF-8 with its byte order mark, CR LF.
    {
        // Started directly because RunResult holds decoded text, and the byte order mark and line
        // ends have to be checked as raw bytes.
        QProcess p;
        p.setWorkingDirectory(page.path());
        p.start(VESK_BIN, {"-line", "boards", "--lot", "LOT-B", "--csv"});
        ASSERT_TRUE(p.waitForFinished(vesk_run_ms));
        const QByteArray bytes = p.readAllStandardOutput();
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBFrecord_id,station,slot,ended,status,ok,chip,image_name,image_sha256,"
                                     "identity,operator,work_order,lot\r\n"))
            << bytes.left(200).toStdString();
        // One header and 30 boards make 31 lines. The count of bare LF being the same 31 shows
        // that no line ends without its CR.
        EXPECT_EQ(bytes.count("\r\n"), 31);
        EXPECT_EQ(bytes.count('\n'), 31);
    }

    const RunResult table = boards({"--lot", "LOT-A"});
    EXPECT_EQ(table.exit_code, 0) << table.out.toStdString();
    QStringList lines = table.out.split('\n', Qt::SkipEmptyParts);
    // A heading, 1203 boards and the closing count. The exact number is asserted because the lines
    // are then taken by position.
    ASSERT_EQ(lines.size(), 1 + 1203 + 1) << table.out.left(2000).toStdString();
    EXPECT_TRUE(lines.first().startsWith("record_id  ")) << lines.first().toStdString();
    EXPECT_EQ(lines.last(), "1203 boards");
    QStringList table_ids;
    for (const QString& l : lines.mid(1, 1203))
        table_ids << l.section(' ', 0, 0);
    EXPECT_EQ(table_ids.join(' '), expected.join(' '));

    // The station's own batch, by its station.
    const QStringList sim_ids = QString::fromUtf8(read_all(work.filePath("vesk-records.jsonl"))).split('\n', Qt::SkipEmptyParts);
    // The expected ids come from the station's own record file, as this batch was not made by
    // seed. They are compared as sets, so the order is left open here.
    QSet<QString> batch;
    for (const QString& l : sim_ids)
        batch.insert(QJsonDocument::fromJson(l.toUtf8()).object().value("record_id").toString());
    QList<QStringList> sim_rows;
    const QStringList by_station = csv_ids(boards({"--station", "line-e2e", "--csv"}), &sim_rows);
    EXPECT_EQ(QSet<QString>(by_station.begin(), by_station.end()), batch);
    for (const QStringList& row : sim_rows)
        EXPECT_EQ(row[12], "") << "a board made under no lot has an empty lot cell";
}

TEST_F(LineBoards, each_selector_and_their_combination_give_the_boards_all_of_them_match)
{
    seed();
    if (HasFatalFailure())
        return;
    std::vector<LotRecord> all = lot_a;
    all.insert(all.end(), lot_b.begin(), lot_b.end());
    all.insert(all.end(), lot_c.begin(), lot_c.end());
    // Selectors are joined by AND: lot B under WO-100 gives nothing although each of the two
    // exists. The digest is also found in upper case, while the lot must match in case, so lot-a
    // finds nothing. The digest_a search takes 1205 boards, lot A's 1203 and lot C's two; press-2
    // takes 631, which is 601 of lot A and 30 of lot B.
    const struct {
        QStringList args;
        std::vector<LotRecord> expected;
    } cases[] = {
        {{"--work-order", "WO-200"}, lot_b},
        {{"--image", digest_b.toUpper()}, lot_b},
        {{"--image", digest_a}, where(all, [](const LotRecord& r) { return r.image_sha256 == digest_a; })},
        {{"--station", "press-3"}, lot_c},
        {{"--station", "press-2"}, where(all, [](const LotRecord& r) { return r.station == "press-2"; })},
        {{"--lot", "LOT-A", "--station", "press-2"}, where(lot_a, [](const LotRecord& r) { return r.station == "press-2"; })},
        {{"--image", digest_a, "--work-order", "WO-300"}, lot_c},
        {{"--lot", "LOT-B", "--work-order", "WO-100"}, {}},
        {{"--lot", "lot-a"}, {}},
        {{"--lot", "LOT-NONE"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_ids(boards(c.args + QStringList{"--csv"})).join(' '), linetest::newest_first(c.expected).join(' '))
            << c.args.join(' ').toStdString();
    const RunResult none = boards({"--lot", "LOT-NONE"});
    // Finding no board is an answer and not an error: the exit code stays 0 and the table shrinks
    // to its count.
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "0 boards\n");
}

TEST_F(LineBoards, since_takes_a_board_ended_at_it_and_until_leaves_one_ended_at_it_out)
{
    seed();
    if (HasFatalFailure())
        return;
    // Milliseconds are kept because some bounds below lie a single millisecond past a board's end.
    auto iso = [](const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); };
    // Lot B's boards end a minute apart: board i at lot_b_start + i minutes.
    auto b_between = [&](int first, int last) {
        // The board's number is worked out from its end time: one that ended 600 seconds after
        // lot_b_start is board 10. Both first and last are included.
        return linetest::newest_first(where(lot_b, [&](const LotRecord& r) {
            const qint64 i = lot_b_start.secsTo(r.ended) / 60;
            return i >= first && i <= last;
        }));
    };
    // From 600 to 1200 seconds gives boards 10 to 19: board 10 ends exactly at since and is in,
    // board 20 ends exactly at until and is out. One millisecond later, since drops board 10 and
    // until takes it in. An until at the first board's end therefore gives nothing.
    const struct {
        QStringList args;
        QStringList expected;
    } cases[] = {
        {{"--lot", "LOT-B", "--since", iso(lot_b_start.addSecs(600)), "--until", iso(lot_b_start.addSecs(1200))},
         b_between(10, 19)},
        {{"--lot", "LOT-B", "--since", iso(lot_b_start.addSecs(600).addMSecs(1))}, b_between(11, 29)},
        {{"--lot", "LOT-B", "--until", iso(lot_b_start.addSecs(600).addMSecs(1))}, b_between(0, 10)},
        {{"--lot", "LOT-B", "--since", iso(lot_b_start.addSecs(29 * 60))}, b_between(29, 29)},
        {{"--lot", "LOT-B", "--until", iso(lot_b_start)}, {}},
        // A date alone is its local midnight, for either bound.
        {{"--lot", "LOT-C", "--since", "2026-11-10"}, {lot_c[0].record_id}},
        {{"--lot", "LOT-C", "--until", "2026-11-10"}, {lot_c[1].record_id}},
        {{"--lot", "LOT-C", "--since", "2026-11-09", "--until", "2026-11-11"}, linetest::newest_first(lot_c)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_ids(boards(c.args + QStringList{"--csv"})).join(' '), c.expected.join(' '))
            << c.args.join(' ').toStdString();
}

TEST_F(LineBoards, a_cell_a_spreadsheet_would_run_is_written_as_text)
{
    seed();
    if (HasFatalFailure())
        return;
    QList<QStringList> rows;
    // The returned ids are not needed; the call is made for its form checks and for the rows.
    csv_ids(boards({"--lot", "LOT-B", "--csv"}), &rows);
    ASSERT_EQ(rows.size(), 30);
    // The CSV puts an apostrophe before the operator, which makes a spreadsheet read the cell as
    // text. The stored value itself has none, as the table shows.
    for (const QStringList& row : rows)
        EXPECT_EQ(row[10], "'" + formula_operator);
    // The table for people shows the operator as written.
    const RunResult table = boards({"--lot", "LOT-B"});
    // The two spaces before the operator are the gap between columns, so an apostrophe put in
    // front of it would make this fail.
    EXPECT_TRUE(table.out.contains("  " + formula_operator + "  ")) << table.out.left(600).toStdString();
}

TEST_F(LineBoards, bad_input_is_refused_with_one_line_and_a_csv_run_keeps_its_output_clean)
{
    // Each case pairs arguments with the one line they must be answered with. A time alone does
    // not count as a selector, an empty or blank value is refused by the option's name, and a
    // digest must have exactly 64 digits: 8 and 65 are both refused. A bound with text after a
    // valid time is refused too, not cut short.
    const struct {
        QStringList args;
        QString line;
    } cases[] = {
        {{}, "a search names at least one of --lot, --work-order, --image, --station"},
        {{"--since", "24h"}, "a search names at least one of --lot, --work-order, --image, --station"},
        {{"--lot", ""}, "--lot is empty: give the lot to search for"},
        {{"--station", " "}, "--station is empty: give the station to search for"},
        {{"--lot"}, "--lot needs a value"},
        {{"--lot", "A", "--lot", "B"}, "--lot is given twice: a search takes each selector once"},
        {{"--image", "9f86d081"}, "--image takes the image's SHA-256: 64 hex digits"},
        {{"--image", digest_a + "0"}, "--image takes the image's SHA-256: 64 hex digits"},
        {{"--lot", "A", "--since", "yesterday"},
         "--since yesterday is not a time: give 24h, 7d, 2026-03-05, 2026-03-05T14:00 or 2026-03-05T14:00Z"},
        {{"--lot", "A", "--until", "2026-13-01"},
         "--until 2026-13-01 is not a time: give 24h, 7d, 2026-03-05, 2026-03-05T14:00 or 2026-03-05T14:00Z"},
        {{"--lot", "A", "--since", "2026-03-05T14:00junk"},
         "--since 2026-03-05T14:00junk is not a time: give 24h, 7d, 2026-03-05, 2026-03-05T14:00 or 2026-03-05T14:00Z"},
        {{"--lot", "A", "--until"}, "--until needs a time: 24h, 7d, 2026-03-05, 2026-03-05T14:00 or 2026-03-05T14:00Z"},
        {{"--lot", "A", "--since", "2026-03-06", "--until", "2026-03-05"},
         "--since is not before --until: no board ended in between"},
        {{"--lot", "A", "--json"},
         "unknown option --json of -line boards (it takes --lot, --work-order, --image, --station, --since, --until and --csv)"},
        {{"LOT-A"},
         "unknown option LOT-A of -line boards (it takes --lot, --work-order, --image, --station, --since, --until and --csv)"},
    };
    for (const auto& c : cases) {
        const RunResult r = boards(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args.join(' ').toStdString();
        // Compared as a whole, so a second line, such as a usage text, would fail.
        EXPECT_EQ(r.out, c.line + "\n") << c.args.join(' ').toStdString();
        // The same arguments with --csv at the end must give the same refusal. This also shows
        // that an option without its value does not swallow the next one: "--lot --csv" is still
        // answered with "--lot needs a value".
        const RunResult csv = boards(c.args + QStringList{"--csv"});
        EXPECT_EQ(csv.exit_code, 1);
        // A CSV run is often redirected into a file, so a refusal must leave standard output empty
        // and go to standard error instead.
        EXPECT_EQ(csv.out, "") << c.args.join(' ').toStdString();
        EXPECT_TRUE(csv.err.contains(c.line)) << csv.err.toStdString();
    }
}

} // namespace

VESK_LINE_TEST_MAIN
