#include "line/identity_lease.h"

#include "common/console.h"
#include "records/run_log.h"
#include "line/sync.h"
#include "settings/safe_file.h"

#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>

namespace vesk::line {
namespace {

// A lease state is a few lines; a file far larger is not one.
constexpr qint64 max_state_bytes = 1 << 22;

// This machine's id (/etc/machine-id), as plain characters.
QString machine_id()
{
    QString id = QString::fromLatin1(QSysInfo::machineUniqueId());
    id.removeIf([](QChar c) { return !c.isLetterOrNumber(); });
    return id;
}

QString new_instance() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace

LineIdentitySource::LineIdentitySource(Config config)
    : cfg(std::move(config)),
      worker({[this] { run_rounds(); }, [this](const char* what) { ended(what); }, [this] { drop_connection(); },
              [this] {
                  std::lock_guard g(lock);
                  done = asked;
                  served.notify_all();
              }})
{
    conn_name = worker_connection_name("identity");
    if (!cfg.say)
        cfg.say = [](const QString& line) { console::out_line(line); };
    if (cfg.machine.isEmpty())
        cfg.machine = machine_id();
}

QString LineIdentitySource::folder() const
{
    if (!cfg.folder.isEmpty())
        return cfg.folder;
    // The folder the state lies in (a state reached through a link is refused in
    // with_state: a lease belongs to one instance, its folder).
    const QString dir = QFileInfo(resolve_links(cfg.state_path)).absolutePath();
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? dir : canonical;
}

bool LineIdentitySource::bind(LeaseState& s)
{
    if (s.instance.isEmpty()) {
        // The first start (or a state written before instances): the blocks it holds
        // were leased under the station's name and are taken over in the database.
        s.instance = new_instance();
        s.machine = cfg.machine;
        s.folder = folder();
        s.station.clear();
        return true;
    }
    if (s.machine == cfg.machine && s.folder == folder())
        return false;
    // A copy: nothing in it is this folder's. The other instance reports what it used.
    {
        std::lock_guard g(lock);
        copy_line = QStringLiteral("identity state %1 belongs to station instance %2 (folder %3 on machine %4): "
                                   "this folder is a copy; those numbers stay with that instance and this station "
                                   "leases its own")
                        .arg(cfg.state_path, s.instance, s.folder, s.machine);
        registered = false;
    }
    LeaseState fresh;
    fresh.instance = new_instance();
    fresh.machine = cfg.machine;
    fresh.folder = folder();
    s = std::move(fresh);
    return true;
}

LineIdentitySource::~LineIdentitySource()
{
    {
        std::lock_guard g(lock);
        stopping = true;
        push_deadline = std::chrono::steady_clock::now();
    }
    wake.notify_all();
    worker.join();
}

QString LineIdentitySource::with_state(const std::function<bool(LeaseState&)>& change, bool look)
{
    // A lease belongs to one station instance, which is its folder: a state reached
    // through a link from another folder would be two instances' at once, each taking
    // the other's for a copy. Refused, where a local state may be shared through a link.
    if (QFileInfo(cfg.state_path).isSymLink())
        return QStringLiteral("identity state %1 is a link to %2: a station leasing from the line keeps its own state "
                              "in its own folder; no number is handed out")
            .arg(cfg.state_path, resolve_links(cfg.state_path));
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
    // A file not there yet is made by the first use, not by a look at it.
    const bool bound = bind(s);
    if (!change(s) && (!bound || (look && read.status == FileRead::Status::Missing)))
        return {};
    QString error;
    if (!replace_file(cfg.state_path, lease_state_text(s), &error))
        return QStringLiteral("cannot store identity state %1: %2").arg(cfg.state_path, error);
    QString copy;
    {
        std::lock_guard g(lock);
        copy.swap(copy_line);
    }
    if (!copy.isEmpty()) {
        cfg.say(copy);
        RunLog::instance().log_print(copy);
    }
    return {};
}

void LineIdentitySource::lease_ahead(quint64 left)
{
    if (to_lease(left) == 0)
        return;
    // Half a block left: asked for at once. Above it, the thread's own look (each
    // idle_look, after its pause while the database is away) tops the reserve up, so an
    // outage is not asked about at every board.
    if (left * 2 < cfg.block) {
        poke();
        return;
    }
    std::lock_guard g(lock);
    if (stopping)
        return;
    worker.start();
}

void LineIdentitySource::poke()
{
    std::lock_guard g(lock);
    if (stopping)
        return;
    ++asked;
    worker.start();
    wake.notify_all();
}

bool LineIdentitySource::wait_for_lease(std::chrono::steady_clock::time_point until)
{
    std::unique_lock l(lock);
    if (stopping || used_up || thread_ended || std::chrono::steady_clock::now() >= until)
        return false;
    worker.start();
    const quint64 mine = ++asked;
    wake.notify_all();
    if (!served.wait_until(l, until, [&] { return done >= mine || stopping || thread_ended; }))
        return false;
    // A round that failed says so; one that leased a block others took is asked again.
    return problem.isEmpty() && !used_up && !stopping && !thread_ended;
}

// An empty `problem` means that no failure is on record and the wait simply ran out: lease_wait is
// 5 s plus 3 s, so the line says 8 s.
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
        // A number that is not open changes nothing and gives no error, so marking one twice
        // leaves a single report with the first state.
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
    }, true);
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
        if (!name_refused.isEmpty())
            line = name_refused;
        if (!refused_numbers.empty()) {
            QStringList numbers;
            for (quint64 n : refused_numbers)
                numbers << QString::number(n);
            line += QStringLiteral("; refused by the line database as another station's: %1")
                        .arg(numbers.join(QStringLiteral(", ")));
        }
    }
    o.summary = line;
    return o;
}

