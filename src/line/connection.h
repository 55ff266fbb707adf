// Where the line database is and how a station connects to it.
//
// `[line] database` holds a libpq connection URI, postgresql://user@host:port/dbname with
// optional ?key=value parameters (sslmode, ...). The password never stands in the URI
// nor anywhere in vesk.ini: libpq reads it from the pass file named by PGPASSFILE or from
// ~/.pgpass. A text that carries a password in any form (user:password@ in a URI, a
// password or sslpassword parameter in any case or percent-encoding, password=... of
// libpq's keyword form) is refused with one line that does not repeat the text.
//
// Every connection is bounded in time: connecting (connect_timeout), a statement on the
// server (statement_timeout), a silent peer (TCP keepalives and a user timeout), and a
// server that is alive but does not answer (its processes stopped: the kernel still
// acknowledges every byte, so only the client can notice): a BoundedWork around the
// statements of one unit of work shuts the connection's socket when they have not ended
// within the connection's statement limit and a grace, so the statement fails at once.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <chrono>
#include <cstdint>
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
// milliseconds; seconds mean it is not there. Two seconds is the least libpq keeps.
inline constexpr std::chrono::seconds connect_timeout{2};
// Unacknowledged data on a connection for this long means the peer is gone; an idle
// connection is probed after a second, every second, twice.
inline constexpr std::chrono::seconds silent_peer_timeout{3};
// What one unit of work of a station (a batch of records, a lease, a profile) may take
// on the server: a few hundred rows commit in milliseconds, so two seconds is a server
// that is not answering, said within three with the grace below.
inline constexpr std::chrono::milliseconds station_statement_limit{2000};
// A BoundedWork cuts the connection this long after the statement limit: a server that
// is alive ends the statement itself first, with its own reason.
inline constexpr std::chrono::milliseconds cut_grace{500};

// Opens a connection named `name` (one per thread); false with the server's reason.
// Statements on it are bounded by `statement_limit` on the server and, through
// BoundedWork, on this side.
bool open_line_db(const LineUri& uri, const QString& name, QString* error,
                  std::chrono::milliseconds statement_limit = station_statement_limit);

// Closes and forgets the connection named `name`.
void close_line_db(const QString& name);

// The work on connection `name` from its making to its end: when it has not ended
// within the connection's statement limit and cut_grace, the connection's socket is shut
// and the statement in progress fails. The connection is then of no more use: close it.
class BoundedWork {
public:
    explicit BoundedWork(const QString& name);
    ~BoundedWork();
    BoundedWork(const BoundedWork&) = delete;
    BoundedWork& operator=(const BoundedWork&) = delete;
    // True once the connection was cut for taking too long.
    bool cut() const;
    // The line to give for work that was cut: "the line database is not answering (...)".
    QString cut_reason() const;

private:
    QString name;
    std::uint64_t ticket = 0;
};

// The first line of an error of the server or the driver: the server's DETAIL, HINT and
// CONTEXT lines never make a console line longer.
QString first_error_line(const QSqlError& e);
QString first_error_line(const QString& text);

} // namespace vesk::line
