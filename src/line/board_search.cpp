/*
 * Finds the boards that match a set of selectors and gives them out as pages, CSV or table cells.
 * A search is checked by search_refusal, turned into a statement and a separate list of values,
 * and run by search_page or, on an already prepared query, by read_search_page. The statement
 * holds only `?` marks, so its text and its values must be built from the same search and in the
 * same order. A page that has more boards behind it carries a cursor, which goes into the next
 * call.
 */
#include "line/board_search.h"

#include "line/connection.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <tuple>

namespace vesk::line {
namespace {

// The conditions of `s`, each with its `?` in the order search_values binds them.
QStringList conditions(const BoardSearch& s)
{
    // A lot with a start time gives "lot = ?" and "ended >= ?::timestamptz". A condition added or
    // moved here needs the same change in condition_values, or values land on the wrong marks.
    QStringList c;
    if (s.lot)
        c << QStringLiteral("lot = ?");
    if (s.work_order)
        c << QStringLiteral("work_order = ?");
    if (s.image)
        c << QStringLiteral("image_sha256 = ?");
    if (s.station)
        c << QStringLiteral("station = ?");
    if (s.since)
        c << QStringLiteral("ended >= ?::timestamptz");
    if (s.until)
        c << QStringLiteral("ended < ?::timestamptz");
    return c;
}

// Follows the order of conditions: lot, work order, image, station, since, until.
QVariantList condition_values(const BoardSearch& s)
{
    QVariantList v;
    for (const auto* text : {&s.lot, &s.work_order, &s.image, &s.station})
        if (*text)
            v << **text;
    // Times go out as UTC text with a trailing Z, so the cast to timestamptz does not depend on
    // the time zone of the database session.
    for (const auto* t : {&s.since, &s.until})
        if (*t)
            v << t->value().toUTC().toString(Qt::ISODateWithMs);
    return v;
}

// The cursor's end as a time of the server, exact to the microsecond.
const QString cursor_time = QStringLiteral("(timestamptz 'epoch' + ?::bigint * interval '1 microsecond')");

// Keeps a database null as a null QString, apart from an empty text; dash_if_null relies on that
// difference.
QString text_or_null(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }

QString dash_if_null(const QString& v) { return v.isNull() ? QStringLiteral("-") : v; }

} // namespace

std::optional<QString> image_digest(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hex.match(text).hasMatch())
        return std::nullopt;
    return text.toLower();
}

