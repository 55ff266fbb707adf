// Renders the window into PNGs, from the settings in the working folder:
//   vesk-window-shot [OUT.png] [--start] [--wait-ms N] [--stop] [--end-shot END.png] [--cpu] [--size WxH]
//                    [--operator ID] [--ask-shift]
// With --start the start control is pressed once the panel is filled; OUT.png is taken
// N ms later (default 0), so it can show a batch under way, and END.png once the batch
// has ended. --stop presses Stop after OUT.png: a station (the "Continuous" switch on in
// the settings) runs until then. --cpu prints the process's CPU share from the start to the batch's end,
// "window CPU: N.NN of a core". --operator begins a shift of operator ID (the rest of
// the shift from the settings' [trace]); --ask-shift shows the shift question in OUT.png. Runs on the platform QT_QPA_PLATFORM names (offscreen
// when unset). Used by scripts/render-window and bench/window.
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
#include <sys/resource.h>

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

// User and system time of the whole process, all threads, in seconds.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool save(QQuickWindow* window, const QString& path)
{
    const bool saved = window->grabWindow().save(path);
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "cannot write", qPrintable(path));
    return saved;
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
    const QString shot = args.size() > 1 && !args.at(1).startsWith("--") ? args.at(1) : QString();
    const bool start = args.contains("--start");
    const bool cpu = args.contains("--cpu");
    const bool stop = args.contains("--stop");
    const int wait_at = int(args.indexOf("--wait-ms"));
    const int wait_ms = wait_at > 0 ? args.value(wait_at + 1).toInt() : 0;
    const int end_at = int(args.indexOf("--end-shot"));
    const QString end_shot = end_at > 0 ? args.value(end_at + 1) : QString();
    // The window's size, "1920x1080"; its own default size without it.
    const int size_at = int(args.indexOf("--size"));
    const QStringList size = size_at > 0 ? args.value(size_at + 1).split(QLatin1Char('x')) : QStringList();
    if (shot.isEmpty() && end_shot.isEmpty() && !cpu) {
        std::fprintf(stderr, "usage: vesk-window-shot [OUT.png] [--start] [--wait-ms N] [--stop] [--end-shot END.png] [--cpu] "
                             "[--size WxH]\n");
        return 2;
    }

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
    if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0)
        window->resize(size[0].toInt(), size[1].toInt());
    QElapsedTimer t;
    t.start();
    while (panel->chip_choices().isEmpty() && t.elapsed() < settle_ms)
        QTest::qWait(20);
    if (const int op_at = int(args.indexOf("--operator")); op_at > 0 && !panel->begin_shift({{"operator", args.value(op_at + 1)}}))
        std::fprintf(stderr, "the shift cannot begin: %s\n", qPrintable(panel->shift_problem()));
    if (args.contains("--ask-shift"))
        panel->ask_shift();
    spin(200);
    QElapsedTimer wall;
    double cpu_at_start = 0.0;
    if (start) {
        cpu_at_start = cpu_seconds();
        wall.start();
        panel->pg_start();
    }
    bool saved = true;
    if (!shot.isEmpty()) {
        spin(wait_ms);
        saved = save(window, shot);
    }
    if (stop)
        panel->stop_boards();
    t.restart();
    while (panel->running() && t.elapsed() < batch_end_ms)
        QTest::qWait(50);
    if (start && cpu) {
        const double share = (cpu_seconds() - cpu_at_start) / (double(wall.elapsed()) / 1000.0);
        std::printf("batch: %d passed, %d failed in %.1f s\n", panel->batch_passed(), panel->batch_failed(),
                    double(wall.elapsed()) / 1000.0);
        std::printf("window CPU: %.2f of a core\n", share);
    }
    if (!end_shot.isEmpty()) {
        spin(300);
        saved = save(window, end_shot) && saved;
    }
    app.on_stop();
    return saved ? 0 : 1;
}
