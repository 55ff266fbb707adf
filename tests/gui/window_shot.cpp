// Renders the window into a PNG without a display, from the settings in the working
// folder: vesk-window-shot OUT.png [--start] [--wait-ms N]. With --start the start
// control is pressed once the panel is filled, and the picture is taken N ms later
// (default 0), so it can show a batch under way. Used by scripts/render-window.
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui/window_entry.h"
#include "soc/catalogue.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

using namespace vesk;

namespace {

// Longest the tool waits for the panel to fill itself, and for a batch it started to
// end (each job is bounded by its driver's own timeouts; this only stops a hang).
constexpr int settle_ms = 10000;
constexpr int batch_end_ms = 600000;

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QTest::qWait(20);
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    auto gui = make_window_application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: vesk-window-shot OUT.png [--start] [--wait-ms N]\n");
        return 2;
    }
    const bool start = args.contains("--start");
    const int wait_at = int(args.indexOf("--wait-ms"));
    const int wait_ms = wait_at > 0 ? args.value(wait_at + 1).toInt() : 0;

    Catalogue::instance().build(Catalogue::default_data_dirs());
    QQuickStyle::setStyle("Fusion");
    register_window_types();
    VeskApp app;
    app.load_settings();
    QQmlApplicationEngine engine;
    if (!app.build(engine))
        return 1;
    app.on_start();
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    Root* panel = window ? window->findChild<Root*>("root") : nullptr;
    if (!panel)
        return 1;
    QElapsedTimer t;
    t.start();
    while (panel->chip_choices().isEmpty() && t.elapsed() < settle_ms)
        QTest::qWait(20);
    spin(200);
    if (start)
        panel->pg_start();
    spin(wait_ms);
    const QImage shot = window->grabWindow();
    const bool saved = shot.save(args.at(1));
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "cannot write", qPrintable(args.at(1)));
    t.restart();
    while (panel->running() && t.elapsed() < batch_end_ms)
        QTest::qWait(50);
    app.on_stop();
    return saved ? 0 : 1;
}
