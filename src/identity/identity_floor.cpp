#include "identity/identity_floor.h"

#include "identity/identity.h"
#include "settings/safe_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

struct RangeMax {
    quint64 first = 0, last = 0;
    std::optional<quint64> highest;
};

struct Mark {
    qint64 offset = 0;
    QByteArray check;  // hex digest of the bytes before offset
    std::vector<RangeMax> ranges;
};

const QString mark_header = QStringLiteral(
    "# vesk: the highest identity number of each range in the record file up to offset\n"
    "# (a cache: a mark that does not match the file is read again from the file).\n");

QString range_key(quint64 first, quint64 last) { return QStringLiteral("range %1-%2").arg(first).arg(last); }

std::optional<Mark> read_mark(const QString& path)
{
    const FileRead read = read_regular_file(path, 64 * 1024);
    if (read.status != FileRead::Status::Ok)
        return std::nullopt;
    Mark m;
    bool have_offset = false;
    const auto damage = read_key_lines(read.bytes, [&](const QString& key, const QString& value) -> QString {
        if (key == QLatin1StringView("offset")) {
            const auto n = parse_decimal(value);
            if (!n || *n > quint64(std::numeric_limits<qint64>::max()))
                return QStringLiteral("not a number");
            m.offset = qint64(*n);
            have_offset = true;
            return {};
        }
        if (key == QLatin1StringView("check")) {
            m.check = value.toLatin1();
            return {};
        }
        if (key.startsWith(QLatin1StringView("range "))) {
            const QString r = key.mid(6);
            const auto first = parse_decimal(r.section(QLatin1Char('-'), 0, 0));
            const auto last = parse_decimal(r.section(QLatin1Char('-'), 1));
            if (!first || !last)
                return QStringLiteral("not a range");
            RangeMax x{*first, *last, std::nullopt};
            if (value != QLatin1StringView("none")) {
                x.highest = parse_decimal(value);
                if (!x.highest)
                    return QStringLiteral("not a number");
            }
            m.ranges.push_back(x);
            return {};
        }
        return QStringLiteral("unknown key");
    });
    if (damage || !have_offset)
        return std::nullopt;
    return m;
}

QByteArray mark_text(const Mark& m)
{
    QString s = mark_header + QStringLiteral("offset = %1\ncheck = %2\n").arg(m.offset).arg(QString::fromLatin1(m.check));
    for (const RangeMax& r : m.ranges)
        s += QStringLiteral("%1 = %2\n")
                 .arg(range_key(r.first, r.last), r.highest ? QString::number(*r.highest) : QStringLiteral("none"));
    return s.toLatin1();
}

// Far more than any record line: a record is a few hundred bytes.
constexpr qint64 max_line_bytes = 1 << 20;

