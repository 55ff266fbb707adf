// The lease transaction: reports and a new block in one transaction under the line's lock.
#include "line/identity_lease.h"

#include "line/schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <limits>
#include <set>

namespace vesk::line {
namespace {

// Every lease of the line takes this advisory lock for its transaction: leases are a
// few a minute on a whole line, and one at a time makes a new range and its counter
// safe without any further reasoning.
constexpr qint64 lease_lock_key = 0x7665736b6c656173;  // "vesk" "leas"

} // namespace

bool LineIdentitySource::connect_db(QString* error)
{
    if (!open_line_db(cfg.uri, conn_name, error))
        return false;
    SchemaState s;
    {
        BoundedWork bound(conn_name);
        QSqlDatabase db = QSqlDatabase::database(conn_name, false);
        s = read_schema_version(db);
        if (bound.cut())
            s.error = bound.cut_reason();
    }
    if (const auto refusal = schema_refusal(s)) {
        *error = *refusal;
        return false;
    }
    connected = true;
    return true;
}

void LineIdentitySource::drop_connection() { close_worker_connection(conn_name, connected); }

bool LineIdentitySource::transact(const Work& w, Leased* leased, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    BoundedWork bound(conn_name);
    QSqlQuery q(db);
    const auto failed = [&](const QSqlError& e) {
        *error = bound.cut() ? bound.cut_reason() : first_error_line(e);
        if (db.isOpen())
            db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(lease_lock_key)))
        return failed(q.lastError());
    // The instance under its name: a name another instance holds is refused whole. Else
    // the instance is stored, and blocks leased under this name before leases had an
    // instance become this instance's.
    q.prepare(QStringLiteral("SELECT holder_instance, holder_machine, holder_folder FROM vesk_claim_instance(?, ?, ?, ?)"));
    for (const QString& v : {cfg.station, w.instance, cfg.machine, folder()})
        q.addBindValue(v);
    if (!q.exec())
        return failed(q.lastError());
    if (q.next()) {
        leased->name_refusal = QStringLiteral("station name %1 is held by station instance %2 (folder %3 on machine %4); "
                                              "this station instance %5 (folder %6 on machine %7) cannot use it: set "
                                              "[line] station to a name of its own")
                                   .arg(cfg.station, q.value(0).toString(), q.value(2).toString(),
                                        q.value(1).toString(), w.instance, folder(), cfg.machine);
        *error = leased->name_refusal;
        db.rollback();
        return false;
    }

    if (!w.report.empty()) {
        QJsonArray rows;
        for (const auto& r : w.report)
            rows.append(QJsonObject{{QStringLiteral("n"), QString::number(r.number)}, {QStringLiteral("s"), r.state}});
        // Each report with the lease its number lies in and a report already stored.
        q.prepare(QStringLiteral(
            "SELECT r.n, r.s, l.lease_first, l.lease_last, coalesce(l.instance, ''), x.state IS NOT NULL, "
            "coalesce(x.instance, '') FROM (SELECT (e->>'n')::bigint AS n, e->>'s' AS s FROM "
            "jsonb_array_elements(?::jsonb) AS e) AS r LEFT JOIN identity_leases l ON r.n BETWEEN l.lease_first AND "
            "l.lease_last LEFT JOIN identity_numbers x ON x.number = r.n"));
        q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        if (!q.exec())
            return failed(q.lastError());
        QJsonArray mine, refused;
        std::set<quint64> seen;
        while (q.next()) {
            const quint64 n = quint64(q.value(0).toLongLong());
            const QString state = q.value(1).toString();
            const QString holder = q.value(4).toString();
            const bool stored = q.value(5).toBool();
            const QString stored_by = q.value(6).toString();
            if (!seen.insert(n).second)
                continue;
            QString reason;
            if (stored) {
                // Sent again after an answer that did not arrive: already in.
                if (stored_by == w.instance || (stored_by.isEmpty() && holder == w.instance))
                    continue;
                reason = QStringLiteral("reported already by another station instance");
            } else if (holder != w.instance) {
                reason = holder.isEmpty() ? QStringLiteral("leased to no station instance")
                                          : QStringLiteral("leased to another station instance");
            }
            if (reason.isEmpty()) {
                mine.append(QJsonObject{{QStringLiteral("n"), QString::number(n)},
                                        {QStringLiteral("s"), state},
                                        {QStringLiteral("f"), q.value(2).toString()},
                                        {QStringLiteral("l"), q.value(3).toString()}});
            } else {
                refused.append(QJsonObject{{QStringLiteral("n"), QString::number(n)},
                                           {QStringLiteral("s"), state},
                                           {QStringLiteral("h"), holder},
                                           {QStringLiteral("r"), reason}});
                leased->refused.push_back({n, state, holder});
            }
        }
        // The key refuses any other: a number outside this instance's leases, or twice.
        if (!mine.isEmpty() || !refused.isEmpty()) {
            q.prepare(QStringLiteral("SELECT vesk_report_numbers(?, ?, ?::jsonb, ?::jsonb)"));
            q.addBindValue(cfg.station);
            q.addBindValue(w.instance);
            q.addBindValue(QString::fromUtf8(QJsonDocument(mine).toJson(QJsonDocument::Compact)));
            q.addBindValue(QString::fromUtf8(QJsonDocument(refused).toJson(QJsonDocument::Compact)));
            if (!q.exec())
                return failed(q.lastError());
        }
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
        // The range is made when it is new, and its counter moves only by the block the
        // server hands out.
        q.prepare(QStringLiteral("SELECT block_first, block_last FROM vesk_lease_block(?, ?, ?, ?, ?)"));
        q.addBindValue(cfg.station);
        q.addBindValue(w.instance);
        q.addBindValue(first);
        q.addBindValue(last);
        q.addBindValue(qint64(std::min<quint64>(std::max<quint64>(w.lease, 1), quint64(std::numeric_limits<qint64>::max()))));
        if (!q.exec())
            return failed(q.lastError());
        if (!q.next())
            leased->used_up = true;
        else
            leased->block = LeaseState::Block{quint64(q.value(0).toLongLong()), quint64(q.value(1).toLongLong())};
    }
    if (!db.commit())
        return failed(db.lastError());
    return true;
}

} // namespace vesk::line
