#include "line/web_queries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QUuid>
#include <QVariant>

#include <map>

namespace vesk::line {
namespace {

// Every question is one statement whose one row is a JSON text the server builds: one
// round trip per question, however many parts it has. The connection's time zone is UTC
// (the reader sets it), so every time formats as UTC and date_trunc cuts the UTC hours
// station_hours holds.
#define ISO(col) "to_char(" col ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The columns of a board the page lists, read from boards (never the whole record), and
// the JSON object made of them.
#define BOARD_COLUMNS                                                                                       \
    "record_id, station, slot, board_count, mode, chip, image_name, image_size, image_sha256, status, ok, " \
    "started, ended, elapsed_s, identity"
#define BOARD_OBJECT                                                                                          \
    "json_build_object('record_id', record_id, 'station', station, 'slot', slot, 'board_count', board_count, " \
    "'mode', mode, 'chip', chip, 'image_name', image_name, 'image_size', image_size, 'image_sha256', "          \
    "image_sha256, 'status', status, 'ok', ok, 'started', " ISO("started") ", 'ended', " ISO("ended") ", "      \
    "'elapsed_s', elapsed_s, 'identity', identity)"
// A record of a board's history: the board's columns and the rest of what the page shows.
#define HISTORY_COLUMNS BOARD_COLUMNS ", command, loader_sha256, adapter"
#define HISTORY_OBJECT \
    "(" BOARD_OBJECT "::jsonb || jsonb_build_object('command', command, 'loader_sha256', loader_sha256, 'adapter', adapter))"

const char* const stations_sql =
    "SELECT json_build_object("
    "'now', " ISO("now()") ", "
    "'now_hour', extract(epoch FROM date_trunc('hour', now()))::bigint, "
    "'contacts', (SELECT coalesce(json_agg(json_build_array(name, host, app_version, " ISO("last_contact") ", "
    "    last_contact > now() - make_interval(secs => ?), waiting, mode)), '[]'::json) FROM stations), "
    "'hours', (SELECT coalesce(json_agg(json_build_array(station, extract(epoch FROM hour)::bigint, boards, passed)), "
    "'[]'::json) "
    "    FROM station_hours WHERE hour >= CAST(? AS timestamptz)), "
    "'part', (SELECT coalesce(json_agg(json_build_array(station, n, p)), '[]'::json) FROM ("
    "    SELECT station, count(*) AS n, count(*) FILTER (WHERE ok) AS p FROM boards "
    "    WHERE ended >= CAST(? AS timestamptz) AND ended < CAST(? AS timestamptz) GROUP BY station) AS part), "
    "'last_hour', (SELECT coalesce(json_agg(json_build_array(station, n)), '[]'::json) FROM ("
    "    SELECT station, count(*) AS n FROM boards WHERE ended > now() - interval '1 hour' GROUP BY station) AS recent)"
    ")::text";

const char* const latest_sql =
    "SELECT json_build_object('now', " ISO("now()") ", 'boards', "
    "(SELECT coalesce(json_agg(" BOARD_OBJECT " ORDER BY ended DESC, record_id), '[]'::json) FROM ("
    "    SELECT " BOARD_COLUMNS " FROM boards ORDER BY ended DESC LIMIT ?) AS b))::text";

// The asked start, cut where it reaches further back than the limit (by the server's
// clock, as every relative time here); one board more than the limit tells there are more.
const char* const since_sql =
    "WITH w AS (SELECT CAST(? AS timestamptz) AS asked, now() - make_interval(secs => ?) AS earliest) "
    "SELECT json_build_object('now', " ISO("now()") ", 'since', " ISO("greatest(asked, earliest)") ", "
    "'range_cut', asked < earliest, 'boards', "
    "(SELECT coalesce(json_agg(" BOARD_OBJECT " ORDER BY ended DESC, record_id), '[]'::json) FROM ("
    "    SELECT " BOARD_COLUMNS " FROM boards WHERE ended >= (SELECT greatest(asked, earliest) FROM w) "
    "    ORDER BY ended DESC LIMIT ?) AS b))::text FROM w";

// A key that is no UUID is looked up as an identity only (NULLIF gives no record id).
const char* const history_sql =
    "SELECT coalesce(json_agg(" HISTORY_OBJECT " ORDER BY ended, started, record_id), '[]'::json)::text FROM ("
    "    SELECT " HISTORY_COLUMNS " FROM boards WHERE identity = ? OR record_id = CAST(NULLIF(?, '') AS uuid) "
    "    ORDER BY ended, started, record_id LIMIT ?) AS b";

// Each word with its count in the window and in the window before it, so the page can
// show what is rising; the same failures by station, and their total: all from one pass
// over the failures of both windows (the partial index of failed boards).
const char* const failures_sql =
    "WITH w AS (SELECT now() - make_interval(secs => ?) AS since, now() - make_interval(secs => ?) AS before), "
    "g AS (SELECT status, station, grouping(status, station) AS kind, "
    "        count(*) FILTER (WHERE ended >= (SELECT since FROM w)) AS n, "
    "        count(*) FILTER (WHERE ended < (SELECT since FROM w)) AS earlier "
    "    FROM boards WHERE NOT ok AND ended >= (SELECT before FROM w) "
    "    GROUP BY GROUPING SETS ((status), (station), ())) "
    "SELECT json_build_object('now', " ISO("now()") ", 'since', " ISO("(SELECT since FROM w)") ", "
    "'total', coalesce((SELECT n FROM g WHERE kind = 3), 0), "
    "'by_status', (SELECT coalesce(json_agg(json_build_object('status', status, 'count', n, 'before', earlier) "
    "    ORDER BY n DESC, status), '[]'::json) FROM ("
    "    SELECT status, n, earlier FROM g WHERE kind = 1 AND n > 0 ORDER BY n DESC, status LIMIT ?) AS s), "
    "'by_station', (SELECT coalesce(json_agg(json_build_object('station', station, 'count', n) "
    "    ORDER BY n DESC, station), '[]'::json) FROM ("
    "    SELECT station, n FROM g WHERE kind = 2 AND n > 0 ORDER BY n DESC, station LIMIT ?) AS t)"
    ")::text";

QString iso_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// Executes the statement of `sql` (prepared once per connection) with `values` and
// parses the JSON text of its one row. Nothing, with the reason, when either fails.
std::optional<QJsonValue> ask(Statements& st, const char* sql, const QVariantList& values, QString* error)
{
    QSqlQuery* q = st.get(sql, error);
    if (!q)
        return std::nullopt;
    for (qsizetype i = 0; i < values.size(); ++i)
        q->bindValue(int(i), values[i]);
    if (!q->exec() || !q->next()) {
        if (error)
            *error = q->lastError().text().trimmed();
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(q->value(0).toString().toUtf8(), &parse);
    q->finish();
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("the server's answer is no JSON (%1)").arg(parse.errorString());
        return std::nullopt;
    }
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

QJsonValue yield_of(qint64 boards, qint64 passed)
{
    return boards > 0 ? QJsonValue(double(passed) / double(boards)) : QJsonValue();
}

QDateTime floor_hour(const QDateTime& t)
{
    const QDateTime u = t.toUTC();
    return QDateTime(u.date(), QTime(u.time().hour(), 0), Qt::UTC);
}

struct StationDay {
    QJsonObject contact;  // empty for a station known only from its boards
    std::map<qint64, std::pair<qint64, qint64>> hours;  // hour (Unix seconds) -> boards, passed
    qint64 last_hour = 0;
};

QJsonArray numbers(const std::vector<qint64>& v)
{
    QJsonArray a;
    for (qint64 n : v)
        a.append(n);
    return a;
}

} // namespace

QSqlQuery* Statements::get(const char* sql, QString* error)
{
    const QByteArray key(sql);
    auto it = prepared.find(key);
    if (it == prepared.end()) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(QString::fromUtf8(sql))) {
            if (error)
                *error = q.lastError().text().trimmed();
            return nullptr;
        }
        it = prepared.emplace(key, std::move(q)).first;
    }
    return &it->second;
}

