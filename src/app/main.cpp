// Entry: UTF-8 console, the catalogue, then one command (command mode) or the window.
#include "cli/command_handler.h"
#include "common/console.h"
#include "engine/slot_view.h"
#include "serial/qt_serial_port.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <QCoreApplication>
#include <QFile>

#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main(int argc, char** argv)
{
#ifdef Q_OS_WIN
    // Whatever the console's own code page, our texts go out as UTF-8.
    SetConsoleOutputCP(CP_UTF8);
#endif
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool command_mode = vesk::is_command_mode(args);

#ifdef Q_OS_MACOS
    if (!command_mode) {
        vesk::console::err_line(
            QStringLiteral("NOT support GUI mode on MACOS, please use -help to get usage of command mode"));
        return 1;
    }
#endif

    QCoreApplication app(argc, argv);
    try {
        vesk::Catalogue::instance().build(vesk::Catalogue::default_data_dirs());
    } catch (const std::invalid_argument& e) {
        vesk::console::err_line(QString::fromUtf8(e.what()));
        return 1;
    }
    vesk::CmdTables::instance().reset();

    if (!command_mode) {
        vesk::console::err_line(
            QStringLiteral("this build of vesk has no window; use -help to get usage of command mode"));
        return 1;
    }

    if (!QFile::exists(vesk::settings_file_name))
        vesk::cmd_gen_default_ini();
    vesk::CommandHandler handler(args, vesk::Catalogue::instance(), vesk::open_qt_serial_port);
    handler.run();
    vesk::console::err_line(QStringLiteral("command finish"));
    return 1;
}
