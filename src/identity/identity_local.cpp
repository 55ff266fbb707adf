// The station's own identity source: a state file beside the settings file, changed
// under its lock and on the disk before a number leaves it, with the station's records
// as its floor.
#include "identity/identity.h"

#include "identity/identity_floor.h"
#include "settings/safe_file.h"

#include <QFile>
#include <QHash>
#include <QLockFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

// Within one process the slots share the file lock's holder; QLockFile guards only
// between processes.
std::mutex& process_lock()
{
    static std::mutex m;
    return m;
}

struct State {
    quint64 next = 0;
    std::vector<quint64> open;
};

const QString state_header = QStringLiteral(
    "# vesk identity numbers: next is the next number handed out, open the numbers\n"
    "# handed out whose board has not ended. Never lower next: a number would be given twice.\n");

QString state_text(const State& s)
{
    QStringList open;
    for (quint64 n : s.open)
        open << QString::number(n);
    return state_header + QStringLiteral("next = %1\nopen = %2\n").arg(s.next).arg(open.join(QStringLiteral(", ")));
}

// The state as the file holds it; a missing file is the start of the range.
std::optional<State> read_state(const QString& path, quint64 first, QString* error)
{
    State s;
    s.next = first;
    const FileRead read = read_regular_file(path, 1 << 20);
    if (read.status == FileRead::Status::Missing)
        return s;
    if (read.status != FileRead::Status::Ok) {
        *error = QStringLiteral("cannot read identity state %1: %2").arg(path, read.error);
        return std::nullopt;
    }
    std::optional<quint64> next;
    const auto damage = read_key_lines(read.bytes, [&](const QString& key, const QString& value) -> QString {
        if (key == QLatin1StringView("next")) {
            next = parse_decimal(value);
            if (!next)
                return QStringLiteral("%1 is not a number").arg(value);
            if (!s.open.empty() && s.open.back() >= *next)
                return QStringLiteral("it lies at or below the open number %1").arg(s.open.back());
            return {};
        }
        if (key == QLatin1StringView("open")) {
            for (const QString& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const auto n = parse_decimal(item.trimmed());
                if (!n)
                    return QStringLiteral("%1 is not a number").arg(item.trimmed());
                // Numbers are handed out upwards and noted in that order.
                if (!s.open.empty() && *n <= s.open.back())
                    return QStringLiteral("%1 follows %2").arg(*n).arg(s.open.back());
                // Every number handed out lies below next.
                if (next && *n >= *next)
                    return QStringLiteral("%1 lies at or above next %2").arg(*n).arg(*next);
                s.open.push_back(*n);
            }
            return {};
        }
        return QStringLiteral("no key of an identity state");
    });
    if (damage) {
        // A damaged state is never guessed at: a wrong next would give numbers twice.
        *error = QStringLiteral("identity state %1 is %2; no number is handed out until it is mended by hand")
                     .arg(path, damage->text());
        return std::nullopt;
    }
    if (!next) {
        *error = QStringLiteral("identity state %1 has no next number; no number is handed out until it is mended "
                                "by hand")
                     .arg(path);
        return std::nullopt;
    }
    s.next = std::max(*next, first);
    return s;
}

