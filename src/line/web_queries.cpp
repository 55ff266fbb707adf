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
    "started, ended, elapsed_s, identity, operator, work_order, lot"
#define BOARD_OBJECT                                                                                          \
    "json_build_object('record_id', record_id, 'station', station, 'slot', slot, 'board_count', board_count, " \
    "'mode', mode, 'chip', chip, 'image_name', image_name, 'image_size', image_size, 'image_sha256', "          \
    "image_sha256, 'status', status, 'ok', ok, 'started', " ISO("started") ", 'ended', " ISO("ended") ", "      \
    "'elapsed_s', elapsed_s, 'identity', identity, 'operator', operator, 'work_order', work_order, 'lot', lot)"
// A record of a board's history: the board's columns and the rest of what the page shows.
#define HISTORY_COLUMNS BOARD_COLUMNS ", command, loader_sha256, adapter"
#define HISTORY_OBJECT \
    "(" BOARD_OBJECT "::jsonb || jsonb_build_object('command', command, 'loader_sha256', loader_sha256, 'adapter', adapter))"

// The status words of a board that was never programmed: refused at its start, before any
// byte reached it (a setting, the image, no identity number); and of one the operator
// stopped. Neither is a board the programming failed on.
#define REFUSED_WORDS "'PARAM Fail', 'IDENTITY Fail'"
#define STOPPED_WORD "'Stopped'"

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
    "    SELECT station, count(*) AS n FROM boards WHERE ended > now() - interval '1 hour' GROUP BY station) AS recent), "
    // Today's boards that were never programmed (refused before any byte) or stopped, by
    // hour: failed boards only, so the partial index of failed boards serves it.
    "'apart', (SELECT coalesce(json_agg(json_build_array(station, h, refused, stopped)), '[]'::json) FROM ("
    "    SELECT station, extract(epoch FROM date_trunc('hour', ended))::bigint AS h, "
    "        count(*) FILTER (WHERE status IN (" REFUSED_WORDS ")) AS refused, "
    "        count(*) FILTER (WHERE status = " STOPPED_WORD ") AS stopped "
    "    FROM boards WHERE NOT ok AND ended >= CAST(? AS timestamptz) "
    "        AND status IN (" REFUSED_WORDS ", " STOPPED_WORD ") GROUP BY 1, 2) AS apart), "
    // Breaks of each station's chain the database noted as its rows came: how many, and
    // the record of the first.
    "'chain', (SELECT coalesce(json_agg(json_build_array(station, n, first_id)), '[]'::json) FROM ("
    "    SELECT station, count(*) AS n, (array_agg(record_id ORDER BY found, record_id))[1] AS first_id "
    "    FROM chain_breaks GROUP BY station) AS chain)"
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
// show what is rising, and what kind of end it is; the programming failures by station,
// and the totals of each kind: all from one pass over the failures of both windows (the
// partial index of failed boards). With them the latest failed boards themselves.
const char* const failures_sql =
    "WITH w AS (SELECT now() - make_interval(secs => ?) AS since, now() - make_interval(secs => ?) AS before), "
    "f AS (SELECT status, station, ended, "
    "        CASE WHEN status IN (" REFUSED_WORDS ") THEN 'refused' WHEN status = " STOPPED_WORD " THEN 'stopped' "
    "             ELSE 'failed' END AS kind "
    "    FROM boards WHERE NOT ok AND ended >= (SELECT before FROM w)), "
    "g AS (SELECT status, station, grouping(status, station) AS grouped, "
    "        count(*) FILTER (WHERE ended >= (SELECT since FROM w)) AS n, "
    "        count(*) FILTER (WHERE ended < (SELECT since FROM w)) AS earlier, "
    "        count(*) FILTER (WHERE ended >= (SELECT since FROM w) AND kind = 'failed') AS failed, "
    "        count(*) FILTER (WHERE ended >= (SELECT since FROM w) AND kind = 'refused') AS refused, "
    "        count(*) FILTER (WHERE ended >= (SELECT since FROM w) AND kind = 'stopped') AS stopped "
    "    FROM f GROUP BY GROUPING SETS ((status), (station), ())) "
    "SELECT json_build_object('now', " ISO("now()") ", 'since', " ISO("(SELECT since FROM w)") ", "
    "'total', coalesce((SELECT failed FROM g WHERE grouped = 3), 0), "
    "'refused', coalesce((SELECT refused FROM g WHERE grouped = 3), 0), "
    "'stopped', coalesce((SELECT stopped FROM g WHERE grouped = 3), 0), "
    "'by_status', (SELECT coalesce(json_agg(json_build_object('status', status, 'count', n, 'before', earlier, "
    "    'kind', CASE WHEN failed > 0 THEN 'failed' WHEN refused > 0 THEN 'refused' ELSE 'stopped' END) "
    "    ORDER BY failed = 0, n DESC, status), '[]'::json) FROM ("
    "    SELECT status, n, earlier, failed, refused FROM g WHERE grouped = 1 AND n > 0 "
    "    ORDER BY failed = 0, n DESC, status LIMIT ?) AS s), "
    "'by_station', (SELECT coalesce(json_agg(json_build_object('station', station, 'count', failed) "
    "    ORDER BY failed DESC, station), '[]'::json) FROM ("
    "    SELECT station, failed FROM g WHERE grouped = 2 AND failed > 0 ORDER BY failed DESC, station LIMIT ?) AS t), "
    "'latest', (SELECT coalesce(json_agg(" BOARD_OBJECT " ORDER BY ended DESC, record_id), '[]'::json) FROM ("
    "    SELECT " BOARD_COLUMNS " FROM boards WHERE NOT ok ORDER BY ended DESC LIMIT ?) AS b)"
    ")::text";

