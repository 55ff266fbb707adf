// The line page's search for affected boards (board_search.h), as the page's server
// (web_server.h) answers it:
//
//   GET /api/search?lot=L&work_order=W&image=SHA256&station=S&since=T&until=T[&after=CURSOR]
//       one screen of `search_screen_rows` boards, newest first, as JSON: "boards", "next"
//       (the cursor of the next screen, or null) and, on the first screen (no `after`),
//       "count", how many boards match in all
//   GET /boards.csv?(the same keys, no after)
//       every board that matches, as CSV (board_search.h), streamed a chunk of
//       `search_read_rows` boards at a time: a download that cannot be read to its end
//       is cut short, never ended as if it were whole
//
// At least one of lot, work_order, image, station; all the keys given must hold. `since`
// and `until` are ISO 8601 times with their zone (boards ended at or after `since`, before
// `until`). A key given twice, an unknown key, or a value the search refuses is 400 with
// one line that says why. Values are decoded as a form sends them ("+" is a space).
#pragma once

#include "line/board_search.h"
#include "line/web_queries.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace vesk::line {

// Boards on one screen of the page's search.
inline constexpr int search_screen_rows = 100;

struct SearchQuestion {
    BoardSearch search;
    std::optional<SearchCursor> after;
    bool csv = false;  // a chunk of the CSV, or a screen of JSON
};

// The question of a request's query, its arguments as they came (percent-encoded); or the
// line that refuses it.
std::variant<SearchQuestion, QString> search_question(const QList<std::pair<QByteArray, QByteArray>>& arguments,
                                                      bool csv);

struct SearchChunk {
    QByteArray type;                   // the answer's Content-Type
    QByteArray body;                   // a screen's JSON, or a chunk's CSV lines (no head)
    std::optional<SearchCursor> next;  // where the next chunk starts, while there may be more
};

// The answer to `q` on a reader's connection; nothing, with the driver's reason, when a
// statement fails.
std::optional<SearchChunk> search_chunk(Statements& st, const SearchQuestion& q, QString* error);

// The whole CSV of a search: its head and first chunk as they were answered, then each
// further chunk as `ask` gets it from the page's readers.
class CsvDownload {
public:
    using Ask = std::function<std::optional<SearchChunk>(const SearchQuestion&)>;
    CsvDownload(SearchQuestion question, const SearchChunk& first, Ask ask);

    // The next bytes to send: empty at the end; nothing when the next chunk had no
    // answer (the download ends short, as an error).
    std::optional<QByteArray> next();

private:
    SearchQuestion question;
    QByteArray pending;
    bool ended = false;
    Ask ask;
};

} // namespace vesk::line
