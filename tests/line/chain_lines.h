// Record lines as a station writes them, with who made each board and under what order,
// chained: what the line's tests of the chain send and edit.
#pragma once

#include "records/record.h"
#include "records/record_chain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

namespace linetest {

// `n` record lines of `who` as the engine writes them, with who made each board and the
// chain: the first names `first_prev`, each after it the line before it.
inline QList<QByteArray> chained_lines(int n, const QString& who, const QString& first_prev = vesk::chain_start,
                                int from = 0)
{
    QList<QByteArray> out;
    QByteArray prev = first_prev.toLatin1();
    for (int i = 0; i < n; ++i) {
        vesk::UnitRecord r;
        r.record_id = QUuid::createUuid();
        r.start = QDateTime(QDate(2026, 3, 5), QTime(8, 0)).addSecs(60 * (from + i)).toUTC();
        r.end = r.start.addSecs(30);
        r.command = "download";
        r.chip = "QuarvK";
        r.station = who;
        r.num = i % 10;
        r.elapsed_s = 29.875 + i;
        r.image = vesk::ImageFacts{"fw.bin", 4096, QByteArray(64, 'a'), std::nullopt};
        r.status = i % 4 == 3 ? "Verify Fail" : "OK";
        r.ok = r.status == "OK";
        QJsonObject o = QJsonDocument::fromJson(vesk::record_line(r)).object();
        o.insert("operator", QStringLiteral("op-%1").arg(7 + i % 2));
        o.insert("work_order", "WO-2026-17");
        o.insert("lot", i < 3 ? QJsonValue("L-0305-A") : QJsonValue());
        o.insert("fields", QJsonObject{{"line", "3"}});
        o.insert(vesk::chain_key, QString::fromLatin1(prev));
        const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
        prev = vesk::chain_digest(line);
        out << line;
    }
    return out;
}

inline QString id_of(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object().value("record_id").toString();
}

} // namespace linetest
