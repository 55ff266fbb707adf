#include "station/finished_boards.h"

#include "identity/identity.h"
#include "settings/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

const QByteArray state_header =
    "# vesk: boards continuous production finished that are still in their slots. A slot\n"
    "# whose port is still the node named here (device, inode, USB device) when the station\n"
    "# starts shows its board as finished and does not program it again; a line goes when\n"
    "# its board does. Delete a line to have that board programmed once more.\n"
    "# PORTn = DEVICE INODE USB RESULT LINE BUSY_UNTIL_MS PORT STATUS\n";

// Between two tries of a busy lock: a holder keeps it for a few milliseconds.
constexpr std::chrono::milliseconds lock_retry{5};

QString os_error(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString this_machine()
{
    QString id = QString::fromLatin1(QSysInfo::machineUniqueId());
    id.removeIf([](QChar c) { return !c.isLetterOrNumber(); });
    return id;
}

// The boot this process runs in: a state of an earlier boot names nodes that were all
// made anew since (the device and USB numbers of an enumeration may come round again).
QString this_boot()
{
    QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString id = QString::fromLatin1(f.read(64).trimmed());
    id.removeIf([](QChar c) { return !c.isLetterOrNumber() && c != QLatin1Char('-'); });
    return id;
}

QByteArray encoded(const QString& s) { return QUrl::toPercentEncoding(s, "/:"); }
QString decoded(const QString& s) { return QString::fromUtf8(QByteArray::fromPercentEncoding(s.toLatin1())); }

QString parity_word(Parity p)
{
    switch (p) {
    case Parity::None: return QStringLiteral("none");
    case Parity::Odd: return QStringLiteral("odd");
    case Parity::Even: return QStringLiteral("even");
    }
    return {};
}

QByteArray board_text(const FinishedBoard& b)
{
    const QString line = b.line ? QStringLiteral("%1,%2,%3")
                                      .arg(b.line->baud)
                                      .arg(parity_word(b.line->parity),
                                           b.line->flow == FlowControl::RtsCts ? QStringLiteral("rtscts")
                                                                               : QStringLiteral("none"))
                                : QStringLiteral("-");
    return QStringLiteral("%1 %2 %3 %4 %5 %6 ")
               .arg(b.node.device)
               .arg(b.node.inode)
               .arg(b.node.usb.isEmpty() ? QStringLiteral("-") : b.node.usb, b.ok ? QStringLiteral("ok") : QStringLiteral("failed"),
                    line)
               .arg(b.busy_until_ms)
               .toLatin1()
           + encoded(b.port) + ' ' + encoded(b.status);
}

// One board's line; why it is not one otherwise.
QString parse_board(const QString& value, FinishedBoard& b)
{
    const QStringList f = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (f.size() != 8)
        return QStringLiteral("not DEVICE INODE USB RESULT LINE BUSY_UNTIL_MS PORT STATUS");
    const auto device = parse_decimal(f[0]);
    const auto inode = parse_decimal(f[1]);
    if (!device || !inode)
        return QStringLiteral("%1 %2 is no device number and inode").arg(f[0], f[1]);
    b.node = PortNode{true, *device, *inode, f[2] == QLatin1String("-") ? QString() : f[2]};
    const bool usb_ok = f[2] == QLatin1String("-")
                        || (f[2].count(QLatin1Char(':')) == 1 && parse_decimal(f[2].section(QLatin1Char(':'), 0, 0))
                            && parse_decimal(f[2].section(QLatin1Char(':'), 1)));
    if (!usb_ok)
        return QStringLiteral("%1 is no USB device BUS:DEVICE").arg(f[2]);
    if (f[3] != QLatin1String("ok") && f[3] != QLatin1String("failed"))
        return QStringLiteral("%1 is neither ok nor failed").arg(f[3]);
    b.ok = f[3] == QLatin1String("ok");
    if (f[4] != QLatin1String("-")) {
        const QStringList l = f[4].split(QLatin1Char(','));
        const auto baud = l.size() == 3 ? parse_decimal(l[0]) : std::nullopt;
        LineSettings s;
        const bool parity_ok = l.size() == 3 && (l[1] == QLatin1String("none") || l[1] == QLatin1String("odd")
                                                 || l[1] == QLatin1String("even"));
        const bool flow_ok = l.size() == 3 && (l[2] == QLatin1String("none") || l[2] == QLatin1String("rtscts"));
        if (!baud || *baud == 0 || *baud > quint64(std::numeric_limits<qint32>::max()) || !parity_ok || !flow_ok)
            return QStringLiteral("%1 is no line RATE,PARITY,FLOW").arg(f[4]);
        s.baud = qint32(*baud);
        s.parity = l[1] == QLatin1String("odd") ? Parity::Odd : l[1] == QLatin1String("even") ? Parity::Even : Parity::None;
        s.flow = l[2] == QLatin1String("rtscts") ? FlowControl::RtsCts : FlowControl::None;
        b.line = s;
    }
    const auto busy = parse_decimal(f[5]);
    if (!busy || *busy > quint64(std::numeric_limits<qint64>::max()))
        return QStringLiteral("%1 is no time").arg(f[5]);
    b.busy_until_ms = qint64(*busy);
    b.port = decoded(f[6]);
    b.status = decoded(f[7]);
    if (b.port.isEmpty())
        return QStringLiteral("no port");
    return {};
}

#ifdef Q_OS_UNIX
// The lock beside the state file, for one change: an flock the system drops with a
// process that is killed, so a dead holder never blocks the next.
class FileLock {
public:
    explicit FileLock(const QString& name)
    {
        fd = ::open(QFile::encodeName(name).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = QStringLiteral("cannot lock it with %1: %2").arg(name, os_error(errno));
            return;
        }
        const auto until = std::chrono::steady_clock::now() + FinishedBoards::lock_wait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = QStringLiteral("cannot lock it with %1: %2").arg(name, os_error(errno));
                return;
            }
            if (std::chrono::steady_clock::now() >= until) {
                error = QStringLiteral("it is locked by another program for more than %1 s")
                            .arg(FinishedBoards::lock_wait.count() / 1000);
                return;
            }
            std::this_thread::sleep_for(lock_retry);
        }
    }
    ~FileLock()
    {
        if (fd >= 0)
            ::close(fd);  // drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    QString error;

private:
    int fd = -1;
};

