// `/metrics` of the line page: the line's figures in the Prometheus text format (version
// 0.0.4), for the factory's monitoring:
//
//   vesk_boards_total{station,status}          boards in the line database, by station
//                                              and status word (a counter: rows are
//                                              never removed)
//   vesk_station_records_waiting{station}      records the station said wait in its
//                                              journal, at its last contact
//   vesk_station_last_contact_seconds{station} its last contact, Unix time
//   vesk_station_online{station}               1 when that contact is recent (online_within)
//   vesk_identity_numbers_left{station}        identity numbers leased to the station and
//                                              not yet reported used, void or lost
//   vesk_identity_range_numbers_left{first,last}  numbers a range still has to lease
//
// Label values are escaped as the format asks (backslash, double quote, line feed).
#pragma once

#include "line/web_queries.h"

#include <QByteArray>

namespace vesk::line {

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The text, or nothing with the driver's reason in `error`.
std::optional<QByteArray> metrics_answer(Statements& st, QString* error);

// A label value as the text format writes it between its quotes.
QByteArray metric_label(const QString& value);

} // namespace vesk::line
