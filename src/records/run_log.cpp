#include "records/run_log.h"

#include "common/console.h"
#include "settings/profile.h"
#include "settings/settings.h"

#include <QDir>
#include <QFileInfo>

#include <ctime>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vesk {
namespace {

constexpr int max_logs_per_second = 100;

// The local time now, formatted with strftime. Workers stamp their lines at the same
// moments, so the conversion is the reentrant one, which keeps no shared result.
QString local_time(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef Q_OS_WIN
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return QString::fromLatin1(text, qsizetype(n));
}

QString timestamp() { return local_time("%Y/%m/%d %H:%M:%S"); }

// What the settings say about run logs; any failure to read them means logging is off.
struct LogSettings {
    bool on = false;
    QString folder;    // "[log] folder": where the files go, relative to vesk.ini's folder
    int keep_days = 0;  // "[log] keep_days": older logs are removed at the start; 0 keeps all
};

LogSettings log_settings(const QString& ini_path)
{
    const EffectiveSettings e = load_effective_settings(ini_path);
    LogSettings s;
    if (e.file.status != IniFileResult::Status::Ok)
        return s;
    const IniStore& store = e.file.store;
    const auto text = store.value(QStringLiteral("general"), QStringLiteral("save_log"));
    s.on = text && Utility::ini_bool(*text).value_or(false);
    s.folder = store.value(QStringLiteral("log"), QStringLiteral("folder")).value_or(QString()).trimmed();
    // A value that is not a whole number of days keeps every log: removing is the one
    // thing that cannot be undone.
    bool ok = false;
    const int days = store.value(QStringLiteral("log"), QStringLiteral("keep_days")).value_or(QString()).trimmed().toInt(&ok);
    s.keep_days = ok && days > 0 ? days : 0;
    return s;
}

// Removes the run logs in `dir` last written more than `days` days before `now`, but
// `open` (the log being written); how many went.
int remove_old_logs(const QDir& dir, int days, const QDateTime& now = QDateTime::currentDateTimeUtc(),
                    const QString& open = {})
{
    if (days <= 0)
        return 0;
    const QDateTime limit = now.toUTC().addDays(-days);
    int removed = 0;
    for (const QFileInfo& f : dir.entryInfoList({QStringLiteral("log_*.txt")}, QDir::Files | QDir::NoSymLinks))
        if (f.lastModified().toUTC() < limit && f.absoluteFilePath() != open && QFile::remove(f.absoluteFilePath()))
            ++removed;
    return removed;
}

} // namespace

RunLog& RunLog::instance()
{
    static RunLog log;
    return log;
}

void RunLog::set_folder(const QString& f)
{
    std::lock_guard g(lock);
    folder = f;
}

QString RunLog::folder_path(const QString& name) const
{
    return folder.isEmpty() ? name : QDir(folder).filePath(name);
}

void RunLog::log_open()
{
    QString ini;
    QString base;
    {
        std::lock_guard g(lock);
        ini = folder_path(settings_file_name);
        base = folder;
    }
    const LogSettings settings = log_settings(ini);
    if (!settings.on)
        return;
    // The logs' folder: "[log] folder" (made when missing), else beside vesk.ini.
    QDir dir(base.isEmpty() ? QDir::currentPath() : base);
    QString shown_dir;  // how the console names a log outside vesk.ini's folder
    if (!settings.folder.isEmpty()) {
        shown_dir = settings.folder;
        const QString path = dir.filePath(settings.folder);
        if (!QDir().mkpath(path)) {
            console::out_line(QStringLiteral("cannot create log folder %1, running without a run log").arg(settings.folder));
            return;
        }
        dir.setPath(path);
    }
    const int removed = remove_old_logs(dir, settings.keep_days);

    const QString stem = QStringLiteral("log_") + local_time("%Y_%m_%d_%H_%M_%S");
    auto file = std::make_unique<QFile>();
    QString name;
    // A second log opened in the same second gets its own name; NewOnly never
    // overwrites an earlier file.
    for (int n = 0; n < max_logs_per_second; ++n) {
        name = n == 0 ? stem + QStringLiteral(".txt") : QStringLiteral("%1_%2.txt").arg(stem).arg(n);
        file->setFileName(dir.filePath(name));
        // Unbuffered: a line the disk refuses is known at once, not at a later flush.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text | QIODevice::Unbuffered))
            break;
        if (!file->exists())
            break;  // not a name clash: the folder refuses the file
    }
    if (!file->isOpen()) {
        console::out_line(QStringLiteral("cannot create log file %1 (%2), running without a run log")
                              .arg(name, file->errorString()));
        return;
    }
    // The file starts empty: its first lines are the batch's own ("file name ..."),
    // which tools at the line parse. One that takes no line is removed at its close.
    console::out_line(QStringLiteral("log file = ") + (shown_dir.isEmpty() ? name : QDir(shown_dir).filePath(name)));
    if (removed > 0)
        console::out_line(
            QStringLiteral("removed %1 run logs older than %2 days").arg(removed).arg(settings.keep_days));
    std::lock_guard g(lock);
    log_fs = std::move(file);
    write_failed = false;
    used = false;
}

