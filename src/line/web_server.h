// The line's web page: a small, read-only HTTP server over the line database.
//
//   GET /                 the page (index.html, line.css, line.js: project files built in
//                         as Qt resources; nothing is fetched from anywhere else)
//   GET /api/stations     stations, today's counts, boards per hour (web_queries.h)
//   GET /api/boards       the latest boards; ?since=ISO-TIME: boards ended since then
//   GET /api/board/ID     one board's history, by identity or record id
//   GET /api/failures     failures of the last 24 h by status word and station
//
// Anything else is 404; a `since` that is not an ISO 8601 time with its zone, or a board
// key that is empty or too long, is 400. The database is read on a thread of its own with
// one connection (read-only transactions, bounded statements), so a slow or unreachable
// server never holds the page's files or other connections; while it cannot be reached
// the API answers 503 at once with the time it was last reached, and the connection is
// tried again at most every `reconnect_pause`. No answer carries the connection's
// settings or the server's own error texts; those go to the console of `vesk -line
// serve` only.
#pragma once

#include "line/connection.h"

#include <QHostAddress>
#include <QtHttpServer/QAbstractHttpServer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QThread;

namespace vesk::line {

class LineReader;

// After a failed connection attempt the next one waits this long: the page asks every
// 5 s, a dead server is not asked more often than that.
inline constexpr std::chrono::seconds reconnect_pause{5};
// A statement that runs longer than this is cancelled by the server: the page's
// questions take milliseconds on a million boards.
inline constexpr std::chrono::seconds statement_limit{10};
// Questions waiting for the reader at once; more get 503 at once rather than a queue
// that outlives the browsers that asked.
inline constexpr int pending_limit = 64;

class LineWebServer : public QAbstractHttpServer {
public:
    // `say` takes the console lines of the server (the database lost and found again).
    LineWebServer(const LineUri& uri, std::function<void(const QString&)> say, QObject* parent = nullptr);
    ~LineWebServer() override;

    // Listens on `address`:`port` (0: a free port); false with the reason in `error`.
    bool listen_on(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QThread* thread = nullptr;
    LineReader* reader = nullptr;  // lives in `thread`
    std::shared_ptr<std::atomic<int>> pending;
    std::shared_ptr<std::atomic<bool>> serving;  // false once this object is going
};

} // namespace vesk::line
