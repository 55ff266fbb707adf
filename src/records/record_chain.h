// The chain of a station's records: every record names, in "prev_sha256", the SHA-256
// (lowercase hex) of the record line the same station wrote before it, as written (its
// bytes without the line end), or "start" for the station's first record. The first line
// of a record file names the station's last line of the file before it, so the chain runs
// on over rotations and restarts. An edited, removed, reordered or inserted line breaks
// the chain, and ChainCheck names the first break.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <vector>

namespace vesk {

inline constexpr const char* chain_key = "prev_sha256";
inline constexpr const char* chain_start = "start";

// The digest a following record names: SHA-256 of `line` without its line end, hex.
QByteArray chain_digest(QByteArrayView line);

// What broke the chain at a line.
enum class ChainBreakKind {
    Unknown,    // names no line the chain holds: the line before it was edited, or lines
                // between were removed
    Reordered,  // names a line that comes after it
    Inserted,   // names an earlier line, not the one before it: the lines between were put in
    Restarted,  // names the start again: the station's records before it were lost to it
    Unchained,  // carries no digest (or not one of 64 hex digits) after lines that did
};

struct ChainBreak {
    qsizetype index = 0;  // the line (from 0, in the order given) whose digest does not hold
    ChainBreakKind kind = ChainBreakKind::Unknown;
    std::optional<qsizetype> names;  // the line it names instead, when the chain holds one
};

// The reason of a break in words, for a line after "chain broken at ...: ".
QString chain_break_reason(ChainBreakKind kind);

// One station's lines in the order they were written (a journal's lines of that station,
// or its database rows in the order they arrived).
class ChainCheck {
public:
    // A line as written and its "prev_sha256" (empty when it has none: a record written
    // before records were chained, which may only come before the first chained one).
    void add(QByteArrayView line, QStringView prev);
    qsizetype size() const { return qsizetype(links.size()); }

    // The first break; nothing when the chain holds. `from_start`: the first chained line
    // must name "start" or the unchained line before it (every line of the station is
    // given); otherwise it may name a line not given (a journal whose earlier files are
    // gone), and the check begins after it.
    std::optional<ChainBreak> first_break(bool from_start = true) const;

private:
    using Digest = std::array<unsigned char, 32>;
    enum class Prev : unsigned char { None, Start, Digest, Bad };
    struct Link {
        Digest digest;
        Digest prev;
        Prev kind;
    };
    std::optional<qsizetype> find(const Digest& d) const;
    std::vector<Link> links;
};

} // namespace vesk
