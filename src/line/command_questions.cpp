// The line's questions over its boards: `vesk -line status`, `board`, `failures` and
// `boards` (commands.h), as tables or as JSON or CSV.
#include "line/command_common.h"

#include "common/console.h"
#include "line/commands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QUuid>

#include <algorithm>

namespace vesk::line::command {
namespace {

// An invalid or null time becomes JSON null instead of an empty string, so a reader can tell "no
// time" from a time. Valid ones are turned to UTC, with milliseconds: 14:00 at UTC+2 comes out as
// 12:00:00.000Z.
QJsonValue utc_json(const QVariant& v)
{
    const QDateTime t = v.toDateTime();
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

// With no boards there is nothing to divide by, so the text is "-" and not 0%. Otherwise one
// decimal is kept: 199 passed of 200 gives 99.5%.
QString yield_text(qint64 passed, qint64 boards)
{
    return boards == 0 ? QStringLiteral("-") : QString::number(100.0 * double(passed) / double(boards), 'f', 1) + '%';
}

// Columns padded to their widest cell, two spaces apart.
void print_table(const QStringList& head, const QList<QStringList>& rows)
{
    // One width for each heading, starting from the heading's own length. A row's cells past the
    // last heading are not measured.
    QList<qsizetype> width;
    for (const QString& h : head)
        width << h.size();
    for (const QStringList& r : rows)
        for (qsizetype i = 0; i < r.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    // The last cell of a line is left unpadded, so no line ends in spaces. The others look up
    // their width by index, so a row may have at most one cell more than there are headings.
    auto line = [&](const QStringList& cells) {
        QString out;
        for (qsizetype i = 0; i < cells.size(); ++i)
            out += i + 1 < cells.size() ? cells[i].leftJustified(width[i] + 2) : cells[i];
        console::out_line(out);
    };
    line(head);
    for (const QStringList& r : rows)
        line(r);
}

// A JSON document is built from an array or from an object, so the value is sorted into one of the
// two here. Pass nothing else: any other kind of value would print as an empty object.
void print_json(const QJsonValue& v)
{
    const QByteArray text = v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Indented)
                                        : QJsonDocument(v.toObject()).toJson(QJsonDocument::Indented);
    console::out_raw(QString::fromUtf8(text));
}

// Shared by the refusals of --since and --until in boards_options. It should follow what
// parse_since reads.
const QString time_forms = QStringLiteral("24h, 7d, 2026-03-05, 2026-03-05T14:00 or 2026-03-05T14:00Z");

} // namespace

// One question fills both forms of the answer in one walk: the JSON objects and the table rows are
// built side by side, and `json` picks which is printed. The host, program version and mode are in
// the JSON only.
int cmd_status(bool json)
{
    if (const auto refused = connect(false))
        return say_fail(*refused);
    QSqlQuery q(QSqlDatabase::database(conn_name, false));
    // Today is the local day of whoever asks.
    const QDateTime midnight = QDateTime(QDate::currentDate(), QTime(0, 0)).toUTC();
    // The bound on the hour stands in the join and not in a WHERE, so a station with no hours
    // today still gives a row; coalesce turns its empty sums into 0. Grouping by the name alone
    // while selecting the other station columns needs the name to be the primary key of stations.
    q.prepare(QStringLiteral(
        "SELECT s.name, s.host, s.app_version, s.last_contact, s.waiting, s.mode, "
        "coalesce(sum(h.boards), 0), coalesce(sum(h.passed), 0) "
        "FROM stations s LEFT JOIN station_hours h ON h.station = s.name AND h.hour >= ?::timestamptz "
        "GROUP BY s.name ORDER BY s.name"));
    // The text carries a Z, so the server's cast does not depend on the session's time zone. For
    // an asker at UTC+2, the local day 2026-03-05 begins at 2026-03-04T22:00:00Z.
    q.addBindValue(midnight.toString(Qt::ISODate));
    if (!q.exec())
        return say_fail(QStringLiteral("line database question failed: %1").arg(question_error(q)));
    QJsonArray out;
    QList<QStringList> rows;
    qint64 all_boards = 0, all_passed = 0;
    while (q.next()) {
        // Only boards and passed are asked for; failed is their difference wherever it is shown,
        // so the three figures always add up.
        const qint64 boards = q.value(6).toLongLong(), passed = q.value(7).toLongLong();
        all_boards += boards;
        all_passed += passed;
        out.append(QJsonObject{{QStringLiteral("station"), q.value(0).toString()},
                               {QStringLiteral("host"), q.value(1).toString()},
                               {QStringLiteral("app_version"), q.value(2).toString()},
                               {QStringLiteral("last_contact"), utc_json(q.value(3))},
                               {QStringLiteral("waiting"), q.value(4).isNull() ? QJsonValue() : q.value(4).toLongLong()},
                               {QStringLiteral("mode"), q.value(5).isNull() ? QJsonValue() : q.value(5).toString()},
                               {QStringLiteral("boards_today"), boards},
                               {QStringLiteral("passed_today"), passed},
                               {QStringLiteral("failed_today"), boards - passed}});
        rows << QStringList{q.value(0).toString(), local_text(q.value(3)),
                            q.value(4).isNull() ? QStringLiteral("-") : q.value(4).toString(),
                            QString::number(boards), QString::number(passed), QString::number(boards - passed),
                            yield_text(passed, boards)};
    }
    if (json) {
        print_json(out);
        return 0;
    }
    print_table({QStringLiteral("station"), QStringLiteral("last contact"), QStringLiteral("waiting"),
                 QStringLiteral("boards today"), QStringLiteral("passed"), QStringLiteral("failed"),
                 QStringLiteral("yield")},
                rows);
    // The line's yield comes from the summed counts and is not the mean of the stations' yields:
    // 90 of 100 and 10 of 10 make 100 of 110, so 90.9% and not 95%.
    console::out_line(QStringLiteral("line: %1 stations, %2 boards today, yield %3")
                          .arg(rows.size())
                          .arg(all_boards)
                          .arg(yield_text(all_passed, all_boards)));
    return 0;
}

// Finds boards by record id or by identity, oldest end first. One identity may have several
// records, and all of them are shown. When nothing matches, the exit status is 1 in both forms.
int cmd_board(const QString& id, bool json)
{
    if (const auto refused = connect(false))
        return say_fail(*refused);
    QSqlQuery q(QSqlDatabase::database(conn_name, false));
    // Text that is not a UUID gives a null one. Only text that parsed reaches the ?::uuid cast
    // below, because the server would fail the whole statement on anything else.
    const QUuid uuid = QUuid::fromString(id);
    const QString cols = QStringLiteral(
        "SELECT record_id, station, slot, board_count, mode, command, chip, image_name, image_sha256, status, ok, "
        "started, ended, elapsed_s, identity, record FROM boards ");
    // An identity can itself look like a UUID, so such text is searched for in both columns.
    if (!uuid.isNull()) {
        q.prepare(cols + QStringLiteral("WHERE record_id = ?::uuid OR identity = ? ORDER BY ended"));
        // The record id is bound in its plain form, since the parser also takes braces. The
        // identity is bound as it was typed, because it is compared as text.
        q.addBindValue(uuid.toString(QUuid::WithoutBraces));
        q.addBindValue(id);
    } else {
        q.prepare(cols + QStringLiteral("WHERE identity = ? ORDER BY ended"));
        q.addBindValue(id);
    }
    if (!q.exec())
        return say_fail(QStringLiteral("line database question failed: %1").arg(question_error(q)));
    QJsonArray out;
    QList<QStringList> rows;
    while (q.next()) {
        // The JSON form gives back the stored record itself, with the station set from the row's
        // column, which replaces any "station" in the record. Record text that does not parse as
        // an object leaves only the station.
        QJsonObject o = QJsonDocument::fromJson(q.value(15).toString().toUtf8()).object();
        o.insert(QStringLiteral("station"), q.value(1).toString());
        out.append(o);
        // The table shortens the digest to its first 16 characters; the JSON keeps whatever the
        // record holds.
        rows << QStringList{local_text(q.value(12)), q.value(1).toString(),
                            q.value(2).isNull() ? QStringLiteral("-") : QStringLiteral("PORT%1").arg(q.value(2).toInt()),
                            q.value(9).toString(), q.value(7).isNull() ? QStringLiteral("-") : q.value(7).toString(),
                            q.value(8).isNull() ? QStringLiteral("-") : q.value(8).toString().left(16),
                            q.value(0).toString()};
    }
    if (json) {
        print_json(out);
        // An empty array is still printed, so a program reading the output gets valid JSON along
        // with the exit status 1.
        return out.isEmpty() ? 1 : 0;
    }
    if (rows.isEmpty())
        return say_fail(QStringLiteral("no record of board %1 in the line database").arg(id));
    print_table({QStringLiteral("end"), QStringLiteral("station"), QStringLiteral("slot"), QStringLiteral("status"),
                 QStringLiteral("image"), QStringLiteral("sha256"), QStringLiteral("record id")},
                rows);
    return 0;
}

// Counts failed boards since a time, one row for each pair of status and station, the most
// frequent first. Finding failures, or none, is an answer either way: the exit status is 0 unless
// the question itself fails.
int cmd_failures(const QDateTime& since, bool json)
{
    if (const auto refused = connect(false))
        return say_fail(*refused);
    QSqlQuery q(QSqlDatabase::database(conn_name, false));
    q.prepare(QStringLiteral("SELECT status, station, count(*), max(ended) FROM boards "
                             "WHERE NOT ok AND ended >= ?::timestamptz GROUP BY status, station "
                             "ORDER BY count(*) DESC, status, station"));
    q.addBindValue(since.toUTC().toString(Qt::ISODateWithMs));
    if (!q.exec())
        return say_fail(QStringLiteral("line database question failed: %1").arg(question_error(q)));
    QJsonArray out;
    QList<QStringList> rows;
    qint64 total = 0;
    while (q.next()) {
        // The server counts by group, so the total is added up here. Groups of 5, 3 and 1 give 9
        // in the heading line.
        total += q.value(2).toLongLong();
        out.append(QJsonObject{{QStringLiteral("status"), q.value(0).toString()},
                               {QStringLiteral("station"), q.value(1).toString()},
                               {QStringLiteral("count"), q.value(2).toLongLong()},
                               {QStringLiteral("last"), utc_json(q.value(3))}});
        rows << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), local_text(q.value(3))};
    }
    if (json) {
        // The start time goes out with the list, in UTC, because a default or a span such as 24h
        // was worked out from the clock and the reader could not know it otherwise.
        print_json(QJsonObject{{QStringLiteral("since"), since.toUTC().toString(Qt::ISODateWithMs)},
                               {QStringLiteral("failures"), out}});
        return 0;
    }
    console::out_line(QStringLiteral("failures since %1: %2")
                          .arg(since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                          .arg(total));
    // With no failures the line above already says 0, so no bare headings follow it.
    if (!rows.isEmpty())
        print_table({QStringLiteral("status"), QStringLiteral("station"), QStringLiteral("count"),
                     QStringLiteral("last")},
                    rows);
    return 0;
}

// Parses words only and connects to nothing, so a wrong option is refused before the database is
// touched. The result holds either complete options or the line to print, never both.
std::variant<BoardsOptions, QString> boards_options(const QStringList& args, const QDateTime& now)
{
    BoardsOptions o;
    // Each option name is paired with the field it fills. A field that already holds a value is
    // how the loops below notice an option given twice.
    const std::pair<const char*, std::optional<QString>*> texts[] = {{"--lot", &o.search.lot},
                                                                     {"--work-order", &o.search.work_order},
                                                                     {"--image", &o.search.image},
                                                                     {"--station", &o.search.station}};
    const std::pair<const char*, std::optional<QDateTime>*> times[] = {{"--since", &o.search.since},
                                                                       {"--until", &o.search.until}};
    // Used to tell a value from the next option: "--lot --csv" is refused as a lot without a value
    // and does not search for a lot named "--csv". A new option must be added here as well as to
    // its table.
    static const QStringList words{QStringLiteral("--lot"),   QStringLiteral("--work-order"), QStringLiteral("--image"),
                                   QStringLiteral("--station"), QStringLiteral("--since"),   QStringLiteral("--until"),
                                   QStringLiteral("--csv")};
    // An option's value is the next word, unless that is an option itself.
    auto has_value = [&](qsizetype i) { return i + 1 < args.size() && !words.contains(args[i + 1]); };
    for (qsizetype i = 0; i < args.size(); ++i) {
        // This stays bound to the option's own word when `i` moves on to its value, so the name
        // comparisons that follow and the refusal texts still see the option.
        const QString& a = args[i];
        if (a == QLatin1String("--csv")) {
            o.csv = true;
            continue;
        }
        bool known = false;
        for (const auto& [name, slot] : texts) {
            if (a != QLatin1String(name))
                continue;
            known = true;
            if (!has_value(i))
                return QStringLiteral("%1 needs a value").arg(a);
            if (*slot)
                return QStringLiteral("%1 is given twice: a search takes each selector once").arg(a);
            *slot = args[++i];
        }
        for (const auto& [name, slot] : times) {
            if (a != QLatin1String(name))
                continue;
            known = true;
            if (!has_value(i))
                return QStringLiteral("%1 needs a time: %2").arg(a, time_forms);
            if (*slot)
                return QStringLiteral("%1 is given twice").arg(a);
            const QString text = args[++i];
            // Both times are read against the same `now`, so "--since 7d --until 24h" spans
            // exactly six days.
            const auto t = parse_since(text, now);
            if (!t)
                return QStringLiteral("%1 %2 is not a time: give %3").arg(a, text, time_forms);
            *slot = *t;
        }
        if (!known)
            return QStringLiteral("unknown option %1 of -line boards (it takes --lot, --work-order, --image, --station, "
                                  "--since, --until and --csv)")
                .arg(a);
    }
    // Judges the selectors together, which can only be done once all words are read. It comes
    // before the image is rewritten below, so it sees what the asker typed.
    if (const auto refused = search_refusal(o.search, SearchNames::options))
        return *refused;
    if (o.search.image)
        o.search.image = image_digest(*o.search.image);
    return o;
}

// Reads the search page by page, printing each page before asking for the next, so memory holds
// one page at a time. A failure part way leaves the earlier pages printed; the exit status 1 tells
// that they are not the whole answer.
int cmd_boards(const BoardsOptions& o)
{
    auto fail = [&](const QString& line) {
        if (!o.csv)
            return say_fail(line);
        console::err_line(line);
        return 1;
    };
    if (const auto refused = connect(false))
        return fail(*refused);
    const QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    {
        // A question: the server refuses this session any write, whoever it connects as.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")))
            return fail(QStringLiteral("line database question failed: %1").arg(question_error(q)));
    }
    QList<qsizetype> width;
    for (const QString& h : search_columns())
        width << h.size();
    // Empty for the first page, then the place where the last page stopped.
    std::optional<SearchCursor> after;
    qint64 boards = 0;
    for (bool first = true;; first = false) {
        // Replaces the bound that connect made, or the last page's, so time spent on earlier pages
        // does not count against this one.
        command_bound = std::make_unique<BoundedWork>(conn_name);
        QString error;
        const std::optional<SearchPage> page = search_page(db, o.search, after, search_read_rows, &error);
        // When the bound cut the statement, its reason is given in place of the error text that
        // the cut left behind.
        if (!page)
            return fail(QStringLiteral("line database question failed: %1")
                            .arg(command_bound->cut() ? command_bound->cut_reason() : error));
        boards += qint64(page->rows.size());
        if (o.csv) {
            // The CSV heading goes out with the first page even when that page has no rows, so an
            // empty search still gives a well-formed file.
            QString chunk = first ? csv_head() : QString();
            for (const BoardRow& b : page->rows)
                chunk += csv_line(csv_cells(b));
            console::out_raw(chunk);
        } else {
            QList<QStringList> cells;
            for (const BoardRow& b : page->rows)
                cells << table_cells(b);
            // The columns are as wide as the first page needs; a wider cell further on
            // pushes its line only.
            if (first)
                for (const QStringList& r : cells)
                    for (qsizetype i = 0; i < r.size(); ++i)
                        width[i] = std::max(width[i], r[i].size());
            auto line = [&](const QStringList& c) {
                QString out;
                for (qsizetype i = 0; i < c.size(); ++i)
                    out += i + 1 < c.size() ? c[i].leftJustified(width[i]) + QStringLiteral("  ") : c[i];
                return out;
            };
            QString chunk;
            // A search that finds nothing prints no headings, only the count of 0 boards at the
            // end.
            if (first && !cells.isEmpty())
                chunk += line(search_columns()) + QLatin1Char('\n');
            for (const QStringList& c : cells)
                chunk += line(c) + QLatin1Char('\n');
            if (!chunk.isEmpty())
                console::out_raw(chunk);
        }
        // The page says itself whether more follow; a page without a next cursor ends the loop.
        if (!page->next)
            break;
        after = page->next;
    }
    if (!o.csv)
        console::out_line(QStringLiteral("%1 %2").arg(boards).arg(boards == 1 ? QStringLiteral("board") : QStringLiteral("boards")));
    return 0;
}

} // namespace vesk::line::command
