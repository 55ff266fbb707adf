#include "gui/window_entry.h"

#include "gui/root.h"
#include "gui/vesk_app.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QSurfaceFormat>
#include <QtQml/qqml.h>

namespace vesk {

bool display_available()
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

QString no_display_message()
{
    return QStringLiteral("no display found for the window; use vesk -help to get usage of command mode");
}

QString resource_path()
{
    if (QCoreApplication::instance()) {
        const QString share = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/vesk"));
        if (QFileInfo(share).isDir())
            return share;
    }
    return QDir::currentPath();
}

QString find_data_file(const QString& name)
{
    QStringList dirs = Catalogue::default_data_dirs();
    dirs << QDir(resource_path()).filePath(QStringLiteral("data"));
    for (const QString& dir : dirs) {
        const QString path = QDir(dir).filePath(name);
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

std::unique_ptr<QCoreApplication> make_window_application(int& argc, char** argv)
{
    // No multisampling: the window is flat controls and text.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSamples(0);
    QSurfaceFormat::setDefaultFormat(format);
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vesk"));
    return app;
}

int run_window(const QStringList& cmd_argv)
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    register_window_types();
    QDir::addSearchPath(QStringLiteral("vesk"), resource_path());
    VeskApp app(cmd_argv);
    return app.run();
}

} // namespace vesk
