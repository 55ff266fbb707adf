/*
 * Gives each board a number from a configured range and turns that number into the bytes, text and
 * MAC address that identify the board. identity_settings() checks the ini section and has
 * IdentityFormat::parse() compile the pattern; make_identity_source() then picks who hands out the
 * numbers. The local source keeps its progress in a small text file, and its operations follow one
 * path: take the StateLock, parse the file with read_state(), and, for a change, replace the file
 * before the lock goes. The lock combines a process-wide mutex with a lock file, so threads and
 * programs sharing one state take turns. Failures come back as a line of text, and a state that
 * cannot be understood stops the numbering.
 */
#include "engine/identity.h"

#include "engine/identity_floor.h"
#include "engine/record.h"
#include "settings/safe_file.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QLockFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

const QString section = QStringLiteral("identity");

// Counts decimal digits by dividing by ten until one digit is left, so 0 gives 1, 1200 gives 4 and
// the largest quint64 gives 20.
int digits(quint64 n)
{
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Shifts the six bytes in from the left, so the first one written ends up highest:
// 02:00:00:00:01:00 becomes 0x020000000100. A part that is not exactly two characters long is
// refused, so a shortened byte such as "2" does not pass.
std::optional<quint64> parse_mac(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return std::nullopt;
    quint64 v = 0;
    for (const QString& p : parts) {
        bool ok = false;
        const uint b = p.toUInt(&ok, 16);
        if (p.size() != 2 || !ok)
            return std::nullopt;
        v = (v << 8) | b;
    }
    return v;
}

QString mac_text(const std::array<quint8, 6>& m)
{
    QStringList parts;
    for (quint8 b : m)
        parts << QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char(':'));
}

// Within one process the slots share the file lock's holder; QLockFile guards only
// between processes.
std::mutex& process_lock()
{
    // A function-local static is built on first use and exactly once, even when several threads
    // arrive together.
    static std::mutex m;
    return m;
}

// The state file in memory. Two rules hold whenever it is stored: open is strictly ascending, and
// every number in it lies below next. read_state() refuses a file that breaks either one.
struct State {
    quint64 next = 0;
    std::vector<quint64> open;
};

// Each line starts with '#', so read_key_lines() skips the header when the file is read back.
const QString state_header = QStringLiteral(
    "# vesk identity numbers: next is the next number handed out, open the numbers\n"
    "# handed out whose board has not ended. Never lower next: a number would be given twice.\n");

// With next 8 and open numbers 5 and 7 this writes "next = 8" and "open = 5, 7". An empty list
// leaves "open = " with nothing after it, which read_state() accepts as no open numbers.
QString state_text(const State& s)
{
    QStringList open;
    for (quint64 n : s.open)
        open << QString::number(n);
    return state_header + QStringLiteral("next = %1\nopen = %2\n").arg(s.next).arg(open.join(QStringLiteral(", ")));
}

