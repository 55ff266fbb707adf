// The seam between the station and the line: the engine tells a sink that a record line
// reached the journal (the record file), and front ends read the sink's state for the
// operator. The sink lives in src/line/; the engine never waits on it and never learns
// whether a database is behind it. Without a sink (the default) nothing happens.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// What the line says to the operator: records not yet in the line database, the last
// time the database took records, and the reason it cannot now.
struct LineState {
    bool on = false;          // a line database is set
    qint64 waiting = 0;       // journal records past the cursor
    QDateTime last_contact;   // UTC; invalid before the first contact
    QString problem;          // empty while the database answers
};

class LineSink {
public:
    virtual ~LineSink() = default;
    // A record line was appended to the journal at `path`. Returns at once.
    virtual void record_appended(const QString& path) = 0;
    virtual LineState state() const = 0;
    // Whether the line database holds every record of `lines` (record lines as written):
    // what a station's retention asks before it removes a record file. Nothing, with
    // why, when it cannot be asked now; bounded like every question of the station.
    virtual std::optional<bool> records_held(const std::vector<QByteArray>& lines, QString* why)
    {
        (void)lines;
        if (why)
            *why = QStringLiteral("this line sink cannot be asked");
        return std::nullopt;
    }
};

// The process's sink: set by a front end before the first batch, taken away after the last.
void set_line_sink(std::shared_ptr<LineSink> sink);
std::shared_ptr<LineSink> line_sink();

// The window's banner text: "line database: 37 records waiting, last contact 14:02" (local
// time), or nothing when no record waits.
QString line_banner(const LineState& state);

} // namespace vesk
