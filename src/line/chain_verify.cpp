/*
 * Checks that each station's records still form an unbroken chain, in which a record carries a
 * digest of the line before it. The database walk pages through a station's rows in arrival order,
 * compares the columns with the line they came from, and last holds the final row against the
 * stored chain head. The journal walk reads one file that may mix stations and keeps a separate
 * chain for each. Both feed a ChainCheck in order, ask it for the first break once the lines are
 * in, and return a ChainReport per station. ChainFollower checks one line at a time, remembering
 * only the last digest.
 */
#include "line/chain_verify.h"

#include "line/connection.h"
#include "line/sync.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <map>

namespace vesk::line {
namespace {

const QString database_place = QStringLiteral("the line database");

// A record line longer than this is no record of this program (one is about 1 KiB).
constexpr qint64 max_record_line = 1 << 20;

// A row's columns as the sync sends them (board_row's keys), and the schema's own
// columns taken from the record.
#define ISO_UTC(col) "to_char(" col " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
// Times are written in UTC with three decimals because disagreement compares them as text, where
// 05.1Z and 05.100Z would differ. The marks are the station, the last `arrived` already read and
// the page size.
const char* const rows_sql =
    "SELECT arrived, record_id::text, line, json_build_object("
    "'record_id', record_id, 'station', station, 'slot', slot, 'board_count', board_count, 'mode', mode, "
    "'command', command, 'chip', chip, 'image_name', image_name, 'image_size', image_size, "
    "'image_sha256', image_sha256, 'loader_sha256', loader_sha256, 'status', status, 'ok', ok, "
    "'start', " ISO_UTC("started") ", 'end', " ISO_UTC("ended") ", 'elapsed_s', elapsed_s, 'adapter', adapter, "
    "'identity', identity, 'record', record, 'operator', operator, 'work_order', work_order, 'lot', lot, "
    "'fields', fields, 'prev_sha256', prev_sha256)::text "
    "FROM boards WHERE station = ? AND arrived > ? ORDER BY arrived LIMIT ?";

QString sql_error(const QSqlQuery& q) { return first_error_line(q.lastError()); }

// The text `->>` gives of a record's value: a string as it is, nothing for null or none.
QJsonValue as_text(const QJsonValue& v)
{
    if (v.isUndefined() || v.isNull())
        return QJsonValue();
    if (v.isString())
        return v;
    // A text column filled through `->>` holds a boolean as the word true or false, so the JSON
    // boolean becomes that word before the comparison.
    if (v.isBool())
        return QJsonValue(v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    return v;  // a number or a structure: compared as it is
}

// QJsonValue tells a missing key from a null, but a key the record lacks is a null column in the
// database. Both count as no value here.
bool same(const QJsonValue& a, const QJsonValue& b)
{
    if ((a.isNull() || a.isUndefined()) && (b.isNull() || b.isUndefined()))
        return true;
    return a == b;
}

// The first column of `row` (as the database holds it) that its line does not give;
// nothing when they agree.
std::optional<QString> disagreement(const QByteArray& line, const QJsonObject& row)
{
    // The line is turned into columns again by the sync's own board_row, and the result is what
    // the stored row must equal.
    QString why;
    const auto expected = board_row(line, &why);
    if (!expected)
        return QStringLiteral("line (no record: %1)").arg(why);
    for (auto it = expected->constBegin(); it != expected->constEnd(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        // The row's JSON has no `line` key: the line is selected beside it and is what the other
        // columns are measured against.
        if (key == QLatin1String("line"))
            continue;
        // A record that names no station is the station's whose sync sent it.
        if (key == QLatin1String("station")) {
            if (!value.isNull() && value != row.value(key))
                return key;
            continue;
        }
        if (!same(value, row.value(key)))
            return key;
    }
    // These columns are looked up in the record itself and pass through as_text, to match the text
    // that the database took from it.
    const QJsonObject record = expected->value(QStringLiteral("record")).toObject();
    for (const char* key : {"operator", "work_order", "lot", "prev_sha256"}) {
        const QString k = QLatin1String(key);
        if (!same(as_text(record.value(k)), row.value(k)))
            return k;
    }
    if (!same(record.value(QStringLiteral("fields")), row.value(QStringLiteral("fields"))))
        return QStringLiteral("fields");
    return std::nullopt;
}

// A digest that is missing or not a string gives an empty text, which the callers treat as a
// record that is not chained.
QString prev_of(const QJsonObject& record)
{
    const QJsonValue v = record.value(QLatin1String(chain_key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

// A sound chain reads like "chain of station A holds: 12 records in the line database (and 3
// written before records were chained)". The plural depends on the chained records alone.
QString chain_report_line(const ChainReport& r)
{
    if (r.broken) {
        const QString n = QString::number(r.broken->place);
        const QString place = r.in_database ? QStringLiteral("row %1 in %2").arg(n, r.where)
                                            : QStringLiteral("line %1 of %2").arg(n, r.where);
        return QStringLiteral("chain of station %1 broken at record %2 (%3): %4")
            .arg(r.station, r.broken->record_id.isEmpty() ? QStringLiteral("-") : r.broken->record_id, place,
                 r.broken->reason);
    }
    QString line = QStringLiteral("chain of station %1 holds: %2 record%3 in %4")
                       .arg(r.station, QString::number(r.records), r.records == 1 ? QString() : QStringLiteral("s"),
                            r.where);
    if (r.before > 0)
        line += QStringLiteral(" (and %1 written before records were chained)").arg(r.before);
    return line;
}

// A broken chain is a result and goes into the report; nothing is returned, and `error` set, only
// when a question to the database fails. Where a chain break and an edited row fall on the same
// row, the chain break is reported; otherwise the earlier of the two is.
std::optional<std::vector<ChainReport>> verify_database(QSqlDatabase& db, const std::optional<QString>& only,
                                                        QString* error)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QStringList stations;
    if (only) {
        stations << *only;
    } else {
        BoundedWork bound(db.connectionName());
        // Stations come from the chain heads too, so one whose rows were all removed is still
        // visited and its leftover head reported.
        if (!q.exec(QStringLiteral("SELECT station FROM (SELECT DISTINCT station FROM boards UNION "
                                   "SELECT station FROM chain_heads) AS s ORDER BY station"))) {
            *error = bound.cut() ? bound.cut_reason() : sql_error(q);
            return std::nullopt;
        }
        while (q.next())
            stations << q.value(0).toString();
    }
    std::vector<ChainReport> out;
    for (const QString& station : stations) {
        ChainReport r;
        r.station = station;
        r.where = database_place;
        r.in_database = true;
        ChainCheck chain;
        // Holds an entry for each row read, so that an index from ChainCheck, counted from 0,
        // finds its record id; the place reported is that index plus 1.
        std::vector<QString> ids;
        std::optional<ChainReport::Break> content;  // the first row whose columns disagree with its line
        QByteArray last_line;
        bool last_has_line = false;
        bool seen_chained = false;
        bool had_line = false;        // the row before the one at hand kept its line
        bool after_lineless = false;  // the first chained row follows one kept without its line
        qint64 after = 0;
        QSqlQuery rows(db);
        rows.setForwardOnly(true);
        if (!rows.prepare(QString::fromLatin1(rows_sql))) {
            *error = sql_error(rows);
            return std::nullopt;
        }
        for (;;) {
            // Each question bounded on its own: a station of a million rows takes a few
            // hundred of them.
            BoundedWork bound(db.connectionName());
            // The next page starts after the last `arrived` seen, so the cost of a page does not
            // grow with its depth in the table.
            rows.bindValue(0, station);
            rows.bindValue(1, after);
            rows.bindValue(2, verify_rows_per_question);
            if (!rows.exec()) {
                *error = bound.cut() ? bound.cut_reason() : sql_error(rows);
                return std::nullopt;
            }
            int got = 0;
            while (rows.next()) {
                ++got;
                after = rows.value(0).toLongLong();
                const QString id = rows.value(1).toString();
                ids.push_back(id);
                last_has_line = !rows.value(2).isNull();
                QString prev;
                if (last_has_line) {
                    // Back to UTF-8 bytes, since the digest is taken over bytes and not over
                    // characters.
                    last_line = rows.value(2).toString().toUtf8();
                    prev = prev_of(QJsonDocument::fromJson(last_line).object());
                    chain.add(last_line, prev);
                    // Only the first disagreement is kept, and later rows skip the comparison. The
                    // walk itself goes on, because an earlier chain break is known only once the
                    // chain is asked.
                    if (!content) {
                        const QJsonObject row = QJsonDocument::fromJson(rows.value(3).toString().toUtf8()).object();
                        if (const auto column = disagreement(last_line, row))
                            content = ChainReport::Break{
                                id, qsizetype(ids.size()),
                                QStringLiteral("its row disagrees with its line as written (%1): the row was edited")
                                    .arg(*column)};
                    }
                } else {
                    // A row without its line still takes a place in the chain; leaving it out
                    // would shift the indexes against `ids`.
                    chain.add(QByteArrayView(), QString());
                }
                // Counts the unchained rows ahead of the first chained one. In five rows of which
                // the first two name no previous line, `before` is 2 and the report gives 3
                // records. An unchained row further on is not counted here.
                if (prev.isEmpty() && !seen_chained)
                    ++r.before;
                // Decided once, at the first chained row, and before the two flags below move on:
                // `had_line` must still speak of the row before. If row 1 has no line and row 2 is
                // chained, this becomes true.
                if (!prev.isEmpty() && !seen_chained)
                    after_lineless = ids.size() > 1 && !had_line;
                seen_chained = seen_chained || !prev.isEmpty();
                had_line = last_has_line;
            }
            rows.finish();
            // A page that is not full is the last. When the rows fill the pages exactly, one more
            // question returns none and ends the loop.
            if (got < verify_rows_per_question)
                break;
        }
        // A chain that begins after rows kept without their line (stored before records
        // were chained) may name the last of them, which cannot be checked.
        if (const auto broken = chain.first_break(!after_lineless); broken && (!content || broken->index + 1 <= content->place))
            r.broken = ChainReport::Break{ids[size_t(broken->index)], broken->index + 1,
                                          chain_break_reason(broken->kind)};
        else if (content)
            r.broken = content;
        // Asked only when the rows hold by themselves, so a break found inside the chain is not
        // replaced by one at its end.
        if (!r.broken) {
            // The last row against the chain head the database kept as the rows came: an
            // edit of the last line, or the removal of the last rows, leaves no later row
            // to name it.
            BoundedWork bound(db.connectionName());
            QSqlQuery h(db);
            h.prepare(QStringLiteral("SELECT head, record_id::text FROM chain_heads WHERE station = ?"));
            h.addBindValue(station);
            if (!h.exec()) {
                *error = bound.cut() ? bound.cut_reason() : sql_error(h);
                return std::nullopt;
            }
            const bool has_head = h.next();
            const QString head = has_head ? h.value(0).toString() : QString();
            const QString head_id = has_head ? h.value(1).toString() : QString();
            const qsizetype n = qsizetype(ids.size());
            // The last line must have a head that matches both its digest and its record id. If
            // the last row has no line, or no row is left, a head that is not empty is itself the
            // break; with no rows its place is 0 and the id comes from the head.
            if (n > 0 && last_has_line) {
                if (!has_head || head.isEmpty())
                    r.broken = ChainReport::Break{ids.back(), n,
                                                  QStringLiteral("the line database kept no chain head for it: it was "
                                                                 "put in past the station's sync")};
                else if (head.toLatin1() != chain_digest(last_line) || head_id != ids.back())
                    r.broken = ChainReport::Break{ids.back(), n,
                                                  QStringLiteral("it is not the line the line database took last (its "
                                                                 "chain head): it was edited, or records after it "
                                                                 "were removed")};
            } else if (has_head && !head.isEmpty()) {
                r.broken = ChainReport::Break{n > 0 ? ids.back() : head_id, n,
                                              QStringLiteral("the line database's chain head names a line it no "
                                                             "longer holds: records were removed")};
            }
        }
        // Rows from before the chain are reported apart, so they are not counted as chained
        // records.
        r.records = qsizetype(ids.size()) - r.before;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::vector<ChainReport>> verify_journal(const QString& path, const QString& own_station,
                                                       const std::optional<QString>& only, QString* error,
                                                       const JournalHeadCheck& head)
{
    QFile f(path);
    // A missing file is an empty answer and not an error; one that exists but cannot be opened is
    // an error.
    if (!f.exists())
        return std::vector<ChainReport>{};
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    // Lines of several stations can alternate in one file, and each chain links only its own
    // station's lines, so the state is kept per station.
    struct Walk {
        ChainCheck chain;
        std::vector<std::pair<qsizetype, QString>> lines;  // line number, record id
        qsizetype before = 0;
        bool seen_chained = false;
        QByteArray last;  // the station's last line, as written
    };
    std::map<QString, Walk> walks;
    qsizetype number = 0;
    for (;;) {
        // One byte more than the limit leaves room for the line feed. A read without a line feed
        // then means one of two things: the file ended, if it is within the limit, or the line is
        // too long.
        QByteArray text = f.readLine(max_record_line + 1);
        if (text.isEmpty())
            break;
        ++number;
        if (!text.endsWith('\n')) {
            if (text.size() <= max_record_line)
                break;  // the last line, still being written
            // Reads on to the line feed or the end of the file. The whole line was counted once,
            // so the numbers of later lines stay right.
            while (!text.endsWith('\n') && !(text = f.readLine(max_record_line + 1)).isEmpty()) {
            }
            continue;  // too long to be a record
        }
        text.chop(1);
        if (text.trimmed().isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(text).object();
        if (record.isEmpty())
            continue;  // no record: the station's next line names it, if it was one
        // A record that names no station belongs to the station whose journal this is.
        QString station = record.value(QStringLiteral("station")).toString();
        if (station.isEmpty())
            station = own_station;
        // Tested before the map is touched, since looking a station up there creates an entry and
        // with it a report.
        if (only && station != *only)
            continue;
        Walk& w = walks[station];
        const QString prev = prev_of(record);
        w.chain.add(text, prev);
        w.last = text;
        w.lines.emplace_back(number, record.value(QStringLiteral("record_id")).toString());
        if (prev.isEmpty() && !w.seen_chained)
            ++w.before;
        w.seen_chained = w.seen_chained || !prev.isEmpty();
    }
    // readLine gives an empty text at the end of the file and on a failure alike; only this test
    // keeps a half-read file from passing as a whole one.
    if (f.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    std::vector<ChainReport> out;
    for (auto& [station, w] : walks) {
        ChainReport r;
        r.station = station;
        r.where = path;
        r.before = w.before;
        r.records = qsizetype(w.lines.size()) - w.before;
        // A record file's first line may name the last line of the one before it, which
        // is not read here.
        if (const auto broken = w.chain.first_break(false)) {
            const auto& [line_number, id] = w.lines[size_t(broken->index)];
            r.broken = ChainReport::Break{id, line_number, chain_break_reason(broken->kind)};
        } else if (head) {
            // The caller's check is optional and sees the station's last line only when the chain
            // holds. Its reason is reported at that line, because no later line in the file could
            // name it.
            if (const auto why = head(station, w.last)) {
                const auto& [line_number, id] = w.lines.back();
                r.broken = ChainReport::Break{id, line_number, *why};
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Returns why `line` does not follow the one before, or nothing when it does. Call it once for
// each line, in order, as every call replaces the remembered digest.
std::optional<QString> ChainFollower::next(QByteArrayView line, const QString& prev)
{
    std::optional<QString> why;
    // While `known` is false there is nothing to compare with, so the line is accepted and only
    // remembered.
    if (known) {
        // A line without a digest is fine until a chained one has been seen; after that it is a
        // break.
        if (prev.isEmpty()) {
            if (chained)
                why = chain_break_reason(ChainBreakKind::Unchained);
        } else if (prev == QLatin1String(chain_start)) {
            // A chain may start after unchained lines, but a second start after chained ones is a
            // break.
            if (chained)
                why = chain_break_reason(ChainBreakKind::Restarted);
        } else if (!head || prev.toLatin1() != *head) {
            why = QStringLiteral("its previous-line digest names another line than the record sent before it: "
                                 "the records between were edited, removed or reordered");
        }
    }
    // The state moves on even after a break, so the next line is judged against this one and a
    // single fault is not reported again for each line that follows.
    known = true;
    chained = chained || !prev.isEmpty();
    head = chain_digest(line);
    return why;
}

} // namespace vesk::line
