// The window of a test: its own working folder and settings file, the layout loaded
// offscreen, and its controls found by object name.
#pragma once

#include "records/run_log.h"
#include "gui/root.h"
#include "gui/vesk_app.h"
#include "gui_support.h"
#include "settings/settings.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace vesk::test {

// By object name through the visual tree (the rows a Repeater makes have no object
// parent).
inline QQuickItem* find_item(QQuickItem* from, const QString& name)
{
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem* hit = find_item(child, name))
            return hit;
    }
    return nullptr;
}

class WindowFixture {
protected:
    // Opens the window on the defaults with `changes` ("section/key", value) applied.
    // The window lists `ports`; they cannot be opened (every active row of a batch fails
    // at once with "Check PORT") unless `real_ports` says they are the simulator's.
    void open_window(const QList<QPair<QString, QString>>& changes, const QStringList& ports = {"/dev/ttyUSB2"},
                     bool real_ports = false)
    {
        work = std::make_unique<WorkFolder>();
        IniStore s = window_defaults();
        for (const auto& [where, value] : changes)
            s.set(where.section('/', 0, 0), where.section('/', 1), value);
        QVERIFY(write_file(work->path("vesk.ini"), s.serialize().toUtf8()));
        app = std::make_unique<VeskApp>();
        if (real_ports) {
            app->services.list = only_these_ports(ports);
        } else {
            app->services.list = [ports] {
                QList<PortInfo> out;
                for (const QString& p : ports)
                    out.append({p, "test", "n/a"});
                return out;
            };
            app->services.open = [](const QString& name, qint32, std::chrono::milliseconds) -> std::unique_ptr<SerialPort> {
                throw SerialError(name, SerialOp::Open, "no such port", "no such port " + name);
            };
        }
        app->load_settings();
        engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(app->build(*engine));
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
        QVERIFY(window);
        panel = window->findChild<Root*>("root");
        QVERIFY(panel);
        QTRY_VERIFY(!panel->chip_choices().isEmpty());
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // An operator has begun a shift, as before any Start, unless the test asks the
        // question itself.
        if (begin_a_shift)
            QVERIFY(panel->begin_shift({{"operator", "op-1"}}));
    }
    void close_window()
    {
        engine.reset();
        app.reset();
        RunLog::instance().log_close();
        work.reset();
    }

    static QQuickItem* find(QQuickItem* from, const QString& name) { return find_item(from, name); }
    QQuickItem* find_control(const QString& name) { return find(window->contentItem(), name); }
    QQuickItem* control(const char* name)
    {
        QQuickItem* o = find(window->contentItem(), name);
        if (!o)
            qFatal("no control %s", name);
        return o;
    }
    QQuickItem* part(const char* row, const char* name)
    {
        QQuickItem* r = find(window->contentItem(), row);
        QQuickItem* p = r ? find(r, name) : nullptr;
        if (!p)
            qFatal("no part %s of %s", name, row);
        return p;
    }

    // open_window begins a shift of operator "op-1".
    bool begin_a_shift = true;
    std::unique_ptr<WorkFolder> work;
    std::unique_ptr<VeskApp> app;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    Root* panel = nullptr;
};

} // namespace vesk::test
