// `vesk -line ...`: the line's own commands, over the database `[line] database` names.
//   init                      creates or upgrades the schema
//   status [--json]           stations, last contact, waiting records, boards today, yield
//   board ID [--json]         every record of one board identity or record id
//   failures [--since T] [--json]   failures by status word and station (default: 24 h)
//   boards --lot L | --work-order W | --image SHA256 | --station S [--since T] [--until T] [--csv]
//                             every board the selectors (all of them) match, newest first
//                             (board_search.h), as a table or as CSV
//   profile NAME FILE         stores FILE as the next version of station profile NAME
//   profile NAME              prints the newest version of profile NAME
// Plain text by default, JSON with --json. Returns the process's exit code.
#pragma once

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace vesk::line {

int run_line_command(const QStringList& args);
// "usage: vesk -line init | status [--json] | ...": every form the line's commands take.
QString usage_line();

// `--since` (and `--until`) values: an ISO 8601 date or date and time (local unless it
// names its zone; a date alone is its local midnight), or a span back from `now`: "90m",
// "24h", "7d". Nothing for anything else.
std::optional<QDateTime> parse_since(const QString& text, const QDateTime& now);

} // namespace vesk::line