QString iso_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

} // namespace

std::optional<QJsonValue> ask_json(Statements& st, const char* sql, const QVariantList& values, QString* error)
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

namespace {

std::optional<QJsonValue> ask(Statements& st, const char* sql, const QVariantList& values, QString* error)
{
    return ask_json(st, sql, values, error);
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

// One hour of one station: every board that ended in it, those that passed, and those
// that were never programmed or were stopped.
struct HourCounts {
    qint64 boards = 0, passed = 0, refused = 0, stopped = 0;
    qint64 programmed() const { return boards - refused - stopped; }
    HourCounts& operator+=(const HourCounts& o)
    {
        boards += o.boards;
        passed += o.passed;
        refused += o.refused;
        stopped += o.stopped;
        return *this;
    }
};

struct StationDay {
    QJsonObject contact;  // empty for a station known only from its boards
    std::map<qint64, HourCounts> hours;  // hour (Unix seconds)
    qint64 last_hour = 0;
    qint64 chain_breaks = 0;  // breaks of its chain of records the database noted
    QString chain_broken_at;  // the record of the first
};

// The figures of a day, a station's or the line's; the README defines each.
//   boards      every board whose record reached the line today
//   refused     of those, refused before any byte (never programmed)
//   stopped     of those, stopped by the operator
//   programmed  boards - refused - stopped: boards whose programming began
//   passed      programmed boards that passed
//   failed      programmed - passed
//   yield       passed / programmed (nothing while none was programmed)
void put_figures(QJsonObject& o, const HourCounts& c)
{
    o.insert(QStringLiteral("boards"), c.boards);
    o.insert(QStringLiteral("refused"), c.refused);
    o.insert(QStringLiteral("stopped"), c.stopped);
    o.insert(QStringLiteral("programmed"), c.programmed());
    o.insert(QStringLiteral("passed"), c.passed);
    o.insert(QStringLiteral("failed"), c.programmed() - c.passed);
    o.insert(QStringLiteral("yield"), yield_of(c.programmed(), c.passed));
}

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
                         {qlonglong(online_within.count()), iso_text(whole_from), iso_text(day_start), iso_text(whole_from),
                          iso_text(day_start)},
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
        counts.boards += h[2].toInteger();
        counts.passed += h[3].toInteger();
    }
    for (const QJsonValue& v : o["part"].toArray()) {
        const QJsonArray p = v.toArray();
        auto& counts = stations[p[0].toString()].hours[first_hour.toSecsSinceEpoch()];
        counts.boards += p[1].toInteger();
        counts.passed += p[2].toInteger();
    }
    for (const QJsonValue& v : o["apart"].toArray()) {
        const QJsonArray a = v.toArray();
        auto& counts = stations[a[0].toString()].hours[std::max(a[1].toInteger(), first_hour.toSecsSinceEpoch())];
        counts.refused += a[2].toInteger();
        counts.stopped += a[3].toInteger();
    }
    for (const QJsonValue& v : o["last_hour"].toArray())
        stations[v.toArray()[0].toString()].last_hour = v.toArray()[1].toInteger();
    for (const QJsonValue& v : o["chain"].toArray()) {
        StationDay& day = stations[v.toArray()[0].toString()];
        day.chain_breaks = v.toArray()[1].toInteger();
        day.chain_broken_at = v.toArray()[2].toString();
    }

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

