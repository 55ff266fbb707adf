#include "records/record_retention.h"

#include "common/console.h"
#include "records/line_sink.h"
#include "records/record.h"
#include "records/record_chain_state.h"
#include "records/run_log.h"
#include "settings/profile.h"
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

#ifndef Q_OS_WIN

// Records asked of the line database at once: one statement of a few thousand ids
// answers in milliseconds, well inside the station's statement limit.
constexpr std::size_t held_question_lines = 2000;
// The end of a file is looked at first: its last record tells an old file from a recent
// one without reading it all.
constexpr qint64 tail_bytes = 64 * 1024;
// A writer's append holds the file's lock for milliseconds; its own bound on the lock is
// 5 s. A file whose lock is not had by then is left for the next pass.
constexpr std::chrono::milliseconds file_lock_wait{5000};
constexpr std::chrono::milliseconds file_lock_retry{10};

// A record line: a JSON object with its end time, status word and result, as the line
// sync takes it. Its end time (UTC), or nothing for a line that is no record.
struct RecordFacts {
    QDateTime end;
    QString station;
};
std::optional<RecordFacts> record_facts(QByteArrayView line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QDateTime end = QDateTime::fromString(o.value(QStringLiteral("end")).toString(), Qt::ISODateWithMs);
    if (!end.isValid() || !o.value(QStringLiteral("status")).isString() || !o.value(QStringLiteral("ok")).isBool())
        return std::nullopt;
    if (o.contains(QStringLiteral("record_id"))
        && QUuid::fromString(o.value(QStringLiteral("record_id")).toString()).isNull())
        return std::nullopt;
    return RecordFacts{end.toUTC(), o.value(QStringLiteral("station")).toString()};
}

// Every line of `fd` up to `size`, in order; false when one has no line end (still
// being written, or cut short: not a record) or is too long, or the file cannot be read.
bool each_line(int fd, qint64 size, const std::function<bool(QByteArrayView line)>& take)
{
    const LinesRead r = read_lines(fd, 0, size, [&](QByteArrayView line, qint64, qint64) { return take(line); });
    return r.read && !r.stopped && !r.long_lines && !r.unfinished;
}

bool lock_for_reading(int fd) { return read_lock_own(fd, file_lock_wait, file_lock_retry); }

// What a look at a candidate found.
struct Candidate {
    bool records = false;  // every line a record, one at least of this station
    bool others = false;   // records of another station among them
    QDateTime last_end;
    qint64 size = 0;
};

// The end time of the last complete line of `fd`; nothing when the tail holds no whole
// record (then the file is read whole).
std::optional<QDateTime> last_end(int fd, qint64 size)
{
    const qint64 n = std::min(tail_bytes, size);
    QByteArray tail(qsizetype(n), Qt::Uninitialized);
    if (n == 0 || !read_bytes_at(fd, tail.data(), n, size - n) || !tail.endsWith('\n'))
        return std::nullopt;
    tail.chop(1);
    const qsizetype nl = tail.lastIndexOf('\n');
    if (nl < 0 && n < size)
        return std::nullopt;
    const auto facts = record_facts(QByteArrayView(tail).sliced(nl + 1));
    return facts ? std::optional(facts->end) : std::nullopt;
}

class Pass {
public:
    Pass(const RetentionSettings& s, const RecordsHeld& held, const QDateTime& now, const RetentionStop& stop)
        : s(s), held(held), limit(now.toUTC().addDays(-s.keep_days)), stop(stop)
    {
    }

