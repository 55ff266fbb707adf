/*
 * Keeps one station's chain head in a small text file and works out which digest its next record
 * must name. An append, under the record file's lock, calls read_chain_state(), then
 * find_chain_head() to catch up with lines the state does not know, and write_chain_state() once
 * its own line is in the file. check_chain_head() only compares a journal's last line with the
 * stored head. A missing state and a refused one are told apart: the first lets the chain start or
 * be picked up from the record file, the second has to stop the append.
 */
#include "records/record_chain_state.h"

#include "identity/identity.h"
#include "records/record_chain.h"
#include "settings/safe_file.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <thread>
#include <tuple>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

// A state is a few lines; anything longer is not one this program wrote.
constexpr qint64 max_state_bytes = 4096;
// A record line is about 1 KiB; one longer than this is no record and is passed over.
constexpr qsizetype max_record_line = 1 << 20;
// The record file is read in pieces this large when its lines are looked through.
constexpr qint64 read_piece = 64 * 1024;

const QByteArray state_header =
    "# vesk record chain of one station: the digest of the last record line it wrote\n"
    "# (its next record names it in prev_sha256) and where that line lies. Never edit it:\n"
    "# removed, the chain goes on from the station's last record in the record file.\n";

QString refused_text(const QString& path, const QString& why, const QString& record_file)
{
    return QStringLiteral("record chain state %1 is %2; no record is written until it is mended or removed (the "
                          "chain then goes on from the station's last record in %3)")
        .arg(path, why, record_file);
}

// Decoding and encoding again is the real test: fromHex() skips characters that are no hex digits,
// and it takes uppercase. 64 uppercase digits decode to 32 bytes, but toHex() gives them back in
// lowercase, so the comparison refuses them. Digests are compared as text elsewhere, so only one
// spelling may pass.
std::optional<QByteArray> hex_digest(const QString& text)
{
    const QByteArray hex = text.toLatin1();
    const QByteArray raw = QByteArray::fromHex(hex);
    if (hex.size() != 64 || raw.size() != 32 || raw.toHex() != hex)
        return std::nullopt;
    return hex;
}

// The record of one line: its station, record_id and prev_sha256; nothing for a line that
// is no JSON object.
struct LineFacts {
    // A key that is absent or holds no string leaves its field empty, so an empty prev means the
    // line names no digest.
    QString station;
    QString record_id;
    QString prev;
};
std::optional<LineFacts> line_facts(QByteArrayView line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    return LineFacts{o.value(QStringLiteral("station")).toString(), o.value(QStringLiteral("record_id")).toString(),
                     o.value(QLatin1String(chain_key)).toString()};
}

#ifndef Q_OS_WIN
QString os_error(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Every complete line of `fd` below `size`, last to first, until `take` says it has
// what it wanted. Bytes after the last line end are a line still being written (or cut
// short): not a line.
template <typename Take>
void lines_backward(int fd, qint64 size, Take take)
{
    QByteArray carry;      // the end of a line whose start lies before `pos`
    bool have_end = false;  // the last line end of the file was found
    bool skipping = false;  // inside a line too long to be a record
    qint64 pos = size;
    while (pos > 0) {
        const qint64 n = std::min(read_piece, pos);
        pos -= n;
        QByteArray chunk(qsizetype(n), Qt::Uninitialized);
        if (!read_bytes_at(fd, chunk.data(), n, pos))
            return;
        // The piece now starts at file offset `pos` and runs on into the kept part of the line, so
        // `pos` plus an index into chunk is a file offset.
        chunk += carry;
        qsizetype e = chunk.size();  // the current line ends here (at its line end)
        if (!have_end) {
            const qsizetype nl = chunk.lastIndexOf('\n');
            // Still in the unfinished bytes at the end of the file. They are never handed out, so
            // dropping them when they grow too long loses nothing.
            if (nl < 0) {
                carry = chunk.size() > max_record_line ? QByteArray() : chunk;
                continue;
            }
            have_end = true;
            e = nl;
        }
        for (;;) {
            // The guard matters at e == 0: lastIndexOf() takes a start of -1 as the last byte, and
            // the search would begin again from the end of the chunk.
            const qsizetype nl = e > 0 ? chunk.lastIndexOf('\n', e - 1) : -1;
            if (nl < 0) {
                // Without its line end, so that after the next piece is put in front, the line
                // ends exactly at chunk.size().
                carry = chunk.left(e);
                break;
            }
            // For "a\nbb\n" (5 bytes) e is 4 and nl is 1: take gets "bb" with at 2 and end 5. Then
            // e is 1, no earlier line end is found, and "a" stays in carry for the call after the
            // loop, with at 0 and end 2.
            if (!skipping && take(QByteArrayView(chunk).sliced(nl + 1, e - nl - 1), pos + nl + 1, pos + e + 1))
                return;
            skipping = false;
            e = nl;
        }
        // The start of this line lies further back still. Its bytes are dropped, and `skipping`
        // holds until the line end before it is found, so that its front part is not taken for a
        // whole line.
        if (carry.size() > max_record_line) {
            carry.clear();
            skipping = true;
        }
    }
    // The file's first line has no line end before it, so the loop cannot hand it out.
    if (have_end && !skipping && carry.size() > 0)
        take(QByteArrayView(carry), qint64(0), qint64(carry.size()) + 1);
}
#endif

} // namespace

