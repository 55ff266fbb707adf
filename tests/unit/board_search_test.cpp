// The search for affected boards without a database: the CSV's fields as a spreadsheet
// reads them, what a search refuses, the page's query and its cursor.
#include "line/board_search.h"
#include "line/web_search.h"
#include "../common/csv_read.h"

#include <gtest/gtest.h>

using namespace vesk::line;

namespace {

// The value is the cell's text and written is the exact field csv_field must give for it, outer
// quotes included but with no comma or line end after it.
struct FieldCase {
    QString value;
    QString written;
};

TEST(BoardSearchCsv, fields_are_quoted_where_needed_and_formulas_are_given_as_text)
{
    // Two rules stack here. A value that begins with =, +, -, @, a tab or a carriage return gets
    // an apostrophe in front and is quoted even when it holds nothing else that needs quotes: +1
    // becomes "'+1". Quotes inside a quoted field are doubled. The first character decides about
    // the apostrophe, so a=b stays bare, and a line feed or carriage return further in brings
    // quotes but no apostrophe.
    const FieldCase cases[] = {
        {"LOT-7", "LOT-7"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tlead", "\"'\tlead\""},
        {"\rlead", "\"'\rlead\""},
        {"a=b", "a=b"},
        {"Prüfplatz 3", "Prüfplatz 3"},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(csv_field(c.value), c.written) << c.value.toStdString();
}

TEST(BoardSearchCsv, a_row_reads_back_as_its_cells)
{
    // Members left unset here still take up cells: the row has thirteen, and the "false" and the
    // empty cell after the status, as well as the empty one before the lot, come from defaults.
    BoardRow b;
    b.record_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    b.station = "press, \"north\"";
    b.slot = 3;
    // The 250 ms are there so that the expected text proves milliseconds and the UTC mark are
    // written: 14:00:01.250Z.
    b.ended = QDateTime(QDate(2026, 3, 5), QTime(14, 0, 1, 250), Qt::UTC);
    b.status = "VERIFY Fail 1";
    b.image_name = "fw.bin";
    b.image_sha256 = QString(64, QLatin1Char('a'));
    b.identity = "VK-1";
    b.operator_id = "=cmd|' /C calc'!A0";
    // A line break inside a cell: a reader that split at line ends alone would count more than the
    // two rows asserted below.
    b.lot = "Los 7\nzweite Zeile";
    const QString text = csv_line(search_columns()) + csv_line(csv_cells(b));
    const auto read = vesk::test::read_csv(text);
    ASSERT_TRUE(read) << text.toStdString();
    const QList<QStringList>& rows = *read;
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], search_columns());
    // The operator's cell does not read back unchanged. The apostrophe put before a leading = is
    // part of the data, so whoever reads the CSV sees it too.
    const QStringList expected{b.record_id, b.station, "3", "2026-03-05T14:00:01.250Z", "VERIFY Fail 1", "false", "",
                               "fw.bin", b.image_sha256, "VK-1", "'" + b.operator_id, "", b.lot};
    EXPECT_EQ(rows[1], expected);
    // The head of a download starts with the UTF-8 byte order mark, which tells a spreadsheet the
    // encoding. The plain csv_line of the columns above has none, so its first cell reads back
    // clean as record_id.
    EXPECT_TRUE(csv_head().toUtf8().startsWith("\xEF\xBB\xBF" "record_id,station,slot,ended,"));
    EXPECT_TRUE(csv_head().endsWith("lot\r\n"));
}

// A member the initializer leaves out counts as not given, which is different from given but
// empty: {} is refused for naming nothing, while .lot = "" is refused as an empty lot.
struct RefusalCase {
    const char* what;
    BoardSearch search;
    QString line;  // empty: taken
};

