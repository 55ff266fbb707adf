// `vesk -line serve [--listen ADDRESS:PORT] [--host NAME]...`: serves the line's web page (web_server.h)
// from the line database until SIGINT or SIGTERM.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::line {

inline constexpr quint16 default_page_port = 8470;

struct ListenAddress {
    QString address = QStringLiteral("127.0.0.1");  // an IP address, as Qt writes it
    quint16 port = default_page_port;
    // Host names the page answers for besides the listen address, "localhost" and
    // "127.0.0.1" (lower case): the names the line's browsers reach it by.
    QStringList hosts;
};

// The options after "serve": "--listen ADDRESS:PORT" (an IPv4 address, or an IPv6 one in
// brackets; port 0 takes a free one) and "--host NAME", repeatable (a DNS name or an IP
// address, an IPv6 one in brackets). Nothing, with the line to say in `error`, for
// anything else.
std::optional<ListenAddress> parse_serve_options(const QStringList& options, QString* error);

// Serves the database of `[line] database` in vesk.ini until a stop signal; false (after
// its line on the console) when the settings or the options are refused or the address
// cannot be listened on. Prints "line page at http://ADDRESS:PORT/" once it listens.
bool serve_line_page(const QStringList& options);

} // namespace vesk::line
