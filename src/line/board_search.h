// Every board of a lot, a work order, an image or a station: the one question behind
// `vesk -line boards` and the line page's search (web_search.h).
//
// A search names one or more selectors; a board matches when all of them hold. Its
// boards come newest first (by end, then by record id), a page at a time: each page is
// one bounded statement that starts after the last board of the one before (a cursor,
// never an offset), so a lot of a hundred thousand boards is read through as cheaply as
// its first page, and a board that arrives meanwhile neither doubles nor shifts a row.
// Every selector has an index that holds its boards in that order (schema step 6).
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <vector>

namespace vesk::line {

// The longest lot, work order or station name a search takes: more than any line's
// names, and a bound on what a question can carry.
inline constexpr int search_value_limit = 200;
// Boards per statement when a whole answer is read through (the command, the CSV).
inline constexpr int search_read_rows = 1000;

struct BoardSearch {
    std::optional<QString> lot = {};
    std::optional<QString> work_order = {};
    std::optional<QString> image = {};  // the image's SHA-256, 64 lower-case hex digits
    std::optional<QString> station = {};
    std::optional<QDateTime> since = {};  // boards ended at or after it
    std::optional<QDateTime> until = {};  // boards ended before it

    bool has_selector() const { return lot || work_order || image || station; }
};

// How a refusal names the search's values: as the command's options ("--work-order")
// or as the page's query keys ("work_order").
enum class SearchNames { options, query };

// Why a search cannot be asked (no selector, an empty or too long value, a digest that is
// not 64 hex digits, `since` not before `until`); nothing when it can.
std::optional<QString> search_refusal(const BoardSearch& s, SearchNames names);

// An image digest as searched for: 64 hex digits in either case, given back in lower case.
std::optional<QString> image_digest(const QString& text);

// Where a page ends: the last board's end in microseconds since 1970 (the server's own
// precision: a cursor to the millisecond would pass over boards) and its record id. As
// text, "MICROSECONDS_RECORDID".
struct SearchCursor {
    qint64 ended_us = 0;
    QString record_id;

    QString text() const;
    static std::optional<SearchCursor> from_text(const QString& text);
};

struct BoardRow {
    QString record_id;
    QString station;
    std::optional<int> slot;
    QDateTime ended;  // UTC, to the millisecond
    QString status;
    bool ok = false;
    // Null where the record has none.
    QString chip, image_name, image_sha256, identity, operator_id, work_order, lot;
};

struct SearchPage {
    std::vector<BoardRow> rows;
    std::optional<SearchCursor> next;  // set when there is a board after the page
};

// The statement of a page of `s`, after a cursor or from the newest board; its values.
QString search_sql(const BoardSearch& s, bool after_cursor);
QVariantList search_values(const BoardSearch& s, const std::optional<SearchCursor>& after, int rows);
// Runs `q` (prepared with search_sql) with `values` and reads its page of at most `rows`.
std::optional<SearchPage> read_search_page(QSqlQuery& q, const QVariantList& values, int rows, QString* error);
// The same on connection `db`, prepared for this page alone.
std::optional<SearchPage> search_page(const QSqlDatabase& db, const BoardSearch& s,
                                      const std::optional<SearchCursor>& after, int rows, QString* error);

// How many boards match `s`.
QString count_sql(const BoardSearch& s);
QVariantList count_values(const BoardSearch& s);

// The columns of the command's table and of the CSV, in order.
QStringList search_columns();
// A board as the CSV's cells, and as the table's.
QStringList csv_cells(const BoardRow& b);
QStringList table_cells(const BoardRow& b);

// RFC 4180: fields separated by commas, lines ended by CR LF, a field with a comma, a
// quote, a CR or an LF in double quotes (quotes doubled). A field that a spreadsheet
// would read as a formula (it starts with =, +, -, @, a tab or a CR) is given as text:
// a single quote before it, and quoted.
QString csv_field(const QString& value);
QString csv_line(const QStringList& fields);
// What starts a CSV file: a UTF-8 byte order mark, which spreadsheets take as the
// file's encoding, then the header line.
QString csv_head();

} // namespace vesk::line