TEST(BoardSearch, refusals_name_what_is_wrong)
{
    const QDateTime t0(QDate(2026, 3, 5), QTime(0, 0), Qt::UTC);
    const QString hex64(64, QLatin1Char('F'));
    // Both sides of each bound are tried: 200 characters are taken and 201 refused, 64 hex digits
    // are taken and 65 refused. A time range alone is no selector. Since equal to until is refused
    // as an empty range, while one second between them is enough.
    const RefusalCase cases[] = {
        {"nothing", {}, "a search names at least one of --lot, --work-order, --image, --station"},
        {"times alone", {.since = t0, .until = t0.addDays(1)},
         "a search names at least one of --lot, --work-order, --image, --station"},
        {"empty lot", {.lot = ""}, "--lot is empty: give the lot to search for"},
        {"blank order", {.work_order = "  "}, "--work-order is empty: give the work order to search for"},
        {"long station", {.station = QString(201, QLatin1Char('s'))}, "--station is longer than 200 characters"},
        {"control", {.lot = "A\x01"}, "--lot holds a control character"},
        {"short digest", {.image = "abc"}, "--image takes the image's SHA-256: 64 hex digits"},
        {"65 digits", {.image = hex64 + "0"}, "--image takes the image's SHA-256: 64 hex digits"},
        {"not hex", {.image = QString(63, QLatin1Char('a')) + "g"}, "--image takes the image's SHA-256: 64 hex digits"},
        {"since after until", {.lot = "A", .since = t0.addDays(1), .until = t0},
         "--since is not before --until: no board ended in between"},
        {"since at until", {.lot = "A", .since = t0, .until = t0}, "--since is not before --until: no board ended in between"},
        {"upper-case digest", {.image = hex64}, ""},
        {"every selector", {.lot = "A", .work_order = "W", .image = hex64, .station = "s", .since = t0, .until = t0.addSecs(1)}, ""},
        {"a long name at the bound", {.station = QString(200, QLatin1Char('s'))}, ""},
    };
    // A search that is taken gives no value, which value_or turns into the empty line of the
    // table. SearchNames::options makes the lines spell the keys as command line options,
    // --work-order rather than work_order.
    for (const RefusalCase& c : cases)
        EXPECT_EQ(search_refusal(c.search, SearchNames::options).value_or(QString()), c.line) << c.what;
    // Upper-case digits pass the check above, so the digest has to be lowered before it is
    // compared with a stored one.
    EXPECT_EQ(image_digest(hex64), hex64.toLower());
}

