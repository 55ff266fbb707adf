// The journal a line sync reads: its cursor, its chunks, and a record as a database row.
#include "line/sync.h"

#include "common/console.h"
#include "records/record.h"
#include "line/schema.h"
#include "settings/safe_file.h"
#include "settings/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

#include <atomic>

#include <sys/stat.h>

namespace vesk::line {
namespace {

const QString line_section = QStringLiteral("line");

// Records written before records had ids get one made from their bytes in this space.
const QUuid legacy_space{0x5b0c8f3a, 0x1d2e, 0x4f60, 0x9a, 0x7b, 0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1};

// A journal line longer than this is no record of this program (one is about 1 KiB): it
// is named and skipped rather than read whole.
constexpr qint64 max_line_bytes = 1 << 20;

// A board's identity as one searchable text: the identity's own text as shown to the
// operator ({"text": ..., "number": ...} in the record), else its number; a plain value
// as it is.
QString text_of(const QJsonValue& v)
{
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (const char* key : {"text", "number"})
            if (const QString t = text_of(o.value(QLatin1String(key))); !t.isEmpty() && !o.value(QLatin1String(key)).isObject())
                return t;
    }
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 17);
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

QJsonValue nullable(const QString& s) { return s.isEmpty() ? QJsonValue() : QJsonValue(s); }

// A whole number within [lo, hi], or null.
QJsonValue whole(const QJsonValue& v, double lo, double hi)
{
    if (!v.isDouble())
        return QJsonValue();
    const double d = v.toDouble();
    if (d != std::floor(d) || d < lo || d > hi)
        return QJsonValue();
    return QJsonValue(qint64(d));
}

QJsonValue utc_time(const QJsonValue& v)
{
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid())
        return QJsonValue();
    return t.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

LineDbSettings line_db_settings(const IniStore& store, const QString& folder)
{
    LineDbSettings s;
    s.database = store.value(line_section, QStringLiteral("database")).value_or(QString()).trimmed();
    s.station = station_name(store, folder);
    for (auto [key, field] : {std::pair{QStringLiteral("station_role"), &s.station_role},
                              std::pair{QStringLiteral("page_role"), &s.page_role}})
        if (const auto v = store.value(line_section, key); v && !v->trimmed().isEmpty())
            *field = v->trimmed();
    return s;
}

QString cursor_path(const QString& journal, const QString& station)
{
    const QString shared = journal + QStringLiteral(".line-cursor");
    if (station.isEmpty())
        return shared;
    // One cursor per station: two station folders may share one record file, and each
    // sends only its own records, so neither may move the other's cursor.
    return shared + QLatin1Char('.') + QString::fromLatin1(QUrl::toPercentEncoding(station));
}

std::optional<FileId> file_id_of(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return FileId{quint64(st.st_dev), quint64(st.st_ino)};
}

std::optional<FileId> file_id_at(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileId{quint64(st.st_dev), quint64(st.st_ino)};
}

JournalCursor read_journal_cursor(const QString& journal, const QString& station)
{
    JournalCursor c;
    FileRead r = read_regular_file(cursor_path(journal, station), 128);
    // A station's first run since cursors were per station goes on from the one cursor
    // the journal had.
    if (r.status == FileRead::Status::Missing && !station.isEmpty())
        r = read_regular_file(cursor_path(journal, {}), 128);
    if (r.status != FileRead::Status::Ok)
        return c;
    const QList<QByteArray> parts = r.bytes.simplified().split(' ');
    bool ok = false;
    const qint64 v = parts.value(0).toLongLong(&ok);
    if (!ok || v < 0)
        return c;
    c.offset = v;
    if (parts.size() == 3) {
        bool dev_ok = false;
        bool ino_ok = false;
        const FileId id{parts[1].toULongLong(&dev_ok), parts[2].toULongLong(&ino_ok)};
        if (dev_ok && ino_ok)
            c.file = id;
        else
            c.offset = 0;  // not a cursor this program wrote
    }
    return c;
}

qint64 read_cursor(const QString& journal, const QString& station)
{
    return read_journal_cursor(journal, station).offset;
}

bool write_cursor(const QString& journal, const QString& station, qint64 offset, QString* error)
{
    return replace_file(cursor_path(journal, station), QByteArray::number(offset) + '\n', error);
}

bool write_journal_cursor(const QString& journal, const QString& station, const JournalCursor& cursor, QString* error)
{
    QByteArray text = QByteArray::number(cursor.offset);
    if (cursor.file)
        text += ' ' + QByteArray::number(cursor.file->dev) + ' ' + QByteArray::number(cursor.file->ino);
    return replace_file(cursor_path(journal, station), text + '\n', error);
}

std::optional<QJsonObject> board_row(QByteArrayView line, QString* why)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        if (why)
            *why = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject r = doc.object();
    QUuid id;
    if (r.contains(QStringLiteral("record_id"))) {
        id = QUuid::fromString(r.value(QStringLiteral("record_id")).toString());
        if (id.isNull()) {
            if (why)
                *why = QStringLiteral("record_id is not a UUID");
            return std::nullopt;
        }
    } else {
        id = QUuid::createUuidV5(legacy_space, line.toByteArray());
    }
    const QJsonValue end = utc_time(r.value(QStringLiteral("end")));
    const QJsonValue status = r.value(QStringLiteral("status"));
    const QJsonValue ok = r.value(QStringLiteral("ok"));
    if (end.isNull() || !status.isString() || !ok.isBool()) {
        if (why)
            *why = QStringLiteral("no end time, status word or ok");
        return std::nullopt;
    }
    const QJsonObject image = r.value(QStringLiteral("image")).toObject();
    const QJsonObject loader = r.value(QStringLiteral("loader")).toObject();
    QString adapter;
    if (const QJsonObject a = r.value(QStringLiteral("adapter")).toObject(); !a.isEmpty()) {
        adapter = QStringLiteral("%1:%2").arg(a.value(QStringLiteral("vendor_id")).toString(),
                                              a.value(QStringLiteral("product_id")).toString());
        if (const QString sn = a.value(QStringLiteral("serial_number")).toString(); !sn.isEmpty())
            adapter += QLatin1Char(' ') + sn;
        if (adapter == QLatin1String(":"))
            adapter = a.value(QStringLiteral("location")).toString();
    }
    QJsonObject row;
    row.insert(QStringLiteral("record_id"), id.toString(QUuid::WithoutBraces));
    row.insert(QStringLiteral("station"), nullable(r.value(QStringLiteral("station")).toString()));
    row.insert(QStringLiteral("slot"), whole(r.value(QStringLiteral("slot")), 0, 32767));
    row.insert(QStringLiteral("board_count"), whole(r.value(QStringLiteral("board")), 0, 2147483647));
    row.insert(QStringLiteral("mode"), nullable(r.value(QStringLiteral("mode")).toString(QStringLiteral("batch"))));
    row.insert(QStringLiteral("command"), nullable(r.value(QStringLiteral("command")).toString()));
    row.insert(QStringLiteral("chip"), nullable(r.value(QStringLiteral("chip")).toString()));
    row.insert(QStringLiteral("image_name"), nullable(image.value(QStringLiteral("file")).toString()));
    row.insert(QStringLiteral("image_size"), whole(image.value(QStringLiteral("size")), 0, 9.0e15));
    row.insert(QStringLiteral("image_sha256"), nullable(image.value(QStringLiteral("sha256")).toString()));
    row.insert(QStringLiteral("loader_sha256"), nullable(loader.value(QStringLiteral("sha256")).toString()));
    row.insert(QStringLiteral("status"), status);
    row.insert(QStringLiteral("ok"), ok);
    row.insert(QStringLiteral("start"), utc_time(r.value(QStringLiteral("start"))));
    row.insert(QStringLiteral("end"), end);
    const QJsonValue elapsed = r.value(QStringLiteral("elapsed_s"));
    row.insert(QStringLiteral("elapsed_s"), elapsed.isDouble() ? elapsed : QJsonValue());
    row.insert(QStringLiteral("adapter"), nullable(adapter));
    row.insert(QStringLiteral("identity"), nullable(text_of(r.value(QStringLiteral("identity")))));
    QJsonObject whole_record = r;
    whole_record.insert(QStringLiteral("record_id"), id.toString(QUuid::WithoutBraces));
    row.insert(QStringLiteral("record"), whole_record);
    // The line as written (without its line end): its digest is what the station's next
    // record names, so the database keeps it byte for byte.
    QByteArrayView written = line;
    if (written.endsWith('\n'))
        written.chop(1);
    row.insert(QStringLiteral("line"), QString::fromUtf8(written));
    return row;
}

