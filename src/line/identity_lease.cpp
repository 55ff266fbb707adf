#include "line/identity_lease.h"

#include "common/console.h"
#include "line/schema.h"
#include "line/sync.h"
#include "settings/safe_file.h"
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace vesk::line {
namespace {

const QByteArray state_header =
    "# vesk identity numbers leased from the line database. held: leased to this station,\n"
    "# not handed out yet; open: handed out, the board not ended (number@process); report:\n"
    "# ended, not yet in the line database. Never add to held by hand: a number would be\n"
    "# given twice.\n";

// A lease state is a few lines; a file far larger is not one.
constexpr qint64 max_state_bytes = 1 << 22;

// Every lease of the line takes this advisory lock for its transaction: leases are a
// few a minute on a whole line, and one at a time makes a new range and its counter
// safe without any further reasoning.
constexpr qint64 lease_lock_key = 0x7665736b6c656173;  // "vesk" "leas"

std::atomic<int> connection_count{0};

#ifdef Q_OS_LINUX
// The process's start time in clock ticks since boot (/proc/PID/stat, field 22): with
// the process id it names one process, even after its id was given to another.
QString start_time(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.read(4096);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state is field 3, start time field 22.
    return fields.size() > 19 ? QString::fromLatin1(fields[19]) : QString();
}
#endif

} // namespace

QByteArray lease_state_text(const LeaseState& s)
{
    QStringList held, open, report;
    for (const auto& b : s.held)
        held << QStringLiteral("%1-%2").arg(b.from).arg(b.to);
    for (const auto& o : s.open)
        open << QStringLiteral("%1@%2").arg(o.number).arg(o.owner);
    for (const auto& r : s.report)
        report << QStringLiteral("%1 %2").arg(r.number).arg(r.state);
    const QString sep = QStringLiteral(", ");
    return state_header + QStringLiteral("held = %1\nopen = %2\nreport = %3\n")
                              .arg(held.join(sep), open.join(sep), report.join(sep))
                              .toLatin1();
}

std::optional<LeaseState> parse_lease_state(QByteArrayView text, QString* why)
{
    LeaseState s;
    int lineno = 0;
    for (const QByteArray& raw : text.toByteArray().split('\n')) {
        ++lineno;
        const QString line = QString::fromLatin1(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = line.left(eq).trimmed();
        const QStringList items = line.mid(eq + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        bool ok = eq > 0;
        for (const QString& raw_item : items) {
            const QString item = raw_item.trimmed();
            if (!ok)
                break;
            if (key == QLatin1String("held")) {
                const auto from = parse_decimal(item.section(QLatin1Char('-'), 0, 0));
                const auto to = parse_decimal(item.section(QLatin1Char('-'), 1));
                ok = from && to && *from <= *to;
                if (ok)
                    s.held.push_back({*from, *to});
            } else if (key == QLatin1String("open")) {
                const auto n = parse_decimal(item.section(QLatin1Char('@'), 0, 0));
                const QString owner = item.section(QLatin1Char('@'), 1);
                ok = n && !owner.isEmpty();
                if (ok)
                    s.open.push_back({*n, owner});
            } else if (key == QLatin1String("report")) {
                const auto n = parse_decimal(item.section(QLatin1Char(' '), 0, 0));
                const QString state = item.section(QLatin1Char(' '), 1).trimmed();
                ok = n && (state == QLatin1String("used") || state == QLatin1String("void") || state == QLatin1String("lost"));
                if (ok)
                    s.report.push_back({*n, state});
            } else {
                ok = false;
            }
        }
        if (!ok || (key != QLatin1String("held") && key != QLatin1String("open") && key != QLatin1String("report"))) {
            *why = QStringLiteral("damaged at line %1").arg(lineno);
            return std::nullopt;
        }
    }
    return s;
}

QString this_process_owner()
{
    static const QString owner = [] {
#ifdef Q_OS_UNIX
        const qint64 pid = ::getpid();
#ifdef Q_OS_LINUX
        if (const QString t = start_time(pid); !t.isEmpty())
            return QStringLiteral("%1.%2").arg(pid).arg(t);
#endif
        return QString::number(pid);
#else
        return QStringLiteral("0");
#endif
    }();
    return owner;
}

bool owner_alive(const QString& owner)
{
#ifdef Q_OS_UNIX
    bool ok = false;
    const qint64 pid = owner.section(QLatin1Char('.'), 0, 0).toLongLong(&ok);
    if (!ok || pid <= 0)
        return true;  // not ours to judge: never reported as lost
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
#ifdef Q_OS_LINUX
    const QString start = owner.section(QLatin1Char('.'), 1);
    if (!start.isEmpty()) {
        const QString now = start_time(pid);
        // Another process under the same id: the owner is gone.
        if (!now.isEmpty() && now != start)
            return false;
    }
#endif
    return true;
#else
    Q_UNUSED(owner);
    return true;
#endif
}

// --- the source

LineIdentitySource::LineIdentitySource(Config config) : cfg(std::move(config))
{
    conn_name = QStringLiteral("vesk-line-identity-%1").arg(++connection_count);
    if (!cfg.say)
        cfg.say = [](const QString& line) { console::out_line(line); };
}

LineIdentitySource::~LineIdentitySource()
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

QString LineIdentitySource::with_state(const std::function<bool(LeaseState&)>& change)
{
    IdentityStateLock held_lock(cfg.state_path);
    if (!held_lock.ok())
        return held_lock.refusal();
    LeaseState s;
    const FileRead read = read_regular_file(cfg.state_path, max_state_bytes);
    if (read.status != FileRead::Status::Missing) {
        if (read.status != FileRead::Status::Ok)
            return QStringLiteral("cannot read identity state %1: %2").arg(cfg.state_path, read.error);
        QString why;
        auto parsed = parse_lease_state(read.bytes, &why);
        if (!parsed)
            return QStringLiteral("identity state %1 is %2; no number is handed out until it is mended by hand")
                .arg(cfg.state_path, why);
        s = std::move(*parsed);
    }
    if (!change(s))
        return {};
    QString error;
    if (!replace_file(cfg.state_path, lease_state_text(s), &error))
        return QStringLiteral("cannot store identity state %1: %2").arg(cfg.state_path, error);
    return {};
}

bool LineIdentitySource::sweep_lost(LeaseState& s)
{
    bool changed = false;
    const QString me = this_process_owner();
    for (auto it = s.open.begin(); it != s.open.end();) {
        if (it->owner != me && !owner_alive(it->owner)) {
            s.report.push_back({it->number, QStringLiteral("lost")});
            it = s.open.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

quint64 LineIdentitySource::held_in_range(const LeaseState& s) const
{
    quint64 n = 0;
    for (const auto& b : s.held) {
        const quint64 from = std::max(b.from, cfg.first), to = std::min(b.to, cfg.last);
        if (from <= to)
            n += to - from + 1;
    }
    return n;
}

IdentityTake LineIdentitySource::take()
{
    IdentityTake t;
    const auto until = std::chrono::steady_clock::now() + lease_wait;
    const QString me = this_process_owner();
    // After the last wait the state is read once more: a block noted while this job
    // waited for a later round is used.
    for (bool last_look = false;; last_look = !wait_for_lease(until)) {
        std::optional<quint64> got;
        quint64 left = 0;
        const QString error = with_state([&](LeaseState& s) {
            bool changed = sweep_lost(s);
            // The lowest number held in the range: blocks are used in the order leased.
            auto best = s.held.end();
            for (auto it = s.held.begin(); it != s.held.end(); ++it) {
                const quint64 from = std::max(it->from, cfg.first);
                if (from <= std::min(it->to, cfg.last) && (best == s.held.end() || from < std::max(best->from, cfg.first)))
                    best = it;
            }
            if (best != s.held.end()) {
                const quint64 n = std::max(best->from, cfg.first);
                const LeaseState::Block b = *best;
                s.held.erase(best);
                if (b.from < n)
                    s.held.push_back({b.from, n - 1});
                if (n < b.to)
                    s.held.push_back({n + 1, b.to});
                std::sort(s.held.begin(), s.held.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
                s.open.push_back({n, me});
                got = n;
                changed = true;
            }
            left = held_in_range(s);
            return changed;
        });
        if (!error.isEmpty()) {
            // The number is not noted as gone: it was not handed out.
            t.refused = error;
            return t;
        }
        if (got) {
            if (left * 2 < cfg.block)
                poke();  // the next block is leased while this one lasts
            t.number = got;
            return t;
        }
        if (last_look)
            break;
    }
    t.refused = no_number_line();
    return t;
}

void LineIdentitySource::poke()
{
    std::lock_guard g(lock);
    if (stopping)
        return;
    ++asked;
    if (!started) {
        started = true;
        worker = std::thread([this] { run(); });
    }
    wake.notify_all();
}

bool LineIdentitySource::wait_for_lease(std::chrono::steady_clock::time_point until)
{
    std::unique_lock l(lock);
    if (stopping || used_up || std::chrono::steady_clock::now() >= until)
        return false;
    if (!started) {
        started = true;
        worker = std::thread([this] { run(); });
    }
    const quint64 mine = ++asked;
    wake.notify_all();
    if (!served.wait_until(l, until, [&] { return done >= mine || stopping; }))
        return false;
    // A round that failed says so; one that leased a block others took is asked again.
    return problem.isEmpty() && !used_up && !stopping;
}

QString LineIdentitySource::no_number_line()
{
    std::lock_guard g(lock);
    if (used_up)
        return QStringLiteral("identity numbers %1 to %2 of the line are used up: no board starts")
            .arg(cfg.first)
            .arg(cfg.last);
    return QStringLiteral("identity: this station has no number left from the line database and cannot lease more "
                          "(%1): no new board starts until the line database answers")
        .arg(problem.isEmpty() ? QStringLiteral("no answer within %1 s").arg(lease_wait.count() / 1000) : problem);
}

QString LineIdentitySource::close_open(quint64 n, const char* state)
{
    const QString error = with_state([&](LeaseState& s) {
        const auto it = std::find_if(s.open.begin(), s.open.end(), [&](const auto& o) { return o.number == n; });
        if (it == s.open.end())
            return false;
        s.open.erase(it);
        s.report.push_back({n, QString::fromLatin1(state)});
        return true;
    });
    if (error.isEmpty())
        poke();  // reported by the thread; not waited for
    return error;
}

QString LineIdentitySource::mark_used(quint64 n) { return close_open(n, "used"); }
QString LineIdentitySource::mark_void(quint64 n) { return close_open(n, "void"); }

IdentityOutlook LineIdentitySource::outlook()
{
    IdentityOutlook o;
    std::size_t reports = 0;
    o.problem = with_state([&](LeaseState& s) {
        const bool changed = sweep_lost(s);
        o.left = held_in_range(s);
        for (const auto& b : s.held)
            if (const quint64 from = std::max(b.from, cfg.first); from <= std::min(b.to, cfg.last) && (o.next == 0 || from < o.next))
                o.next = from;
        for (const auto& x : s.open)
            o.open.push_back(x.number);
        reports = s.report.size();
        return changed;
    });
    if (!o.problem.isEmpty())
        return o;
    QString line;
    {
        std::lock_guard g(lock);
        if (o.left > 0)
            line = QStringLiteral("next %1, %2 left in the blocks this station leased").arg(o.next).arg(o.left);
        else if (used_up)
            line = QStringLiteral("numbers %1 to %2 of the line are used up").arg(cfg.first).arg(cfg.last);
        else
            line = QStringLiteral("no number leased to this station yet");
        line += QStringLiteral(" (line range %1 to %2, blocks of %3)").arg(cfg.first).arg(cfg.last).arg(cfg.block);
        if (!o.open.empty()) {
            QStringList open;
            for (quint64 n : o.open)
                open << QString::number(n);
            line += QStringLiteral("; handed out without a result (in a running job, or lost to a crash): %1")
                        .arg(open.join(QStringLiteral(", ")));
        }
        if (reports > 0)
            line += QStringLiteral("; %1 to report to the line database").arg(reports);
        if (!problem.isEmpty())
            line += QStringLiteral("; line database: %1").arg(problem);
    }
    o.summary = line;
    return o;
}

QString LineIdentitySource::ready()
{
    const auto until = std::chrono::steady_clock::now() + lease_wait;
    for (bool last_look = false;; last_look = !wait_for_lease(until)) {
        quint64 left = 0;
        const QString error = with_state([&](LeaseState& s) {
            const bool changed = sweep_lost(s);
            left = held_in_range(s);
            return changed;
        });
        if (!error.isEmpty())
            return error;
        if (left > 0) {
            if (left * 2 < cfg.block)
                poke();  // enough to start; the next block is leased while the boards run
            return {};
        }
        if (last_look)
            return no_number_line();
    }
}

bool LineIdentitySource::finish(std::chrono::milliseconds limit)
{
    finish_by(std::chrono::steady_clock::now() + limit);
    if (worker.joinable())
        worker.join();
    std::size_t left = 1;
    with_state([&](LeaseState& s) {
        left = s.report.size();
        return false;
    });
    return left == 0;
}

void LineIdentitySource::finish_by(std::chrono::steady_clock::time_point until)
{
    std::size_t waiting = 0;
    with_state([&](LeaseState& s) {
        waiting = s.report.size();
        return false;
    });
    {
        std::lock_guard g(lock);
        if (stopping)
            return;
        stopping = true;  // from now on nothing starts the thread
        push_deadline = until;
        if (!started && waiting == 0)
            return;
        if (!started) {
            started = true;
            worker = std::thread([this] { run(); });
        }
        ++asked;
    }
    wake.notify_all();
}

void LineIdentitySource::run()
{
    for (;;) {
        bool finishing;
        {
            std::unique_lock l(lock);
            const auto t = std::chrono::steady_clock::now();
            if (stopping && (!push_deadline || t >= *push_deadline))
                break;
            // Reports that failed are sent again after the pause; a board that needs a
            // number asks at once.
            auto until = pause.count() > 0 ? next_try : t + idle_look;
            if (stopping && push_deadline)
                until = std::min(until, *push_deadline);
            wake.wait_until(l, std::max(until, t), [&] {
                return asked > done || (stopping && push_deadline && std::chrono::steady_clock::now() >= *push_deadline);
            });
            if (stopping && push_deadline && std::chrono::steady_clock::now() >= *push_deadline)
                break;
            finishing = stopping;
        }
        // A round that began before the stop may have missed the last marks.
        if (round() && finishing)
            break;  // nothing more to send
    }
    drop_connection();
    std::lock_guard g(lock);
    done = asked;
    served.notify_all();
}

bool LineIdentitySource::round()
{
    quint64 serving;
    bool demanded;
    bool finishing;
    {
        std::lock_guard g(lock);
        serving = asked;
        demanded = asked > done;
        finishing = stopping;
    }
    const auto end_round = [&](bool clean) {
        std::lock_guard g(lock);
        done = std::max(done, serving);
        served.notify_all();
        return clean;
    };
    Work w;
    quint64 left = 0;
    bool known_used_up;
    {
        std::lock_guard g(lock);
        known_used_up = used_up;
    }
    QString error = with_state([&](LeaseState& s) {
        const bool changed = sweep_lost(s);
        w.report = s.report;
        left = held_in_range(s);
        w.lease = !finishing && !known_used_up && left * 2 < cfg.block;
        return changed;
    });
    const auto failed = [&](const QString& why) {
        bool say = false;
        {
            std::lock_guard g(lock);
            problem = why;
            pause = next_retry_pause(pause);
            next_try = std::chrono::steady_clock::now() + pause;
            if (w.lease && !said_problem)
                say = said_problem = true;
        }
        if (say)
            cfg.say(QStringLiteral("line database %1 cannot lease identity numbers (%2): %3 left to this station; "
                                   "when they are used no new board starts")
                        .arg(cfg.uri.text, why)
                        .arg(left));
        return end_round(false);
    };
    if (!error.isEmpty())
        return failed(error);
    if (w.report.empty() && !w.lease)
        return end_round(true);
    {
        std::lock_guard g(lock);
        if (!demanded && pause.count() > 0 && std::chrono::steady_clock::now() < next_try)
            return false;
    }
    if (!connected && !connect_db(&error)) {
        drop_connection();
        return failed(error);
    }
    Leased leased;
    if (!transact(w, &leased, &error)) {
        drop_connection();
        return failed(error);
    }
    // Committed: the block is the station's once it is noted here; a stop before that
    // leaves it unused for good (a gap, never a number given twice).
    error = with_state([&](LeaseState& s) {
        for (const auto& r : w.report) {
            const auto it = std::find_if(s.report.begin(), s.report.end(),
                                         [&](const auto& x) { return x.number == r.number && x.state == r.state; });
            if (it != s.report.end())
                s.report.erase(it);
        }
        if (leased.block)
            s.held.push_back(*leased.block);
        return true;
    });
    if (!error.isEmpty()) {
        if (leased.block)
            cfg.say(QStringLiteral("identity numbers %1 to %2 leased from the line database are not used: %3")
                        .arg(leased.block->from)
                        .arg(leased.block->to)
                        .arg(error));
        return failed(error);
    }
    bool say_back = false;
    {
        std::lock_guard g(lock);
        say_back = said_problem && (leased.block || leased.used_up);
        if (say_back)
            said_problem = false;
        problem.clear();
        pause = std::chrono::milliseconds(0);
        if (leased.used_up)
            used_up = true;
    }
    if (say_back)
        cfg.say(QStringLiteral("line database %1 leases identity numbers again").arg(cfg.uri.text));
    return end_round(true);
}

bool LineIdentitySource::connect_db(QString* error)
{
    if (!open_line_db(cfg.uri, conn_name, error))
        return false;
    SchemaState s;
    {
        QSqlDatabase db = QSqlDatabase::database(conn_name, false);
        s = read_schema_version(db);
    }
    if (const auto refusal = schema_refusal(s)) {
        *error = *refusal;
        return false;
    }
    connected = true;
    return true;
}

void LineIdentitySource::drop_connection()
{
    if (connected || QSqlDatabase::contains(conn_name))
        close_line_db(conn_name);
    connected = false;
}

bool LineIdentitySource::transact(const Work& w, Leased* leased, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    QSqlQuery q(db);
    const auto failed = [&](const QSqlError& e) {
        *error = e.text().trimmed();
        if (db.isOpen())
            db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(lease_lock_key)))
        return failed(q.lastError());
    if (!w.report.empty()) {
        QJsonArray rows;
        for (const auto& r : w.report)
            rows.append(QJsonObject{{QStringLiteral("n"), QString::number(r.number)}, {QStringLiteral("s"), r.state}});
        q.prepare(QStringLiteral("INSERT INTO identity_numbers (number, state, station) "
                                 "SELECT (r->>'n')::bigint, r->>'s', ? FROM jsonb_array_elements(?::jsonb) AS r "
                                 "ON CONFLICT (number) DO NOTHING"));
        q.addBindValue(cfg.station);
        q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        if (!q.exec())
            return failed(q.lastError());
    }
    if (w.lease) {
        const qint64 first = qint64(cfg.first), last = qint64(cfg.last);
        q.prepare(QStringLiteral("SELECT first, last FROM identity_ranges WHERE int8range(first, last, '[]') && "
                                 "int8range(?, ?, '[]') AND NOT (first = ? AND last = ?) LIMIT 1"));
        for (qint64 v : {first, last, first, last})
            q.addBindValue(v);
        if (!q.exec())
            return failed(q.lastError());
        if (q.next()) {
            *error = QStringLiteral("identity range %1 to %2 overlaps the line's range %3 to %4: every station of "
                                    "the line uses the same first and last")
                         .arg(cfg.first)
                         .arg(cfg.last)
                         .arg(q.value(0).toString(), q.value(1).toString());
            db.rollback();
            return false;
        }
        q.prepare(QStringLiteral("INSERT INTO identity_ranges (first, last, next) VALUES (?, ?, ?) "
                                 "ON CONFLICT (first, last) DO NOTHING"));
        for (qint64 v : {first, last, first})
            q.addBindValue(v);
        if (!q.exec())
            return failed(q.lastError());
        q.prepare(QStringLiteral("SELECT next FROM identity_ranges WHERE first = ? AND last = ? FOR UPDATE"));
        q.addBindValue(first);
        q.addBindValue(last);
        if (!q.exec())
            return failed(q.lastError());
        if (!q.next()) {
            *error = QStringLiteral("identity range %1 to %2 is missing from the line database").arg(first).arg(last);
            db.rollback();
            return false;
        }
        const quint64 next = quint64(q.value(0).toLongLong());
        if (next > cfg.last) {
            leased->used_up = true;
        } else {
            const quint64 to = std::min(cfg.last, next + cfg.block - 1);
            q.prepare(QStringLiteral("UPDATE identity_ranges SET next = ? WHERE first = ? AND last = ?"));
            q.addBindValue(qint64(to + 1));
            q.addBindValue(first);
            q.addBindValue(last);
            if (!q.exec())
                return failed(q.lastError());
            q.prepare(QStringLiteral("INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, "
                                     "station) VALUES (?, ?, ?, ?, ?)"));
            q.addBindValue(qint64(next));
            q.addBindValue(qint64(to));
            q.addBindValue(first);
            q.addBindValue(last);
            q.addBindValue(cfg.station);
            if (!q.exec())
                return failed(q.lastError());
            leased->block = LeaseState::Block{next, to};
        }
    }
    if (!db.commit())
        return failed(db.lastError());
    return true;
}

// --- the process's sources

namespace {

struct Registry {
    std::mutex lock;
    std::map<QString, std::shared_ptr<LineIdentitySource>> sources;
};
Registry& registry()
{
    static Registry r;
    return r;
}

std::shared_ptr<IdentitySource> make_line_source(const IdentitySettings& s, const QString& folder, QString* refused)
{
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max()) - 1;
    if (s.last > largest) {
        *refused = QStringLiteral("identity source line takes numbers up to %1; last %2 lies above").arg(largest).arg(s.last);
        return nullptr;
    }
    const IniFileResult ini = load_ini_file(QDir(folder).filePath(settings_file_name));
    if (!ini.error.isEmpty()) {
        *refused = ini.error;
        return nullptr;
    }
    const LineDbSettings db = line_db_settings(ini.store);
    if (db.database.isEmpty()) {
        *refused = QStringLiteral("identity source line needs the line database: set [line] database");
        return nullptr;
    }
    QString error;
    const auto uri = parse_line_uri(db.database, &error);
    if (!uri) {
        *refused = error;
        return nullptr;
    }
    LineIdentitySource::Config c;
    c.uri = *uri;
    c.station = db.station;
    c.state_path = QDir(folder).filePath(identity_lease_state_name);
    c.first = s.first;
    c.last = s.last;
    c.block = s.block;
    const QString key = QStringList{c.state_path, QString::number(c.first), QString::number(c.last),
                                    QString::number(c.block), c.uri.text, c.station}
                            .join(QLatin1Char('\n'));
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto& source = r.sources[key];
    if (!source)
        source = std::make_shared<LineIdentitySource>(std::move(c));
    return source;
}

} // namespace

LineIdentitySources::LineIdentitySources() { set_line_identity_factory(make_line_source); }

void LineIdentitySources::finish_soon()
{
    if (until)
        return;
    // One bound for them all: the program ends within exit_push of its last board.
    until = std::chrono::steady_clock::now() + exit_push;
    Registry& r = registry();
    std::lock_guard g(r.lock);
    for (auto& [key, source] : r.sources)
        source->finish_by(*until);
}

LineIdentitySources::~LineIdentitySources()
{
    finish_soon();
    set_line_identity_factory(nullptr);
    std::map<QString, std::shared_ptr<LineIdentitySource>> sources;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        sources.swap(r.sources);
    }
    for (auto& [key, source] : sources) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        source->finish(std::max(left, std::chrono::milliseconds(0)));
    }
}

std::unique_ptr<LineIdentitySources> install_line_identity() { return std::make_unique<LineIdentitySources>(); }

} // namespace vesk::line