// Gives the first reason found, so a search with several faults is told of one at a time. Ask it
// before building a statement: with no selector and no times the WHERE clause would have nothing
// in it.
std::optional<QString> search_refusal(const BoardSearch& s, SearchNames names)
{
    const bool o = names == SearchNames::options;
    const QString lot = o ? QStringLiteral("--lot") : QStringLiteral("lot");
    const QString work_order = o ? QStringLiteral("--work-order") : QStringLiteral("work_order");
    const QString image = o ? QStringLiteral("--image") : QStringLiteral("image");
    const QString station = o ? QStringLiteral("--station") : QStringLiteral("station");
    if (!s.has_selector())
        return QStringLiteral("a search names at least one of %1, %2, %3, %4").arg(lot, work_order, image, station);
    // The image is left out of this table because a digest has a form of its own, checked below.
    const std::tuple<const std::optional<QString>*, QString, const char*> named[] = {
        {&s.lot, lot, "lot"}, {&s.work_order, work_order, "work order"}, {&s.station, station, "station"}};
    for (const auto& [value, name, what] : named) {
        if (!*value)
            continue;
        // Trimming serves only this test; a value with spaces at its ends is searched for with
        // them.
        if ((*value)->trimmed().isEmpty())
            return QStringLiteral("%1 is empty: give the %2 to search for").arg(name, QLatin1String(what));
        if ((*value)->size() > search_value_limit)
            return QStringLiteral("%1 is longer than %2 characters").arg(name).arg(search_value_limit);
        if (std::any_of((*value)->begin(), (*value)->end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            return QStringLiteral("%1 holds a control character").arg(name);
    }
    // Upper-case digits pass here, but condition_values binds `image` as it stands, so whoever
    // fills it must store the lower-case form image_digest returns.
    if (s.image && !image_digest(*s.image))
        return QStringLiteral("%1 takes the image's SHA-256: 64 hex digits").arg(image);
    // The range includes `since` and excludes `until`, so two equal times are refused as well: no
    // board can lie between them.
    if (s.since && s.until && !(*s.since < *s.until))
        return QStringLiteral("%1 is not before %2: no board ended in between")
            .arg(o ? QStringLiteral("--since") : QStringLiteral("since"), o ? QStringLiteral("--until") : QStringLiteral("until"));
    return std::nullopt;
}

QString SearchCursor::text() const { return QString::number(ended_us) + QLatin1Char('_') + record_id; }

// At most 18 digits are taken, which always fit a qint64, so the conversion cannot overflow. The
// minus sign allows for ends before 1970.
std::optional<SearchCursor> SearchCursor::from_text(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^(-?[0-9]{1,18})_([0-9a-f-]{36})$"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QUuid id = QUuid::fromString(m.captured(2));
    // QUuid gives the null id both for text it cannot read and for the id made of zeros. Comparing
    // the text keeps the second one valid.
    if (id.isNull() && m.captured(2) != QUuid().toString(QUuid::WithoutBraces))
        return std::nullopt;
    return SearchCursor{m.captured(1).toLongLong(), id.toString(QUuid::WithoutBraces)};
}

// With a cursor the marks are the conditions, the end time twice, the record id and the limit;
// search_values fills them in that order.
QString search_sql(const BoardSearch& s, bool after_cursor)
{
    QStringList where = conditions(s);
    if (after_cursor) {
        // The row comparison is the page's edge; the plain bound on `ended` beside it
        // lets the selector's index start there.
        where << QStringLiteral("ended <= %1").arg(cursor_time)
              << QStringLiteral("(ended, record_id) < (%1, ?::uuid)").arg(cursor_time);
    }
    // The sort columns carry the table's name because a bare `record_id` would mean the text in
    // the select list, while the cursor compares the uuid column. The last column gives the end in
    // whole microseconds, since a QDateTime keeps only milliseconds.
    return QStringLiteral("SELECT record_id::text, station, slot, ended, status, ok, chip, image_name, image_sha256, "
                          "identity, operator, work_order, lot, "
                          "(extract(epoch FROM ended) * 1000000)::bigint "
                          "FROM boards WHERE %1 ORDER BY boards.ended DESC, boards.record_id DESC LIMIT ?")
        .arg(where.join(QStringLiteral(" AND ")));
}

QVariantList search_values(const BoardSearch& s, const std::optional<SearchCursor>& after, int rows)
{
    QVariantList v = condition_values(s);
    if (after)
        v << after->ended_us << after->ended_us << after->record_id;
    // One board more than the page shows: whether there is a next page is known, not guessed.
    v << rows + 1;
    return v;
}

// Gives nothing only when the statement fails; a search without matches is an empty page.
std::optional<SearchPage> read_search_page(QSqlQuery& q, const QVariantList& values, int rows, QString* error)
{
    // Each value is bound again by position, so one prepared query can serve page after page while
    // the search's shape stays the same.
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    if (!q.exec()) {
        if (error)
            *error = first_error_line(q.lastError());
        return std::nullopt;
    }
    SearchPage page;
    page.rows.reserve(size_t(std::max(0, rows)));
    qint64 last_us = 0;
    bool more = false;
    while (q.next()) {
        // The extra board is noticed but not read, so `last_us` stays that of the last board kept.
        // With 50 rows the limit is 51: a 51st board sets `more`, and the cursor names the 50th.
        if (int(page.rows.size()) == rows) {
            more = true;
            break;
        }
        BoardRow b;
        b.record_id = q.value(0).toString();
        b.station = q.value(1).toString();
        if (!q.value(2).isNull())
            b.slot = q.value(2).toInt();
        b.ended = q.value(3).toDateTime().toUTC();
        b.status = q.value(4).toString();
        b.ok = q.value(5).toBool();
        b.chip = text_or_null(q.value(6));
        b.image_name = text_or_null(q.value(7));
        b.image_sha256 = text_or_null(q.value(8));
        b.identity = text_or_null(q.value(9));
        b.operator_id = text_or_null(q.value(10));
        b.work_order = text_or_null(q.value(11));
        b.lot = text_or_null(q.value(12));
        last_us = q.value(13).toLongLong();
        page.rows.push_back(std::move(b));
    }
    // Releases the result so that the caller can run the same query again.
    q.finish();
    // With a page size of 0 the first board sets `more` while the page is empty, and there is no
    // last row to name.
    if (more && !page.rows.empty())
        page.next = SearchCursor{last_us, page.rows.back().record_id};
    return page;
}

std::optional<SearchPage> search_page(const QSqlDatabase& db, const BoardSearch& s,
                                      const std::optional<SearchCursor>& after, int rows, QString* error)
{
    QSqlQuery q(db);
    // Rows are read once, from first to last, so the driver need not cache them. The mode has to
    // be set before the query runs.
    q.setForwardOnly(true);
    if (!q.prepare(search_sql(s, after.has_value()))) {
        if (error)
            *error = first_error_line(q.lastError());
        return std::nullopt;
    }
    return read_search_page(q, search_values(s, after, rows), rows, error);
}

// Counts the whole answer, whatever page is being shown, since no cursor enters it.
QString count_sql(const BoardSearch& s)
{
    return QStringLiteral("SELECT count(*) FROM boards WHERE %1").arg(conditions(s).join(QStringLiteral(" AND ")));
}

QVariantList count_values(const BoardSearch& s) { return condition_values(s); }

// csv_cells and table_cells list their values in this order; a new column has to go into all three
// at the same place.
QStringList search_columns()
{
    return {QStringLiteral("record_id"), QStringLiteral("station"),      QStringLiteral("slot"),
            QStringLiteral("ended"),     QStringLiteral("status"),       QStringLiteral("ok"),
            QStringLiteral("chip"),      QStringLiteral("image_name"),   QStringLiteral("image_sha256"),
            QStringLiteral("identity"),  QStringLiteral("operator"),     QStringLiteral("work_order"),
            QStringLiteral("lot")};
}

// Nulls become empty cells, and the end stays in UTC with its milliseconds.
QStringList csv_cells(const BoardRow& b)
{
    return {b.record_id,
            b.station,
            b.slot ? QString::number(*b.slot) : QString(),
            b.ended.toString(Qt::ISODateWithMs),
            b.status,
            b.ok ? QStringLiteral("true") : QStringLiteral("false"),
            b.chip,
            b.image_name,
            b.image_sha256,
            b.identity,
            b.operator_id,
            b.work_order,
            b.lot};
}

// Made for reading: the end is in local time to the second, and a null shows as a dash while an
// empty text stays empty.
QStringList table_cells(const BoardRow& b)
{
    return {b.record_id,
            b.station,
            b.slot ? QStringLiteral("PORT%1").arg(*b.slot) : QStringLiteral("-"),
            b.ended.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            b.status,
            b.ok ? QStringLiteral("yes") : QStringLiteral("no"),
            dash_if_null(b.chip),
            dash_if_null(b.image_name),
            dash_if_null(b.image_sha256),
            dash_if_null(b.identity),
            dash_if_null(b.operator_id),
            dash_if_null(b.work_order),
            dash_if_null(b.lot)};
}

// The formula test comes first, because its leading quote belongs inside the quoted field: =1+1
// becomes "'=1+1". A value such as -5 is treated the same way. Without a formula sign, a"b becomes
// "a""b".
QString csv_field(const QString& value)
{
    QString v = value;
    bool quote = false;
    if (!v.isEmpty()) {
        const QChar first = v.front();
        if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-')
            || first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r')) {
            v.prepend(QLatin1Char('\''));
            quote = true;
        }
    }
    if (quote || v.contains(QLatin1Char(',')) || v.contains(QLatin1Char('"')) || v.contains(QLatin1Char('\r'))
        || v.contains(QLatin1Char('\n')))
        return QLatin1Char('"') + v.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    return v;
}

QString csv_line(const QStringList& fields)
{
    QStringList out;
    out.reserve(fields.size());
    for (const QString& f : fields)
        out << csv_field(f);
    return out.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

// The mark stands before the first field and must be written once, at the start; it becomes its
// three bytes when the text is encoded as UTF-8.
QString csv_head() { return QChar(0xFEFF) + csv_line(search_columns()); }

} // namespace vesk::line