QString kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a special file");
}
#endif

// The file as it is at its name, read through the descriptor that was checked.
struct HeldRead {
    bool missing = false;
    QByteArray bytes;
    quint64 device = 0, inode = 0;
    QString why;  // why it cannot be used: "is a link to ...", "has 2 hard links", ...
};

HeldRead read_held(const QString& path)
{
    HeldRead r;
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Looked at before it is opened: a FIFO would block, a device would move its lines.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            r.missing = true;
        else
            r.why = QStringLiteral("cannot be read: %1").arg(os_error(errno));
        return r;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link would give two folders one state, each taking the other's boards for
        // its own, or lead it anywhere.
        r.why = QStringLiteral("is a link to %1: a station keeps its finished boards in its own folder")
                    .arg(QFileInfo(path).symLinkTarget());
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.why = QStringLiteral("cannot be read: it is %1, not a regular file").arg(kind_of(st.st_mode));
        return r;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.why = QStringLiteral("cannot be read: %1").arg(os_error(errno));
        return r;
    }
    struct stat held {};
    const auto fail = [&](const QString& why) {
        ::close(fd);
        r.why = why;
        return r;
    };
    if (::fstat(fd, &held) != 0)
        return fail(QStringLiteral("cannot be read: %1").arg(os_error(errno)));
    if (held.st_dev != st.st_dev || held.st_ino != st.st_ino || !S_ISREG(held.st_mode))
        return fail(QStringLiteral("was replaced while it was read"));
    if (uint(held.st_uid) != own_account())
        return fail(QStringLiteral("is owned by account %1, not by this station's account %2")
                        .arg(uint(held.st_uid))
                        .arg(own_account()));
    // Its first replacement would part the names, each then naming boards of the other.
    if (held.st_nlink > 1)
        return fail(QStringLiteral("has %1 hard links").arg(quint64(held.st_nlink)));
    if (qint64(held.st_size) > FinishedBoards::max_bytes)
        return fail(QStringLiteral("cannot be read: it holds %1 bytes, more than %2")
                        .arg(qint64(held.st_size))
                        .arg(FinishedBoards::max_bytes));
    // To its end through the descriptor held, never past the bound.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(QStringLiteral("cannot be read: %1").arg(os_error(errno)));
        if (n == 0)
            break;
        r.bytes.append(buf, qsizetype(n));
        if (r.bytes.size() > FinishedBoards::max_bytes)
            return fail(QStringLiteral("cannot be read: it holds more than %1 bytes").arg(FinishedBoards::max_bytes));
    }
    r.device = quint64(held.st_dev);
    r.inode = quint64(held.st_ino);
    ::close(fd);