// The state as the file holds it; a missing file is the start of the range.
std::optional<State> read_state(const QString& path, quint64 first, QString* error)
{
    State s;
    s.next = first;
    // The size limit is 1 MiB. A larger file counts as unreadable here, not as a missing one, so
    // it cannot restart the range.
    const FileRead read = read_regular_file(path, 1 << 20);
    if (read.status == FileRead::Status::Missing)
        return s;
    if (read.status != FileRead::Status::Ok) {
        *error = QStringLiteral("cannot read identity state %1: %2").arg(path, read.error);
        return std::nullopt;
    }
    // Kept apart from s.next, which already holds first: only this way can a file without a next
    // line be told from one that gives it.
    std::optional<quint64> next;
    const auto damage = read_key_lines(read.bytes, [&](const QString& key, const QString& value) -> QString {
        if (key == QLatin1StringView("next")) {
            next = parse_decimal(value);
            if (!next)
                return QStringLiteral("%1 is not a number").arg(value);
            // Covers a file where open stands before next. The list is ascending, so comparing its
            // last number is enough; the opposite order is checked item by item below.
            if (!s.open.empty() && s.open.back() >= *next)
                return QStringLiteral("it lies at or below the open number %1").arg(s.open.back());
            return {};
        }
        if (key == QLatin1StringView("open")) {
            for (const QString& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const auto n = parse_decimal(item.trimmed());
                if (!n)
                    return QStringLiteral("%1 is not a number").arg(item.trimmed());
                // Numbers are handed out upwards and noted in that order.
                if (!s.open.empty() && *n <= s.open.back())
                    return QStringLiteral("%1 follows %2").arg(*n).arg(s.open.back());
                // Every number handed out lies below next.
                if (next && *n >= *next)
                    return QStringLiteral("%1 lies at or above next %2").arg(*n).arg(*next);
                s.open.push_back(*n);
            }
            return {};
        }
        return QStringLiteral("no key of an identity state");
    });
    if (damage) {
        // A damaged state is never guessed at: a wrong next would give numbers twice.
        *error = QStringLiteral("identity state %1 is %2; no number is handed out until it is mended by hand")
                     .arg(path, damage->text());
        return std::nullopt;
    }
    if (!next) {
        *error = QStringLiteral("identity state %1 has no next number; no number is handed out until it is mended "
                                "by hand")
                     .arg(path);
        return std::nullopt;
    }
    // A range moved upwards takes effect here: with next 40 in the file and first now 100,
    // numbering goes on at 100. A lowered first changes nothing, since next must not go back.
    s.next = std::max(*next, first);
    return s;
}

// Holds the state file's lock (both the process's and the file's) for one change.
// On Unix an flock on a lock file that stays: the system drops it with the process that
// held it, at whatever moment that process is killed, so a dead holder never blocks the
// next (a lock file made and filled by its holder can be left empty by a kill between
// the two, which no other process can then tell from a live holder's).
//
// The lock lies beside the file at the end of the state's chain of links, where the
// state is replaced: two folders whose state is a link to one file share one lock, as
// they share the numbers. A state with a second hard link is refused: its first
// replacement would part the names, each then handing out the same numbers.
class StateLock {
public:
    // The mutex is taken before anything else and without a time limit; lock_wait only bounds the
    // wait for other programs. The mutex is not recursive, so a thread that holds one StateLock
    // must not build another. Construction can fail, so ask ok() before touching the state.
    explicit StateLock(const QString& path) : guard(process_lock())
    {
#ifdef Q_OS_UNIX
        // One deadline for all passes of the loop, so links that keep changing cannot stretch the
        // wait.
        const auto until = std::chrono::steady_clock::now() + LocalIdentitySource::lock_wait;
        for (;;) {
            target = resolve_links(path);
            name = target + QStringLiteral(".lock");
            if (!lock_until(until))
                return;
            // A link changed while the lock was awaited: the lock of the file it names now.
            if (resolve_links(path) == target)
                break;
            ::close(fd);
            // The descriptor is closed already; without the reset the destructor would close the
            // same number again, which another thread may have been given by then.
            fd = -1;
            if (std::chrono::steady_clock::now() >= until) {
                busy = true;
                return;
            }
        }
        // Checked only once the lock is held, so no other holder replaces the file in between. A
        // state that does not exist yet makes stat fail and passes. On refusal held stays false,
        // and the destructor still drops the flock.
        struct stat st {};
        if (::stat(QFile::encodeName(target).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            linked = int(st.st_nlink);
            return;
        }
        held = true;
#else
        target = resolve_links(path);
        name = target + QStringLiteral(".lock");
        file.emplace(name);
        held = file->tryLock(int(LocalIdentitySource::lock_wait.count()));
        // Only LockFailedError means that another holder has the lock; other errors, such as a
        // folder without write permission, get the "cannot lock" line from refusal().
        busy = !held && file->error() == QLockFile::LockFailedError;
#endif
    }
    ~StateLock()
    {
#ifdef Q_OS_UNIX
        if (fd >= 0)
            ::close(fd);  // drops the lock
#endif
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Meaningful only while ok() is false. When the system gave no error text, as on the QLockFile
    // path, the cause is looked up from the folder instead.
    QString refusal() const
    {
        if (busy)
            return QStringLiteral("identity state is locked by another program for more than %1 s")
                .arg(LocalIdentitySource::lock_wait.count() / 1000);
        if (linked)
            return QStringLiteral("identity state %1 has %2 hard links; no number is handed out: give each station "
                                  "its own state, or link the others to it with symbolic links")
                .arg(target)
                .arg(linked);
        return QStringLiteral("cannot lock the identity state %1 (%2)")
            .arg(name, error.isEmpty() ? folder_write_problem(name) : error);
    }
    bool ok() const { return held; }
    // The file at the end of the links, which is the one the lock covers. Reads and replacements
    // must use this name and not the configured path, or they could touch a file that is not
    // locked.
    const QString& file_name() const { return target; }

private:
#ifdef Q_OS_UNIX
    // Opens the lock file and polls for the flock until the deadline. When it returns false,
    // either busy or error says why.
    bool lock_until(std::chrono::steady_clock::time_point until)
    {
        // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding
        // the flock on after it is closed here. O_NOFOLLOW refuses a symbolic link in the lock
        // file's place.
        fd = ::open(QFile::encodeName(name).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // The non-blocking form is what allows a deadline, as a plain LOCK_EX would wait without
        // end. A signal (EINTR) counts as one more failed try. The lock is tried at least once,
        // even when the deadline has already passed.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            if (std::chrono::steady_clock::now() >= until) {
                busy = true;
                return false;
            }
            std::this_thread::sleep_for(lock_retry);
        }
        return true;
    }
#endif
    // Between two tries of a busy lock: a holder keeps it for a few milliseconds.
    static constexpr std::chrono::milliseconds lock_retry{5};
    // Declared first, so destroyed last: the file lock is dropped before the next thread of this
    // process gets past the mutex and tries for it.
    std::lock_guard<std::mutex> guard;
    QString target;
    QString name;
    QString error;
    bool held = false;
    bool busy = false;
    int linked = 0;
#ifdef Q_OS_UNIX
    int fd = -1;
#else
    std::optional<QLockFile> file;
#endif
};

// Guards line_factory, which may be set on one thread while another builds a source.
std::mutex factory_lock;
LineIdentityFactory line_factory;

} // namespace

