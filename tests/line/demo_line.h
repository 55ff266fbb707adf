// A busy line made up in the database in one statement: boards spread over a stretch of
// time on a number of stations, mostly passing, failing with the usual words at the
// usual rates, with whole records as the stations write them. For the page's picture and
// its benchmark; the page's tests write their few boards one by one and know each.
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace linetest {

struct DemoLine {
    int stations = 8;
    qint64 boards = 10000;
    qint64 span_s = 8 * 3600;  // boards ended within this many seconds before now
    QString prefix = QStringLiteral("line2-st");
    int first_identity = 1;    // boards are VK-00000001, VK-00000002, ...
};

// Station names: prefix + two digits from 01.
inline QString demo_station(const DemoLine& d, int i) { return d.prefix + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')); }

inline bool fill_demo_line(QSqlDatabase& db, const DemoLine& d, QString* error)
{
    QSqlQuery q(db);
    // Station n's boards fail a little more with n (1 % to 4 %), so the bars differ. The
    // rows go in in the order the boards ended, as stations write them, so a stretch of
    // time lies together on disk as in a line's own database.
    q.prepare(QStringLiteral(R"sql(
        INSERT INTO boards (record_id, station, slot, board_count, mode, command, chip, image_name, image_size,
                            image_sha256, loader_sha256, status, ok, started, ended, elapsed_s, adapter, identity, record)
        SELECT gen_random_uuid(), st, slot, NULL, 'batch', 'download', 'QuarvK', 'firmware_v2.1.bin', 524288,
               '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', NULL,
               word, word = 'OK', ended - make_interval(secs => elapsed), ended, elapsed,
               'ftdi 0403:6001 FT' || lpad(slot::text, 6, '0'), id,
               jsonb_build_object('record_id', id, 'host', st, 'command', 'download', 'chip', 'QuarvK',
                                  'slot', slot, 'status', word, 'ok', word = 'OK', 'elapsed_s', elapsed,
                                  'image', jsonb_build_object('file', 'firmware_v2.1.bin', 'size', 524288),
                                  'verify', true, 'passes', jsonb_build_array(jsonb_build_object('start', '0x0', 'end', '0x80000')))
        FROM (
          SELECT st, slot, id, ended, round((11 + random() * 3)::numeric, 1)::double precision AS elapsed,
                 CASE WHEN r < fail_at * 0.45 THEN 'VERIFY Fail 1'
                      WHEN r < fail_at * 0.75 THEN 'XMODEM Fail 1'
                      WHEN r < fail_at * 0.90 THEN 'Ping Fail'
                      WHEN r < fail_at THEN 'UCFG Fail'
                      ELSE 'OK' END AS word
          FROM (
            SELECT ? || lpad(n::text, 2, '0') AS st, 1 + (i / ?) % 10 AS slot, 'VK-' || lpad((? + i)::text, 8, '0') AS id,
                   ended, r, 0.01 + 0.03 * (n - 1) / ? AS fail_at
            FROM (
              SELECT i, 1 + floor(random() * ?)::int AS n, now() - make_interval(secs => ? * random()) AS ended,
                     random() AS r
              FROM generate_series(0, ? - 1) AS i
            ) AS drawn
          ) AS raw
        ) AS b
        ORDER BY ended
    )sql"));
    q.addBindValue(d.prefix);
    q.addBindValue(d.stations);
    q.addBindValue(d.first_identity);
    q.addBindValue(double(d.stations));
    q.addBindValue(d.stations);
    q.addBindValue(double(d.span_s));
    q.addBindValue(d.boards);
    if (!q.exec()) {
        *error = q.lastError().text();
        return false;
    }
    // What the server's autovacuum does soon after such a load: statistics, and the pages
    // marked all-visible, so counts can read the indexes alone.
    if (!q.exec(QStringLiteral("VACUUM (ANALYZE) boards")) || !q.exec(QStringLiteral("VACUUM (ANALYZE) station_hours"))) {
        *error = q.lastError().text();
        return false;
    }
    for (int i = 1; i <= d.stations; ++i) {
        q.prepare(QStringLiteral("INSERT INTO stations (name, host, app_version, last_contact, waiting, mode) "
                                 "VALUES (?, ?, '2.1.0_beta', now(), NULL, 'batch') ON CONFLICT (name) DO NOTHING"));
        q.addBindValue(demo_station(d, i));
        q.addBindValue(QStringLiteral("pc-") + demo_station(d, i));
        if (!q.exec()) {
            *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace linetest
