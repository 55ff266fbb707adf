#include "line/sync.h"

#include "common/console.h"
#include "common/version.h"
#include "engine/record.h"
#include "line/schema.h"
#include "settings/safe_file.h"
#include "settings/settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

#include <atomic>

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

std::atomic<int> connection_count{0};

} // namespace

LineDbSettings line_db_settings(const IniStore& store)
{
    LineDbSettings s;
    s.database = store.value(line_section, QStringLiteral("database")).value_or(QString()).trimmed();
    s.station = store.value(line_section, QStringLiteral("station")).value_or(QString()).trimmed();
    if (s.station.isEmpty())
        s.station = QSysInfo::machineHostName();
    return s;
}

QString cursor_path(const QString& journal) { return journal + QStringLiteral(".line-cursor"); }

qint64 read_cursor(const QString& journal)
{
    const FileRead r = read_regular_file(cursor_path(journal), 64);
    if (r.status != FileRead::Status::Ok)
        return 0;
    bool ok = false;
    const qint64 v = QString::fromLatin1(r.bytes).trimmed().toLongLong(&ok);
    return ok && v >= 0 ? v : 0;
}

bool write_cursor(const QString& journal, qint64 offset, QString* error)
{
    return replace_file(cursor_path(journal), QByteArray::number(offset) + '\n', error);
}