#else
    const FileRead read = read_regular_file(path, FinishedBoards::max_bytes);
    r.missing = read.status == FileRead::Status::Missing;
    if (!r.missing && read.status != FileRead::Status::Ok)
        r.why = QStringLiteral("cannot be read: %1").arg(read.error);
    r.bytes = read.bytes;
#endif
    return r;
}

// Whether the file at `path` is still the one read (or still missing).
bool still_the_file(const QString& path, const HeldRead& read)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return read.missing && errno == ENOENT;
    return !read.missing && quint64(st.st_dev) == read.device && quint64(st.st_ino) == read.inode;
#else
    Q_UNUSED(path);
    Q_UNUSED(read);
    return true;
#endif
}

} // namespace

FinishedBoards::FinishedBoards(const QString& folder)
    : file(QDir(folder).filePath(finished_state_name)), machine(this_machine()), boot(this_boot())
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    folder_path = canonical.isEmpty() ? QFileInfo(folder).absoluteFilePath() : canonical;
}

QString FinishedBoards::problem(const QString& why) const
{
    return QStringLiteral("finished-board state %1 %2").arg(file, why);
}

QString FinishedBoards::with_state(const std::function<bool(State&)>& change, QString* rebound)
{
    std::lock_guard g(lock);
#ifdef Q_OS_UNIX
    const FileLock held_lock(file + QStringLiteral(".lock"));
    if (!held_lock.error.isEmpty())
        return problem(held_lock.error);
#endif
    const HeldRead read = read_held(file);
    if (!read.why.isEmpty())
        return problem(read.why);
    State s;
    const auto damage = read_key_lines(read.bytes, [&](const QString& key, const QString& value) -> QString {
        if (key == QLatin1String("machine") || key == QLatin1String("boot")) {
            (key == QLatin1String("machine") ? s.machine : s.boot) = value;
            return {};
        }
        if (key == QLatin1String("folder")) {
            s.folder = decoded(value);
            return {};
        }
        bool ok = false;
        const int n = key.startsWith(QLatin1String("PORT")) ? key.mid(4).toInt(&ok) : 0;
        if (!ok || n < 1 || n > max_slots || key != QStringLiteral("PORT%1").arg(n))
            return QStringLiteral("no key of a finished-board state");
        FinishedBoard b;
        if (QString why = parse_board(value, b); !why.isEmpty())
            return why;
        for (const auto& [other, board] : s.boards)
            if (board.node == b.node)
                return QStringLiteral("its node is PORT%1's too").arg(other + 1);
        s.boards[n - 1] = std::move(b);
        return {};
    });
    if (damage)
        return problem(QStringLiteral("is %1").arg(damage->text()));
    bool changed = false;
    if (!read.missing && (s.machine != machine || s.folder != folder_path || s.boot != boot)) {
        // Not this station's boards, or nodes made anew since: none of them is taken.
        if (rebound && !s.boards.empty()) {
            if (s.machine != machine || s.folder != folder_path)
                *rebound = QStringLiteral("finished-board state %1 belongs to folder %2 on machine %3: this folder is "
                                          "a copy or was moved, and the boards it names are not taken for this "
                                          "station's; every board in a slot is taken for a new one")
                               .arg(file, s.folder.isEmpty() ? QStringLiteral("(none)") : s.folder,
                                    s.machine.isEmpty() ? QStringLiteral("(none)") : s.machine);
            else
                *rebound = QStringLiteral("finished-board state %1 is of an earlier boot, which made every port node "
                                          "anew: every board in a slot is taken for a new one")
                               .arg(file);
        }
        s = State{};
        changed = true;
    }
    s.machine = machine;
    s.folder = folder_path;
    s.boot = boot;
    changed = change(s) || changed;
    if (!changed)
        return {};
    // A file not there yet is made by the first board, not by a look at it.
    if (read.missing && s.boards.empty())
        return {};
    if (!still_the_file(file, read))
        return problem(QStringLiteral("was replaced while it was changed"));
    QByteArray text = state_header;
    text += "machine = " + s.machine.toLatin1() + "\nfolder = " + encoded(s.folder) + "\nboot = " + s.boot.toLatin1()
            + "\n";
    for (const auto& [num, board] : s.boards)
        text += "PORT" + QByteArray::number(num + 1) + " = " + board_text(board) + '\n';
    QString error;
    if (!replace_file(file, text, &error))
        return QStringLiteral("cannot store finished-board state %1: %2").arg(file, error);
    return {};
}

