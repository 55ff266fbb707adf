#include "normalise.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <tuple>

namespace golden {
namespace {

using Re = QRegularExpression;

QStringList lines_of(const QString& text)
{
    return text.split(QLatin1Char('\n'));
}

// A line's hash as the record chain names it: of the line as written, with or without
// its line end.
QStringList hashes_of(const QByteArray& line)
{
    return {QString::fromLatin1(QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex()),
            QString::fromLatin1(QCryptographicHash::hash(line + '\n', QCryptographicHash::Sha256).toHex())};
}

QList<QByteArray> record_lines(const QByteArray& raw)
{
    QList<QByteArray> out = raw.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

// Sorts the lines [from, to) by slot, each slot's lines in their order; lines of no
// slot (a driver's console line, which names none) go first, in text order.
void sort_by_slot(QStringList& lines, qsizetype from, qsizetype to, bool log)
{
    if (from >= to)
        return;
    QStringList part = lines.mid(from, to - from);
    std::stable_sort(part.begin(), part.end(), [log](const QString& a, const QString& b) {
        const int sa = log ? slot_of(a.section(QLatin1Char(' '), 1)) : slot_of(a);
        const int sb = log ? slot_of(b.section(QLatin1Char(' '), 1)) : slot_of(b);
        if (sa < 0 && sb < 0)
            return a < b;
        return sa < sb;
    });
    for (qsizetype i = 0; i < part.size(); ++i)
        lines[from + i] = part[i];
}

QJsonValue sort_boards(const QJsonValue& v, const Normaliser& n)
{
    if (v.isObject()) {
        QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            it.value() = sort_boards(it.value(), n);
        return o;
    }
    if (!v.isArray())
        return v;
    QJsonArray a = v.toArray();
    QList<QPair<QString, QJsonValue>> items;
    bool boards = !a.isEmpty();
    for (const QJsonValue& e : a) {
        const QJsonValue sorted = sort_boards(e, n);
        boards = boards && sorted.isObject() && sorted.toObject().contains(QStringLiteral("record_id"));
        items << qMakePair(n.text(QString::fromUtf8(QJsonDocument(sorted.toObject()).toJson(QJsonDocument::Compact))), sorted);
    }
    if (boards)
        std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    QJsonArray out;
    for (const auto& item : items)
        out.append(item.second);
    return out;
}

} // namespace

void Normaliser::add_literal(const QString& text, const QString& shown)
{
    if (text.isEmpty())
        return;
    literals << qMakePair(text, shown);
    std::stable_sort(literals.begin(), literals.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

QString Normaliser::text(QString t) const
{
    // A literal ends where a name would: "/dev/pts/1" is not the start of "/dev/pts/12".
    for (const auto& [from, to] : literals)
        t.replace(Re(Re::escape(from) + QStringLiteral("(?![0-9A-Za-z_])")), to);
    static const QList<QPair<Re, QString>> rules = {
        // Pseudo-terminals the simulator did not list (a board put on later).
        {Re(QStringLiteral("/dev/pts/\\d+")), QStringLiteral("/dev/pts/<n>")},
        // Run log names: the local time, and a number for a second log in one second.
        {Re(QStringLiteral("log_\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d(_\\d+)?\\.txt")), QStringLiteral("log_<time>.txt")},
        // The run log's stamp, times as records and the database write them, clock times.
        {Re(QStringLiteral("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")), QStringLiteral("<time>")},
        {Re(QStringLiteral("\\d{4}-\\d\\d-\\d\\d[T ]\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d(:?\\d\\d)?)?")),
         QStringLiteral("<time>")},
        {Re(QStringLiteral("\\b\\d\\d:\\d\\d:\\d\\d\\b")), QStringLiteral("<time>")},
        // Elapsed seconds: a record's, a passed slot's word, a board line's end, a station's
        // total, and the rate that total gives.
        // (also inside a record line kept as a JSON string, its quotes escaped)
        {Re(QStringLiteral("(\"elapsed_s\\\\?\":\\s*)-?\\d+(\\.\\d+)?([eE][+-]?\\d+)?")), QStringLiteral("\\1<s>")},
        {Re(QStringLiteral("\\bOK \\d+\\.\\ds\\b")), QStringLiteral("OK <s>s")},
        {Re(QStringLiteral("^((?:<time> )?<time> PORT\\d+ \\S+ [^\\n]+?) \\d+\\.\\ds\\b"), Re::MultilineOption),
         QStringLiteral("\\1 <s>s")},
        {Re(QStringLiteral("\\bover \\d+\\.\\ds\\b")), QStringLiteral("over <s>s")},
        {Re(QStringLiteral("\\b\\d+(\\.\\d+)? boards per hour\\b")), QStringLiteral("<rate> boards per hour")},
        // A gauge that is a moment in Unix time (a station's last contact).
        {Re(QStringLiteral("^(\\w+(\\{[^}]*\\})?) 1\\d{9}(\\.\\d+)?$"), Re::MultilineOption), QStringLiteral("\\1 <unix time>")},
        // Record ids and every other UUID.
        {Re(QStringLiteral("\\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\b")),
         QStringLiteral("<uuid>")},
    };
    for (const auto& [re, to] : rules)
        t.replace(re, to);
    if (!host_name.isEmpty()) {
        // A station's default name is the host's and a hash of its folder's path.
        t.replace(Re(QStringLiteral("\\b%1-[0-9a-f]{8}\\b").arg(Re::escape(host_name))), QStringLiteral("<station>"));
        t.replace(Re(QStringLiteral("(\\\\?\")%1(\\\\?\")").arg(Re::escape(host_name))), QStringLiteral("\\1<host>\\2"));
    }
    if (!version_text.isEmpty())
        t.replace(version_text, QStringLiteral("<version>"));
    return t;
}

int slot_of(const QString& line)
{
    static const Re port(QStringLiteral("^Port(\\d+):"));
    static const Re board(QStringLiteral("^<time> PORT(\\d+) "));
    if (const auto m = port.match(line); m.hasMatch())
        return m.captured(1).toInt();
    if (const auto m = board.match(line); m.hasMatch())
        return m.captured(1).toInt() - 1;
    return -1;
}

bool is_progress_line(const QString& line)
{
    static const Re progress(QStringLiteral("^\\[\\d+(, \\d+){9}\\]$"));
    return progress.match(line).hasMatch();
}

QString Normaliser::console(const QByteArray& raw) const
{
    QStringList lines = lines_of(text(QString::fromUtf8(raw)));
    // The slots run after the run log is opened (or production is announced) and until
    // the status list (or the stop); output without either ran no slot and keeps its order.
    static const Re opened(QStringLiteral("^(log file = |producing on )"));
    static const Re closed(QStringLiteral("^(status: \\[|stopping after the current step$)"));
    qsizetype from = 0;
    qsizetype to = -1;
    for (qsizetype i = 0; i < lines.size() && to < 0; ++i) {
        if (closed.match(lines[i]).hasMatch())
            to = i;
        else if (opened.match(lines[i]).hasMatch())
            from = i + 1;
    }
    if (to < 0)
        return lines.join(QLatin1Char('\n'));
    // Progress lines come as time passes: only the last, the end of every slot, says
    // something that does not depend on it.
    QString last_progress;
    for (qsizetype i = to - 1; i >= from; --i)
        if (is_progress_line(lines[i])) {
            if (last_progress.isEmpty())
                last_progress = lines[i];
            lines.removeAt(i);
            --to;
        }
    sort_by_slot(lines, from, to, false);
    if (!last_progress.isEmpty())
        lines.insert(to, last_progress);
    return lines.join(QLatin1Char('\n'));
}

QString Normaliser::run_log(const QByteArray& raw) const
{
    QStringList lines = lines_of(text(QString::fromUtf8(raw)));
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (slot_of(lines[i].section(QLatin1Char(' '), 1)) >= 0) {
            if (first < 0)
                first = i;
            last = i;
        }
    if (first >= 0)
        sort_by_slot(lines, first, last + 1, true);
    return lines.join(QLatin1Char('\n'));
}

QString Normaliser::records(const QByteArray& raw) const
{
    const QList<QByteArray> in = record_lines(raw);
    struct Line {
        int slot;
        int board;
        QString text;
    };
    QList<Line> out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        QString line = QString::fromUtf8(in[i]);
        // The chain holds: each line names the one before, the first one the start.
        // Which slot's record came first is free, so the start and a link that holds
        // read alike; a broken link, or a start after the first line, stays as it is.
        if (i > 0)
            for (const QString& h : hashes_of(in[i - 1]))
                line.replace(h, QStringLiteral("<sha256 of the record before>"));
        else
            line.replace(QStringLiteral("\"prev_sha256\":\"start\""),
                         QStringLiteral("\"prev_sha256\":\"<sha256 of the record before>\""));
        line = text(line);
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        out << Line{o.value(QStringLiteral("slot")).toInt(99), o.value(QStringLiteral("board")).toInt(0), line};
    }
    std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) {
        return std::tie(a.slot, a.board, a.text) < std::tie(b.slot, b.board, b.text);
    });
    QString joined;
    for (const Line& l : out)
        joined += l.text + QLatin1Char('\n');
    return joined;
}

QString Normaliser::page_json(const QByteArray& raw) const
{
    const QJsonDocument doc = QJsonDocument::fromJson(raw);
    if (!doc.isObject() || doc.toJson(QJsonDocument::Compact) != raw)
        return text(QString::fromUtf8(raw));
    const QJsonObject sorted = sort_boards(doc.object(), *this).toObject();
    return text(QString::fromUtf8(QJsonDocument(sorted).toJson(QJsonDocument::Compact)));
}

QString Normaliser::rows(const QByteArray& raw, const QList<QByteArray>& record_files) const
{
    QStringList known;
    for (const QByteArray& file : record_files)
        for (const QByteArray& line : record_lines(file))
            known += hashes_of(line);
    // The order rows arrived in is the order parallel slots finished: each row's place in
    // it is free, the places together are not.
    static const Re arrived(QStringLiteral("(\"arrived\":)(\\d+)"));
    // Which slot's record started the station's chain is as free: a start reads as a
    // link, and the number of rows that start a chain is kept apart.
    static const Re start(QStringLiteral("(\\\\?\"prev_sha256\\\\?\": ?\\\\?\")start(\\\\?\")"));
    QStringList out;
    QList<qint64> places;
    int starts = 0;
    for (const QByteArray& row : record_lines(raw)) {
        QString line = QString::fromUtf8(row);
        for (const QString& h : known)
            line.replace(h, QStringLiteral("<sha256 of a record>"));
        if (line.contains(start))
            ++starts;
        line.replace(start, QStringLiteral("\\1<sha256 of a record>\\2"));
        for (auto it = arrived.globalMatch(line); it.hasNext();)
            places << it.next().captured(2).toLongLong();
        line.replace(arrived, QStringLiteral("\\1<place>"));
        out << text(line);
    }
    std::sort(out.begin(), out.end());
    if (starts > 0)
        out << QStringLiteral("rows that start a chain: %1").arg(starts);
    if (!places.isEmpty()) {
        std::sort(places.begin(), places.end());
        QStringList shown;
        for (qint64 p : places)
            shown << QString::number(p);
        out << QStringLiteral("arrived: ") + shown.join(QStringLiteral(", "));
    }
    return out.isEmpty() ? QString() : out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace golden