QString LineIdentitySource::ready()
{
    const auto until = std::chrono::steady_clock::now() + lease_wait;
    // An instance not yet known under this name waits for the line database once: a
    // name another instance holds starts nothing. One away does not stop a station that
    // still holds numbers.
    bool asked_once = false;
    for (bool last_look = false;; last_look = !wait_for_lease(until)) {
        quint64 left = 0;
        bool known = false;
        const QString error = with_state([&](LeaseState& s) {
            const bool changed = sweep_lost(s);
            left = held_in_range(s);
            known = s.station == cfg.station;
            return changed;
        });
        if (!error.isEmpty())
            return error;
        {
            std::lock_guard g(lock);
            if (!name_refused.isEmpty())
                return name_refused;
            known = known || registered;
        }
        if (left > 0 && (known || asked_once)) {
            lease_ahead(left);  // enough to start; the next block is leased while the boards run
            return {};
        }
        asked_once = true;
        if (last_look)
            return no_number_line();
    }
}

QString LineIdentitySource::available()
{
    for (bool waited = false;; waited = true) {
        quint64 left = 0;
        const QString error = with_state([&](LeaseState& s) {
            const bool changed = sweep_lost(s);
            left = held_in_range(s);
            return changed;
        });
        if (!error.isEmpty())
            return error;
        bool unknown;
        {
            std::lock_guard g(lock);
            if (!name_refused.isEmpty())
                return name_refused;
            unknown = problem.isEmpty() && !used_up;
        }
        // Each board let through holds one of the numbers until its job takes it: two
        // slots never pass for one last number.
        if (const quint64 free = unpromised(left); free > 0) {
            {
                std::lock_guard g(lock);
                promised.push_back(std::chrono::steady_clock::now());
            }
            lease_ahead(free - 1);
            return {};
        }
        // None free: a lease is asked for, and waited for once while nothing says it
        // cannot come.
        if (waited || !unknown || !wait_for_lease(std::chrono::steady_clock::now() + lease_wait)) {
            if (!waited && unknown)
                continue;  // the round ended: read what it left
            poke();
            std::lock_guard g(lock);
            if (used_up)
                return QStringLiteral("identity numbers %1 to %2 of the line are used up: no board starts")
                    .arg(cfg.first)
                    .arg(cfg.last);
            if (problem_since)
                return QStringLiteral("no identity numbers left: line database unreachable since %1")
                    .arg(problem_since->toString(QStringLiteral("HH:mm")));
            return QStringLiteral("no identity numbers left: %1")
                .arg(problem.isEmpty() ? QStringLiteral("no answer from the line database") : problem);
        }
    }
}

