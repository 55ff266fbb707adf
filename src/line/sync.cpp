#include "line/sync.h"

#include "common/console.h"
#include "common/version.h"
#include "records/record.h"
#include "records/record_chain.h"
#include "records/record_chain_state.h"
#include "records/record_retention.h"
#include "line/schema.h"
#include "line/sql_state.h"
#include "settings/safe_file.h"
#include "settings/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

#include <QDir>
#include <QFile>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::line {
namespace {

constexpr std::chrono::milliseconds lock_retry{10};

int open_journal(const QString& path)
{
    int fd;
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A read lock of the descriptor's own (not the process's, which the station's appends in
// this process share): taken once no append holds the file. False when the wait ran out.
bool read_lock(int fd) { return read_lock_own(fd, rotated_journal_lock_wait, lock_retry); }
void read_unlock(int fd) { read_unlock_own(fd); }

// A journal line of `station` (a record naming it, or naming no station, as send()
// files it): its "prev_sha256" (empty when it has none). Nothing for any other line.
std::optional<QString> own_prev(QByteArrayView line, const QString& station)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (const QString who = o.value(QStringLiteral("station")).toString(); !who.isEmpty() && who != station)
        return std::nullopt;
    const QJsonValue prev = o.value(QLatin1String(chain_key));
    return prev.isString() ? prev.toString() : QString();
}

// The "prev_sha256" of the first line of `station` in the file `fd`; nothing when it
// holds none.
std::optional<QString> first_own_prev(int fd, const QString& station)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    std::optional<QString> first;
    read_lines(fd, 0, st.st_size, [&](QByteArrayView text, qint64, qint64) {
        first = own_prev(text, station);
        return !first;
    });
    return first;
}

} // namespace

LineSync::LineSync(Config config)
    : cfg(std::move(config)),
      worker({[this] { run_rounds(); }, [this](const char* what) { ended(what); }, [this] { drop_connection(); },
              [this] { let_go(); }})
{
    conn_name = worker_connection_name("sync");
    mode_now = cfg.mode;
    if (!cfg.say)
        cfg.say = [](const QString& line) { console::out_line(line); };
    now.on = true;
    now.waiting = count_journal_lines(cfg.journal, read_cursor(cfg.journal, cfg.station));
    worker.start();
}

LineSync::~LineSync()
{
    {
        std::lock_guard g(lock);
        stopping = true;
        push_deadline = std::chrono::steady_clock::now();
    }
    wake.notify_all();
    worker.join();
}

void LineSync::record_appended(const QString& path)
{
    if (path != cfg.journal)
        return;
    {
        std::lock_guard g(lock);
        // The flag keeps the wake-up from being lost: if the worker is busy in a round, its next
        // wait sees it and returns at once.
        news = true;
    }
    wake.notify_all();
}

LineState LineSync::state() const
{
    std::lock_guard g(lock);
    return now;
}

// Does not wake the worker; the next round sees that the mode differs from the one last told and
// sends it.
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
    worker.join();
    return state().waiting == 0;
}

void LineSync::ended(const char* what)
{
    // Whatever a round throws (an allocation failure) ends this sync and nothing else:
    // the station goes on, and what the sync did not send stays in the journal past
    // the cursor for the next start. Said before the state shows it; the end holds
    // without the line too.
    QString line;
    try {
        line = QStringLiteral("line sync ended by %1; the records not sent wait in %2 for the next start")
                   .arg(QString::fromLocal8Bit(what), cfg.journal);
        cfg.say(line);
    } catch (...) {
    }
    std::lock_guard g(lock);
    now.problem = line.isEmpty() ? QStringLiteral("line sync ended") : line;
}

void LineSync::run_rounds()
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
}

bool LineSync::hold(int fd)
{
    const auto id = file_id_of(fd);
    if (!id) {
        ::close(fd);
        return false;
    }
    let_go();
    held_fd = fd;
    held_id = *id;
    return true;
}

void LineSync::let_go()
{
    if (held_fd >= 0)
        ::close(held_fd);
    held_fd = -1;
}

bool LineSync::replaced() const
{
    if (held_fd < 0)
        return false;
    const auto at_path = file_id_at(cfg.journal);
    return !at_path || *at_path != held_id;
}

qint64 LineSync::waiting_past(qint64 offset) const
{
    if (held_fd < 0)
        return count_journal_lines(cfg.journal, 0);
    qint64 n = count_journal_lines_fd(held_fd, offset);
    if (replaced())
        n += count_journal_lines(cfg.journal, 0);
    return n;
}