std::optional<quint64> parse_decimal(const QString& text)
{
    // The largest quint64, 18446744073709551615, has 20 digits, so a longer text is refused
    // unread. A 20-digit text above that value is caught by the conversion's ok below.
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    // toULongLong() alone would also take a sign or surrounding blanks; only plain digits are
    // wanted.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const quint64 v = text.toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(v) : std::nullopt;
}

QString KeyLineDamage::text() const
{
    if (key.isEmpty())
        return QStringLiteral("damaged at line %1 (%2)").arg(line).arg(why);
    return QStringLiteral("damaged at line %1 (key %2: %3)").arg(line).arg(key, why);
}

// Splits "key = value" lines at the first '=' and hands both sides, trimmed, to take, whose
// non-empty answer marks the line as damaged. Reading stops at the first damage, but take has by
// then seen the keys before it, so a caller must discard what it collected when damage comes back.
std::optional<KeyLineDamage> read_key_lines(QByteArrayView text,
                                            const std::function<QString(const QString& key, const QString& value)>& take)
{
    int lineno = 0;
    QHash<QString, int> seen;
    for (const QByteArray& raw : text.toByteArray().split('\n')) {
        // Blank and comment lines count too, so the number in a damage report matches what an
        // editor shows.
        ++lineno;
        const QString line = QString::fromLatin1(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Refuses both a missing '=' and one at the very start. The line is trimmed already, so
        // the key that follows is never empty, and an empty key in KeyLineDamage can stand for "no
        // key at all".
        if (eq <= 0)
            return KeyLineDamage{lineno, {}, QStringLiteral("no key = value")};
        const QString key = line.left(eq).trimmed();
        if (const auto it = seen.constFind(key); it != seen.constEnd())
            return KeyLineDamage{lineno, key, QStringLiteral("it repeats line %1").arg(*it)};
        seen.insert(key, lineno);
        if (QString why = take(key, line.mid(eq + 1).trimmed()); !why.isEmpty())
            return KeyLineDamage{lineno, key, why};
    }
    return std::nullopt;
}

// Wraps StateLock, which is local to this source file, so that the public class can own one
// through a pointer.
struct IdentityStateLock::Held {
    explicit Held(const QString& path) : lock(path) {}
    StateLock lock;
};

// The state stays locked as long as this object lives. Calls to a LocalIdentitySource from other
// threads wait meanwhile, and the owning thread must not make one, because it would need the same
// mutex again.
IdentityStateLock::IdentityStateLock(const QString& state_path) : held(std::make_unique<Held>(state_path)) {}
// Defaulted here because unique_ptr needs the complete Held to delete it.
IdentityStateLock::~IdentityStateLock() = default;
bool IdentityStateLock::ok() const { return held->lock.ok(); }
QString IdentityStateLock::refusal() const { return held->lock.refusal(); }

void set_line_identity_factory(LineIdentityFactory factory)
{
    std::lock_guard g(factory_lock);
    line_factory = std::move(factory);
}

// Expects first to be no higher than last, which identity_settings() checks beforehand; last -
// first would wrap otherwise. For example, text:SN-%06u-A with last 1200 gives prefix "SN-", width
// 6 with zero padding and suffix "-A". The longest text is then 3 + 6 + 2 = 11 characters and the
// field 12 bytes.
std::optional<IdentityFormat> IdentityFormat::parse(const QString& format, const QString& mac_base, quint64 first,
                                                    quint64 last, QString* error)
{
    IdentityFormat f;
    f.first = first;
    const auto refuse = [&](const QString& why) {
        *error = QStringLiteral("identity format %1: %2").arg(format, why);
        return std::nullopt;
    };
    if (format == QLatin1StringView("u32le")) {
        f.kind = Kind::U32le;
        f.field_size = 4;
        // Checking last is enough, as it is the highest number of the range.
        if (last > 0xFFFFFFFFull)
            return refuse(QStringLiteral("last %1 does not fit 32 bits").arg(last));
    } else if (format == QLatin1StringView("u64le")) {
        f.kind = Kind::U64le;
        f.field_size = 8;
    } else if (format.startsWith(QLatin1StringView("text:"))) {
        f.kind = Kind::Text;
        const QString pattern = format.mid(5);
        int fields = 0;
        // Plain characters go where this points: to the prefix until the counter field is met, to
        // the suffix afterwards.
        QString* part = &f.prefix;
        // Gives a null character past the end, so a pattern ending in '%' fails the 'u' test below
        // instead of being read out of bounds.
        const auto at = [&](qsizetype k) { return k < pattern.size() ? pattern[k] : QChar(); };
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            const QChar c = pattern[i];
            // With ASCII only, one character is one byte, so the lengths counted here hold for
            // what bytes() produces.
            if (c.unicode() < 0x20 || c.unicode() > 0x7E)
                return refuse(QStringLiteral("only printable ASCII is written into a board"));
            if (c != QLatin1Char('%')) {
                *part += c;
                continue;
            }
            if (at(i + 1) == QLatin1Char('%')) {
                *part += c;
                ++i;
                continue;
            }
            qsizetype j = i + 1;
            // The first 0 is the padding flag and not part of the width: %08u means width 8, and
            // %0u has no width. In %00u the second 0 is read as a width of 0 and refused.
            if (at(j) == QLatin1Char('0')) {
                f.zero_pad = true;
                ++j;
            }
            QString w;
            while (at(j).isDigit())
                w += pattern[j++];
            if (at(j) != QLatin1Char('u') || w.size() > 2)
                return refuse(QStringLiteral("the counter field is %u, %Nu or %0Nu (%% for a percent sign)"));
            f.width = w.toInt();
            if (!w.isEmpty() && (f.width < 1 || f.width > 20))
                return refuse(QStringLiteral("a counter field holds 1 to 20 digits"));
            if (++fields > 1)
                return refuse(QStringLiteral("one counter field only"));
            part = &f.suffix;
            // j stands on the 'u'; the loop's own step moves past it.
            i = j;
        }
        if (fields == 0)
            return refuse(QStringLiteral("no counter field (%u, %Nu or %0Nu): every board would get the same text"));
        // Width 0 means the number takes as many digits as it needs. A fixed width must hold last,
        // since text() pads but never cuts.
        if (f.width != 0 && digits(last) > f.width)
            return refuse(QStringLiteral("the counter field holds %1 digits; last %2 needs %3").arg(f.width).arg(last).arg(digits(last)));
        const qint64 longest = f.prefix.size() + std::max(f.width, digits(last)) + f.suffix.size();
        if (longest > max_text)
            return refuse(QStringLiteral("the text of last %1 has %2 characters; at most %3 are written").arg(last).arg(longest).arg(max_text));
        // One byte more than the longest text, so at least one zero byte always ends it.
        f.field_size = longest + 1;
    } else {
        *error = QStringLiteral("identity format %1 is none of text:PATTERN, u32le, u64le").arg(format);
        return std::nullopt;
    }
    if (!mac_base.isEmpty()) {
        const auto base = parse_mac(mac_base);
        if (!base)
            return (*error = QStringLiteral("identity mac_base %1 is not XX:XX:XX:XX:XX:XX").arg(mac_base), std::nullopt);
        // Bit 40 is the lowest bit of the first byte, which marks a group address in Ethernet:
        // 01:... is refused, 02:... passes.
        if ((*base >> 40) & 1)
            return (*error = QStringLiteral("identity mac_base %1 is a group address; a board needs an individual one").arg(mac_base),
                    std::nullopt);
        // A block of addresses is counted in its last three bytes: a carry into the first
        // three would leave the maker's (or the local) prefix and can make a group address.
        const quint64 nic = *base & 0xFFFFFF;
        // Compares the distance and not the count, because last - first + 1 would wrap to 0 for
        // the full 64-bit range. A base ending in FF:FF:F0 leaves a distance of 15, so 16 boards
        // fit.
        if (last - first > 0xFFFFFF - nic)
            return (*error = QStringLiteral("identity mac_base %1 has room for %2 boards in its last three bytes, "
                                            "first..last asks %3")
                                 .arg(mac_base)
                                 .arg(0xFFFFFF - nic + 1)
                                 .arg(last - first == std::numeric_limits<quint64>::max() ? QStringLiteral("2^64")
                                                                                           : QString::number(last - first + 1)),
                    std::nullopt);
        f.mac = *base;
    }
    return f;
}