    // Per hour, for the chart: boards, passed, and programmed (the yield's denominator).
    struct Series {
        std::vector<qint64> boards, passed, programmed;
        explicit Series(size_t n) : boards(n, 0), passed(n, 0), programmed(n, 0) {}
        void add(size_t i, const HourCounts& c)
        {
            boards[i] += c.boards;
            passed[i] += c.passed;
            programmed[i] += c.programmed();
        }
        void put(QJsonObject& o) const
        {
            o.insert(QStringLiteral("hourly"), numbers(boards));
            o.insert(QStringLiteral("hourly_passed"), numbers(passed));
            o.insert(QStringLiteral("hourly_programmed"), numbers(programmed));
        }
    };

    QJsonArray list;
    HourCounts line_day;
    qint64 line_last_hour = 0;
    Series line_series(size_t(hours.size()));
    for (const auto& [name, day] : stations) {
        HourCounts total;
        Series series(size_t(hours.size()));
        for (const auto& [hour, counts] : day.hours) {
            total += counts;
            const auto at = hour_index.find(hour);
            if (at == hour_index.end())
                continue;
            series.add(at->second, counts);
            line_series.add(at->second, counts);
        }
        QJsonObject s = day.contact;
        if (s.isEmpty())
            s = {{QStringLiteral("host"), QJsonValue()},         {QStringLiteral("version"), QJsonValue()},
                 {QStringLiteral("last_contact"), QJsonValue()}, {QStringLiteral("online"), false},
                 {QStringLiteral("waiting"), QJsonValue()},      {QStringLiteral("mode"), QJsonValue()}};
        s.insert(QStringLiteral("name"), name);
        put_figures(s, total);
        s.insert(QStringLiteral("last_hour"), day.last_hour);
        s.insert(QStringLiteral("chain_breaks"), day.chain_breaks);
        s.insert(QStringLiteral("chain_broken_at"), day.chain_breaks > 0 ? QJsonValue(day.chain_broken_at) : QJsonValue());
        series.put(s);
        list.append(s);
        line_day += total;
        line_last_hour += day.last_hour;
    }
    QJsonObject line{{QStringLiteral("last_hour"), line_last_hour}};
    put_figures(line, line_day);
    line_series.put(line);
    return QJsonObject{
        {QStringLiteral("now"), o["now"]},
        {QStringLiteral("day_start"), iso_text(day_start)},
        {QStringLiteral("online_within_s"), qint64(online_within.count())},
        {QStringLiteral("hours"), hours},
        {QStringLiteral("stations"), list},
        {QStringLiteral("line"), line},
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
    const auto got =
        ask(st, failures_sql, {window_s, 2 * window_s, failure_words_limit, failure_stations_limit, latest_failures}, error);
    if (!got)
        return std::nullopt;
    return got->toObject();
}

} // namespace vesk::line