std::optional<FileId> LineSync::next_in_chain()
{
    // Where the chain stands: the station's last line in the held file, else the last
    // one the database took.
    std::optional<QByteArray> head;
    struct stat st {};
    if (held_fd >= 0 && ::fstat(held_fd, &st) == 0)
        read_lines(held_fd, 0, st.st_size, [&](QByteArrayView text, qint64, qint64) {
            if (own_prev(text, cfg.station))
                head = chain_digest(text);
            return true;
        });
    if (!head)
        head = sent_head;
    // The file at the path as it is now: taken as it is even when a rotation renames it
    // during the look (it is then found again beside the journal, and the files after
    // it follow it).
    const auto at_path = file_id_at(cfg.journal);
    if (!head)
        return at_path;
    // The files a rotation leaves beside the journal, as retention knows them; the held
    // file and the one at the path are not between.
    const QDir folder = QFileInfo(cfg.journal).absoluteDir();
    QString held_name = QStringLiteral("its former file");
    QStringList others;  // files with records of this station that do not go on from the head
    std::optional<FileId> next;
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        if (!former_record_file_name(cfg.journal, name))
            continue;
        const int fd = open_journal(folder.filePath(name));
        if (fd < 0)
            continue;
        const auto id = file_id_of(fd);
        std::optional<QString> prev;
        if (id && *id != held_id && id != at_path)
            prev = first_own_prev(fd, cfg.station);
        ::close(fd);
        if (id == held_id)
            held_name = name;
        if (!prev)
            continue;
        if (!next && *prev == QLatin1String(*head))
            next = id;
        else
            others << name;
    }
    if (next)
        return next;
    // The file at the path comes next. When its first record of this station names
    // another line, the chain goes on in no file here: the files of this station's
    // records beside it are named once, as what of them the database lacks stays unsent.
    std::optional<QString> at_path_prev;
    if (const int fd = open_journal(cfg.journal); fd >= 0) {
        at_path_prev = first_own_prev(fd, cfg.station);
        ::close(fd);
    }
    const QString key = QStringLiteral("%1:%2").arg(held_id.dev).arg(held_id.ino);
    if (at_path_prev && *at_path_prev != QLatin1String(*head) && !others.isEmpty() && !gap_said.contains(key)) {
        gap_said << key;
        cfg.say(QStringLiteral("the chain of station %1's records goes on from the last of %2 in no file beside %3: "
                               "%3 is read next, and the records of station %1 in %4 that the line database does "
                               "not hold stay unsent")
                    .arg(cfg.station, held_name, cfg.journal, others.join(QStringLiteral(", "))));
    }
    return at_path;
}

bool LineSync::follow(JournalCursor& cursor, QString* error)
{
    // A few tries: the file at the path may be replaced between its look and its open.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (held_fd >= 0 && (!cursor.file || *cursor.file == held_id)) {
            if (!cursor.file && replaced())
                let_go();  // a cursor of the file at the path, whatever it is now
            else
                return true;
        }
        const auto at_path = file_id_at(cfg.journal);
        if (cursor.file && at_path != cursor.file) {
            // Not at the path any more (renamed while no sync of this station ran): it is
            // looked for beside the journal, where a rotation leaves it.
            const QFileInfo journal(cfg.journal);
            const QDir folder = journal.absoluteDir();
            for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
                const QString path = folder.filePath(name);
                if (file_id_at(path) != cursor.file)
                    continue;
                if (const int fd = open_journal(path); fd >= 0 && hold(fd) && held_id == *cursor.file)
                    return true;
            }
            let_go();
            // Read again from its start rather than from an offset of another file: what
            // went out already is kept once by its record_id, nothing is skipped.
            cfg.say(QStringLiteral("the journal file that %1 names (at byte %2) is no longer beside %3: %3 is read "
                                   "from its start, and records of that file not yet sent cannot be sent")
                        .arg(cursor_path(cfg.journal, cfg.station))
                        .arg(cursor.offset)
                        .arg(cfg.journal));
            cursor = JournalCursor{0, at_path};
            QString why;
            if (!write_journal_cursor(cfg.journal, cfg.station, cursor, &why)) {
                *error = QStringLiteral("cannot write %1: %2").arg(cursor_path(cfg.journal, cfg.station), why);
                return false;
            }
        }
        if (!at_path)
            return true;  // nothing written yet
        const int fd = open_journal(cfg.journal);
        if (fd < 0)
            continue;
        if (!hold(fd))
            continue;
        if (!cursor.file) {
            // A cursor of one number becomes one of this file at once, so a rotation
            // before the next commit is still read by file.
            cursor.file = held_id;
            QString why;
            if (!write_journal_cursor(cfg.journal, cfg.station, cursor, &why)) {
                *error = QStringLiteral("cannot write %1: %2").arg(cursor_path(cfg.journal, cfg.station), why);
                return false;
            }
            return true;
        }
        if (*cursor.file == held_id)
            return true;
    }
    *error = QStringLiteral("cannot open %1").arg(cfg.journal);
    return false;
}