QDateTime local_day_start(const QDateTime& now)
{
    const QDateTime local = now.toLocalTime();
    return QDateTime(local.date(), QTime(0, 0), Qt::LocalTime).toUTC();
}

std::optional<QJsonObject> stations_answer(Statements& st, const QDateTime& day_start, QString* error)
{
    // Today's whole hours come from the counts kept per hour. Where the local day does
    // not start on a UTC hour (zones half an hour off), its first part hour is counted
    // from the boards themselves; elsewhere that range is empty.
    const QDateTime first_hour = floor_hour(day_start);
    const QDateTime whole_from = first_hour == day_start ? first_hour : first_hour.addSecs(3600);
    const auto got = ask(st, stations_sql,
                         {qlonglong(online_within.count()), iso_text(whole_from), iso_text(day_start), iso_text(whole_from)},
                         error);
    if (!got)
        return std::nullopt;
    const QJsonObject o = got->toObject();

    std::map<QString, StationDay> stations;
    for (const QJsonValue& v : o["contacts"].toArray()) {
        const QJsonArray c = v.toArray();
        stations[c[0].toString()].contact = {
            {QStringLiteral("host"), c[1]},        {QStringLiteral("version"), c[2]},
            {QStringLiteral("last_contact"), c[3]}, {QStringLiteral("online"), c[4].toBool()},
            {QStringLiteral("waiting"), c[5]},     {QStringLiteral("mode"), c[6]},
        };
    }
    for (const QJsonValue& v : o["hours"].toArray()) {
        const QJsonArray h = v.toArray();
        auto& counts = stations[h[0].toString()].hours[h[1].toInteger()];
        counts.first += h[2].toInteger();
        counts.second += h[3].toInteger();
    }
    for (const QJsonValue& v : o["part"].toArray()) {
        const QJsonArray p = v.toArray();
        auto& counts = stations[p[0].toString()].hours[first_hour.toSecsSinceEpoch()];
        counts.first += p[1].toInteger();
        counts.second += p[2].toInteger();
    }
    for (const QJsonValue& v : o["last_hour"].toArray())
        stations[v.toArray()[0].toString()].last_hour = v.toArray()[1].toInteger();

    // The chart's hours: from the day's first to the current one, or to the last one a
    // station counted (a station's clock ahead of the server's), two days at most.
    const qint64 first = first_hour.toSecsSinceEpoch();
    qint64 last = std::max(first, o["now_hour"].toInteger(first));
    for (const auto& [name, day] : stations)
        if (!day.hours.empty())
            last = std::max(last, day.hours.rbegin()->first);
    constexpr int max_chart_hours = 48;
    QJsonArray hours;
    std::map<qint64, size_t> hour_index;
    for (qint64 h = first; h <= last && hours.size() < max_chart_hours; h += 3600) {
        hour_index[h] = size_t(hours.size());
        hours.append(iso_text(QDateTime::fromSecsSinceEpoch(h, Qt::UTC)));
    }

    QJsonArray list;
    qint64 line_boards = 0, line_passed = 0, line_last_hour = 0;
    std::vector<qint64> line_hourly(size_t(hours.size()), 0), line_hourly_passed(size_t(hours.size()), 0);
    for (const auto& [name, day] : stations) {
        qint64 boards = 0, passed = 0;
        std::vector<qint64> hourly(size_t(hours.size()), 0), hourly_passed(size_t(hours.size()), 0);
        for (const auto& [hour, counts] : day.hours) {
            boards += counts.first;
            passed += counts.second;
            const auto at = hour_index.find(hour);
            if (at == hour_index.end())
                continue;
            hourly[at->second] += counts.first;
            hourly_passed[at->second] += counts.second;
            line_hourly[at->second] += counts.first;
            line_hourly_passed[at->second] += counts.second;
        }
        QJsonObject s = day.contact;
        if (s.isEmpty())
            s = {{QStringLiteral("host"), QJsonValue()},         {QStringLiteral("version"), QJsonValue()},
                 {QStringLiteral("last_contact"), QJsonValue()}, {QStringLiteral("online"), false},
                 {QStringLiteral("waiting"), QJsonValue()},      {QStringLiteral("mode"), QJsonValue()}};
        s.insert(QStringLiteral("name"), name);
        s.insert(QStringLiteral("boards"), boards);
        s.insert(QStringLiteral("passed"), passed);
        s.insert(QStringLiteral("failed"), boards - passed);
        s.insert(QStringLiteral("yield"), yield_of(boards, passed));
        s.insert(QStringLiteral("last_hour"), day.last_hour);
        s.insert(QStringLiteral("hourly"), numbers(hourly));
        s.insert(QStringLiteral("hourly_passed"), numbers(hourly_passed));
        list.append(s);
        line_boards += boards;
        line_passed += passed;
        line_last_hour += day.last_hour;
    }
    return QJsonObject{
        {QStringLiteral("now"), o["now"]},
        {QStringLiteral("day_start"), iso_text(day_start)},
        {QStringLiteral("online_within_s"), qint64(online_within.count())},
        {QStringLiteral("hours"), hours},
        {QStringLiteral("stations"), list},
        {QStringLiteral("line"),
         QJsonObject{{QStringLiteral("boards"), line_boards},
                     {QStringLiteral("passed"), line_passed},
                     {QStringLiteral("failed"), line_boards - line_passed},
                     {QStringLiteral("yield"), yield_of(line_boards, line_passed)},
                     {QStringLiteral("last_hour"), line_last_hour},
                     {QStringLiteral("hourly"), numbers(line_hourly)},
                     {QStringLiteral("hourly_passed"), numbers(line_hourly_passed)}}},
    };
}

