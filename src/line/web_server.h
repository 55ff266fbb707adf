// The line's web page: a small, read-only HTTP server over the line database.
//
//   GET /                 the page (index.html, line.css, line.js: project files built in
//                         as Qt resources; nothing is fetched from anywhere else)
//   GET /api/stations     stations, today's counts, boards per hour (web_queries.h)
//   GET /api/boards       the latest boards; ?since=ISO-TIME: boards ended since then
//   GET /api/board/ID     one board's history, by identity or record id
//   GET /api/failures     failures of the last 24 h by status word and station, and the
//                         latest failed boards
//   GET /api/search       affected boards of a lot, an order, an image, a station, a screen
//   GET /boards.csv       at a time; the whole answer as CSV, streamed (web_search.h)
//   GET /metrics          the line's figures in the Prometheus text format
//
// Anything else is 404; a `since` that is not an ISO 8601 time with its zone, or a board
// key that is empty or too long, is 400.
//
// The server holds against clients on a factory network (libmicrohttpd enforces the
// limits on the connection; this file the ones on a request's content):
//   - a header block over `header_block_limit` is 431 and the connection is closed;
//   - a path or query with a NUL or a byte sequence that is no UTF-8 is 400 for that
//     request only;
//   - differing Content-Lengths, or a Content-Length with a Transfer-Encoding, are 400 and
//     the connection is closed (nothing after them is read as another request);
//   - a connection silent for `idle_limit`, or one that has not sent a whole request head
//     within `request_head_limit`, is closed;
//   - at most `connection_limit` connections at once: more are closed at once;
//   - "Connection: close" is honoured;
//   - a Host that is not on the allow-list is 421 (a page of another name that a browser
//     was sent to must not read this one).
//
// The database is read by a pool of `reader_count` connections, each on a thread of its
// own (read-only transactions, bounded statements), so a slow or unreachable server
// never holds the page's files, and one slow question never holds the others. The
// questions every browser asks alike (the overview, /metrics) are shared by the askers of
// the same second: fifty line monitors cost the database what one does. A question
// that has no answer within `answer_limit` is answered 503 "not answering"; while the
// database cannot be reached the API answers 503 at once with the time it was last
// reached, and each connection is tried again at most every `reconnect_pause`. No answer
// carries the connection's settings or the server's own error texts; those go to the
// console of `vesk -line serve` only.
#pragma once

#include "line/connection.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vesk::line {

// After a failed connection attempt the next one waits this long: the page asks every
// 5 s, a dead server is not asked more often than that.
inline constexpr std::chrono::seconds reconnect_pause{5};
// A statement that runs longer than this is cancelled by the server: the page's
// questions take milliseconds on a million boards.
inline constexpr std::chrono::milliseconds statement_limit{2500};
// The API's wait for the database: a server that is alive but does not answer (stopped,
// swapping, locked) is said to the page within 3 s, not after the driver's own bounds.
inline constexpr std::chrono::milliseconds answer_limit{2500};
// Connections to the database, each answering one question at a time: enough for a
// line's monitors and offices polling every few seconds, few enough for a shared server.
inline constexpr int reader_count = 4;
// Questions waiting for a reader at once; more get 503 at once rather than a queue that
// outlives the browsers that asked.
inline constexpr int pending_limit = 64;
// A request head (request line and headers) longer than this is refused: the page's own
// requests need well under 2 KiB.
inline constexpr std::size_t header_block_limit = 8192;
// A connection that says nothing for this long is closed; one whose request head has not
// come whole within `request_head_limit` of its start (bytes sent one at a time) too.
inline constexpr std::chrono::seconds idle_limit{30};
inline constexpr std::chrono::seconds request_head_limit{30};
// Connections at once: a browser keeps about six; this serves forty of them and more.
// Lower where the process may not open that many descriptors.
inline constexpr int connection_limit = 256;

class LineWebServer {
public:
    // `say` takes the console lines of the server (the database lost and found again);
    // it is called from the server's threads, one line at a time.
    LineWebServer(const LineUri& uri, std::function<void(const QString&)> say);
    ~LineWebServer();
    LineWebServer(const LineWebServer&) = delete;
    LineWebServer& operator=(const LineWebServer&) = delete;

    // Listens on `address`:`port` (0: a free port) and answers requests whose Host is the
    // listen address, "localhost", "127.0.0.1" or one of `hosts`; false with the reason in
    // `error`.
    bool listen_on(const QHostAddress& address, quint16 port, const QStringList& hosts, QString* error);
    quint16 port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace vesk::line
