// What a golden run's outputs have that no two runs share, made the same every time: the
// times, elapsed seconds, rates, ids, paths, host and station names and the version. Only
// values of these forms are replaced, never a key or a line as a whole, so everything
// else is compared byte for byte. Lines that parallel slots write in a free order are
// sorted by slot, each slot's own lines kept in their order.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace golden {

class Normaliser {
public:
    // An exact text replaced everywhere (a folder, a pseudo-terminal): longer ones first.
    void add_literal(const QString& text, const QString& shown);
    void set_host(const QString& host) { host_name = host; }
    void set_version(const QString& version) { version_text = version; }

    // The rules for every output: literals, then times, elapsed seconds, rates, ids,
    // names and the version.
    QString text(QString t) const;

    // The console (stdout or stderr): in the part where the slots run, progress lines go
    // but the last one, and lines are sorted by slot.
    QString console(const QByteArray& raw) const;
    // A run log: from the first slot line to the last, lines sorted by slot.
    QString run_log(const QByteArray& raw) const;
    // A record file (JSON Lines): each line's link to the line before it (a SHA-256 of
    // that line) named as such when it holds, lines sorted by slot and board.
    QString records(const QByteArray& raw) const;
    // A JSON answer of the line page: its lists of boards, which list boards in the order
    // they ended, sorted. An answer that does not come back the same through a parse is
    // kept as it came (and then shows).
    QString page_json(const QByteArray& raw) const;
    // Rows as JSON, one a line: a SHA-256 of any line of `record_files` named as such,
    // lines sorted.
    QString rows(const QByteArray& raw, const QList<QByteArray>& record_files) const;

private:
    QList<QPair<QString, QString>> literals;
    QString host_name;
    QString version_text;
};

// The slot a line belongs to (0-9), or -1: "Port3:...", "<time> Port3:...",
// "<time> PORT4 ..." (a board line of continuous production, slot 3).
int slot_of(const QString& normalised_line);

// The progress line of the command mode: ten whole percentages in brackets.
bool is_progress_line(const QString& line);

} // namespace golden