void LineSync::drop_connection() { close_worker_connection(conn_name, connected); }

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
        BoundedWork bound(conn_name);
        QSqlDatabase db = QSqlDatabase::database(conn_name, false);
        s = read_schema_version(db);
        if (bound.cut())
            s.error = bound.cut_reason();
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
    {
        // Where the station's chain stands in the database: the sync's own check of what
        // it sends goes on from there (not known when it cannot be read: the first record
        // is then not judged here; the database judges it).
        BoundedWork bound(conn_name);
        QSqlQuery q(QSqlDatabase::database(conn_name, false));
        q.prepare(QStringLiteral("SELECT head, chained FROM vesk_chain_head(?)"));
        q.addBindValue(cfg.station);
        if (q.exec() && q.next()) {
            chain_sent = ChainFollower(q.value(0).isNull() ? std::nullopt : std::optional(q.value(0).toString().toLatin1()),
                                       q.value(1).toBool());
            if (!q.value(0).isNull())
                sent_head = q.value(0).toString().toLatin1();
        } else
            chain_sent = ChainFollower();
    }
    return true;
}

void LineSync::went_wrong(const QString& why)
{
    pause.failed();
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

// Repeats the stored problem for records that began to wait between tries, without lengthening the
// pause.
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
    JournalCursor cursor = read_journal_cursor(cfg.journal, cfg.station);
    const auto t = std::chrono::steady_clock::now();
    QString follow_error;
    const bool followed = follow(cursor, &follow_error);
    if (refused || pause.holds(t)) {
        // Between tries: only the count of what waits is brought up to date, and said
        // when the waiting starts.
        const qint64 waiting = followed ? waiting_past(cursor.offset) : count_journal_lines(cfg.journal, 0);
        {
            std::lock_guard g(lock);
            now.waiting = waiting;
        }
        if (refused)
            return last_retry_pause;
        if (!saying_waiting && waiting > 0)
            went_wrong_again();
        return std::chrono::duration_cast<std::chrono::milliseconds>(pause.next() - t);
    }
    if (!followed) {
        went_wrong(follow_error);
        return pause;
    }
    const qint64 offset = cursor.offset;
    JournalChunk chunk;
    chunk.end = offset;
    if (held_fd >= 0)
        chunk = read_journal_fd(held_fd, offset, sync_batch_lines);
    if (!chunk.ok) {
        went_wrong(QStringLiteral("cannot read %1: %2").arg(cfg.journal, chunk.error));
        return pause;
    }
    if (chunk.lines.empty() && chunk.end == offset && replaced()) {
        // The journal was replaced under its name and its old file is read to the end: a
        // station's append still on its way into it is waited for (under the file's lock
        // every station sees the file moved away, and appends to the new one), then the
        // new file is read from its start.
        const bool locked = read_lock(held_fd);
        chunk = read_journal_fd(held_fd, offset, sync_batch_lines);
        if (locked)
            read_unlock(held_fd);
        if (chunk.ok && chunk.lines.empty()) {
            // Files rotated away between this one and the one at the path come first, in
            // the chain's order; the cursor names each while it is read.
            const std::optional<FileId> next = next_in_chain();
            let_go();
            QString why;
            if (!write_journal_cursor(cfg.journal, cfg.station, JournalCursor{0, next}, &why)) {
                went_wrong(QStringLiteral("cannot write %1: %2").arg(cursor_path(cfg.journal, cfg.station), why));
                return pause;
            }
            return std::chrono::milliseconds{0};
        }
        if (!chunk.ok) {
            went_wrong(QStringLiteral("cannot read %1: %2").arg(cfg.journal, chunk.error));
            return pause;
        }
    }
    const qint64 waiting = waiting_past(chunk.end < offset ? 0 : offset);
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
    if (!write_journal_cursor(cfg.journal, cfg.station, JournalCursor{chunk.end, held_fd >= 0 ? std::optional(held_id) : std::nullopt},
                              &error)) {
        // Sent but not marked: the next round sends them again, and the ids keep them once.
        went_wrong(QStringLiteral("cannot write %1: %2").arg(cursor_path(cfg.journal, cfg.station), error));
        return pause;
    }
    last_heartbeat = t;
    pause.succeeded();
    // Counted again: lines appended while this batch was on its way wait too.
    const qint64 left = waiting_past(chunk.end);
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

// Gives null when no database is set, the record is off or the address is bad; the last two are
// also said on the console.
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
    // The two empty members are the callbacks: lines go to the console by the constructor's
    // default, and nobody is told of committed ids.
    auto sync = std::make_shared<LineSync>(LineSync::Config{*uri, s.station, rec.file, mode, {}, {}});
    set_line_sink(sync);
    return sync;
}

} // namespace vesk::line
