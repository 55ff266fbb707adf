/*
 * Turns a search's query arguments into a checked question, reads the answer a page at a time
 * through a reader's prepared statements, and shapes each page as JSON for a screen or as CSV
 * lines for a download. Arguments go through search_question first, which gives back either the
 * question or the sentence that refuses it. search_chunk then answers one question with one page
 * and the cursor of the next. CsvDownload repeats that step, putting each cursor into its question
 * until a page comes without one.
 */
#include "line/web_search.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlError>

namespace vesk::line {
namespace {

// A value as a form sends it: "+" for a space, the rest percent-encoded.
QString form_value(QByteArray raw) { return QString::fromUtf8(QByteArray::fromPercentEncoding(raw.replace('+', ' '))); }

// A null string becomes JSON null and an empty one stays "", so the page can tell a value never
// recorded from a blank one.
QJsonValue text_json(const QString& v) { return v.isNull() ? QJsonValue() : QJsonValue(v); }

QJsonObject board_json(const BoardRow& b)
{
    return {{QStringLiteral("record_id"), b.record_id},
            {QStringLiteral("station"), b.station},
            {QStringLiteral("slot"), b.slot ? QJsonValue(*b.slot) : QJsonValue()},
            {QStringLiteral("ended"), b.ended.toString(Qt::ISODateWithMs)},
            {QStringLiteral("status"), b.status},
            {QStringLiteral("ok"), b.ok},
            {QStringLiteral("chip"), text_json(b.chip)},
            {QStringLiteral("image_name"), text_json(b.image_name)},
            {QStringLiteral("image_sha256"), text_json(b.image_sha256)},
            {QStringLiteral("identity"), text_json(b.identity)},
            {QStringLiteral("operator"), text_json(b.operator_id)},
            {QStringLiteral("work_order"), text_json(b.work_order)},
            {QStringLiteral("lot"), text_json(b.lot)}};
}

std::optional<SearchPage> page_of(Statements& st, const SearchQuestion& q, int rows, QString* error)
{
    // The statement's text depends on whether there is a cursor, not on its value; the values are
    // bound apart, so one prepared statement can serve page after page.
    const QByteArray sql = search_sql(q.search, q.after.has_value()).toUtf8();
    QSqlQuery* prepared = st.get(sql.constData(), error);
    if (!prepared)
        return std::nullopt;
    return read_search_page(*prepared, search_values(q.search, q.after, rows), rows, error);
}

std::optional<qint64> count_of(Statements& st, const BoardSearch& s, QString* error)
{
    const QByteArray sql = count_sql(s).toUtf8();
    QSqlQuery* q = st.get(sql.constData(), error);
    if (!q)
        return std::nullopt;
    const QVariantList values = count_values(s);
    // Bound by position from 0, so count_values must list its values in the order of count_sql's
    // placeholders.
    for (qsizetype i = 0; i < values.size(); ++i)
        q->bindValue(int(i), values[i]);
    if (!q->exec() || !q->next()) {
        if (error)
            *error = q->lastError().text().trimmed();
        return std::nullopt;
    }
    const qint64 n = q->value(0).toLongLong();
    // Ends the result once its value is read, as the prepared statement outlives this call and
    // will be run again.
    q->finish();
    return n;
}

} // namespace

std::variant<SearchQuestion, QString> search_question(const QList<std::pair<QByteArray, QByteArray>>& arguments,
                                                      bool csv)
{
    SearchQuestion q;
    q.csv = csv;
    QSet<QString> seen;
    for (const auto& [raw_key, raw_value] : arguments) {
        const QString key = form_value(raw_key), value = form_value(raw_value);
        // Keys are compared decoded, so "lot" and "%6Cot" count as the same key.
        if (seen.contains(key))
            return QStringLiteral("%1 is given twice: a search takes each key once").arg(key);
        seen.insert(key);
        if (key == QLatin1String("lot"))
            q.search.lot = value;
        else if (key == QLatin1String("work_order"))
            q.search.work_order = value;
        else if (key == QLatin1String("image"))
            q.search.image = value;
        else if (key == QLatin1String("station"))
            q.search.station = value;
        else if (key == QLatin1String("since") || key == QLatin1String("until")) {
            // A text without a zone parses as local time and is refused, as its meaning would hang
            // on the server's own zone. The plus of an offset must arrive as %2B: a bare one has
            // already become a space.
            const QDateTime t = QDateTime::fromString(value, Qt::ISODateWithMs);
            if (!t.isValid() || t.timeSpec() == Qt::LocalTime)
                return QStringLiteral("%1 must be an ISO 8601 time with its zone, such as 2026-12-15T08:00:00Z").arg(key);
            (key == QLatin1String("since") ? q.search.since : q.search.until) = t;
        } else if (key == QLatin1String("after") && !csv) {
            q.after = SearchCursor::from_text(value);
            if (!q.after)
                return QStringLiteral("after is not a cursor this search gave");
        } else {
            // The key is cut so that the message does not grow with the request. For a CSV,
            // "after" ends here too, since a download starts at the first row.
            return QStringLiteral("unknown key %1: a search takes lot, work_order, image, station, since and until")
                .arg(key.left(search_value_limit));
        }
    }
    if (const auto refused = search_refusal(q.search, SearchNames::query))
        return *refused;
    // Done after the check, which so sees the image as the asker wrote it.
    if (q.search.image)
        q.search.image = image_digest(*q.search.image);
    return q;
}

std::optional<SearchChunk> search_chunk(Statements& st, const SearchQuestion& q, QString* error)
{
    const std::optional<SearchPage> page = page_of(st, q, q.csv ? search_read_rows : search_screen_rows, error);
    if (!page)
        return std::nullopt;
    SearchChunk c;
    c.next = page->next;
    if (q.csv) {
        c.type = "text/csv; charset=utf-8";
        QString lines;
        for (const BoardRow& b : page->rows)
            lines += csv_line(csv_cells(b));
        // No head line here: a chunk cannot tell whether it opens the file, so CsvDownload puts
        // the head before the first.
        c.body = lines.toUtf8();
        return c;
    }
    QJsonArray boards;
    for (const BoardRow& b : page->rows)
        boards.append(board_json(b));
    QJsonObject out{{QStringLiteral("boards"), boards},
                    {QStringLiteral("next"), page->next ? QJsonValue(page->next->text()) : QJsonValue()},
                    {QStringLiteral("page_rows"), search_screen_rows}};
    // The count once, with the first screen: the screens after it page through the same.
    if (!q.after) {
        const std::optional<qint64> n = count_of(st, q.search, error);
        // A failed count fails the whole chunk, though its rows were read.
        if (!n)
            return std::nullopt;
        out.insert(QStringLiteral("count"), *n);
    }
    c.type = "application/json";
    c.body = QJsonDocument(out).toJson(QJsonDocument::Compact);
    return c;
}

CsvDownload::CsvDownload(SearchQuestion question, const SearchChunk& first, Ask ask)
    : question(std::move(question)), pending(csv_head().toUtf8() + first.body), ask(std::move(ask))
{
    // "this->" is needed: the plain name is the parameter, already moved from.
    this->question.after = first.next;
    ended = !first.next;
}

// Bytes are the next piece, empty bytes the end, and nothing a failure, which stream_read turns
// into a broken-off download. With two chunks the calls give head and first chunk, second chunk,
// then empty bytes.
std::optional<QByteArray> CsvDownload::next()
{
    if (!pending.isEmpty()) {
        QByteArray out;
        out.swap(pending);
        return out;
    }
    if (ended)
        return QByteArray();
    const std::optional<SearchChunk> c = ask(question);
    if (!c)
        return std::nullopt;
    question.after = c->next;
    ended = !c->next;
    // An empty body would read as the end while a cursor may remain, so the next chunk is asked at
    // once.
    if (c->body.isEmpty())
        return next();
    return c->body;
}

} // namespace vesk::line
