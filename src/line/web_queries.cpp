#include "line/web_queries.h"

#include <QJsonArray>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <map>

namespace vesk::line {
namespace {

// The connection's time zone is UTC (the reader sets it), so every timestamp formats
// as UTC and date_trunc cuts UTC hours, as station_hours holds them.
#define ISO(col) "to_char(" col ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

QString iso_text(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// Executes the statement of `sql` (prepared once per connection) with `values`; `q` is
// then the query before its first row. False with the driver's reason.
bool run(Statements& st, QSqlQuery*& q, const char* sql, const QVariantList& values, QString* error)
{
    q = st.get(sql, error);
    if (!q)
        return false;
    for (qsizetype i = 0; i < values.size(); ++i)
        q->bindValue(int(i), values[i]);
    if (!q->exec()) {
        if (error)
            *error = q->lastError().text().trimmed();
        return false;
    }
    return true;
}

QJsonValue text_or_null(const QVariant& v) { return v.isNull() ? QJsonValue() : QJsonValue(v.toString()); }
QJsonValue int_or_null(const QVariant& v) { return v.isNull() ? QJsonValue() : QJsonValue(v.toLongLong()); }
QJsonValue real_or_null(const QVariant& v) { return v.isNull() ? QJsonValue() : QJsonValue(v.toDouble()); }

QJsonValue yield_of(qint64 boards, qint64 passed)
{
    return boards > 0 ? QJsonValue(double(passed) / double(boards)) : QJsonValue();
}

QDateTime floor_hour(const QDateTime& t)
{
    const QDateTime u = t.toUTC();
    return QDateTime(u.date(), QTime(u.time().hour(), 0), Qt::UTC);
}

// The columns of a board the page lists, in the order board_json reads them.
#define BOARD_COLUMNS                                                                                   \
    "record_id::text, station, slot, board_count, mode, chip, image_name, image_size, image_sha256, " \
    "status, ok, " ISO("started") ", " ISO("ended") ", elapsed_s, identity"
// And the history's further columns.
#define HISTORY_COLUMNS BOARD_COLUMNS ", command, loader_sha256, adapter"

QJsonObject board_json(const QSqlQuery& q, bool history)
{
    QJsonObject b{
        {QStringLiteral("record_id"), text_or_null(q.value(0))},
        {QStringLiteral("station"), text_or_null(q.value(1))},
        {QStringLiteral("slot"), int_or_null(q.value(2))},
        {QStringLiteral("board_count"), int_or_null(q.value(3))},
        {QStringLiteral("mode"), text_or_null(q.value(4))},
        {QStringLiteral("chip"), text_or_null(q.value(5))},
        {QStringLiteral("image_name"), text_or_null(q.value(6))},
        {QStringLiteral("image_size"), int_or_null(q.value(7))},
        {QStringLiteral("image_sha256"), text_or_null(q.value(8))},
        {QStringLiteral("status"), text_or_null(q.value(9))},
        {QStringLiteral("ok"), q.value(10).toBool()},
        {QStringLiteral("started"), text_or_null(q.value(11))},
        {QStringLiteral("ended"), text_or_null(q.value(12))},
        {QStringLiteral("elapsed_s"), real_or_null(q.value(13))},
        {QStringLiteral("identity"), text_or_null(q.value(14))},
    };
    if (history) {
        b.insert(QStringLiteral("command"), text_or_null(q.value(15)));
        b.insert(QStringLiteral("loader_sha256"), text_or_null(q.value(16)));
        b.insert(QStringLiteral("adapter"), text_or_null(q.value(17)));
    }
    return b;
}

struct StationDay {
    QJsonObject contact;  // empty for a station known only from its boards
    std::map<QDateTime, std::pair<qint64, qint64>> hours;  // UTC hour -> boards, passed
    qint64 last_hour = 0;
};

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
    QSqlQuery* q = nullptr;
    if (!run(st, q, "SELECT " ISO("now()") ", " ISO("date_trunc('hour', now())"), {}, error) || !q->next())
        return std::nullopt;
    const QString now_text = q->value(0).toString();
    const QDateTime now_hour = QDateTime::fromString(q->value(1).toString(), Qt::ISODateWithMs);

    std::map<QString, StationDay> stations;
    if (!run(st, q,
             "SELECT name, host, app_version, " ISO("last_contact") ", last_contact > now() - make_interval(secs => ?), "
             "waiting, mode FROM stations",
             {qlonglong(online_within.count())}, error))
        return std::nullopt;
    while (q->next()) {
        stations[q->value(0).toString()].contact = {
            {QStringLiteral("host"), text_or_null(q->value(1))},
            {QStringLiteral("version"), text_or_null(q->value(2))},
            {QStringLiteral("last_contact"), text_or_null(q->value(3))},
            {QStringLiteral("online"), q->value(4).toBool()},
            {QStringLiteral("waiting"), int_or_null(q->value(5))},
            {QStringLiteral("mode"), text_or_null(q->value(6))},
        };
    }

    // Today's whole hours from the counts kept per hour. Where the local day does not
    // start on a UTC hour (zones half an hour off), its first part hour is counted from
    // the boards themselves.
    const QDateTime first_hour = floor_hour(day_start);
    const QDateTime whole_from = first_hour == day_start ? first_hour : first_hour.addSecs(3600);
    if (!run(st, q, "SELECT station, " ISO("hour") ", boards, passed FROM station_hours WHERE hour >= CAST(? AS timestamptz)",
             {iso_text(whole_from)}, error))
        return std::nullopt;
    while (q->next()) {
        auto& h = stations[q->value(0).toString()].hours[QDateTime::fromString(q->value(1).toString(), Qt::ISODateWithMs)];
        h.first += q->value(2).toLongLong();
        h.second += q->value(3).toLongLong();
    }
    if (whole_from != day_start) {
        if (!run(st, q,
                 "SELECT station, count(*), count(*) FILTER (WHERE ok) FROM boards "
                 "WHERE ended >= CAST(? AS timestamptz) AND ended < CAST(? AS timestamptz) GROUP BY station",
                 {iso_text(day_start), iso_text(whole_from)}, error))
            return std::nullopt;
        while (q->next()) {
            auto& h = stations[q->value(0).toString()].hours[first_hour];
            h.first += q->value(1).toLongLong();
            h.second += q->value(2).toLongLong();
        }
    }
    if (!run(st, q, "SELECT station, count(*) FROM boards WHERE ended > now() - interval '1 hour' GROUP BY station", {}, error))
        return std::nullopt;
    while (q->next())
        stations[q->value(0).toString()].last_hour = q->value(1).toLongLong();

    // The chart's hours: from the day's first to the current one, or to the last one a
    // station counted (a station's clock ahead of the server's), two days at most.
    QDateTime last_hour = now_hour.isValid() ? now_hour : first_hour;
    for (const auto& [name, day] : stations)
        if (!day.hours.empty() && day.hours.rbegin()->first > last_hour)
            last_hour = day.hours.rbegin()->first;
    constexpr int max_chart_hours = 48;
    QJsonArray hours;
    std::map<QDateTime, int> hour_index;
    for (QDateTime h = first_hour; h <= last_hour && hours.size() < max_chart_hours; h = h.addSecs(3600)) {
        hour_index[h] = int(hours.size());
        hours.append(iso_text(h));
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
            hourly[size_t(at->second)] += counts.first;
            hourly_passed[size_t(at->second)] += counts.second;
        }
        QJsonArray hourly_json, passed_json;
        for (size_t i = 0; i < hourly.size(); ++i) {
            hourly_json.append(hourly[i]);
            passed_json.append(hourly_passed[i]);
            line_hourly[i] += hourly[i];
            line_hourly_passed[i] += hourly_passed[i];
        }
        QJsonObject s = day.contact;
        if (s.isEmpty())
            s = {{QStringLiteral("host"), QJsonValue()}, {QStringLiteral("version"), QJsonValue()},
                 {QStringLiteral("last_contact"), QJsonValue()}, {QStringLiteral("online"), false},
                 {QStringLiteral("waiting"), QJsonValue()}, {QStringLiteral("mode"), QJsonValue()}};
        s.insert(QStringLiteral("name"), name);
        s.insert(QStringLiteral("boards"), boards);
        s.insert(QStringLiteral("passed"), passed);
        s.insert(QStringLiteral("failed"), boards - passed);
        s.insert(QStringLiteral("yield"), yield_of(boards, passed));
        s.insert(QStringLiteral("last_hour"), day.last_hour);
        s.insert(QStringLiteral("hourly"), hourly_json);
        s.insert(QStringLiteral("hourly_passed"), passed_json);
        list.append(s);
        line_boards += boards;
        line_passed += passed;
        line_last_hour += day.last_hour;
    }
    QJsonArray line_hourly_json, line_passed_json;
    for (size_t i = 0; i < line_hourly.size(); ++i) {
        line_hourly_json.append(line_hourly[i]);
        line_passed_json.append(line_hourly_passed[i]);
    }
    return QJsonObject{
        {QStringLiteral("now"), now_text},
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
                     {QStringLiteral("hourly"), line_hourly_json},
                     {QStringLiteral("hourly_passed"), line_passed_json}}},
    };
}