bool LineIdentitySource::finish(std::chrono::milliseconds limit)
{
    finish_by(std::chrono::steady_clock::now() + limit);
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
        if (!worker.started() && waiting == 0)
            return;
        worker.start();
        ++asked;
    }
    wake.notify_all();
}

void LineIdentitySource::ended(const char* what)
{
    // Whatever a round throws (an allocation failure) ends the leases of this source
    // and nothing else: the station goes on with the numbers it holds, a board that
    // waits for one is told at once, and the next start leases again. Said before a
    // waiting board hears of it; the end holds without the line too.
    QString line;
    try {
        line = QStringLiteral("identity leases from line database %1 ended by %2: this station goes on with the "
                              "numbers it holds until the next start")
                   .arg(cfg.uri.text, QString::fromLocal8Bit(what));
        cfg.say(line);
    } catch (...) {
    }
    {
        std::lock_guard g(lock);
        thread_ended = true;
        problem = line.isEmpty() ? QStringLiteral("identity leases ended") : line;
        done = asked;
    }
    served.notify_all();
}

void LineIdentitySource::run_rounds()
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
            auto until = pause.any() ? pause.next() : t + idle_look;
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
        w.lease = finishing || known_used_up ? 0 : to_lease(unpromised(left));
        w.instance = s.instance;
        w.registered = s.station == cfg.station;
        return changed;
    });
    const auto failed = [&](const QString& why) {
        bool say = false;
        {
            std::lock_guard g(lock);
            problem = why;
            if (!problem_since)
                problem_since = QDateTime::currentDateTime();
            pause.failed();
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
    bool known, refused_name;
    {
        std::lock_guard g(lock);
        known = registered || w.registered;
        refused_name = !name_refused.isEmpty();
    }
    if (refused_name)
        return end_round(false);  // nothing goes to the line under a name it refused
    if (w.report.empty() && !w.lease && known)
        return end_round(true);
    {
        std::lock_guard g(lock);
        if (!demanded && pause.holds(std::chrono::steady_clock::now()))
            return false;
    }
    if (!connected && !connect_db(&error)) {
        drop_connection();
        return failed(error);
    }
    Leased leased;
    if (!transact(w, &leased, &error)) {
        drop_connection();
        if (!leased.name_refusal.isEmpty()) {
            // Said where it stops the start (or the next board), not here.
            std::lock_guard g(lock);
            name_refused = problem = leased.name_refusal;
            done = std::max(done, serving);
            served.notify_all();
            return false;
        }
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
        // A state made anew meanwhile is another instance's: the block stays unused.
        if (s.instance != w.instance)
            return true;
        if (leased.block)
            s.held.push_back(*leased.block);
        s.station = cfg.station;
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
        problem_since.reset();
        registered = true;
        pause.succeeded();
        if (leased.used_up)
            used_up = true;
        for (const Refused& r : leased.refused)
            refused_numbers.push_back(r.number);
    }
    if (!leased.refused.empty()) {
        QStringList numbers;
        for (const Refused& r : leased.refused)
            numbers << (r.holder.isEmpty() ? QStringLiteral("%1 (%2, leased to no station instance)").arg(r.number).arg(r.state)
                                           : QStringLiteral("%1 (%2, leased to station instance %3)")
                                                 .arg(r.number)
                                                 .arg(r.state, r.holder));
        const QString line = QStringLiteral("identity numbers this station reported are refused by the line database "
                                            "as another station's: %1; the boards that hold them must be checked")
                                 .arg(numbers.join(QStringLiteral(", ")));
        cfg.say(line);
        RunLog::instance().log_print(line);
    }
    if (say_back)
        cfg.say(QStringLiteral("line database %1 leases identity numbers again").arg(cfg.uri.text));
    return end_round(true);
}

} // namespace vesk::line