QString IdentityFormat::text(quint64 n) const
{
    QString number = QString::number(n);
    if (number.size() < width)
        number = QString(width - number.size(), zero_pad ? QLatin1Char('0') : QLatin1Char(' ')) + number;
    return prefix + number + suffix;
}

// Needs a mac base, and an n not below first. With base 02:00:00:00:00:10 and first 100, number
// 105 gets 02:00:00:00:00:15. The highest byte comes first, unlike the little-endian counter
// formats.
std::array<quint8, 6> IdentityFormat::mac_of(quint64 n) const
{
    const quint64 v = *mac + (n - first);
    std::array<quint8, 6> m{};
    for (int i = 0; i < 6; ++i)
        m[size_t(i)] = quint8(v >> (8 * (5 - i)));
    return m;
}

// Every number of the range yields the same length, field_size plus 6 with a MAC. That relies on n
// being no higher than last, the number the text field was sized for.
QByteArray IdentityFormat::bytes(quint64 n) const
{
    QByteArray out;
    if (kind == Kind::Text) {
        out = text(n).toLatin1();
        out.append(QByteArray(field_size - out.size(), '\0'));
    } else {
        // Lowest byte first: 258 as u32le becomes 02 01 00 00.
        for (int i = 0; i < field_size; ++i)
            out.append(char(quint8(n >> (8 * i))));
    }
    if (mac) {
        const auto m = mac_of(n);
        out.append(reinterpret_cast<const char*>(m.data()), 6);
    }
    return out;
}

