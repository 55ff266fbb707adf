// The station's own record file as the floor of its identity numbers: the highest
// number of a range that any record (used or void) shows. A state file behind it was
// restored, deleted or copied back, and would hand those numbers out again.
//
// The record file grows by a line per board and can hold millions; reading it whole at
// every number would cost seconds. A mark beside it ("<record file>.identity-mark")
// keeps, for the bytes up to an offset, the highest number of each range asked for, and
// a digest of the bytes just before that offset. A look reads the mark, checks the
// digest against the file and reads only the lines after the offset; a mark that does
// not match the file (the file replaced, cut or rewritten) is not used, and the file is
// read whole once. The mark is a cache of what the file says, never a source of its
// own: any mark that matches the file is right, whoever wrote it and when.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <optional>

namespace vesk {

struct RecordFloor {
    std::optional<quint64> highest;  // nothing: no record shows a number of the range
    QString error;                   // the record file cannot be read: why
};

// The highest identity number in first..last that the record file at `records` shows.
// A missing file shows none.
RecordFloor record_floor(const QString& records, quint64 first, quint64 last);

// The identity number a record line carries, if any.
std::optional<quint64> record_identity_number(QByteArrayView line);

inline const QString record_mark_suffix = QStringLiteral(".identity-mark");

// The mark is written again once this much was read past it: a look then reads at most
// about this much (some hundred boards' records), and the mark is not rewritten for
// every board.
inline constexpr qint64 mark_step = 256 * 1024;
// The digest covers this much before the mark's offset: a file rewritten in place under
// the mark differs there (every record carries its own id and times).
inline constexpr qint64 mark_check_bytes = 4096;
// A mark keeps the ranges of the stations that share the record file, up to this many.
inline constexpr int mark_ranges = 16;

} // namespace vesk