// The encoding turns a slash in the station into %2F ("A/1" becomes "A%2F1"), so the state stays
// in the record file's folder whatever the station is called.
QString chain_state_path(const QString& record_file, const QString& station)
{
    return record_file + QStringLiteral(".chain.") + QString::fromLatin1(QUrl::toPercentEncoding(station));
}

ChainStateRead read_chain_state(const QString& record_file, const QString& station, int record_fd)
{
    ChainStateRead r;
    const QString path = chain_state_path(record_file, station);
    // r.head is filled only at the very end, so a refused result carries an empty head and no
    // half-read values.
    auto refuse = [&](const QString& why) {
        r.status = ChainStateRead::Status::Refused;
        r.refusal = refused_text(path, why, record_file);
        return r;
    };
    QByteArray bytes;
#ifdef Q_OS_WIN
    (void)record_fd;
    const FileRead read = read_regular_file(path, max_state_bytes);
    if (read.status == FileRead::Status::Missing)
        return r;
    if (read.status != FileRead::Status::Ok)
        return refuse(QStringLiteral("unreadable (%1)").arg(read.error));
    bytes = read.bytes;
#else
    // Never through a link: a link planted beside the record file would let another
    // file say where the chain stands.
    int fd;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat() below then
    // refuses it as no regular file. The checks are made on the descriptor, so they hold for the
    // very file that is read.
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // The only failure that counts as "no state". Any other one is refused, since taking it
        // for a missing state could begin a second chain beside one that exists.
        if (err == ENOENT)
            return r;
        return refuse(err == ELOOP ? QStringLiteral("a link") : QStringLiteral("unreadable (%1)").arg(os_error(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("not a regular file"));
    }
    // A state of another account needs all three: the record file's group, a record file that
    // group may write, and no write access for everyone else. Without record_fd the group cannot
    // be compared, and such a state is refused.
    bool believed = st.st_uid == ::geteuid() || st.st_uid == 0;
    struct stat rec {};
    if (!believed && record_fd >= 0 && ::fstat(record_fd, &rec) == 0)
        believed = st.st_gid == rec.st_gid && (rec.st_mode & S_IWGRP) && !(st.st_mode & S_IWOTH);
    if (!believed) {
        ::close(fd);
        return refuse(QStringLiteral("another account's (uid %1) that may not write the record file").arg(st.st_uid));
    }
    if (st.st_size > max_state_bytes) {
        ::close(fd);
        return refuse(QStringLiteral("%1 bytes long, no chain state").arg(st.st_size));
    }
    bytes.resize(qsizetype(st.st_size));
    const bool read_ok = read_bytes_at(fd, bytes.data(), st.st_size, 0) || st.st_size == 0;
    // Kept before close(), which may set errno itself.
    const int read_errno = errno;
    ::close(fd);
    if (!read_ok)
        return refuse(QStringLiteral("unreadable (%1)").arg(os_error(read_errno)));
#endif
    ChainHead h;
    bool have_head = false, have_id = false, have_file = false, have_offset = false, have_end = false;
    // An empty text accepts the line, any other says what is wrong with it. An unknown key counts
    // as damage too, so a key added to write_chain_state() must be added here as well.
    const auto damage = read_key_lines(bytes, [&](const QString& key, const QString& value) -> QString {
        if (key == QLatin1String("station"))
            return QUrl::fromPercentEncoding(value.toLatin1()) == station ? QString()
                                                                          : QStringLiteral("another station's");
        if (key == QLatin1String("head")) {
            const auto d = hex_digest(value);
            if (!d)
                return QStringLiteral("not 64 lowercase hex digits");
            h.digest = *d;
            have_head = true;
            return {};
        }
        if (key == QLatin1String("record_id")) {
            h.record_id = value;
            have_id = true;
            return {};
        }
        if (key == QLatin1String("file")) {
            // value() gives an empty string past the end of the list, so both parts can be taken
            // before their number is checked.
            const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const auto dev = parse_decimal(parts.value(0));
            const auto ino = parse_decimal(parts.value(1));
            if (parts.size() != 2 || !dev || !ino)
                return QStringLiteral("not a device and an inode");
            h.dev = *dev;
            h.ino = *ino;
            have_file = true;
            return {};
        }
        // The tuples hold pointers, so the copies made by the loop still write into h and the
        // flags.
        for (auto [name, field, have] : {std::tuple{"offset", &h.offset, &have_offset}, std::tuple{"end", &h.end, &have_end}})
            if (key == QLatin1String(name)) {
                const auto v = parse_decimal(value);
                // Checked before the cast: a larger number would turn into a negative file offset.
                if (!v || *v > quint64(std::numeric_limits<qint64>::max()))
                    return QStringLiteral("not a number");
                *field = qint64(*v);
                *have = true;
                return {};
            }
        return QStringLiteral("no key of a record chain state");
    });
    if (damage)
        return refuse(damage->text());
    if (!have_head || !have_id || !have_file || !have_offset || !have_end || h.end < h.offset)
        return refuse(QStringLiteral("damaged (it lacks a key)"));
    r.status = ChainStateRead::Status::Ok;
    r.head = h;
    return r;
}

// The keys and their spelling must match what read_chain_state() accepts. The digest has to be 64
// lowercase hex digits, as chain_digest() gives it, or the next read refuses the state and the
// station's appends stop.
bool write_chain_state(const QString& record_file, const QString& station, const ChainHead& head, QString* error)
{
    const QByteArray text = state_header + "station = " + QUrl::toPercentEncoding(station) + "\nhead = " + head.digest
                            + "\nrecord_id = " + head.record_id.toLatin1() + "\nfile = " + QByteArray::number(head.dev)
                            + ' ' + QByteArray::number(head.ino) + "\noffset = " + QByteArray::number(head.offset)
                            + "\nend = " + QByteArray::number(head.end) + '\n';
    return replace_file(chain_state_path(record_file, station), text, error);
}

// Reads the state without a record file descriptor, so on POSIX a state owned by another account
// of the group, which an append would believe, comes out as Unreadable here.
ChainHeadCheck check_chain_head(const QString& record_file, const QString& station,
                                std::optional<QByteArrayView> last_line)
{
    ChainHeadCheck c;
    const ChainStateRead st = read_chain_state(record_file, station);
    if (st.status == ChainStateRead::Status::Missing)
        return c;
    if (st.status == ChainStateRead::Status::Refused) {
        c.result = ChainHeadCheck::Result::Unreadable;
        c.reason = st.refusal;
        return c;
    }
    const ChainHead& h = st.head;
    if (!last_line) {
        c.result = ChainHeadCheck::Result::Differs;
        c.reason = QStringLiteral("the station's last record (record_id %1) is missing, with every record of the "
                                  "station before it")
                       .arg(h.record_id);
        return c;
    }
    if (chain_digest(*last_line) == h.digest) {
        c.result = ChainHeadCheck::Result::Agrees;
        return c;
    }
    c.result = ChainHeadCheck::Result::Differs;
    // The order of the tests decides the reason. With R7 as the head: a last line R7 with another
    // digest was edited; a line R8 whose prev is R7's digest follows the head; a last line R6
    // means that R7 is missing.
    const auto facts = line_facts(*last_line);
    if (facts && facts->record_id == h.record_id)
        c.reason = QStringLiteral("the station's last record (record_id %1) is not as it was written: it was edited")
                       .arg(h.record_id);
    else if (facts && facts->prev == QLatin1String(h.digest))
        c.reason = QStringLiteral("a record follows the station's last record (record_id %1): it was added, or its "
                                  "board ended RECORD Fail when its chain state could not be written")
                       .arg(h.record_id);
    else
        c.reason = QStringLiteral("the station's last record (record_id %1) is missing: it was removed (or edited "
                                  "with its record_id)")
                       .arg(h.record_id);
    return c;
}

#ifndef Q_OS_WIN
// Tries at least once, even with a wait of zero. Only a lock held elsewhere or a signal is worth
// another try; any other error returns false at once.
bool read_lock_own(int fd, std::chrono::milliseconds wait, std::chrono::milliseconds retry)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Zeroed on purpose: start and length 0 cover the whole file however far it grows, and an
        // OFD lock requires l_pid to be 0.
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return true;
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(retry);
    }
}