QString IdentityFormat::shown(quint64 n) const
{
    QString s = kind == Kind::Text ? text(n) : QString::number(n);
    if (mac)
        s += QLatin1Char(' ') + mac_text(mac_of(n));
    return s;
}

// Has three outcomes: without the section both members stay empty and no identity is asked for; a
// bad value fills refused; otherwise settings is filled.
IdentityRead identity_settings(const IniStore& store)
{
    IdentityRead r;
    if (!store.has_section(section))
        return r;
    const auto get = [&](const char* key) { return store.value(section, QLatin1StringView(key)).value_or(QString()).trimmed(); };
    IdentitySettings s;
    const QString address = get("address");
    QString hex = address;
    // The prefix is dropped before the length test, so the limit of 8 counts hexadecimal digits
    // only.
    if (hex.startsWith(QLatin1StringView("0x")) || hex.startsWith(QLatin1StringView("0X")))
        hex = hex.mid(2);
    bool ok = false;
    const uint a = hex.toUInt(&ok, 16);
    if (!ok || hex.isEmpty() || hex.size() > 8) {
        r.refused = QStringLiteral("identity address %1 is not a hexadecimal flash address").arg(address);
        return r;
    }
    s.address = a;
    const auto first = parse_decimal(get("first"));
    const auto last = parse_decimal(get("last"));
    if (!first || !last) {
        r.refused = QStringLiteral("identity first %1 and last %2 must be decimal numbers").arg(get("first"), get("last"));
        return r;
    }
    if (*first > *last) {
        r.refused = QStringLiteral("identity first %1 lies above last %2").arg(*first).arg(*last);
        return r;
    }
    if (*last == std::numeric_limits<quint64>::max()) {
        // The state's next number must be able to lie one past last.
        r.refused = QStringLiteral("identity last must lie below %1").arg(*last);
        return r;
    }
    s.first = *first;
    s.last = *last;
    s.source = get("source");
    if (s.source.isEmpty())
        s.source = QStringLiteral("local");
    s.format_text = get("format");
    s.mac_base = get("mac_base");
    if (const QString block = get("block"); !block.isEmpty()) {
        const auto b = parse_decimal(block);
        if (!b || *b < 1 || *b > IdentitySettings::max_block) {
            r.refused = QStringLiteral("identity block %1 must be a number of 1 to %2").arg(block).arg(IdentitySettings::max_block);
            return r;
        }
        s.block = *b;
    }
    auto f = IdentityFormat::parse(s.format_text, s.mac_base, s.first, s.last, &r.refused);
    if (!f)
        return r;
    s.format = std::make_shared<const IdentityFormat>(std::move(*f));
    // With records off this stays empty, and the local source then has nothing to compare its
    // state with.
    if (const RecordSettings rec = record_settings(store); rec.enabled)
        s.records = rec.file;
    r.settings = std::move(s);
    return r;
}