JournalChunk read_journal(const QString& journal, qint64 offset, int max_lines)
{
    JournalChunk c;
    c.end = offset;
    QFile f(journal);
    if (!f.exists())
        return c;  // nothing written yet
    if (!f.open(QIODevice::ReadOnly)) {
        c.ok = false;
        c.error = f.errorString();
        return c;
    }
    return read_journal_fd(f.handle(), offset, max_lines);
}

JournalChunk read_journal_fd(int fd, qint64 offset, int max_lines)
{
    JournalChunk c;
    c.end = offset;
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        c.ok = false;
        c.error = f.errorString();
        return c;
    }
    if (offset > f.size())
        offset = c.end = 0;  // the journal was cut short in place: read it again
    if (!f.seek(offset)) {
        c.ok = false;
        c.error = f.errorString();
        return c;
    }
    qint64 at = offset;
    while (int(c.lines.size()) < max_lines) {
        QByteArray text = f.readLine(max_line_bytes + 1);  // at most max_line_bytes
        if (text.isEmpty())
            break;
        if (!text.endsWith('\n')) {
            // Shorter than the limit: the file ended inside the line, whose end is still
            // being written (it may have come since; asking the file whether it is at
            // its end now would take such a line for a long one and pass it over).
            if (text.size() < max_line_bytes)
                break;
            // Too long to be a record: skipped to its end, named as a bad line.
            qint64 skipped = text.size();
            for (;;) {
                const QByteArray more = f.readLine(max_line_bytes + 1);
                if (more.isEmpty())
                    return c;  // no end yet
                skipped += more.size();
                if (more.endsWith('\n'))
                    break;
            }
            c.lines.push_back({at, QByteArray("\x01too long")});
            at += skipped;
            c.end = at;
            continue;
        }
        const qint64 size = text.size();
        text.chop(1);
        if (text.endsWith('\r'))
            text.chop(1);
        if (!text.trimmed().isEmpty())
            c.lines.push_back({at, std::move(text)});
        at += size;
        c.end = at;
    }
    return c;
}

qint64 count_journal_lines(const QString& journal, qint64 offset)
{
    QFile f(journal);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return count_journal_lines_fd(f.handle(), offset);
}

qint64 count_journal_lines_fd(int fd, qint64 offset)
{
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return 0;
    if (offset > f.size())
        offset = 0;
    if (!f.seek(offset))
        return 0;
    qint64 n = 0;
    char buf[65536];
    for (;;) {
        const qint64 got = f.read(buf, sizeof buf);
        if (got <= 0)
            break;
        n += std::count(buf, buf + got, '\n');
    }
    return n;
}

} // namespace vesk::line
