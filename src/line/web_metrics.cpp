/*
 * Answers a metrics request with plain text built from a single JSON object the database returns.
 * One SQL statement aggregates the counts, so the figures come from one view of the tables. The
 * answer then walks that object key by key, writing a family's header and then its samples, with
 * names escaped and numbers formatted by the small helpers. Arrays are read by position, so their
 * order in the SQL and the indexes in the loops must change together.
 */
#include "line/web_metrics.h"

#include <QJsonArray>

#include <map>

namespace vesk::line {
namespace {

// One statement, one round trip: the server builds the JSON of every family.
const char* const metrics_sql =
    "SELECT json_build_object("
    "'boards', (SELECT coalesce(json_agg(json_build_array(station, status, n) ORDER BY station, status), '[]'::json) "
    "    FROM (SELECT station, status, count(*) AS n FROM boards GROUP BY station, status) AS b), "
    "'stations', (SELECT coalesce(json_agg(json_build_array(name, waiting, extract(epoch FROM last_contact)::float8, "
    "    last_contact > now() - make_interval(secs => ?)) ORDER BY name), '[]'::json) FROM stations), "
    "'leased', (SELECT coalesce(json_agg(json_build_array(station, n) ORDER BY station), '[]'::json) "
    "    FROM (SELECT station, sum(lease_last - lease_first + 1) AS n FROM identity_leases GROUP BY station) AS l), "
    "'reported', (SELECT coalesce(json_agg(json_build_array(station, n) ORDER BY station), '[]'::json) "
    "    FROM (SELECT station, count(*) AS n FROM identity_numbers GROUP BY station) AS r), "
    "'ranges', (SELECT coalesce(json_agg(json_build_array(first::text, last::text, last + 1 - next) ORDER BY first), '[]'::json) "
    "    FROM identity_ranges), "
    "'chain', (SELECT coalesce(json_agg(json_build_array(name, (SELECT count(*) FROM chain_breaks b "
    "    WHERE b.station = s.name)) ORDER BY name), '[]'::json) FROM (SELECT name FROM stations UNION "
    "    SELECT station FROM chain_heads UNION SELECT station FROM chain_breaks) AS s)"
    ")::text";

// Goes before the family's samples and is written even when none follow. The help text goes in
// unescaped, so it must hold no line break or backslash.
void family(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

// Whole values print without a fraction (42 gives 42), others with three decimals (1.5 gives
// 1.500). A JSON null becomes 0, so a caller for whom null means unknown must test for it first.
QByteArray number(const QJsonValue& v)
{
    const double d = v.toDouble();
    if (d == double(qint64(d)))
        return QByteArray::number(qint64(d));
    // Fixed notation keeps an epoch time's digits; the default format would round it to six
    // significant ones.
    return QByteArray::number(d, 'f', 3);
}

} // namespace

// Escapes what would end or break a quoted label value. Working on bytes is sound because UTF-8
// never uses these ASCII codes inside a longer character.
QByteArray metric_label(const QString& value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A failed query gives nothing rather than a partial text.
std::optional<QByteArray> metrics_answer(Statements& st, QString* error)
{
    const auto got = ask_json(st, metrics_sql, {qlonglong(online_within.count())}, error);
    if (!got)
        return std::nullopt;
    const QJsonObject o = got->toObject();
    QByteArray out;
    auto station = [](const QJsonValue& v) { return "{station=\"" + metric_label(v.toString()) + "\"}"; };

    family(out, "vesk_boards_total", "counter", "Boards whose record reached the line database, by station and status word.");
    for (const QJsonValue& v : o["boards"].toArray()) {
        const QJsonArray b = v.toArray();
        out += "vesk_boards_total{station=\"" + metric_label(b[0].toString()) + "\",status=\"" +
               metric_label(b[1].toString()) + "\"} " + number(b[2]) + '\n';
    }
    // Kept for three passes, since the samples of one family must stand together under its header.
    const QJsonArray stations = o["stations"].toArray();
    family(out, "vesk_station_records_waiting", "gauge",
           "Records the station said were waiting in its journal, at its last contact.");
    for (const QJsonValue& v : stations) {
        const QJsonArray s = v.toArray();
        // An unknown count is left out, as 0 would claim that nothing waits.
        if (!s[1].isNull())
            out += "vesk_station_records_waiting" + station(s[0]) + ' ' + number(s[1]) + '\n';
    }
    family(out, "vesk_station_last_contact_seconds", "gauge", "The station's last contact with the line database, Unix time.");
    for (const QJsonValue& v : stations) {
        const QJsonArray s = v.toArray();
        out += "vesk_station_last_contact_seconds" + station(s[0]) + ' ' + number(s[2]) + '\n';
    }
    family(out, "vesk_station_online", "gauge", "1 while the station's last contact is recent, else 0.");
    for (const QJsonValue& v : stations) {
        const QJsonArray s = v.toArray();
        out += "vesk_station_online" + station(s[0]) + ' ' + (s[3].toBool() ? "1" : "0") + '\n';
    }
    // A missing key starts at 0, so a station found in only one list still gets a sample. Leased
    // 100 and reported 30 leave 70; reported 5 with no lease gives -5, shown as 0.
    std::map<QString, qint64> left;
    for (const QJsonValue& v : o["leased"].toArray())
        left[v.toArray()[0].toString()] += v.toArray()[1].toInteger();
    for (const QJsonValue& v : o["reported"].toArray())
        left[v.toArray()[0].toString()] -= v.toArray()[1].toInteger();
    family(out, "vesk_identity_numbers_left", "gauge",
           "Identity numbers leased to the station and not yet reported used, void or lost.");
    for (const auto& [name, n] : left)
        out += "vesk_identity_numbers_left" + station(name) + ' ' + QByteArray::number(std::max<qint64>(0, n)) + '\n';
    family(out, "vesk_identity_range_numbers_left", "gauge", "Identity numbers a range of the line has still to lease.");
    // The bounds arrive as text because toString() on a JSON number is empty. With last 1000 and
    // next 401, 600 remain; at next 1001, 0.
    for (const QJsonValue& v : o["ranges"].toArray()) {
        const QJsonArray r = v.toArray();
        out += "vesk_identity_range_numbers_left{first=\"" + r[0].toString().toUtf8() + "\",last=\"" +
               r[1].toString().toUtf8() + "\"} " +
               number(r[2]) + '\n';
    }
    family(out, "vesk_station_chain_breaks", "gauge",
           "Breaks of the station's chain of records the line database noted as its rows arrived (0: it holds).");
    // Stations without breaks are listed too, with an explicit 0.
    for (const QJsonValue& v : o["chain"].toArray())
        out += "vesk_station_chain_breaks" + station(v.toArray()[0]) + ' ' + number(v.toArray()[1]) + '\n';
    return out;
}

} // namespace vesk::line
