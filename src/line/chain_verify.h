// `vesk -line verify`: every station's chain of records (records/record_chain.h) checked
// where it is kept: in the line database (each row's digest recomputed from its line,
// the rows walked in the order they arrived, each row's columns and record checked
// against its line, the last line against the chain head the database kept) and in this
// station folder's record file (each station's lines in file order). And the sync's own
// check of the lines it sends against what it sent last.
#pragma once

#include "records/record_chain.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::line {

// What one walk of one station's chain found.
struct ChainReport {
    QString station;
    QString where;           // "the line database" or the record file's path
    bool in_database = false;
    qsizetype records = 0;   // chained records (and those after the first)
    qsizetype before = 0;    // written before records were chained
    // The first break: the record, its place (a row from 1 in arrival order, or a line of
    // the file from 1) and why.
    struct Break {
        QString record_id;
        qsizetype place = 0;
        QString reason;
    };
    std::optional<Break> broken;
};

// "chain of station NAME holds: N records in WHERE" or
// "chain of station NAME broken at record ID (row N in the line database): REASON".
QString chain_report_line(const ChainReport& r);

// Rows read per question: a station's million rows are walked in steps, each a short
// question within the command's statement bound.
inline constexpr int verify_rows_per_question = 5000;

// Every station's chain in the database (or `only`'s), by station name. Nothing, with
// the reason, when a question fails.
std::optional<std::vector<ChainReport>> verify_database(QSqlDatabase& db, const std::optional<QString>& only,
                                                        QString* error);

// The check of a station's last line in a record file against the chain head the
// station keeps beside it: why they differ, or nothing when they agree (or no head is
// kept). An edit of the last line, which no later line names, is found by it.
using JournalHeadCheck = std::function<std::optional<QString>(const QString& station, QByteArrayView last_line)>;

// Each station's lines of the record file `path` in file order; a line naming no
// station is `own_station`'s. The file's first chained line of a station may name a line
// of an earlier file (gone, or elsewhere): the check begins after it. With `head`, the
// last line of each chain that holds is checked with it. Nothing, with the reason, when
// the file cannot be read; an empty list when it is not there.
std::optional<std::vector<ChainReport>> verify_journal(const QString& path, const QString& own_station,
                                                       const std::optional<QString>& only, QString* error,
                                                       const JournalHeadCheck& head = {});

// The sync's view of its station's chain: the digest of the last line it sent and
// whether a chained record went out yet. `next` tells why a line breaks the chain after
// it (nothing when it holds) and moves on to it.
class ChainFollower {
public:
    // Nothing known yet: the first line is not judged.
    ChainFollower() = default;
    // As the database holds it: the digest of the station's last line (nothing before
    // any line) and whether a chained record came yet.
    ChainFollower(std::optional<QByteArray> head, bool chained) : head(std::move(head)), chained(chained), known(true) {}
    std::optional<QString> next(QByteArrayView line, const QString& prev);

private:
    std::optional<QByteArray> head;
    bool chained = false;
    bool known = false;
};

} // namespace vesk::line