std::optional<QJsonObject> boards_answer(Statements& st, const std::optional<QDateTime>& since, QString* error)
{
    QSqlQuery* q = nullptr;
    if (!run(st, q, "SELECT " ISO("now()"), {}, error) || !q->next())
        return std::nullopt;
    const QString now_text = q->value(0).toString();
    QJsonObject answer{{QStringLiteral("now"), now_text}};
    if (!since) {
        if (!run(st, q, "SELECT " BOARD_COLUMNS " FROM boards ORDER BY ended DESC LIMIT ?", {latest_boards}, error))
            return std::nullopt;
    } else {
        // The range is cut where it reaches further back than the limit, by the server's
        // clock, as every other relative time here.
        const QDateTime now = QDateTime::fromString(now_text, Qt::ISODateWithMs);
        QDateTime from = since->toUTC();
        bool cut = false;
        if (now.isValid() && from < now.addSecs(-qint64(std::chrono::seconds(since_range_limit).count()))) {
            from = now.addSecs(-qint64(std::chrono::seconds(since_range_limit).count()));
            cut = true;
        }
        answer.insert(QStringLiteral("since"), iso_text(from));
        answer.insert(QStringLiteral("range_cut"), cut);
        if (!run(st, q, "SELECT " BOARD_COLUMNS " FROM boards WHERE ended >= CAST(? AS timestamptz) ORDER BY ended DESC LIMIT ?",
                 {iso_text(from), since_rows_limit + 1}, error))
            return std::nullopt;
    }
    QJsonArray boards;
    bool more = false;
    while (q->next()) {
        if (since && boards.size() == since_rows_limit) {
            more = true;
            break;
        }
        boards.append(board_json(*q, false));
    }
    answer.insert(QStringLiteral("boards"), boards);
    answer.insert(QStringLiteral("more"), more);
    return answer;
}

