// Entry: UTF-8 console, the catalogue, then one command (command mode) or the window;
// "--help", "-h" and "--version" answer and end, "--station" runs in the station folder.
#include "cli/command_handler.h"
#include "cli/program_options.h"
#include "common/console.h"
#include "records/line_sink.h"
#include "engine/slot_view.h"
#ifndef VESK_HEADLESS
#include "gui/window_entry.h"
#endif
#include "line/commands.h"
#include "line/identity_lease.h"
#include "line/profiles.h"
#include "line/sync.h"
#include "serial/qt_serial_port.h"
#include "settings/settings.h"
#include "soc/catalogue.h"

#include <QCoreApplication>
#include <QFile>

#include <memory>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_UNIX
#include <csignal>
#endif

int main(int argc, char** argv)
{
#ifdef Q_OS_WIN
    // Whatever the console's own code page, our texts go out as UTF-8.
    SetConsoleOutputCP(CP_UTF8);
#endif
#ifdef Q_OS_UNIX
    // A file-size limit must fail the write that meets it, which is then reported and
    // leaves the old file in place, not end the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Arguments are mostly file names: take them in the OS's file-name encoding.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QFile::decodeName(argv[i]);
    bool no_station_folder = false;
    if (args.value(1) == QLatin1String("--station")) {
        QString refused;
        if (!vesk::enter_station_folder(args, &refused, &no_station_folder)) {
#ifndef VESK_HEADLESS
            // The desktop entry starts the window this way, where no console shows the line.
            QStringList rest = args;
            rest.removeAt(1);
            if (!rest.value(1).startsWith(QLatin1Char('-')))
                rest.removeAt(1);  // the folder named after --station
            if (!vesk::is_command_mode(rest) && vesk::info_request(rest) == vesk::InfoRequest::none)
                vesk::show_refusal_early(argc, argv, refused);
#endif
            return 1;
        }
    }
    // "[station] profile = line:NAME" reads the profile from the line database.
    vesk::line::install_profile_reader();
    // The line's own commands: they need the line database, no catalogue and no port.
    if (args.value(1) == QLatin1String("-line")) {
        QCoreApplication line_app(argc, argv);
        return vesk::line::run_line_command(args.mid(2));
    }
    const vesk::InfoRequest info = vesk::info_request(args);
    if (info == vesk::InfoRequest::version) {
        vesk::console::out_line(vesk::version_line());
        return 0;
    }
    const bool help = info == vesk::InfoRequest::help;
    const bool command_mode = vesk::is_command_mode(args);

#ifdef Q_OS_MACOS
    if (!command_mode && !help) {
        vesk::console::err_line(
            QStringLiteral("NOT support GUI mode on MACOS, please use -help to get usage of command mode"));
        return 1;
    }
#endif

#ifdef VESK_HEADLESS
    // The headless build has no window at all: say so, as on a platform without one.
    if (!command_mode && !help) {
        vesk::console::err_line(
            QStringLiteral("this vesk has no window (headless package); use vesk -help to get usage of command mode"));
        return 1;
    }
#endif

    std::unique_ptr<QCoreApplication> app;
    if (command_mode || help) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
#ifndef VESK_HEADLESS
        // Without a display the toolkit would abort; say so in one line instead.
        if (!vesk::display_available()) {
            vesk::console::err_line(vesk::no_display_message());
            return 1;
        }
        app = vesk::make_window_application(argc, argv);
#endif
    }
    try {
        vesk::Catalogue::instance().build(vesk::Catalogue::default_data_dirs());
    } catch (const std::invalid_argument& e) {
        vesk::console::err_line(QString::fromUtf8(e.what()));
        return 1;
    }
    vesk::CmdTables::instance().reset();
    // [identity] source = line: numbers leased from the line database. Its end reports
    // what waits, bounded, before the application object goes.
    const auto identity_sources = vesk::line::install_line_identity();
    if (help) {
        vesk::print_usage(args, vesk::Catalogue::instance(), !no_station_folder);
        return 0;
    }

#ifndef VESK_HEADLESS
    if (!command_mode) {
        // With [line] database set, every board's record also goes to the line database.
        const auto line = vesk::line::start_line_sync(QStringLiteral("idle"));
        const int code = vesk::run_window({});
        identity_sources->finish_soon();
        vesk::set_line_sink(nullptr);
        if (line)
            line->finish(vesk::line::exit_push);
        return code;
    }
#endif

    if (vesk::ensure_settings_file()) {
        const QString word = args.value(1);
        std::shared_ptr<vesk::line::LineSync> line;
        if (word == QLatin1String("-download") || word == QLatin1String("-erase"))
            line = vesk::line::start_line_sync(QStringLiteral("batch"));
        else if (word == QLatin1String("-produce"))
            line = vesk::line::start_line_sync(QStringLiteral("continuous"));
        vesk::CommandHandler handler(args, vesk::Catalogue::instance(), vesk::open_qt_serial_port);
        handler.run();
        identity_sources->finish_soon();  // alongside the records' push below
        if (line) {
            // What waits goes out before the process ends, for a bounded time: a station
            // that runs one command after another catches up by itself.
            vesk::set_line_sink(nullptr);
            line->set_mode(QStringLiteral("idle"));
            line->finish(vesk::line::exit_push);
        }
    } else {
        vesk::usage_without_settings(args, vesk::Catalogue::instance());
    }
    vesk::console::err_line(QStringLiteral("command finish"));
    return 1;
}
