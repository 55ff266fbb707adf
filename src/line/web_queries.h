// The questions the line's web page asks the line database, each one read-only statement
// set with bound values, answered as the JSON the page's API sends:
//
//   stations_answer   every station: contact, mode, journal, today's boards, refused,
//                     stopped, programmed, passed, failed and yield, boards in the last
//                     hour, boards per hour today; and the same for the whole line
//   boards_answer     the latest boards, or those ended since a time (bounded)
//   board_answer      the whole history of one board, by its identity or record id
//   failures_answer   failures of the last 24 h by status word and by station, and the
//                     latest failed boards
//
// Times go out as ISO 8601 UTC texts ("2026-12-15T08:00:00.000Z"); relative times (online,
// the last hour, the last 24 h) are the database server's, so the clocks of the stations,
// the page's host and the browser never disagree about them. "Today" is the local day of
// the host that serves the page (the line's own day), given as `day_start`.
//
// Each function runs on the statements of one connection; a statement that fails gives
// nothing, with the driver's reason in `error`.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <map>
#include <optional>

namespace vesk::line {

// A station is online when its last contact is at most this old: a station with the
// database set reports at least every few seconds while it runs.
inline constexpr std::chrono::seconds online_within{60};
// The latest boards the page shows.
inline constexpr int latest_boards = 50;
// `/api/boards?since=T`: at most this far back and this many boards, newest first; a
// larger range is cut to it and the answer says so.
inline constexpr std::chrono::hours since_range_limit{24 * 7};
inline constexpr int since_rows_limit = 500;
// One board's history: more records than any board collects in its life (each station
// writes one per programming), but a bound all the same.
inline constexpr int history_rows_limit = 1000;
// The longest board identity or record id the search takes.
inline constexpr int board_key_limit = 200;
// Failures of this last stretch of time, compared with the stretch before it.
inline constexpr std::chrono::hours failures_window{24};
inline constexpr int failure_words_limit = 50;
inline constexpr int failure_stations_limit = 200;
// The latest failed boards the page lists: a 40-board/s line ends 50 boards a second, so
// the failures are listed apart from the latest boards.
inline constexpr int latest_failures = 50;

// The prepared statements of one connection: each prepared on its first use and then
// executed with new values, one round trip each. To be dropped before its connection.
class Statements {
public:
    explicit Statements(const QSqlDatabase& db) : db(db) {}
    // The statement of `sql`, prepared; nothing, with the driver's reason, when it cannot be.
    QSqlQuery* get(const char* sql, QString* error);

private:
    QSqlDatabase db;
    std::map<QByteArray, QSqlQuery> prepared;
};

// Executes the statement of `sql` (prepared once per connection) with `values` and
// parses the JSON text of its one row. Nothing, with the reason, when either fails.
std::optional<QJsonValue> ask_json(Statements& st, const char* sql, const QVariantList& values, QString* error);

std::optional<QJsonObject> stations_answer(Statements& st, const QDateTime& day_start, QString* error);
// Without `since`: the latest `latest_boards`. With it: boards ended at or after it (cut
// to `since_range_limit`), at most `since_rows_limit`.
std::optional<QJsonObject> boards_answer(Statements& st, const std::optional<QDateTime>& since, QString* error);
// `key` is a board identity or a record id (a UUID); both are looked up.
std::optional<QJsonObject> board_answer(Statements& st, const QString& key, QString* error);
std::optional<QJsonObject> failures_answer(Statements& st, QString* error);

// The start of the local day `now` falls in, as UTC.
QDateTime local_day_start(const QDateTime& now);

} // namespace vesk::line