LocalIdentitySource::LocalIdentitySource(QString state_path, quint64 first, quint64 last, QString records)
    : path(std::move(state_path)), first(first), last(last), records(std::move(records))
{
}

// Compares the state with the highest number the records show for this range. If they reached 57,
// a next of 50 is refused with the advice to set 58, while 58 itself passes. Records that cannot
// be read refuse as well; records without a number in the range do not.
QString LocalIdentitySource::below_records(const QString& state_file, quint64 next)
{
    if (records.isEmpty())
        return {};
    const RecordFloor floor = record_floor(records, first, last);
    if (!floor.error.isEmpty())
        return QStringLiteral("%1; no identity number is handed out without its records").arg(floor.error);
    if (!floor.highest || *floor.highest < next)
        return {};
    // Restored from a copy, deleted or copied back: every number from next up to the
    // records' highest may be on a board already.
    return QStringLiteral("identity state %1 gives next %2, but the records in %3 reached number %4: no number is "
                          "handed out; if no other station uses this state, set next = %5 in it")
        .arg(state_file)
        .arg(next)
        .arg(records)
        .arg(*floor.highest)
        .arg(*floor.highest + 1);
}

// Reads, checks and stores under a single lock, so two callers cannot get the same number. With
// next 7, the file is replaced by one saying next 8 with 7 open, and only then is 7 returned. A
// crash after the store can lose a number but not repeat it.
IdentityTake LocalIdentitySource::take()
{
    IdentityTake t;
    StateLock lock(path);
    if (!lock.ok()) {
        t.refused = lock.refusal();
        return t;
    }
    const QString& file = lock.file_name();
    auto state = read_state(file, first, &t.refused);
    if (!state)
        return t;
    // Once last is handed out, next rests at last + 1, which is how a used-up range is recognised.
    if (state->next > last) {
        t.refused = QStringLiteral("identity numbers %1 to %2 are used up").arg(first).arg(last);
        return t;
    }
    if (t.refused = below_records(file, state->next); !t.refused.isEmpty())
        return t;
    const quint64 n = state->next;
    state->next = n + 1;
    state->open.push_back(n);
    // The number leaves only once the file that says it is gone is on the disk.
    QString error;
    if (!replace_file(file, state_text(*state).toLatin1(), &error)) {
        t.refused = QStringLiteral("cannot store identity state %1: %2").arg(file, error);
        return t;
    }
    t.number = n;
    return t;
}

