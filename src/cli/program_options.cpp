#include "cli/program_options.h"

#include "cli/command_handler.h"
#include "common/console.h"
#include "common/version.h"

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

void print_usage(const QStringList& args, Catalogue& catalogue)
{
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

QString station_folder()
{
    return QDir(QDir::homePath()).filePath(QStringLiteral("vesk"));
}

bool enter_station_folder(QStringList& args, QString* error)
{
    const QString folder = station_folder();
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    std::error_code ec;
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
    args.removeAt(1);
    return true;
}

} // namespace vesk
