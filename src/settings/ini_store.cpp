#include "settings/ini_store.h"

#include "settings/safe_file.h"

#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QThread>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <chrono>

namespace vesk {
namespace {

#ifdef Q_OS_WIN
constexpr QLatin1StringView line_end("\r\n");
#else
constexpr QLatin1StringView line_end("\n");
#endif

// The lock is held for one read and one write of a file of a few hundred bytes, a few
// milliseconds, and for the syncs that make the new file durable, which a disk busy
// with other work can stretch to seconds. Ten seconds covers one holder on a heavily
// loaded machine. The wait is for one holder at a time: commands started together
// queue, and a bound on the whole queue would refuse, and so lose, the change of the
// last one in it while every holder before it was quick. The queue as a whole has its
// own, longer bound. A holder that died is recognised at once by its process id and
// its lock taken over.
constexpr std::chrono::milliseconds settings_lock_wait{10000};
constexpr std::chrono::milliseconds settings_lock_queue_wait{120000};
// How often a waiting command looks at the lock: short against a holder's time,
// long enough that a queue of waiters costs no noticeable processor time.
constexpr std::chrono::milliseconds settings_lock_poll{25};

// The first line (1-based) that is not valid UTF-8, or 0 when all of it is.
int first_undecodable_line(const QByteArray& bytes)
{
    QStringDecoder whole(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(whole(bytes));
    if (!whole.hasError())
        return 0;
    int lineno = 1;
    for (const QByteArray& line : bytes.split('\n')) {
        QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(dec(line));
        if (dec.hasError())
            return lineno;
        ++lineno;
    }
    return lineno - 1;
}

class SettingsLock {
public:
    explicit SettingsLock(const QString& path)
        : name(path + QStringLiteral(".lock")), lock(name)
    {
        // Something that is no lock under the lock's name is never released by
        // waiting: it is named at once.
        problem = not_a_lock_file();
        if (problem.isEmpty())
            locked = wait_for_lock();
    }
    bool held() const { return locked; }
    QString reason() const
    {
        if (!problem.isEmpty())
            return problem;
        if (lock.error() == QLockFile::LockFailedError && queue_expired)
            return QStringLiteral("other programs held %1 in turn for %2 s")
                .arg(QFileInfo(name).fileName())
                .arg(settings_lock_queue_wait.count() / 1000);
        if (lock.error() == QLockFile::LockFailedError)
            return QStringLiteral("another program held %1 for %2 s")
                .arg(QFileInfo(name).fileName())
                .arg(settings_lock_wait.count() / 1000);
        // The lock file is the first file made in the folder: what stops it stops the
        // settings file too, and that is the reason the operator needs.
        const QString folder = folder_write_problem(name);
        return folder.isEmpty() ? QStringLiteral("cannot create %1").arg(QFileInfo(name).fileName()) : folder;
    }

private:
    // What stands under the lock's name when it is no lock file: a folder, a device, a
    // link (a lock is always a file of its own), or a file whose first line is not the
    // process id every lock starts with. Empty for a lock file, and for an empty file,
    // which a program is making into one this moment.
    QString not_a_lock_file() const
    {
        const QFileInfo found(name);
        const QString file = found.fileName();
        auto refused = [&](const QString& what) {
            return QStringLiteral("%1 is %2, not a lock file; remove it").arg(file, what);
        };
        if (found.isSymLink()) {
            const QString target = found.symLinkTarget();
            if (!found.exists())
                return refused(QStringLiteral("a dangling link to %1").arg(target));
            return refused(QStringLiteral("a link to %1").arg(target));
        }
        if (!found.exists())
            return {};
        if (found.isDir())
            return refused(QStringLiteral("a folder"));
        if (!found.isFile())
            return refused(QStringLiteral("not a regular file"));
        // A lock holds a few short lines: a process id, a program and a host name.
        constexpr qint64 lock_max = 4096;
        constexpr qint64 first_line_max = 64;
        const FileRead read = read_regular_file(name, lock_max);
        if (read.status == FileRead::Status::TooLarge)
            return QStringLiteral("%1 holds no lock (%2 bytes); remove it").arg(file).arg(read.size);
        if (read.status != FileRead::Status::Ok || read.bytes.isEmpty())
            return {};  // gone meanwhile, unreadable, or being made: the lock itself tells
        const QByteArray first = read.bytes.left(first_line_max).split('\n').value(0);
        const bool pid = !first.isEmpty() && std::all_of(first.begin(), first.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (!pid || !read.bytes.left(first_line_max).contains('\n'))
            return QStringLiteral("%1 holds no lock (its first line is no process id); remove it").arg(file);
        return {};
    }

    // Takes the lock, waiting settings_lock_wait for each holder in turn and
    // settings_lock_queue_wait in all.
    bool wait_for_lock()
    {
        QDeadlineTimer queue(settings_lock_queue_wait);
        QDeadlineTimer this_holder(settings_lock_wait);
        QByteArray holder = holder_now();
        for (;;) {
            if (lock.tryLock(0))
                return true;
            if (lock.error() != QLockFile::LockFailedError)
                return false;
            if (const QByteArray now = holder_now(); now != holder) {
                holder = now;
                this_holder.setRemainingTime(settings_lock_wait);
            }
            if (queue.hasExpired()) {
                queue_expired = true;
                return false;
            }
            if (this_holder.hasExpired())
                return false;
            QThread::msleep(static_cast<unsigned long>(settings_lock_poll.count()));
        }
    }

    // Who holds the lock now: what its file says, the holder's process id first.
    // Empty between two holders.
    QByteArray holder_now() const
    {
        const FileRead read = read_regular_file(name, 4096);
        return read.status == FileRead::Status::Ok ? read.bytes : QByteArray();
    }

    QString name;
    QLockFile lock;
    QString problem;
    bool locked = false;
    bool queue_expired = false;
};

} // namespace

bool has_control_chars(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString printable(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c.category() != QChar::Other_Control) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default: out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    return out + QLatin1Char('"');
}

std::optional<IniStore> IniStore::parse(const QString& text, ParseError* error)
{
    auto fail = [&](int line, const QString& what) -> std::optional<IniStore> {
        if (error)
            *error = {line, what};
        return std::nullopt;
    };

    IniStore store;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineno = i + 1;
        const QString line = lines[i].trimmed();  // also drops a '\r' of a CRLF file
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2);
            if (has_control_chars(name))
                return fail(lineno, QStringLiteral("section name %1 holds a control character").arg(printable(name)));
            if (store.find(name))
                return fail(lineno, QStringLiteral("section [%1] given twice").arg(name));
            store.secs.append({name, {}});
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        qsizetype sep = eq;
        if (sep < 0 || (colon >= 0 && colon < sep))
            sep = colon;
        if (sep <= 0)
            return fail(lineno, QStringLiteral("not a section, a setting or a comment"));
        if (store.secs.isEmpty())
            return fail(lineno, QStringLiteral("a setting before the first section"));
        const QString key = line.left(sep).trimmed().toLower();
        if (key.isEmpty())
            return fail(lineno, QStringLiteral("a setting without a key"));
        Section& sec = store.secs.last();
        for (const auto& kv : sec.keys)
            if (kv.first == key)
                return fail(lineno, QStringLiteral("key %1 given twice in [%2]").arg(key, sec.name));
        // What the writer would refuse is refused here too: a file read without a word must
        // be one that the next command can write back. (Blanks and tabs around the key and
        // the value are not part of them.)
        const QString value = line.mid(sep + 1).trimmed();
        if (has_control_chars(key))
            return fail(lineno, QStringLiteral("key %1 holds a control character").arg(printable(key)));
        if (has_control_chars(value))
            return fail(lineno, QStringLiteral("value %1 of %2 holds a control character").arg(printable(value), key));
        sec.keys.append({key, value});
    }
    return store;
}

IniStore::Section* IniStore::find(const QString& section)
{
    for (Section& s : secs)
        if (s.name == section)
            return &s;
    return nullptr;
}

const IniStore::Section* IniStore::find(const QString& section) const
{
    for (const Section& s : secs)
        if (s.name == section)
            return &s;
    return nullptr;
}

bool IniStore::has_section(const QString& section) const { return find(section) != nullptr; }

std::optional<QString> IniStore::value(const QString& section, const QString& key) const
{
    const Section* s = find(section);
    if (!s)
        return std::nullopt;
    const QString k = key.toLower();
    for (const auto& kv : s->keys)
        if (kv.first == k)
            return kv.second;
    return std::nullopt;
}

void IniStore::set(const QString& section, const QString& key, const QString& value)
{
    Section* s = find(section);
    if (!s) {
        secs.append({section, {}});
        s = &secs.last();
    }
    const QString k = key.toLower();
    for (auto& kv : s->keys) {
        if (kv.first == k) {
            kv.second = value;
            return;
        }
    }
    s->keys.append({k, value});
}

void IniStore::set_default(const QString& section, const QString& key, const QString& value)
{
    if (!this->value(section, key))
        set(section, key, value);
}

QString IniStore::serialize() const
{
    QString out;
    for (const Section& s : secs) {
        out += QLatin1Char('[') + s.name + QLatin1Char(']') + line_end;
        for (const auto& kv : s.keys)
            out += kv.first + QLatin1StringView(" = ") + kv.second + line_end;
        out += line_end;
    }
    return out;
}

QString IniStore::unwritable() const
{
    for (const Section& s : secs) {
        if (has_control_chars(s.name))
            return QStringLiteral("section name %1 holds a control character").arg(printable(s.name));
        for (const auto& [key, value] : s.keys) {
            if (has_control_chars(key))
                return QStringLiteral("key %1 in [%2] holds a control character").arg(printable(key), s.name);
            if (has_control_chars(value))
                return QStringLiteral("value %1 of %2 in [%3] holds a control character")
                    .arg(printable(value), key, s.name);
        }
    }
    return {};
}

IniFileResult load_ini_file(const QString& path)
{
    IniFileResult r;
    const QString name = QFileInfo(path).fileName();
    const FileRead file = read_regular_file(path);
    switch (file.status) {
    case FileRead::Status::Ok:
        break;
    case FileRead::Status::Missing:
        r.status = IniFileResult::Status::Missing;
        return r;
    case FileRead::Status::NotRegular:
    case FileRead::Status::TooLarge:
    case FileRead::Status::Failed:
        r.status = IniFileResult::Status::Unreadable;
        r.error = QStringLiteral("%1: %2").arg(name, file.error);
        return r;
    }
    return parse_ini_bytes(name, file.bytes);
}

IniFileResult load_trusted_ini_file(const QString& path, uint own_uid)
{
    IniFileResult r;
    const QString name = QFileInfo(path).fileName();
    const FileRead file = read_trusted_file(path, own_uid);
    if (file.status == FileRead::Status::Missing) {
        r.status = IniFileResult::Status::Missing;
        return r;
    }
    if (file.status != FileRead::Status::Ok) {
        r.status = IniFileResult::Status::Unreadable;
        r.error = file.error;
        return r;
    }
    return parse_ini_bytes(name, file.bytes);
}

IniFileResult parse_ini_bytes(const QString& name, const QByteArray& bytes)
{
    IniFileResult r;
    FileRead file;
    file.bytes = bytes;
    // Text that does not decode is refused like any other unparsable line: reading it
    // with replacement characters would write them back over the operator's text.
    if (const int bad = first_undecodable_line(file.bytes)) {
        r.status = IniFileResult::Status::Unparsable;
        r.error = QStringLiteral("%1:%2: not valid UTF-8 text").arg(name).arg(bad);
        return r;
    }
    IniStore::ParseError err;
    auto store = IniStore::parse(QString::fromUtf8(file.bytes), &err);
    if (!store) {
        r.status = IniFileResult::Status::Unparsable;
        r.error = QStringLiteral("%1:%2: %3").arg(name).arg(err.line).arg(err.what);
        return r;
    }
    r.store = std::move(*store);
    return r;
}

bool save_ini_file(const IniStore& store, const QString& path, QString* error, const WriteSeam& seam)
{
    const QString bad = store.unwritable();
    if (!bad.isEmpty()) {
        if (error)
            *error = bad;
        return false;
    }
    return replace_file(path, store.serialize().toUtf8(), error, seam);
}

QList<IniChange> changes_between(const IniStore& before, const IniStore& after)
{
    QList<IniChange> changes;
    for (const IniStore::Section& s : after.sections())
        for (const auto& [key, value] : s.keys)
            if (before.value(s.name, key) != value)
                changes.append({s.name, key, value});
    return changes;
}

bool update_ini_file(const QString& path, const IniStore& whole, const QList<IniChange>& changes, QString* error,
                     const WriteSeam& seam, const std::function<void(IniStore&)>& edit)
{
    SettingsLock lock(path);
    if (!lock.held()) {
        if (error)
            *error = lock.reason();
        return false;
    }
    const IniFileResult now = load_ini_file(path);
    IniStore merged;
    switch (now.status) {
    case IniFileResult::Status::Ok:
        merged = now.store;
        for (const IniChange& c : changes)
            merged.set(c.section, c.key, c.value);
        break;
    case IniFileResult::Status::Missing:
        merged = whole;
        break;
    case IniFileResult::Status::Unreadable:
    case IniFileResult::Status::Unparsable:
        if (error)
            *error = QStringLiteral("it changed meanwhile and cannot be read now (%1)").arg(now.error);
        return false;
    }
    if (edit)
        edit(merged);
    // Nothing differs from the file as it is now (a device that was already listed, a
    // removal of one that was not): it stays as it is, comments and all.
    if (now.status == IniFileResult::Status::Ok && changes_between(now.store, merged).isEmpty())
        return true;
    return save_ini_file(merged, path, error, seam);
}

bool create_ini_file(const QString& path, const IniStore& store, bool only_if_missing, QString* error,
                     const WriteSeam& seam)
{
    SettingsLock lock(path);
    if (!lock.held()) {
        if (error)
            *error = lock.reason();
        return false;
    }
    // A link whose target is missing names a missing file: it is made at the target,
    // where the write-back would put it, so the keys of the defaults are never lost.
    if (only_if_missing && path_exists(resolve_links(path)))
        return true;
    return save_ini_file(store, path, error, seam);
}

} // namespace vesk