// Takes n off the open list and leaves next alone. A number that is not open counts as done:
// nothing is written and no error is returned, so a repeated call does no harm.
QString LocalIdentitySource::close_open(quint64 n)
{
    StateLock lock(path);
    if (!lock.ok())
        return lock.refusal();
    const QString& file = lock.file_name();
    QString error;
    auto state = read_state(file, first, &error);
    if (!state)
        return error;
    const auto it = std::find(state->open.begin(), state->open.end(), n);
    if (it == state->open.end())
        return {};
    state->open.erase(it);
    if (!replace_file(file, state_text(*state).toLatin1(), &error))
        return QStringLiteral("cannot store identity state %1: %2").arg(file, error);
    return {};
}

QString LocalIdentitySource::mark_used(quint64 n) { return close_open(n); }
// A void number is never handed out again: next already lies above it. The record
// says it is void; the state only forgets it was open.
QString LocalIdentitySource::mark_void(quint64 n) { return close_open(n); }

// Changes no number, but still takes the lock, so it can wait or be refused as take() can. Asking
// it first does not reserve anything: another station may take the number shown.
IdentityOutlook LocalIdentitySource::outlook()
{
    IdentityOutlook o;
    StateLock lock(path);
    if (!lock.ok()) {
        o.problem = lock.refusal();
        return o;
    }
    auto state = read_state(lock.file_name(), first, &o.problem);
    if (!state)
        return o;
    // A used-up range skips the records check, as nothing more will be handed out; it is reported
    // as 0 left and not as a problem.
    if (state->next <= last)
        if (o.problem = below_records(lock.file_name(), state->next); !o.problem.isEmpty())
            return o;
    o.next = state->next;
    // The test keeps the unsigned subtraction from wrapping once next has passed last. With next 8
    // and last 10, 3 are left.
    o.left = state->next > last ? 0 : last - state->next + 1;
    o.open = state->open;
    return o;
}

std::shared_ptr<IdentitySource> make_identity_source(const IdentitySettings& settings, const QString& folder,
                                                     QString* refused)
{
    // An empty records name must stay empty: joined to the folder it would become the folder's own
    // path, and the source would take that for its records.
    if (settings.source == QLatin1StringView("local"))
        return std::make_shared<LocalIdentitySource>(
            QDir(folder).filePath(identity_state_name), settings.first, settings.last,
            settings.records.isEmpty() ? QString() : QDir(folder).filePath(settings.records));
    if (settings.source == QLatin1StringView("line")) {
        LineIdentityFactory factory;
        {
            // Copied under the lock and called after it is released, so a slow factory holds up
            // nobody and may itself call set_line_identity_factory().
            std::lock_guard g(factory_lock);
            factory = line_factory;
        }
        if (factory)
            return factory(settings, folder, refused);
        *refused = QStringLiteral("identity source line needs the line database, which this program does not have; "
                                  "use source = local");
        return nullptr;
    }
    *refused = QStringLiteral("identity source %1 is none of local, line").arg(settings.source);
    return nullptr;
}

} // namespace vesk