void RunLog::log_close()
{
    std::unique_ptr<QFile> old;
    {
        std::lock_guard g(lock);
        old = std::move(log_fs);
    }
    if (old) {
        console::out_line(QStringLiteral("close log file"));
        old->close();
        // A window started and closed without a batch wrote nothing: such a file is of
        // no use to anyone, and a station that is started many times a day would
        // collect them.
        if (!used)
            old->remove();
    }
}

void RunLog::log_next()
{
    log_close();
    log_open();
}

bool RunLog::at_path_locked() const
{
#ifdef Q_OS_UNIX
    struct stat held {};
    struct stat named {};
    return ::fstat(log_fs->handle(), &held) == 0 && held.st_nlink > 0
           && ::stat(QFile::encodeName(log_fs->fileName()).constData(), &named) == 0 && named.st_dev == held.st_dev
           && named.st_ino == held.st_ino;
#else
    return true;
#endif
}

void RunLog::reopen_locked()
{
    // The file (or its folder) went away under the station: the log goes on in a new
    // file of the same name, in its folder made again, and says so once; the window's
    // banner shows a log that cannot be made again.
    const QString old_name = log_fs->fileName();
    const QFileInfo old_info(old_name);
    QDir().mkpath(old_info.absolutePath());
    auto file = std::make_unique<QFile>();
    for (int n = 0; n < max_logs_per_second; ++n) {
        file->setFileName(n == 0 ? old_name
                                 : old_info.dir().filePath(QStringLiteral("%1_again%2.txt").arg(old_info.completeBaseName()).arg(n)));
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text | QIODevice::Unbuffered))
            break;
        if (!file->exists())
            break;
    }
    if (!file->isOpen()) {
        console::out_line(QStringLiteral("log file %1 is gone from its folder and cannot be made again (%2), running without a run log")
                              .arg(old_info.fileName(), file->errorString()));
        log_fs.reset();
        return;
    }
    const QString said = QStringLiteral("log file %1 is gone from its folder; the run log goes on in %2")
                             .arg(old_info.fileName(), QFileInfo(file->fileName()).fileName());
    console::out_line(said);
    log_fs = std::move(file);
    write_failed = false;
    log_fs->write((timestamp() + QLatin1Char(' ') + said + QLatin1Char('\n')).toUtf8());
}

void RunLog::write_line(const QString& line, bool flush)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::lock_guard g(lock);
    if (!log_fs)
        return;
    (void)flush;  // the file is unbuffered: every line is with the OS once written
    // Written only into the file at its path: checked before the line, and a line that
    // went into a file removed meanwhile is written again into the new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!at_path_locked())
            reopen_locked();
        if (!log_fs)
            return;
        used = true;
        if (log_fs->write(bytes) != bytes.size()) {
            if (write_failed)
                return;
            // Said once per file: the batch goes on, and the console must not claim a log
            // that stopped taking lines.
            write_failed = true;
            console::out_line(QStringLiteral("cannot write log file %1 (%2); the run log misses lines from here on")
                                  .arg(QFileInfo(log_fs->fileName()).fileName(), log_fs->errorString()));
            return;
        }
        if (at_path_locked())
            return;
    }
}

int RunLog::remove_logs_older_than(const QString& dir, int days, const QDateTime& now)
{
    QString open;
    {
        std::lock_guard g(lock);
        if (log_fs)
            open = QFileInfo(log_fs->fileName()).absoluteFilePath();
    }
    return remove_old_logs(QDir(dir), days, now, open);
}

void RunLog::log_print(const QString& msg) { write_line(timestamp() + QLatin1Char(' ') + msg, false); }

void RunLog::log_job(int num, const QString& text)
{
    write_line(timestamp() + QStringLiteral(" Port") + QString::number(num) + QLatin1Char(':') + text, true);
}

void RunLog::log_raw(const QString& text) { write_line(text, false); }

bool RunLog::is_open() const
{
    std::lock_guard g(lock);
    return log_fs != nullptr;
}

QString RunLog::file_name() const
{
    std::lock_guard g(lock);
    return log_fs ? QFileInfo(log_fs->fileName()).fileName() : QString();
}

} // namespace vesk