// Holds the state file's lock (both the process's and the file's) for one change.
// On Unix an flock on a lock file that stays: the system drops it with the process that
// held it, at whatever moment that process is killed, so a dead holder never blocks the
// next (a lock file made and filled by its holder can be left empty by a kill between
// the two, which no other process can then tell from a live holder's).
//
// The lock lies beside the file at the end of the state's chain of links, where the
// state is replaced: two folders whose state is a link to one file share one lock, as
// they share the numbers. A state with a second hard link is refused: its first
// replacement would part the names, each then handing out the same numbers.
class StateLock {
public:
    explicit StateLock(const QString& path) : guard(process_lock())
    {
#ifdef Q_OS_UNIX
        const auto until = std::chrono::steady_clock::now() + LocalIdentitySource::lock_wait;
        for (;;) {
            target = resolve_links(path);
            name = target + QStringLiteral(".lock");
            if (!lock_until(until))
                return;
            // A link changed while the lock was awaited: the lock of the file it names now.
            if (resolve_links(path) == target)
                break;
            ::close(fd);
            fd = -1;
            if (std::chrono::steady_clock::now() >= until) {
                busy = true;
                return;
            }
        }
        struct stat st {};
        if (::stat(QFile::encodeName(target).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            linked = int(st.st_nlink);
            return;
        }
        held = true;
#else
        target = resolve_links(path);
        name = target + QStringLiteral(".lock");
        file.emplace(name);
        held = file->tryLock(int(LocalIdentitySource::lock_wait.count()));
        busy = !held && file->error() == QLockFile::LockFailedError;
#endif
    }
    ~StateLock()
    {
#ifdef Q_OS_UNIX
        if (fd >= 0)
            ::close(fd);  // drops the lock
#endif
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    QString refusal() const
    {
        if (busy)
            return QStringLiteral("identity state is locked by another program for more than %1 s")
                .arg(LocalIdentitySource::lock_wait.count() / 1000);
        if (linked)
            return QStringLiteral("identity state %1 has %2 hard links; no number is handed out: give each station "
                                  "its own state, or link the others to it with symbolic links")
                .arg(target)
                .arg(linked);
        return QStringLiteral("cannot lock the identity state %1 (%2)")
            .arg(name, error.isEmpty() ? folder_write_problem(name) : error);
    }
    bool ok() const { return held; }
    const QString& file_name() const { return target; }

private:
#ifdef Q_OS_UNIX
    bool lock_until(std::chrono::steady_clock::time_point until)
    {
        fd = ::open(QFile::encodeName(name).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            if (std::chrono::steady_clock::now() >= until) {
                busy = true;
                return false;
            }
            std::this_thread::sleep_for(lock_retry);
        }
        return true;
    }
#endif
    // Between two tries of a busy lock: a holder keeps it for a few milliseconds.
    static constexpr std::chrono::milliseconds lock_retry{5};
    std::lock_guard<std::mutex> guard;
    QString target;
    QString name;
    QString error;
    bool held = false;
    bool busy = false;
    int linked = 0;
#ifdef Q_OS_UNIX
    int fd = -1;
#else
    std::optional<QLockFile> file;
#endif
};

} // namespace

QString KeyLineDamage::text() const
{
    if (key.isEmpty())
        return QStringLiteral("damaged at line %1 (%2)").arg(line).arg(why);
    return QStringLiteral("damaged at line %1 (key %2: %3)").arg(line).arg(key, why);
}

std::optional<KeyLineDamage> read_key_lines(QByteArrayView text,
                                            const std::function<QString(const QString& key, const QString& value)>& take)
{
    int lineno = 0;
    QHash<QString, int> seen;
    for (const QByteArray& raw : text.toByteArray().split('\n')) {
        ++lineno;
        const QString line = QString::fromLatin1(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return KeyLineDamage{lineno, {}, QStringLiteral("no key = value")};
        const QString key = line.left(eq).trimmed();
        if (const auto it = seen.constFind(key); it != seen.constEnd())
            return KeyLineDamage{lineno, key, QStringLiteral("it repeats line %1").arg(*it)};
        seen.insert(key, lineno);
        if (QString why = take(key, line.mid(eq + 1).trimmed()); !why.isEmpty())
            return KeyLineDamage{lineno, key, why};
    }
    return std::nullopt;
}

struct IdentityStateLock::Held {
    explicit Held(const QString& path) : lock(path) {}
    StateLock lock;
};

IdentityStateLock::IdentityStateLock(const QString& state_path) : held(std::make_unique<Held>(state_path)) {}
IdentityStateLock::~IdentityStateLock() = default;
bool IdentityStateLock::ok() const { return held->lock.ok(); }
QString IdentityStateLock::refusal() const { return held->lock.refusal(); }

LocalIdentitySource::LocalIdentitySource(QString state_path, quint64 first, quint64 last, QString records)
    : path(std::move(state_path)), first(first), last(last), records(std::move(records))
{
}

QString LocalIdentitySource::below_records(const QString& state_file, quint64 next)
{
    if (records.isEmpty())
        return {};
    const RecordFloor floor = record_floor(records, first, last);
    if (!floor.error.isEmpty())
        return QStringLiteral("%1; no identity number is handed out without its records").arg(floor.error);
    if (!floor.highest || *floor.highest < next)
        return {};
    // Restored from a copy, deleted or copied back: every number from next up to the
    // records' highest may be on a board already.
    return QStringLiteral("identity state %1 gives next %2, but the records in %3 reached number %4: no number is "
                          "handed out; if no other station uses this state, set next = %5 in it")
        .arg(state_file)
        .arg(next)
        .arg(records)
        .arg(*floor.highest)
        .arg(*floor.highest + 1);
}

IdentityTake LocalIdentitySource::take()
{
    IdentityTake t;
    StateLock lock(path);
    if (!lock.ok()) {
        t.refused = lock.refusal();
        return t;
    }
    const QString& file = lock.file_name();
    auto state = read_state(file, first, &t.refused);
    if (!state)
        return t;
    if (state->next > last) {
        t.refused = QStringLiteral("identity numbers %1 to %2 are used up").arg(first).arg(last);
        return t;
    }
    if (t.refused = below_records(file, state->next); !t.refused.isEmpty())
        return t;
    const quint64 n = state->next;
    state->next = n + 1;
    state->open.push_back(n);
    // The number leaves only once the file that says it is gone is on the disk.
    QString error;
    if (!replace_file(file, state_text(*state).toLatin1(), &error)) {
        t.refused = QStringLiteral("cannot store identity state %1: %2").arg(file, error);
        return t;
    }
    t.number = n;
    return t;
}

QString LocalIdentitySource::close_open(quint64 n)
{
    StateLock lock(path);
    if (!lock.ok())
        return lock.refusal();
    const QString& file = lock.file_name();
    QString error;
    auto state = read_state(file, first, &error);
    if (!state)
        return error;
    const auto it = std::find(state->open.begin(), state->open.end(), n);
    if (it == state->open.end())
        return {};
    state->open.erase(it);
    if (!replace_file(file, state_text(*state).toLatin1(), &error))
        return QStringLiteral("cannot store identity state %1: %2").arg(file, error);
    return {};
}

QString LocalIdentitySource::mark_used(quint64 n) { return close_open(n); }
// A void number is never handed out again: next already lies above it. The record
// says it is void; the state only forgets it was open.
QString LocalIdentitySource::mark_void(quint64 n) { return close_open(n); }

IdentityOutlook LocalIdentitySource::outlook()
{
    IdentityOutlook o;
    StateLock lock(path);
    if (!lock.ok()) {
        o.problem = lock.refusal();
        return o;
    }
    auto state = read_state(lock.file_name(), first, &o.problem);
    if (!state)
        return o;
    if (state->next <= last)
        if (o.problem = below_records(lock.file_name(), state->next); !o.problem.isEmpty())
            return o;
    o.next = state->next;
    o.left = state->next > last ? 0 : last - state->next + 1;
    o.open = state->open;
    return o;
}

} // namespace vesk