    QStringList record_files()
    {
        QStringList removed;
        const QFileInfo live(s.record_file);
        const QDir dir = live.absoluteDir();
        struct stat live_st {};
        const bool live_there = ::stat(QFile::encodeName(live.absoluteFilePath()).constData(), &live_st) == 0;
        for (const QString& name : dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
            if (stop && stop())
                break;
            if (!former_record_file_name(s.record_file, name))
                continue;
            if (consider(dir.filePath(name), live_there ? &live_st : nullptr))
                removed << name;
        }
        return removed;
    }

private:
    // Removes `path` when it is one of the station's former record files, old enough
    // and (with the line) in the line database.
    bool consider(const QString& path, const struct stat* live)
    {
        const QByteArray native = QFile::encodeName(path);
        int fd;
        do
            fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return false;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            return false;
        // The live record file under another name (a hard link) is the live file.
        if (live && st.st_dev == live->st_dev && st.st_ino == live->st_ino)
            return false;
        // Recent by its last record: left without reading the rest.
        if (const auto end = last_end(fd, st.st_size); end && *end >= limit)
            return false;
        if (!lock_for_reading(fd))
            return false;
        const Candidate c = look(fd, st.st_size);
        if (!c.records || c.last_end >= limit || (c.others && !s.line_on))
            return false;
        if (s.line_on && !all_held(fd, c.size))
            return false;
        // Still the file looked at, whole, at its name: a line that came meanwhile (a
        // station that had not yet seen it renamed) keeps it.
        struct stat now {};
        struct stat named {};
        if (::fstat(fd, &now) != 0 || now.st_size != c.size || now.st_nlink == 0
            || ::lstat(native.constData(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            return false;
        return ::unlink(native.constData()) == 0;
    }

    Candidate look(int fd, qint64 size)
    {
        Candidate c;
        c.size = size;
        bool mine = false;
        bool all = true;
        const bool whole = each_line(fd, size, [&](QByteArrayView line) {
            if (line.trimmed().isEmpty())
                return true;
            const auto facts = record_facts(line);
            if (!facts) {
                all = false;
                return false;
            }
            if (!c.last_end.isValid() || facts->end > c.last_end)
                c.last_end = facts->end;
            if (facts->station == s.station)
                mine = true;
            else
                c.others = true;
            return true;
        });
        c.records = whole && all && mine;
        return c;
    }

    bool all_held(int fd, qint64 size)
    {
        if (cannot_ask || !held)
            return false;
        std::vector<QByteArray> lines;
        bool ok = true;
        auto ask = [&] {
            if (lines.empty())
                return true;
            if (stop && stop())
                return false;
            QString why;
            const auto answer = held(lines, &why);
            lines.clear();
            if (!answer)
                cannot_ask = true;  // not asked again this pass: each try costs its bound
            return answer.value_or(false);
        };
        const bool whole = each_line(fd, size, [&](QByteArrayView line) {
            if (line.trimmed().isEmpty())
                return true;
            lines.push_back(line.toByteArray());
            if (lines.size() >= held_question_lines && !ask())
                ok = false;
            return ok;
        });
        return whole && ok && ask();
    }

    const RetentionSettings& s;
    const RecordsHeld& held;
    QDateTime limit;
    const RetentionStop& stop;
    bool cannot_ask = false;
};

#endif

} // namespace

bool former_record_file_name(const QString& record_file, const QString& name)
{
    const QFileInfo live(record_file);
    // Renamed away beside it: its name still starts like the record file's; the line
    // sync's cursors, the chain states and files in the making never count.
    return name != live.fileName() && name.startsWith(live.baseName())
        && !name.startsWith(live.fileName() + QStringLiteral(".line-cursor"))
        && !name.startsWith(live.fileName() + QStringLiteral(".chain.")) && !name.startsWith(QLatin1Char('.'));
}

std::optional<RetentionSettings> retention_settings(const IniStore& store, const QString& folder)
{
    const RecordSettings rec = record_settings(store);
    if (!rec.enabled || !rec.keep_days)
        return std::nullopt;
    RetentionSettings s;
    s.keep_days = *rec.keep_days;
    s.record_file = rec.file;
    s.station = station_name(store, folder);
    s.line_on = !store.value(QStringLiteral("line"), QStringLiteral("database")).value_or(QString()).trimmed().isEmpty();
    const QDir base(folder.isEmpty() ? QDir::currentPath() : folder);
    const QString logs = store.value(QStringLiteral("log"), QStringLiteral("folder")).value_or(QString()).trimmed();
    s.log_folder = logs.isEmpty() ? base.absolutePath() : base.absoluteFilePath(logs);
    bool ok = false;
    const int log_days = store.value(QStringLiteral("log"), QStringLiteral("keep_days")).value_or(QString()).trimmed().toInt(&ok);
    s.log_days = ok && log_days > 0 ? log_days : s.keep_days;
    return s;
}

RecordsHeld line_records_held()
{
    return [](const std::vector<QByteArray>& lines, QString* why) -> std::optional<bool> {
        const auto sink = line_sink();
        if (!sink) {
            if (why)
                *why = QStringLiteral("no line database connection in this run");
            return std::nullopt;
        }
        return sink->records_held(lines, why);
    };
}

RetentionResult retention_pass(const RetentionSettings& s, const RecordsHeld& held, const QDateTime& now,
                               const RetentionStop& stop)
{
    RetentionResult r;
#ifndef Q_OS_WIN
    Pass pass(s, held, now, stop);
    r.record_files = pass.record_files();
#else
    (void)held;  // record files are kept where their locks and inodes cannot be looked at
#endif
    if (!(stop && stop()))
        r.run_logs = RunLog::instance().remove_logs_older_than(s.log_folder, s.log_days, now);
    return r;
}

QString retention_line(const RetentionSettings& s, const RetentionResult& r)
{
    QStringList parts;
    if (!r.record_files.isEmpty())
        parts << QStringLiteral("%1 record file%2 whose records ended more than %3 days ago%4 (%5)")
                     .arg(r.record_files.size())
                     .arg(r.record_files.size() == 1 ? QString() : QStringLiteral("s"))
                     .arg(s.keep_days)
                     .arg(s.line_on ? QStringLiteral(", every record of them in the line database") : QString())
                     .arg(r.record_files.join(QStringLiteral(", ")));
    if (r.run_logs > 0)
        parts << QStringLiteral("%1 run log%2 older than %3 days")
                     .arg(r.run_logs)
                     .arg(r.run_logs == 1 ? QString() : QStringLiteral("s"))
                     .arg(s.log_days);
    if (parts.isEmpty())
        return {};
    return QStringLiteral("[record] keep_days = %1: removed %2").arg(s.keep_days).arg(parts.join(QStringLiteral(" and ")));
}

RecordRetention::RecordRetention(RetentionSettings s, bool daily, RecordsHeld held)
    : settings(std::move(s)), daily(daily), held(std::move(held))
{
    worker = std::thread([this] { run(); });
}

RecordRetention::~RecordRetention() { stop(); }

void RecordRetention::stop()
{
    {
        std::lock_guard g(lock);
        stopping = true;
    }
    wake.notify_all();
    std::lock_guard j(join_lock);  // a station's stop and its end may both come here
    if (worker.joinable())
        worker.join();
}

void RecordRetention::run()
{
    const RetentionStop stop = [this] {
        std::lock_guard g(lock);
        return stopping;
    };
    for (;;) {
        const RetentionResult r = retention_pass(settings, held, QDateTime::currentDateTimeUtc(), stop);
        if (const QString line = retention_line(settings, r); !line.isEmpty()) {
            console::out_line(line);
            RunLog::instance().log_print(line);
        }
        std::unique_lock l(lock);
        if (!daily || wake.wait_for(l, interval, [&] { return stopping; }))
            return;
    }
}

std::shared_ptr<RecordRetention> start_record_retention(bool daily)
{
    const EffectiveSettings e = load_effective_settings(settings_file_name);
    if (e.file.status != IniFileResult::Status::Ok)
        return nullptr;
    auto s = retention_settings(e.file.store);
    if (!s)
        return nullptr;
    return std::make_shared<RecordRetention>(std::move(*s), daily);
}

} // namespace vesk