std::optional<QJsonObject> board_answer(Statements& st, const QString& key, QString* error)
{
    QSqlQuery* q = nullptr;
    const QUuid uuid = QUuid::fromString(key);
    bool ok = false;
    if (!uuid.isNull())
        ok = run(st, q,
                 "SELECT " HISTORY_COLUMNS " FROM boards WHERE identity = ? OR record_id = CAST(? AS uuid) "
                 "ORDER BY ended, started, record_id LIMIT ?",
                 {key, uuid.toString(QUuid::WithoutBraces), history_rows_limit + 1}, error);
    else
        ok = run(st, q,
                 "SELECT " HISTORY_COLUMNS " FROM boards WHERE identity = ? ORDER BY ended, started, record_id LIMIT ?",
                 {key, history_rows_limit + 1}, error);
    if (!ok)
        return std::nullopt;
    QJsonArray records;
    bool more = false;
    while (q->next()) {
        if (records.size() == history_rows_limit) {
            more = true;
            break;
        }
        records.append(board_json(*q, true));
    }
    return QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("records"), records}, {QStringLiteral("more"), more}};
}

std::optional<QJsonObject> failures_answer(Statements& st, QString* error)
{
    QSqlQuery* q = nullptr;
    const qlonglong window_s = std::chrono::seconds(failures_window).count();
    if (!run(st, q, "SELECT " ISO("now()") ", " ISO("now() - make_interval(secs => ?)"), {window_s}, error) || !q->next())
        return std::nullopt;
    const QString now_text = q->value(0).toString();
    const QString since_text = q->value(1).toString();
    // Each word with its count in the window and in the window before it, so the page
    // can show what is rising.
    if (!run(st, q,
             "SELECT status, count(*) FILTER (WHERE ended >= now() - make_interval(secs => ?)) AS n, "
             "count(*) FILTER (WHERE ended < now() - make_interval(secs => ?)) AS before "
             "FROM boards WHERE NOT ok AND ended >= now() - make_interval(secs => ?) "
             "GROUP BY status HAVING count(*) FILTER (WHERE ended >= now() - make_interval(secs => ?)) > 0 "
             "ORDER BY n DESC, status LIMIT ?",
             {window_s, window_s, 2 * window_s, window_s, failure_words_limit}, error))
        return std::nullopt;
    QJsonArray by_status;
    while (q->next()) {
        by_status.append(QJsonObject{{QStringLiteral("status"), text_or_null(q->value(0))},
                                     {QStringLiteral("count"), q->value(1).toLongLong()},
                                     {QStringLiteral("before"), q->value(2).toLongLong()}});
    }
    if (!run(st, q,
             "SELECT station, count(*) AS n FROM boards WHERE NOT ok AND ended >= now() - make_interval(secs => ?) "
             "GROUP BY station ORDER BY n DESC, station LIMIT ?",
             {window_s, failure_stations_limit}, error))
        return std::nullopt;
    QJsonArray by_station;
    while (q->next()) {
        by_station.append(QJsonObject{{QStringLiteral("station"), text_or_null(q->value(0))},
                                      {QStringLiteral("count"), q->value(1).toLongLong()}});
    }
    if (!run(st, q, "SELECT count(*) FROM boards WHERE NOT ok AND ended >= now() - make_interval(secs => ?)", {window_s}, error) ||
        !q->next())
        return std::nullopt;
    const qint64 total = q->value(0).toLongLong();
    return QJsonObject{{QStringLiteral("now"), now_text},
                       {QStringLiteral("since"), since_text},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("by_status"), by_status},
                       {QStringLiteral("by_station"), by_station}};
}

} // namespace vesk::line