TEST(BoardSearch, a_cursor_reads_back_and_nothing_else_passes_for_one)
{
    const SearchCursor c{1767621600123456, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"};
    const auto back = SearchCursor::from_text(c.text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ended_us, c.ended_us);
    EXPECT_EQ(back->record_id, c.record_id);
    // Either half missing, a time that is no number, an id one character short and an id with more
    // text behind it are all refused. The last case has a valid id and a number of 19 digits that
    // still fits 64 bits, so it must be refused for its size and not because the conversion
    // overflowed.
    for (const char* bad : {"", "_", "123", "123_", "abc_1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                            "1_1b4e28ba-2fa1-11d2-883f-0016d3cca42", "1_1b4e28ba-2fa1-11d2-883f-0016d3cca427'--",
                            "1234567890123456789_1b4e28ba-2fa1-11d2-883f-0016d3cca427"})
        EXPECT_FALSE(SearchCursor::from_text(bad)) << bad;
}

// What the page's query asks, or the line refusing it.
struct QueryCase {
    // The query is kept as it stands in the URL, still percent-encoded.
    const char* query;
    bool csv;
    QString refusal;  // empty: taken
};

// Splits a query into pairs without decoding them, since decoding is the work of search_question.
// Order and repeated keys are kept, so that lot=A&lot=B arrives as two pairs and can be refused.
QList<std::pair<QByteArray, QByteArray>> arguments(const QByteArray& query)
{
    QList<std::pair<QByteArray, QByteArray>> out;
    for (const QByteArray& part : query.split('&')) {
        // Splitting an empty query gives one empty part. Skipping it makes "" an empty list, which
        // is then refused for naming no selector.
        if (part.isEmpty())
            continue;
        const qsizetype eq = part.indexOf('=');
        out << std::pair{part.left(eq), eq < 0 ? QByteArray() : part.mid(eq + 1)};
    }
    return out;
}

TEST(BoardSearchQuery, the_page_query_is_taken_or_refused_with_one_line)
{
    // The zone's plus is written %2B because a bare + in a form value means a space. That until is
    // 23:00 UTC on 5 March, still after its since. The same query with a cursor appears twice:
    // taken for the page, refused for the CSV.
    const QueryCase cases[] = {
        {"lot=LOT-7", false, ""},
        {"work_order=WO%2012&station=press-1&since=2026-03-05T00:00:00Z&until=2026-03-06T00:00:00%2B01:00", false, ""},
        {"image=" "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789", true, ""},
        {"lot=A&after=1767621600123456_1b4e28ba-2fa1-11d2-883f-0016d3cca427", false, ""},
        {"", false, "a search names at least one of lot, work_order, image, station"},
        {"since=2026-03-05T00:00:00Z", false, "a search names at least one of lot, work_order, image, station"},
        {"lot=", false, "lot is empty: give the lot to search for"},
        {"lot=A&lot=B", false, "lot is given twice: a search takes each key once"},
        {"lot=A&colour=red", false, "unknown key colour: a search takes lot, work_order, image, station, since and until"},
        {"image=abc", false, "image takes the image's SHA-256: 64 hex digits"},
        {"lot=A&since=2026-03-05T00:00:00", false, "since must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"},
        {"lot=A&until=yesterday", false, "until must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z"},
        {"lot=A&since=2026-03-06T00:00:00Z&until=2026-03-05T00:00:00Z", false, "since is not before until: no board ended in between"},
        {"lot=A&after=0", false, "after is not a cursor this search gave"},
        // The download is the whole answer: it takes no cursor.
        {"lot=A&after=1767621600123456_1b4e28ba-2fa1-11d2-883f-0016d3cca427", true,
         "unknown key after: a search takes lot, work_order, image, station, since and until"},
    };
    for (const QueryCase& c : cases) {
        const auto q = search_question(arguments(c.query), c.csv);
        // The result holds either the question or the refusing line, so a null pointer here means
        // the query was taken.
        const QString* refused = std::get_if<QString>(&q);
        EXPECT_EQ(refused ? *refused : QString(), c.refusal) << c.query;
    }
    // Values as a form sends them; the digest in lower case.
    const auto q = std::get<SearchQuestion>(search_question(
        arguments("lot=Los+7%2Fa&image=ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"), false));
    // The + became a space and %2F a slash.
    EXPECT_EQ(q.search.lot.value_or(QString()), "Los 7/a");
    EXPECT_EQ(q.search.image.value_or(QString()), "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
}

} // namespace

namespace {

// The download as the server reads it: every byte until the end, or until a chunk had
// no answer.
struct Drained {
    QByteArray bytes;
    // Set when a chunk had no answer, so that a partial download can be told from a complete one.
    bool cut = false;
};

// Reads the three answers of next(): no value is a failure, an empty array is the end, anything
// else is more bytes.
Drained drain(CsvDownload& d)
{
    Drained out;
    // The bound turns a download that never ends into a failed test instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
        const std::optional<QByteArray> more = d.next();
        if (!more) {
            out.cut = true;
            return out;
        }
        // Since empty means the end, a chunk without rows must not be handed on as it is; the
        // download has to ask for the next one itself.
        if (more->isEmpty())
            return out;
        out.bytes += *more;
    }
    ADD_FAILURE() << "the download never ended";
    return out;
}

TEST(BoardSearchDownload, chunks_follow_the_head_in_order_until_the_last)
{
    const SearchCursor c1{100, "00000000-0000-0000-0000-000000000001"};
    const SearchCursor c2{50, "00000000-0000-0000-0000-000000000002"};
    std::vector<std::optional<SearchCursor>> asked;
    // The first chunk is passed in ready made, so the callback is asked from the second on. Cursor
    // c1 brings an empty chunk with c2, and c2 brings "two" with no cursor, which ends the
    // download after two questions.
    CsvDownload d(SearchQuestion{BoardSearch{.lot = "A"}, std::nullopt, true}, SearchChunk{"text/csv", "one\r\n", c1},
                  [&](const SearchQuestion& q) -> std::optional<SearchChunk> {
                      asked.push_back(q.after);
                      if (q.after && q.after->ended_us == 100)
                          return SearchChunk{"text/csv", "", c2};  // nothing in this stretch: asked on
                      return SearchChunk{"text/csv", "two\r\n", std::nullopt};
                  });
    const Drained got = drain(d);
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(got.bytes, csv_head().toUtf8() + "one\r\ntwo\r\n");
    // Asserted before asked is indexed below.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]->ended_us, 100);
    EXPECT_EQ(asked[1]->ended_us, 50);
}

TEST(BoardSearchDownload, a_chunk_without_an_answer_cuts_the_download_short)
{
    int asks = 0;
    CsvDownload d(SearchQuestion{BoardSearch{.lot = "A"}, std::nullopt, true},
                  SearchChunk{"text/csv", "one\r\n", SearchCursor{100, "00000000-0000-0000-0000-000000000001"}},
                  [&](const SearchQuestion&) -> std::optional<SearchChunk> {
                      ++asks;
                      return std::nullopt;
                  });
    const Drained got = drain(d);
    EXPECT_TRUE(got.cut);
    // The bytes already given stay given; the failure shows only in cut.
    EXPECT_EQ(got.bytes, csv_head().toUtf8() + "one\r\n");
    EXPECT_EQ(asks, 1);
}

TEST(BoardSearchDownload, a_search_of_one_chunk_asks_nothing_more)
{
    // No cursor in the first chunk means there is nothing to ask for. A search without a hit still
    // downloads the head.
    CsvDownload d(SearchQuestion{BoardSearch{.lot = "A"}, std::nullopt, true}, SearchChunk{"text/csv", "", std::nullopt},
                  [&](const SearchQuestion&) -> std::optional<SearchChunk> {
                      ADD_FAILURE() << "asked again";
                      return std::nullopt;
                  });
    const Drained got = drain(d);
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(got.bytes, csv_head().toUtf8());
}

} // namespace
