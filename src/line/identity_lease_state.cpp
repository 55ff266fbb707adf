// The lease state file's text, and the owners of the numbers it holds.
#include "line/identity_lease.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace vesk::line {
namespace {

// Written at the head of the file by each lease_state_text call.
const QByteArray state_header =
    "# vesk identity numbers leased from the line database. held: leased to this station,\n"
    "# not handed out yet; open: handed out, the board not ended (number@process); report:\n"
    "# ended, not yet in the line database. Never add to held by hand: a number would be\n"
    "# given twice.\n";

#ifdef Q_OS_LINUX
// The process's start time in clock ticks since boot (/proc/PID/stat, field 22): with
// the process id it names one process, even after its id was given to another.
QString start_time(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.read(4096);
    // The name in field 2 is bracketed and may itself hold spaces or ')', so the split starts
    // after the last ')'. From "812 (a) b) S 1 ..." the first piece is "S", field 3, which puts
    // field 22 at index 19.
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
    // Blocks in order, whatever order they were leased in: the reader takes blocks out
    // of order for damage.
    std::vector<LeaseState::Block> blocks = s.held;
    std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
    for (const auto& b : blocks)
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
    // Which key already holds a number: a number is held, open or to be reported, never
    // two of them, and never twice in one.
    const auto holder = [&](quint64 n) -> const char* {
        for (const auto& b : s.held)
            if (n >= b.from && n <= b.to)
                return "held";
        for (const auto& o : s.open)
            if (o.number == n)
                return "open";
        for (const auto& r : s.report)
            if (r.number == n)
                return "report";
        return nullptr;
    };
    const auto twice = [](quint64 n, const char* where) {
        return QStringLiteral("%1 is also in %2").arg(n).arg(QLatin1StringView(where));
    };
    const auto damage = read_key_lines(text, [&](const QString& key, const QString& value) -> QString {
        if (key != QLatin1String("held") && key != QLatin1String("open") && key != QLatin1String("report"))
            return QStringLiteral("no key of a lease state");
        for (const QString& raw_item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString item = raw_item.trimmed();
            if (key == QLatin1String("held")) {
                const auto from = parse_decimal(item.section(QLatin1Char('-'), 0, 0));
                const auto to = parse_decimal(item.section(QLatin1Char('-'), 1));
                if (!from || !to || *from > *to)
                    return QStringLiteral("%1 is no block FROM-TO").arg(item);
                // Blocks are noted in order, apart from each other.
                if (!s.held.empty() && *from <= s.held.back().to)
                    return QStringLiteral("%1 does not follow %2-%3").arg(item).arg(s.held.back().from).arg(s.held.back().to);
                for (const auto& o : s.open)
                    if (o.number >= *from && o.number <= *to)
                        return twice(o.number, "open");
                for (const auto& r : s.report)
                    if (r.number >= *from && r.number <= *to)
                        return twice(r.number, "report");
                s.held.push_back({*from, *to});
            } else if (key == QLatin1String("open")) {
                const auto n = parse_decimal(item.section(QLatin1Char('@'), 0, 0));
                const QString owner = item.section(QLatin1Char('@'), 1);
                if (!n || owner.isEmpty())
                    return QStringLiteral("%1 is no NUMBER@PROCESS").arg(item);
                if (const char* where = holder(*n))
                    return twice(*n, where);
                s.open.push_back({*n, owner});
            } else {
                const auto n = parse_decimal(item.section(QLatin1Char(' '), 0, 0));
                const QString state = item.section(QLatin1Char(' '), 1).trimmed();
                if (!n || (state != QLatin1String("used") && state != QLatin1String("void") && state != QLatin1String("lost")))
                    return QStringLiteral("%1 is no NUMBER used, void or lost").arg(item);
                if (const char* where = holder(*n))
                    return twice(*n, where);
                s.report.push_back({*n, state});
            }
        }
        return {};
    });
    if (damage) {
        *why = damage->text();
        return std::nullopt;
    }
    return s;
}

QString this_process_owner()
{
    // Worked out once per process, so each number handed out carries the same text: "812.45012"
    // with a start time, "812" without.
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

// Leans towards alive: only a missing process or a different start time proves the owner gone.
bool owner_alive(const QString& owner)
{
#ifdef Q_OS_UNIX
    bool ok = false;
    const qint64 pid = owner.section(QLatin1Char('.'), 0, 0).toLongLong(&ok);
    // Zero and negative ids would make kill ask about process groups instead of one process.
    if (!ok || pid <= 0)
        return true;  // not ours to judge: never reported as lost
    // Signal 0 is only a question. A failure other than ESRCH, such as EPERM for another user's
    // process, still means that the process exists.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
#ifdef Q_OS_LINUX
    const QString start = owner.section(QLatin1Char('.'), 1);
    if (!start.isEmpty()) {
        // An unreadable start time proves nothing, so the owner then counts as alive.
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

} // namespace vesk::line