// Needs the descriptor that took the lock, or a duplicate of it, because the lock belongs to the
// open file description.
void read_unlock_own(int fd)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// pread() leaves the file position alone. After false, `into` may be partly filled and must not be
// used.
bool read_bytes_at(int fd, char* into, qint64 n, qint64 at)
{
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, into + got, size_t(n - got), at + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

LinesRead read_lines(int fd, qint64 from, qint64 size,
                     const std::function<bool(QByteArrayView line, qint64 at, qint64 end)>& take)
{
    LinesRead r;
    QByteArray buf;
    qint64 buf_at = from;   // the file offset of buf's first byte
    bool skipping = false;  // inside a line too long to be a record
    for (qint64 pos = from; pos < size;) {
        // Never beyond `size`, even when the file has grown since, so lines appended later are not
        // seen.
        const qint64 n = std::min(read_piece, size - pos);
        QByteArray piece(qsizetype(n), Qt::Uninitialized);
        if (!read_bytes_at(fd, piece.data(), n, pos)) {
            r.read = false;
            return r;
        }
        pos += n;
        buf += piece;
        qsizetype start = 0;
        for (qsizetype nl; (nl = buf.indexOf('\n', start)) >= 0; start = nl + 1) {
            // For "ab\ncd\ne" read from 0, take gets "ab" (at 0, end 3) and "cd" (at 3, end 6),
            // and "e" stays in buf as unfinished. The view points into buf, which changes after
            // the loop: a caller that keeps the line must copy it.
            if (!skipping && !take(QByteArrayView(buf).sliced(start, nl - start), buf_at + start, buf_at + nl + 1)) {
                r.stopped = true;
                return r;
            }
            skipping = false;
        }
        buf_at += start;
        buf.remove(0, start);
        // What is left holds no line end, so it is the start of a single line. buf_at moves on by
        // the dropped bytes, which keeps the offsets of later lines right.
        if (buf.size() > max_record_line) {
            buf_at += buf.size();
            buf.clear();
            skipping = r.long_lines = true;
        }
    }
    r.unfinished = skipping || !buf.isEmpty();
    return r;
}
#endif

// Any state that is not Ok is handled like a missing one here, so the caller must turn a refused
// state away first, as append_record() does.
std::optional<ChainHead> find_chain_head(int fd, quint64 dev, quint64 ino, qint64 size, const QString& station,
                                         const ChainStateRead& state)
{
#ifdef Q_OS_WIN
    (void)fd, (void)dev, (void)ino, (void)size, (void)station;
    if (state.status == ChainStateRead::Status::Ok)
        return state.head;
    return std::nullopt;
#else
    // Another station's lines (most of a shared file's) are passed over without being
    // parsed: a line of this station holds its name as it is, unless the name has
    // characters a JSON text escapes.
    const QByteArray name = station.toUtf8();
    const bool plain = std::none_of(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || uchar(c) < 0x20; });
    // The search for the name is only a quick filter. A line that has the name in some other field
    // gets through it and is dropped by the comparison of the parsed station.
    auto station_line = [&](QByteArrayView text, qint64 at, qint64 end) -> std::optional<StationLine> {
        if (plain && !text.contains(name))
            return std::nullopt;
        const auto facts = line_facts(text);
        if (!facts || facts->station != station)
            return std::nullopt;
        return StationLine{chain_digest(text), facts->record_id, facts->prev, at, end};
    };
    auto head_of = [&](const StationLine& l) { return ChainHead{l.digest, l.record_id, dev, ino, l.offset, l.end}; };
    if (state.status == ChainStateRead::Status::Ok) {
        // The lines after the head in its own file, or the whole file now at the path (a
        // file made after a rotation or removal holds only lines written since).
        ChainHead head = state.head;
        // With a head that ends at 2000 in this same file of 3000 bytes, only the last 1000 are
        // read. In another file that offset means nothing, so reading starts at 0.
        qint64 from = head.dev == dev && head.ino == ino ? head.end : 0;
        if (from > size)
            from = size;  // cut short in place: the chain shows it, the head stays
        read_lines(fd, from, size, [&](QByteArrayView text, qint64 at, qint64 end) {
            // Each line found becomes the head the next one must name: from A, a line B naming A
            // and then C naming B lead to C. A line of the station that names anything else does
            // not move the head.
            if (const auto l = station_line(text, at, end); l && l->prev == QLatin1String(head.digest))
                head = head_of(*l);
            return true;
        });
        return head;
    }
    std::optional<ChainHead> head;
    // The first hit from the end is the station's last line. Its prev is not looked at, so a
    // record written before records were chained can be the head too, and the next record names
    // its digest.
    lines_backward(fd, size, [&](QByteArrayView text, qint64 at, qint64 end) {
        if (const auto l = station_line(text, at, end)) {
            head = head_of(*l);
            return true;
        }
        return false;
    });
    return head;
#endif
}

} // namespace vesk
