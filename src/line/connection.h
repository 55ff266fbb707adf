// Where the line database is and how a station connects to it.
//
// `[line] database` holds a libpq connection URI, postgresql://user@host:port/dbname with
// optional ?key=value parameters (sslmode, ...). The password never stands in the URI
// nor anywhere in vesk.ini: libpq reads it from the pass file named by PGPASSFILE or from
// ~/.pgpass. A URI that carries a password is refused with one line.
//
// Every connection is bounded in time: connecting, and a silent peer in the middle of a
// query (TCP keepalives and a user timeout), so a pulled network cable ends a sync with an
// error within seconds instead of hanging its thread.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <optional>

namespace vesk::line {

struct LineUri {
    QString host;
    int port = 5432;
    QString user;
    QString dbname;
    QString options;  // the URI's parameters, as "key=value key=value" for libpq
    QString text;     // the URI as written, for messages (never holds a password)
};

// The URI, or nothing with the reason in `error` ("malformed line database URI ...").
std::optional<LineUri> parse_line_uri(const QString& text, QString* error);

// How long a connection attempt may take: a server on the same network answers in
// milliseconds; seconds mean it is not there.
inline constexpr std::chrono::seconds connect_timeout{5};
// Unacknowledged data on a connection for this long means the peer is gone.
inline constexpr std::chrono::seconds silent_peer_timeout{10};

// Opens a connection named `name` (one per thread); false with the server's reason.
bool open_line_db(const LineUri& uri, const QString& name, QString* error);

// Closes and forgets the connection named `name`.
void close_line_db(const QString& name);

} // namespace vesk::line
