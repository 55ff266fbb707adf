// What the sync sends: a batch of records and the station's contact in one transaction,
// and the question whether the database holds given records.
#include "line/sync.h"

#include "common/version.h"
#include "records/record.h"
#include "records/record_chain.h"
#include "line/sql_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

namespace vesk::line {

bool LineSync::send(const JournalChunk& chunk, qint64 waiting_after, QString* error, bool* data_error)
{
    ChainFollower chain = chain_sent;  // moves on only once the database took the rows
    std::optional<QByteArray> last_own;
    QJsonArray rows;
    std::vector<QString> ids;
    for (const JournalChunk::Line& line : chunk.lines) {
        QString why;
        const auto row = line.text.startsWith('\x01') ? std::nullopt : board_row(line.text, &why);
        if (!row) {
            if (why.isEmpty())
                why = QStringLiteral("longer than any record");
            const QString key = QStringLiteral("%1:%2").arg(held_id.ino).arg(line.offset);
            if (!skipped_said.contains(key)) {
                skipped_said << key;
                cfg.say(QStringLiteral("record line at byte %1 of %2 cannot be read (%3): kept there, skipped")
                            .arg(line.offset)
                            .arg(cfg.journal, why));
            }
            continue;
        }
        // A record file two station folders share holds both stations' records: each
        // station's sync sends its own, as its role may write no other station's rows.
        if (const QString station = row->value(QStringLiteral("station")).toString();
            !station.isEmpty() && station != cfg.station) {
            // Said once, so records of a station that was renamed are not passed over
            // without a word: the station of that name sends them.
            if (!foreign_said.contains(station)) {
                foreign_said << station;
                cfg.say(QStringLiteral("records of station %1 in %2 are left to that station's own sync (this is %3)")
                            .arg(station, cfg.journal, cfg.station));
            }
            continue;
        }
        const QString id = row->value(QStringLiteral("record_id")).toString();
        const QJsonValue prev = row->value(QStringLiteral("record")).toObject().value(QLatin1String(chain_key));
        if (const auto why = chain.next(line.text, prev.isString() ? prev.toString() : QString());
            why && !chain_said.contains(id)) {
            chain_said << id;
            cfg.say(QStringLiteral("record %1 at byte %2 of %3 breaks station %4's chain of records (%5): sent all "
                                   "the same")
                        .arg(id)
                        .arg(line.offset)
                        .arg(cfg.journal, cfg.station, *why));
        }
        ids.push_back(id);
        rows.append(*row);
        last_own = line.text;
    }
    QSqlDatabase db = QSqlDatabase::database(conn_name, false);
    BoundedWork bound(conn_name);
    auto failed = [&](const QSqlError& e) {
        *error = bound.cut() ? bound.cut_reason() : first_error_line(e);
        *data_error = !bound.cut() && refused_data(e);
        if (db.isOpen())
            db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    QSqlQuery q(db);
    if (!rows.isEmpty()) {
        q.prepare(QStringLiteral("SELECT vesk_add_boards(?, ?::jsonb)"));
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
    q.prepare(QStringLiteral("SELECT vesk_station_contact(?, ?, ?, ?, ?)"));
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
    chain_sent = chain;
    if (last_own)
        sent_head = chain_digest(*last_own);
    if (cfg.committed && !ids.empty())
        cfg.committed(ids);
    return true;
}

std::optional<bool> LineSync::records_held(const std::vector<QByteArray>& lines, QString* why)
{
    // Each line by the id the sync sends it under (one made from its bytes for a record
    // without) and the digest of the line as the sync sends it: a row of that id holds the
    // line only when its line is this one, byte for byte.
    QStringList ids;
    QStringList digests;
    QSet<QString> pairs;
    for (const QByteArray& line : lines) {
        QString bad;
        const auto row = board_row(line, &bad);
        if (!row)
            return false;  // no record: nothing the database could hold
        const QString id = row->value(QStringLiteral("record_id")).toString();
        const QString digest = QString::fromLatin1(chain_digest(row->value(QStringLiteral("line")).toString().toUtf8()));
        if (pairs.contains(id + digest))
            continue;
        pairs.insert(id + digest);
        ids << id;
        digests << digest;
    }
    if (ids.isEmpty())
        return true;
    const QString name = worker_connection_name("held");
    QString error;
    std::optional<bool> answer;
    if (open_line_db(cfg.uri, name, &error)) {
        BoundedWork bound(name);
        QSqlQuery q(QSqlDatabase::database(name, false));
        q.prepare(QStringLiteral("SELECT vesk_records_held(?, ?::uuid[], ?::text[])"));
        q.addBindValue(cfg.station);
        q.addBindValue(QLatin1Char('{') + ids.join(QLatin1Char(',')) + QLatin1Char('}'));
        q.addBindValue(QLatin1Char('{') + digests.join(QLatin1Char(',')) + QLatin1Char('}'));
        if (q.exec() && q.next())
            answer = q.value(0).toLongLong() == ids.size();
        else
            error = bound.cut() ? bound.cut_reason() : first_error_line(q.lastError());
    }
    close_line_db(name);
    if (!answer && why)
        *why = error;
    return answer;
}

} // namespace vesk::line