std::chrono::milliseconds next_retry_pause(std::chrono::milliseconds pause)
{
    if (pause < first_retry_pause)
        return first_retry_pause;
    return std::min(pause * 2, last_retry_pause);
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
    if (offset > f.size())
        offset = c.end = 0;  // the journal was replaced by a shorter one: read it again
    if (!f.seek(offset)) {
        c.ok = false;
        c.error = f.errorString();
        return c;
    }
    qint64 at = offset;
    while (int(c.lines.size()) < max_lines) {
        QByteArray text = f.readLine(max_line_bytes + 1);
        if (text.isEmpty())
            break;
        if (!text.endsWith('\n')) {
            if (f.atEnd())
                break;  // still being written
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

// --- the sync thread

LineSync::LineSync(Config config) : cfg(std::move(config))
{
    conn_name = QStringLiteral("vesk-line-sync-%1").arg(++connection_count);
    mode_now = cfg.mode;
    if (!cfg.say)
        cfg.say = [](const QString& line) { console::out_line(line); };
    now.on = true;
    now.waiting = count_journal_lines(cfg.journal, read_cursor(cfg.journal));
    worker = std::thread([this] { run(); });
}

LineSync::~LineSync()
{
    {
        std::lock_guard g(lock);
        stopping = true;
        push_deadline = std::chrono::steady_clock::now();
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

void LineSync::record_appended(const QString& path)
{
    if (path != cfg.journal)
        return;
    {
        std::lock_guard g(lock);
        news = true;
    }
    wake.notify_all();
}

LineState LineSync::state() const
{
    std::lock_guard g(lock);
    return now;
}

void LineSync::set_mode(const QString& mode)
{
    std::lock_guard g(lock);
    mode_now = mode;
}

bool LineSync::finish(std::chrono::milliseconds limit)
{
    {
        std::lock_guard g(lock);
        stopping = true;
        push_deadline = std::chrono::steady_clock::now() + limit;
        news = true;
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
    return state().waiting == 0;
}

void LineSync::run()
{
    for (;;) {
        {
            std::lock_guard g(lock);
            if (stopping && (refused || !push_deadline || std::chrono::steady_clock::now() >= *push_deadline))
                break;
        }
        const std::chrono::milliseconds wait = round();
        std::unique_lock l(lock);
        if (stopping) {
            const auto t = std::chrono::steady_clock::now();
            // Done once nothing waits and the stations table has the last mode (the
            // records may all have gone out while the command still ran); a mode alone
            // is not worth the wait where no connection is up.
            if ((now.waiting == 0 && (mode_told == mode_now || !connected)) || refused || !push_deadline
                || t >= *push_deadline)
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*push_deadline - t);
            wake.wait_for(l, std::min(wait, left), [&] { return news; });
        } else {
            wake.wait_for(l, wait, [&] { return news || stopping; });
        }
        news = false;
    }
    drop_connection();
}

void LineSync::drop_connection()
{
    if (connected || QSqlDatabase::contains(conn_name))
        close_line_db(conn_name);
    connected = false;
}

bool LineSync::connect_db()
{
    QString error;
    if (!open_line_db(cfg.uri, conn_name, &error)) {
        drop_connection();
        went_wrong(error);
        return false;
    }
    SchemaState s;
    {
        QSqlDatabase db = QSqlDatabase::database(conn_name, false);
        s = read_schema_version(db);
    }
    if (const auto refusal = schema_refusal(s)) {
        drop_connection();
        if (!s.ok) {
            went_wrong(*refusal);
            return false;
        }
        // A schema this program cannot write: no retry would change that during this run.
        refused = true;
        {
            std::lock_guard g(lock);
            now.problem = *refusal;
        }
        cfg.say(QStringLiteral("%1; records stay in %2 and are not sent").arg(*refusal, cfg.journal));
        return false;
    }
    connected = true;
    return true;
}

void LineSync::went_wrong(const QString& why)
{
    pause = next_retry_pause(pause);
    next_try = std::chrono::steady_clock::now() + pause;
    qint64 waiting;
    {
        std::lock_guard g(lock);
        now.problem = why;
        waiting = now.waiting;
    }
    if (!saying_waiting && waiting > 0) {
        saying_waiting = true;
        say_waiting(why, waiting);
    }
}

void LineSync::went_wrong_again()
{
    QString why;
    qint64 waiting;
    {
        std::lock_guard g(lock);
        why = now.problem;
        waiting = now.waiting;
    }
    saying_waiting = true;
    say_waiting(why, waiting);
}

void LineSync::say_waiting(const QString& why, qint64 waiting)
{
    cfg.say(QStringLiteral("line database %1 cannot take records (%2): %3 record%4 waiting in %5, "
                           "production goes on")
                .arg(cfg.uri.text, why)
                .arg(waiting)
                .arg(waiting == 1 ? QString() : QStringLiteral("s"))
                .arg(cfg.journal));
}

std::chrono::milliseconds LineSync::round()
{
    const qint64 offset = read_cursor(cfg.journal);
    const auto t = std::chrono::steady_clock::now();
    if (refused || (pause.count() > 0 && t < next_try)) {
        // Between tries: only the count of what waits is brought up to date, and said
        // when the waiting starts.
        const qint64 waiting = count_journal_lines(cfg.journal, offset);
        {
            std::lock_guard g(lock);
            now.waiting = waiting;
        }
        if (refused)
            return last_retry_pause;
        if (!saying_waiting && waiting > 0)
            went_wrong_again();
        return std::chrono::duration_cast<std::chrono::milliseconds>(next_try - t);
    }
    const JournalChunk chunk = read_journal(cfg.journal, offset, sync_batch_lines);
    if (!chunk.ok) {
        went_wrong(QStringLiteral("cannot read %1: %2").arg(cfg.journal, chunk.error));
        return pause;
    }
    const qint64 waiting = count_journal_lines(cfg.journal, chunk.end < offset ? 0 : offset);
    {
        std::lock_guard g(lock);
        now.waiting = waiting;
    }
    bool mode_changed = false;
    {
        std::lock_guard g(lock);
        mode_changed = mode_told != mode_now;
    }
    if (chunk.end == offset && t - last_heartbeat < heartbeat && !mode_changed)
        return idle_look;
    if (!connected && !connect_db())
        return refused ? last_retry_pause : pause;

    QString error;
    bool data_error = false;
    const qint64 after = waiting - qint64(chunk.lines.size());
    if (!send(chunk, after, &error, &data_error)) {
        if (!data_error) {
            drop_connection();
            went_wrong(error);
            return pause;
        }
        // One record the server refuses must not hold the others: each alone, and the
        // ones refused for their own content are named and passed over.
        for (const JournalChunk::Line& line : chunk.lines) {
            JournalChunk one;
            one.lines.push_back(line);
            bool bad = false;
            if (!send(one, after, &error, &bad)) {
                if (!bad) {
                    drop_connection();
                    went_wrong(error);
                    return pause;
                }
                cfg.say(QStringLiteral("record line at byte %1 of %2 refused by the line database (%3): kept "
                                       "there, skipped")
                            .arg(line.offset)
                            .arg(cfg.journal, error));
            }
        }
    }
    if (!write_cursor(cfg.journal, chunk.end, &error)) {
        // Sent but not marked: the next round sends them again, and the ids keep them once.
        went_wrong(QStringLiteral("cannot write %1: %2").arg(cursor_path(cfg.journal), error));
        return pause;
    }
    last_heartbeat = t;
    pause = std::chrono::milliseconds{0};
    // Counted again: lines appended while this batch was on its way wait too.
    const qint64 left = count_journal_lines(cfg.journal, chunk.end);
    {
        std::lock_guard g(lock);
        now.waiting = left;
        now.last_contact = QDateTime::currentDateTimeUtc();
        now.problem.clear();
    }
    if (saying_waiting && left == 0) {
        saying_waiting = false;
        cfg.say(QStringLiteral("line database %1 took the waiting records: none waiting").arg(cfg.uri.text));
    }
    return left > 0 ? std::chrono::milliseconds{0} : idle_look;
}

bool LineSync::send(const JournalChunk& chunk, qint64 waiting_after, QString* error, bool* data_error)
{
    QJsonArray rows;
    std::vector<QString> ids;
    for (const JournalChunk::Line& line : chunk.lines) {
        QString why;
        const auto row = line.text.startsWith('\x01') ? std::nullopt : board_row(line.text, &why);
        if (!row) {
            if (why.isEmpty())
                why = QStringLiteral("longer than any record");
            const QString key = QStringLiteral("%1").arg(line.offset);
            if (!skipped_said.contains(key)) {
                skipped_said << key;
                cfg.say(QStringLiteral("record line at byte %1 of %2 cannot be read (%3): kept there, skipped")
                            .arg(line.offset)
                            .arg(cfg.journal, why));
            }
            continue;
        }
        ids.push_back(row->value(QStringLiteral("record_id")).toString());
        rows.append(*row);
    }
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    auto failed = [&](const QSqlError& e) {
        *error = e.text().trimmed();
        const QString state = e.nativeErrorCode();
        *data_error = state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23"));
        if (db.isOpen())
            db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    QSqlQuery q(db);
    if (!rows.isEmpty()) {
        q.prepare(QStringLiteral(
            "INSERT INTO boards (record_id, station, slot, board_count, mode, command, chip, image_name, image_size, "
            "image_sha256, loader_sha256, status, ok, started, ended, elapsed_s, adapter, identity, record) "
            "SELECT (r->>'record_id')::uuid, ?, (r->>'slot')::smallint, (r->>'board_count')::integer, r->>'mode', "
            "r->>'command', r->>'chip', r->>'image_name', (r->>'image_size')::bigint, r->>'image_sha256', "
            "r->>'loader_sha256', r->>'status', (r->>'ok')::boolean, (r->>'start')::timestamptz, "
            "(r->>'end')::timestamptz, (r->>'elapsed_s')::double precision, r->>'adapter', r->>'identity', "
            "r->'record' FROM jsonb_array_elements(?::jsonb) AS r ON CONFLICT (record_id) DO NOTHING"));
        q.addBindValue(cfg.station);
        q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        if (!q.exec())
            return failed(q.lastError());
    }
    QString mode;
    {
        std::lock_guard g(lock);
        mode = mode_now;
    }
    q.prepare(QStringLiteral("INSERT INTO stations AS s (name, host, app_version, last_contact, waiting, mode) "
                             "VALUES (?, ?, ?, now(), ?, ?) ON CONFLICT (name) DO UPDATE SET host = EXCLUDED.host, "
                             "app_version = EXCLUDED.app_version, last_contact = now(), waiting = EXCLUDED.waiting, "
                             "mode = EXCLUDED.mode"));
    q.addBindValue(cfg.station);
    q.addBindValue(QSysInfo::machineHostName());
    q.addBindValue(QString::fromLatin1(app_version));
    q.addBindValue(qint64(std::max<qint64>(0, waiting_after)));
    q.addBindValue(mode);
    if (!q.exec())
        return failed(q.lastError());
    if (!db.commit())
        return failed(db.lastError());
    {
        std::lock_guard g(lock);
        mode_told = mode;
    }
    if (cfg.committed && !ids.empty())
        cfg.committed(ids);
    return true;
}

std::shared_ptr<LineSync> start_line_sync(const QString& mode)
{
    const IniFileResult ini = load_ini_file(settings_file_name);
    const LineDbSettings s = line_db_settings(ini.store);
    if (s.database.isEmpty())
        return nullptr;
    const RecordSettings rec = record_settings(ini.store);
    if (!rec.enabled) {
        console::out_line(QStringLiteral("[line] database is set but the record is off ([record] enabled): "
                                         "nothing goes to the line database"));
        return nullptr;
    }
    QString error;
    const auto uri = parse_line_uri(s.database, &error);
    if (!uri) {
        console::out_line(error + QStringLiteral("; nothing goes to the line database"));
        return nullptr;
    }
    auto sync = std::make_shared<LineSync>(LineSync::Config{*uri, s.station, rec.file, mode, {}, {}});
    set_line_sink(sync);
    return sync;
}

} // namespace vesk::line