std::optional<QJsonObject> boards_answer(Statements& st, const std::optional<QDateTime>& since, QString* error)
{
    if (!since) {
        const auto got = ask(st, latest_sql, {latest_boards}, error);
        if (!got)
            return std::nullopt;
        QJsonObject o = got->toObject();
        o.insert(QStringLiteral("more"), false);
        return o;
    }
    const auto got = ask(st, since_sql,
                         {iso_text(*since), qlonglong(std::chrono::seconds(since_range_limit).count()), since_rows_limit + 1},
                         error);
    if (!got)
        return std::nullopt;
    QJsonObject o = got->toObject();
    QJsonArray boards = o["boards"].toArray();
    const bool more = boards.size() > since_rows_limit;
    while (boards.size() > since_rows_limit)
        boards.removeLast();
    o.insert(QStringLiteral("boards"), boards);
    o.insert(QStringLiteral("more"), more);
    return o;
}

std::optional<QJsonObject> board_answer(Statements& st, const QString& key, QString* error)
{
    const QUuid uuid = QUuid::fromString(key);
    const QString record_id = uuid.isNull() ? QString() : uuid.toString(QUuid::WithoutBraces);
    const auto got = ask(st, history_sql, {key, record_id, history_rows_limit + 1}, error);
    if (!got)
        return std::nullopt;
    QJsonArray records = got->toArray();
    const bool more = records.size() > history_rows_limit;
    while (records.size() > history_rows_limit)
        records.removeLast();
    return QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("records"), records}, {QStringLiteral("more"), more}};
}

std::optional<QJsonObject> failures_answer(Statements& st, QString* error)
{
    const qlonglong window_s = std::chrono::seconds(failures_window).count();
    const auto got = ask(st, failures_sql, {window_s, 2 * window_s, failure_words_limit, failure_stations_limit}, error);
    if (!got)
        return std::nullopt;
    return got->toObject();
}

} // namespace vesk::line
