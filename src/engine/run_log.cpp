#include "engine/run_log.h"

#include "common/console.h"
#include "settings/settings.h"

#include <QDir>
#include <QFileInfo>

#include <ctime>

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

// Any failure to read the settings means logging is off.
bool save_log_on(const QString& ini_path)
{
    const IniFileResult r = load_ini_file(ini_path);
    if (r.status != IniFileResult::Status::Ok)
        return false;
    const auto text = r.store.value(QStringLiteral("general"), QStringLiteral("save_log"));
    return text && Utility::ini_bool(*text).value_or(false);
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
    {
        std::lock_guard g(lock);
        ini = folder_path(settings_file_name);
    }
    if (!save_log_on(ini))
        return;

    const QString stem = QStringLiteral("log_") + local_time("%Y_%m_%d_%H_%M_%S");
    auto file = std::make_unique<QFile>();
    QString name;
    // A second log opened in the same second gets its own name; NewOnly never
    // overwrites an earlier file.
    for (int n = 0; n < max_logs_per_second; ++n) {
        name = n == 0 ? stem + QStringLiteral(".txt") : QStringLiteral("%1_%2.txt").arg(stem).arg(n);
        file->setFileName(folder_path(name));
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
    console::out_line(QStringLiteral("log file = ") + name);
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

void RunLog::write_line(const QString& line, bool flush)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::lock_guard g(lock);
    if (!log_fs)
        return;
    (void)flush;  // the file is unbuffered: every line is with the OS once written
    used = true;
    if (log_fs->write(bytes) == bytes.size() || write_failed)
        return;
    // Said once per file: the batch goes on, and the console must not claim a log that
    // stopped taking lines.
    write_failed = true;
    console::out_line(QStringLiteral("cannot write log file %1 (%2); the run log misses lines from here on")
                          .arg(QFileInfo(log_fs->fileName()).fileName(), log_fs->errorString()));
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