#ifdef Q_OS_UNIX
QString os_error(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Reads [from, to) of the open file; false with the reason.
bool read_at(int fd, qint64 from, qint64 to, QByteArray* out, QString* error)
{
    out->resize(qsizetype(to - from));
    qint64 got = 0;
    while (got < to - from) {
        const ssize_t n = ::pread(fd, out->data() + got, size_t(to - from - got), off_t(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = os_error(errno);
            return false;
        }
        if (n == 0)
            break;  // cut meanwhile: what there is
        got += n;
    }
    out->resize(qsizetype(got));
    return true;
}

// The digest of the bytes before `offset`.
std::optional<QByteArray> check_at(int fd, qint64 offset, QString* error)
{
    QByteArray bytes;
    const qint64 from = std::max<qint64>(0, offset - mark_check_bytes);
    if (!read_at(fd, from, offset, &bytes, error))
        return std::nullopt;
    if (bytes.size() != offset - from)
        return QByteArray();  // the file is shorter than the mark says: matches no mark
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Reads the whole lines from `from` to the end, raising each range's highest number;
// the offset after the last whole line read (a line still being written is left for
// the next look).
bool scan(int fd, qint64 from, std::vector<RangeMax>& ranges, qint64* end, QString* error)
{
    // Pieces of a few hundred records: a look at a million records holds no more.
    constexpr qint64 piece = qint64(1) << 20;
    QByteArray carry;
    // A line across pieces is kept up to max_line_bytes: its identity lies near its start,
    // and a file without line ends never fills the memory.
    const auto keep = [&](const char* bytes, qint64 n) -> const QByteArray& {
        carry.append(bytes, qsizetype(std::min<qint64>(n, std::max<qint64>(0, max_line_bytes - carry.size()))));
        return carry;
    };
    qint64 at = from;
    *end = from;
    QByteArray buf;
    for (;;) {
        if (!read_at(fd, at, at + piece, &buf, error))
            return false;
        if (buf.isEmpty())
            return true;
        at += buf.size();
        qsizetype start = 0;
        for (;;) {
            const qsizetype nl = buf.indexOf('\n', start);
            if (nl < 0)
                break;
            const QByteArrayView line = carry.isEmpty() ? QByteArrayView(buf).sliced(start, nl - start)
                                                        : QByteArrayView(keep(buf.constData() + start, nl - start));
            if (const auto n = record_identity_number(line)) {
                for (RangeMax& r : ranges)
                    if (*n >= r.first && *n <= r.last && (!r.highest || *n > *r.highest))
                        r.highest = *n;
            }
            carry.clear();
            start = nl + 1;
            *end = at - buf.size() + start;
        }
        keep(buf.constData() + start, buf.size() - start);
    }
}
#endif

} // namespace

std::optional<quint64> record_identity_number(QByteArrayView line)
{
    // A record line as vesk writes it: compact, keys in order, so the identity's number
    // follows its address and bytes (hex, no brace or quote in them). Anything else is
    // read as JSON.
    static constexpr QByteArrayView key("\"identity\":{");
    static constexpr QByteArrayView number_key("\"number\":\"");
    const qsizetype at = line.indexOf(key);
    if (at < 0 && line.indexOf(QByteArrayView("\"identity\"")) < 0)
        return std::nullopt;
    if (at > 0 && line[at - 1] != '\\') {
        const qsizetype n = line.indexOf(number_key, at);
        const qsizetype close = line.indexOf('}', at);
        if (n >= 0 && (close < 0 || n < close)) {
            const qsizetype digits = n + number_key.size();
            const qsizetype quote = line.indexOf('"', digits);
            if (quote > digits)
                if (const auto v = parse_decimal(QString::fromLatin1(line.sliced(digits, quote - digits))))
                    return v;
        }
    }
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue id = doc.object().value(QLatin1StringView("identity"));
    if (!id.isObject())
        return std::nullopt;
    return parse_decimal(id.toObject().value(QLatin1StringView("number")).toString());
}

RecordFloor record_floor(const QString& records, quint64 first, quint64 last)
{
    RecordFloor f;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(records).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            f.error = QStringLiteral("cannot read the record file %1: %2").arg(records, os_error(errno));
        return f;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        f.error = QStringLiteral("cannot read the record file %1: it is not a regular file").arg(records);
        return f;
    }
    const qint64 size = qint64(st.st_size);
    const QString mark_path = records + record_mark_suffix;
    std::optional<Mark> mark = read_mark(mark_path);
    bool usable = false;
    if (mark && mark->offset <= size) {
        QString error;
        const auto check = check_at(fd, mark->offset, &error);
        usable = check && *check == mark->check &&
                 std::any_of(mark->ranges.begin(), mark->ranges.end(),
                             [&](const RangeMax& r) { return r.first == first && r.last == last; });
    }
    Mark next;
    qint64 from = 0;
    if (usable) {
        next = *mark;
        from = mark->offset;
    } else {
        // The whole file again, for every range the mark knew and this one.
        if (mark)
            for (const RangeMax& r : mark->ranges)
                next.ranges.push_back({r.first, r.last, std::nullopt});
        if (std::none_of(next.ranges.begin(), next.ranges.end(),
                         [&](const RangeMax& r) { return r.first == first && r.last == last; }))
            next.ranges.push_back({first, last, std::nullopt});
        // The range just asked for stays; the oldest others go.
        while (int(next.ranges.size()) > mark_ranges)
            next.ranges.erase(next.ranges.begin());
    }
    qint64 end = from;
    QString error;
    if (!scan(fd, from, next.ranges, &end, &error)) {
        f.error = QStringLiteral("cannot read the record file %1: %2").arg(records, error);
        return f;
    }
    for (const RangeMax& r : next.ranges)
        if (r.first == first && r.last == last)
            f.highest = r.highest;
    if (!usable || end - from >= mark_step) {
        if (const auto check = check_at(fd, end, &error)) {
            next.offset = end;
            next.check = *check;
            // A mark that cannot be written costs the next look a longer read, nothing more.
            replace_file(mark_path, mark_text(next));
        }
    }
#else
    // Without pread: the whole file each time.
    const FileRead read = read_regular_file(records);
    if (read.status == FileRead::Status::Missing)
        return f;
    if (read.status != FileRead::Status::Ok) {
        f.error = QStringLiteral("cannot read the record file %1: %2").arg(records, read.error);
        return f;
    }
    for (const QByteArray& line : read.bytes.split('\n'))
        if (const auto n = record_identity_number(line); n && *n >= first && *n <= last && (!f.highest || *n > *f.highest))
            f.highest = n;
#endif
    return f;
}

} // namespace vesk