QString FinishedBoards::open(QString* said)
{
    // Nothing to look at: neither the file nor its lock is made by a look.
    if (!path_exists(file))
        return {};
    QString rebound;
    const QString why = with_state([](State&) { return false; }, &rebound);
    if (said)
        *said = rebound;
    if (why.isEmpty())
        return {};
    return why + QStringLiteral("; continuous production does not start until it is mended or removed (without it, "
                                "every board in a slot is taken for a new one)");
}

std::optional<FinishedBoard> FinishedBoards::on_node(int num, const PortNode& node, QString* error)
{
    if (error)
        error->clear();
    if (!path_exists(file))
        return std::nullopt;
    std::optional<FinishedBoard> found;
    const QString why = with_state([&](State& s) {
        bool changed = false;
        for (auto it = s.boards.begin(); it != s.boards.end(); ++it) {
            if (!(it->second.node == node))
                continue;
            found = it->second;
            // The settings gave its port to this slot: the board is this slot's now.
            if (it->first != num) {
                s.boards.erase(it);
                changed = true;
            }
            break;
        }
        // This slot's own board on another node went with it.
        if (const auto own = s.boards.find(num); own != s.boards.end() && !(own->second.node == node)) {
            s.boards.erase(own);
            changed = true;
        }
        if (found && changed)
            s.boards[num] = *found;
        return changed;
    });
    if (error)
        *error = why;
    return why.isEmpty() ? found : std::nullopt;
}

QString FinishedBoards::note(int num, const FinishedBoard& board)
{
    return with_state([&](State& s) {
        for (auto it = s.boards.begin(); it != s.boards.end();)
            it = it->first != num && it->second.node == board.node ? s.boards.erase(it) : std::next(it);
        const auto own = s.boards.find(num);
        if (own != s.boards.end() && own->second == board)
            return false;
        s.boards[num] = board;
        return true;
    });
}

QString FinishedBoards::forget(int num)
{
    if (!path_exists(file))
        return {};
    return with_state([&](State& s) { return s.boards.erase(num) > 0; });
}

} // namespace vesk
