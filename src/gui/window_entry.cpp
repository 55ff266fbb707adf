/*
 * Prepares and runs the window side of the program, from asking whether a display exists to the
 * exit status. make_window_application sets the surface format, builds the application object and
 * then picks the scene backend. show_refusal needs that object to exist already, while
 * show_refusal_early makes a short-lived one of its own. Data lookups go through resource_path,
 * whose answer also depends on whether the application object exists yet.
 */
#include "gui/window_entry.h"

#include "gui/root.h"
#include "gui/vesk_app.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QStyleHints>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QSurfaceFormat>
#include <QtQml/qqml.h>

namespace vesk {

bool display_available()
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // QT_QPA_PLATFORM counts by itself, since a platform such as offscreen needs no display
    // server. A variable set to an empty value still counts as set.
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
    // applicationDirPath needs the application object, so a call made before it exists gets the
    // working directory even in an installed copy. With the binary in /usr/bin the folder tried is
    // /usr/share/vesk.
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

bool software_gl_renderer(const QString& gl_renderer)
{
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SWR", "Microsoft Basic Render"})
        if (gl_renderer.contains(QLatin1StringView(name), Qt::CaseInsensitive))
            return true;
    return false;
}

bool prefer_software_scene(bool has_render_node, const QString& gl_renderer)
{
    // An empty name means no OpenGL context could be made, which is treated like a software
    // renderer.
    return !has_render_node || gl_renderer.isEmpty() || software_gl_renderer(gl_renderer);
}

namespace {

#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
bool has_render_node()
{
    // QDir::System makes the listing include device nodes; without it renderD128 would not show up
    // and a PC with a GPU would seem to have none.
    return !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
}

// The OpenGL renderer's name; empty when no context can be made.
QString gl_renderer_name()
{
    QOpenGLContext ctx;
    QOffscreenSurface surface;
    surface.create();
    if (!ctx.create() || !ctx.makeCurrent(&surface))
        return {};
    // glGetString may return null, and its text belongs to the driver, so it is copied before the
    // context is released.
    const auto* name = reinterpret_cast<const char*>(ctx.functions()->glGetString(GL_RENDERER));
    QString text = name ? QString::fromLatin1(name) : QString();
    ctx.doneCurrent();
    return text;
}
#endif

// The operator's (or the packager's) own choice of backend wins.
void choose_scene_backend()
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // Without a render node the driver is asked nothing: loading it only to hear
    // "llvmpipe" would cost tens of MiB that stay mapped.
    const bool node = has_render_node();
    if (prefer_software_scene(node, node ? gl_renderer_name() : QString()))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

} // namespace

std::unique_ptr<QCoreApplication> make_window_application(int& argc, char** argv)
{
    // No multisampling: the window is flat controls and text.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSamples(0);
    QSurfaceFormat::setDefaultFormat(format);
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vesk"));
    // The probe needs the application object, and the graphics API must be set before the first
    // Quick window is made.
    choose_scene_backend();
    // A steady text cursor: a blinking one repaints the window twice a second for as
    // long as a field has the keyboard, idle or not.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    return app;
}

bool load_refusal(QQmlApplicationEngine& engine, const QString& text)
{
    engine.rootContext()->setContextProperty(QStringLiteral("refusal_text"), text);
    engine.load(QUrl(QStringLiteral("qrc:/vesk/qml/Refusal.qml")));
    return !engine.rootObjects().isEmpty();
}

void show_refusal(const QString& text)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQmlApplicationEngine engine;
    // Queued, so a quit emitted before exec starts is handled once the loop runs instead of being
    // lost.
    QObject::connect(&engine, &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Without a root object there is no window to close, so exec would wait for a close that
    // cannot come.
    if (load_refusal(engine, text))
        QGuiApplication::exec();
}

void show_refusal_early(int& argc, char** argv, const QString& text)
{
    if (!display_available() || QCoreApplication::instance())
        return;
    const std::unique_ptr<QCoreApplication> app = make_window_application(argc, argv);
    show_refusal(text);
}

int run_window(const QStringList& cmd_argv)
{
    // The style has to be chosen before any QML that imports Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    register_window_types();
    QDir::addSearchPath(QStringLiteral("vesk"), resource_path());
    VeskApp app(cmd_argv);
    return app.run();
}

} // namespace vesk
