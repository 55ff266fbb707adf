// Records of boards made under lots and work orders, written as a station writes them
// (one JSON line each in its journal) and pushed by the real line sync; the search's
// tests know each board they wrote.
#pragma once

#include "line/connection.h"
#include "line/sync.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <vector>

namespace linetest {

struct LotRecord {
    QString station;
    QDateTime ended;  // UTC, to the millisecond as records hold it
    QString lot, work_order, operator_id;  // empty: the record has none
    QString image_sha256;
    int slot = 1;
    QString status = QStringLiteral("OK");
    QString identity;
    QString record_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

inline QJsonValue or_null(const QString& v) { return v.isEmpty() ? QJsonValue() : QJsonValue(v); }

// Each station's records in a journal of its own in `folder`, pushed by a LineSync of
// that station; false with the reason when a sync does not finish.
inline bool sync_lot_records(const vesk::line::LineUri& uri, const QString& folder, const std::vector<LotRecord>& records,
                             QString* error)
{
    std::vector<QString> stations;
    for (const LotRecord& r : records)
        if (std::find(stations.begin(), stations.end(), r.station) == stations.end())
            stations.push_back(r.station);
    for (const QString& station : stations) {
        const QString journal = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + ".jsonl");
        QFile f(journal);
        if (!f.open(QIODevice::WriteOnly)) {
            *error = f.errorString();
            return false;
        }
        for (const LotRecord& r : records) {
            if (r.station != station)
                continue;
            const QJsonObject record{
                {"record_id", r.record_id},
                {"host", "pc-" + station},
                {"app_version", "2.1.0_beta"},
                {"command", "download"},
                {"chip", "QuarvK"},
                {"slot", r.slot},
                {"port", QStringLiteral("/dev/ttyUSB%1").arg(r.slot - 1)},
                {"image", QJsonObject{{"file", "fw.bin"}, {"size", 4096}, {"sha256", r.image_sha256}}},
                {"verify", true},
                {"status", r.status},
                {"ok", r.status == QLatin1String("OK")},
                {"start", r.ended.addMSecs(-9000).toString(Qt::ISODateWithMs)},
                {"end", r.ended.toString(Qt::ISODateWithMs)},
                {"elapsed_s", 9.0},
                {"mode", "batch"},
                {"identity", or_null(r.identity)},
                {"operator", or_null(r.operator_id)},
                {"work_order", or_null(r.work_order)},
                {"lot", or_null(r.lot)},
            };
            f.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
        }
        f.close();
        vesk::line::LineSync sync({uri, station, journal, QStringLiteral("batch"), [](const QString&) {}, {}});
        sync.record_appended(journal);
        if (!sync.finish(std::chrono::seconds(90))) {
            *error = QStringLiteral("the sync of %1 did not finish").arg(station);
            return false;
        }
    }
    return true;
}

// The record ids of `records` in the search's order: newest end first, then the higher
// record id (PostgreSQL orders uuids as their hex text reads).
inline QStringList newest_first(std::vector<LotRecord> records)
{
    std::sort(records.begin(), records.end(), [](const LotRecord& a, const LotRecord& b) {
        return a.ended != b.ended ? a.ended > b.ended : a.record_id > b.record_id;
    });
    QStringList ids;
    for (const LotRecord& r : records)
        ids << r.record_id;
    return ids;
}

} // namespace linetest
