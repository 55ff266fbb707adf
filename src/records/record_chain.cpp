/*
 * Links record lines by SHA-256 and finds the first line whose link does not hold. ChainCheck::add
 * must be given the lines in file order; it keeps only each line's digest and what the line says
 * of its predecessor. first_break then compares neighbours, and searches all the digests only to
 * name the kind of break.
 */
#include "records/record_chain.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>

namespace vesk {

namespace {

// Digests ignore the line end, so a line hashes the same whether or not its reader kept the
// newline.
QByteArrayView without_line_end(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

} // namespace

QByteArray chain_digest(QByteArrayView line)
{
    return QCryptographicHash::hash(without_line_end(line), QCryptographicHash::Sha256).toHex();
}

QString chain_break_reason(ChainBreakKind kind)
{
    switch (kind) {
    case ChainBreakKind::Unknown:
        return QStringLiteral("its previous-line digest names no record of the chain: the record before it was "
                              "edited, or records were removed");
    case ChainBreakKind::Reordered:
        return QStringLiteral("its previous-line digest names a later record: records were reordered");
    case ChainBreakKind::Inserted:
        return QStringLiteral("its previous-line digest names an earlier record, not the one before it: the "
                              "records between were inserted");
    case ChainBreakKind::Restarted:
        return QStringLiteral("it starts the chain again: the station's records before it were lost");
    case ChainBreakKind::Unchained:
        return QStringLiteral("it carries no previous-line digest after records that did: it was edited or "
                              "inserted");
    }
    return {};
}

void ChainCheck::add(QByteArrayView line, QStringView prev)
{
    Link l{};
    const QByteArray d = QCryptographicHash::hash(without_line_end(line), QCryptographicHash::Sha256);
    std::memcpy(l.digest.data(), d.constData(), l.digest.size());
    if (prev.isEmpty()) {
        l.kind = Prev::None;
    } else if (prev == QLatin1String(chain_start)) {
        l.kind = Prev::Start;
    } else {
        const QByteArray hex = prev.toLatin1();
        const QByteArray raw = QByteArray::fromHex(hex);
        // fromHex skips characters that are not hex, so the length checks and the round trip are
        // what reject malformed text. Upper-case digits are accepted.
        const bool well_formed = hex.size() == 64 && raw.size() == 32 && raw.toHex() == hex.toLower();
        l.kind = well_formed ? Prev::Digest : Prev::Bad;
        if (well_formed)
            std::memcpy(l.prev.data(), raw.constData(), l.prev.size());
    }
    links.push_back(l);
}

std::optional<qsizetype> ChainCheck::find(const Digest& d) const
{
    // For identical lines the lowest index wins.
    for (qsizetype i = 0; i < size(); ++i)
        if (links[size_t(i)].digest == d)
            return i;
    return std::nullopt;
}

std::optional<ChainBreak> ChainCheck::first_break(bool from_start) const
{
    qsizetype i = 0;
    while (i < size() && links[size_t(i)].kind == Prev::None)
        ++i;  // written before records were chained
    if (i == size())
        return std::nullopt;
    const qsizetype first = i;
    auto broken = [&](qsizetype at) -> std::optional<ChainBreak> {
        const Link& l = links[size_t(at)];
        ChainBreak b;
        b.index = at;
        if (l.kind == Prev::None || l.kind == Prev::Bad) {
            b.kind = ChainBreakKind::Unchained;
            return b;
        }
        if (l.kind == Prev::Start) {
            b.kind = ChainBreakKind::Restarted;
            return b;
        }
        b.names = find(l.prev);
        if (!b.names)
            b.kind = ChainBreakKind::Unknown;
        else if (*b.names >= at)
            b.kind = ChainBreakKind::Reordered;
        else
            b.kind = ChainBreakKind::Inserted;
        return b;
    };
    {
        const Link& l = links[size_t(first)];
        // The first chained line may follow older unchained ones, and then has to name the last of
        // them.
        const bool continues = l.kind == Prev::Digest && first > 0 && l.prev == links[size_t(first - 1)].digest;
        const bool starts = l.kind == Prev::Start;
        if (l.kind == Prev::Bad)
            return broken(first);
        // Without from_start a digest here is accepted unchecked, as its predecessor may precede
        // the lines given.
        if (from_start && !starts && !continues) {
            auto b = broken(first);
            if (b->kind == ChainBreakKind::Restarted)
                b->kind = ChainBreakKind::Unknown;
            return b;
        }
    }
    // From here a line passes only by naming its direct predecessor; a fresh start or a missing
    // digest is a break.
    for (i = first + 1; i < size(); ++i) {
        const Link& l = links[size_t(i)];
        if (l.kind == Prev::Digest && l.prev == links[size_t(i - 1)].digest)
            continue;
        return broken(i);
    }
    return std::nullopt;
}

} // namespace vesk
