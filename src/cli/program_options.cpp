#include "cli/program_options.h"

#include "cli/command_handler.h"
#include "common/console.h"
#include "common/version.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <system_error>

namespace vesk {

InfoRequest info_request(const QStringList& args)
{
    const QString first = args.value(1);
    if (first == QLatin1String("--help") || first == QLatin1String("-h"))
        return InfoRequest::help;
    if (first == QLatin1String("--version"))
        return InfoRequest::version;
    return InfoRequest::none;
}

QString version_line()
{
    return QStringLiteral("vesk %1").arg(QString::fromLatin1(app_version));
}

void print_usage(const QStringList& args, Catalogue& catalogue, bool read_settings)
{
    if (!read_settings) {
        const SocQuarv& chip = catalogue.prototype(0);
        console::out_raw(usage_text(chip.name, catalogue.chip_name(), chip.flash_pins));
        return;
    }
    // The handler reads "vesk.ini" only when it is there; its run() (the command and the
    // write-back) is not called.
    CommandHandler handler(args, catalogue, {});
    handler.cmd_usage();
}

void usage_without_settings(const QStringList& args, Catalogue& catalogue)
{
    CommandHandler handler(args, catalogue, {});
    if (handler.get_cmd_handler(args.value(1)) == &CommandHandler::cmd_usage)
        handler.cmd_usage();
}

QString station_folder(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString env = qEnvironmentVariable("VESK_STATION_DIR");
    if (!env.isEmpty())
        return env;
    return QDir(QDir::homePath()).filePath(QStringLiteral("vesk"));
}

bool enter_station_folder(QStringList& args, QString* error, bool* missing)
{
    // "--station DIR": a folder never begins with "-", a command word or option always.
    const bool named = args.size() > 2 && !args[2].isEmpty() && !args[2].startsWith(QLatin1Char('-'));
    // With HOME empty or unset the home folder would be the root of the file system.
    if (!named && qEnvironmentVariable("VESK_STATION_DIR").isEmpty() && qEnvironmentVariable("HOME").isEmpty()) {
        const QString line = QStringLiteral("cannot use the station folder: HOME is empty or not set");
        console::err_line(line);
        if (error)
            *error = line;
        return false;
    }
    const QString folder = station_folder(named ? args[2] : QString());
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    std::error_code ec;
    // "--help" and "--version" only read: they enter a station folder that is there
    // (its vesk.ini names the chip of the usage text) and make none.
    QStringList rest = args;
    rest.remove(1, named ? 2 : 1);
    const bool only_reads = info_request(rest) != InfoRequest::none;
    if (only_reads) {
        args = rest;
        if (std::filesystem::is_directory(path, ec))
            std::filesystem::current_path(path, ec);
        if (missing)
            *missing = !std::filesystem::is_directory(path, ec) || ec;
        return true;
    }
    std::filesystem::create_directories(path, ec);
    if (!ec)
        std::filesystem::current_path(path, ec);
    if (ec) {
        const QString line = QStringLiteral("cannot use the station folder %1: %2")
                                 .arg(folder, QString::fromLocal8Bit(ec.message().c_str()));
        console::err_line(line);
        if (error)
            *error = line;
        return false;
    }
    args = rest;
    return true;
}

} // namespace vesk
