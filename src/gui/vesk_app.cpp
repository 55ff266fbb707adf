/*
 * Runs the window application and stands between the QML controls and vesk.ini. At start it claims
 * the working folder, loads the settings and the station profile, builds the QML window, then runs
 * the event loop between opening and closing the run log. A property name is mapped to a section
 * and key; reads prefer the profile's pinned value over the stored one, and changes go to memory,
 * then to the file, then out as signals. A file that could not be read at the start makes the
 * window run on defaults and write nothing, and one shared error text tells the operator about
 * trouble with the file or the profile.
 */
#include "gui/vesk_app.h"

#include "common/console.h"
#include "records/run_log.h"
#include "gui/window_entry.h"
#include "gui/window_signals.h"
#include "settings/settings.h"

#include <QDir>
#include <QGuiApplication>
#include <QLockFile>
#include <QIcon>
#include <QMetaMethod>
#include <QQmlApplicationEngine>
#include <QQmlContext>

namespace vesk {
namespace {

// Set by the constructor; the destructor clears it only if it still points to that object, so a
// newer instance is not lost.
VeskApp* current_app = nullptr;

struct Binding {
    QString section;
    QString key;
};

// Where a property lives in the file: "itemN_key" in section "itemN", the two
// dual-mode keys in "quarvv", the theme in "ui", the continuous switch in "production",
// everything else in "general".
Binding binding_of(const QString& property)
{
    // "item3_port" splits at its first underscore into section "item3" and key "port", so a key
    // may hold further underscores.
    if (property.startsWith(QLatin1StringView("item"))) {
        const qsizetype cut = property.indexOf(QLatin1Char('_'));
        return {property.left(cut), property.mid(cut + 1)};
    }
    if (property == QLatin1StringView("download_mode") || property == QLatin1StringView("chip_erase"))
        return {QStringLiteral("quarvv"), property};
    if (property == QLatin1StringView("theme"))
        return {QStringLiteral("ui"), property};
    if (property == QLatin1StringView("continuous"))
        return {QStringLiteral("production"), property};
    return {QStringLiteral("general"), property};
}

// Slots count from 0 in the code and from 1 in the file: slot 2 with "port" gives "item3_port".
QString slot_property(int slot, const char* key) { return QStringLiteral("item%1_%2").arg(slot + 1).arg(QLatin1StringView(key)); }

} // namespace

VeskApp::VeskApp(QStringList argv, QObject* parent) : QObject(parent), argv(std::move(argv))
{
    current_app = this;
}

VeskApp::~VeskApp()
{
    if (current_app == this)
        current_app = nullptr;
}

VeskApp* VeskApp::current() { return current_app; }

// Returns an empty string when the folder is claimed, otherwise the text to show. The lock is a
// member, so the claim lasts as long as this object holds it. The stale time of zero turns off
// expiry by age; without it a long-open window's lock could count as stale.
QString VeskApp::claim_folder()
{
    folder_lock = std::make_unique<QLockFile>(QDir::current().filePath(QLatin1StringView(window_lock_name)));
    // A lock left by a process that has died is taken over.
    folder_lock->setStaleLockTime(0);
    if (folder_lock->tryLock(0))
        return {};
    // The holder's process number and the error are read before the reset, which destroys the lock
    // object they come from. LockFailedError means somebody else holds the lock; any other error,
    // such as a folder without write permission, gets the first message.
    qint64 pid = 0;
    QString host, name;
    folder_lock->getLockInfo(&pid, &host, &name);
    const QLockFile::LockError why = folder_lock->error();
    folder_lock.reset();
    if (why != QLockFile::LockFailedError)
        return QStringLiteral("cannot lock the folder %1 for the window; the window does not open")
            .arg(QDir::currentPath());
    return QStringLiteral("Another vesk window (process %1) is open on the folder %2. Two windows on one folder "
                          "would overwrite each other's settings and fight over the ports; use that window, or "
                          "close it first.")
        .arg(pid)
        .arg(QDir::currentPath());
}

int VeskApp::run()
{
    console::out_line(QStringLiteral("run"));
    if (const QString refused = claim_folder(); !refused.isEmpty()) {
        console::err_line(refused);
        show_refusal(refused);
        return 1;
    }
    // The folder is claimed before this, because loading may already write vesk.ini. The settings
    // come before the layout, since the controls may read them while it loads.
    load_settings();
    QQmlApplicationEngine engine;
    if (!build(engine))
        return 1;
    listen_for_stop_signals();
    on_start();
    const int rc = QGuiApplication::exec();
    on_stop();
    return rc;
}

void VeskApp::build_config(IniStore& config)
{
    const IniStore defaults = window_defaults();
    for (const IniStore::Section& s : defaults.sections())
        for (const auto& [key, value] : s.keys)
            config.set_default(s.name, key, value);
}

// Leaves a usable store in cfg whatever state the file is in: its own content, or an empty store
// that the defaults then fill. Only an unreadable or unparsable file turns writing off; a missing
// one is created below.
void VeskApp::load_settings()
{
    const IniFileResult r = load_ini_file(settings_file_name);
    switch (r.status) {
    case IniFileResult::Status::Ok:
        cfg = r.store;
        writable = true;
        break;
    case IniFileResult::Status::Missing:
        cfg = IniStore{};
        writable = true;
        break;
    case IniFileResult::Status::Unreadable:
    case IniFileResult::Status::Unparsable:
        // Overwriting a file we could not read would throw away the operator's settings.
        cfg = IniStore{};
        writable = false;
        set_error((r.error.isEmpty() ? QStringLiteral("cannot read %1").arg(settings_file_name) : r.error) +
                  QStringLiteral("; the window runs on its defaults and leaves the file as it is"));
        console::out_line(error);
        break;
    }
    // Comparing the text before and after the defaults tells whether they added anything, so a
    // complete file is not rewritten at each start. With writing off, write_file returns without
    // touching the file.
    const QString before = cfg.serialize();
    build_config(cfg);
    if (cfg.serialize() != before || r.status == IniFileResult::Status::Missing)
        write_file();
    // The profile is loaded after the write, because a successful write clears the error text and
    // would take the profile's message with it.
    station_profile = load_profile(cfg);
    if (!station_profile.error.isEmpty()) {
        set_error(station_profile.error + QStringLiteral("; Start is refused"));
        console::out_line(error);
    }
    emit settings_error_changed();
}

// Brings the pins up to date while the window is open; without a line name in the profile there is
// nothing to read again.
void VeskApp::reload_profile()
{
    if (station_profile.line_name().isEmpty())
        return;
    // Rebuilds the exact text an earlier profile error was shown with. The error is cleared below
    // only if it still equals this, so a message about the settings file survives a good reload.
    const QString said_before =
        station_profile.error.isEmpty() ? QString() : station_profile.error + QStringLiteral("; Start is refused");
    forget_line_profiles();
    station_profile = load_profile(cfg);
    if (!station_profile.error.isEmpty()) {
        set_error(station_profile.error + QStringLiteral("; Start is refused"));
        console::out_line(error);
    } else if (!said_before.isEmpty() && error == said_before) {
        set_error({});
    }
    emit settings_error_changed();
    // Every setting may have another value now.
    const QMetaObject* mo = metaObject();
    // Starting at propertyOffset leaves out the properties inherited from QObject. Those notified
    // by settings_error_changed are skipped, as that signal has just been sent.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        if (!p.hasNotifySignal() || p.notifySignalIndex() == mo->indexOfSignal("settings_error_changed()"))
            continue;
        p.notifySignal().invoke(this, Qt::DirectConnection);
        emit setting_changed(QString::fromLatin1(p.name()));
    }
}

// Uses the same mapping as text and store, so what a control shows as pinned is what store will
// refuse to change.
bool VeskApp::pinned(const QString& property) const
{
    const Binding b = binding_of(property);
    return station_profile.pinned(b.section, b.key);
}

bool VeskApp::build(QQmlApplicationEngine& engine)
{
    const QString icon = find_data_file(QStringLiteral("vesk.png"));
    if (!icon.isEmpty())
        QGuiApplication::setWindowIcon(QIcon(icon));
    // The name "app" must be set before the load, since Main.qml is evaluated during it.
    engine.rootContext()->setContextProperty(QStringLiteral("app"), this);
    engine.load(QUrl(QStringLiteral("qrc:/vesk/qml/Main.qml")));
    // The load call returns no result; an empty list of root objects is how a failed layout shows.
    if (engine.rootObjects().isEmpty()) {
        console::err_line(QStringLiteral("the window's layout could not be built"));
        return false;
    }
    return true;
}

void VeskApp::listen_for_stop_signals()
{
    if (stop_signals)
        return;
    stop_signals = new WindowStopSignals(this);
    connect(stop_signals, &WindowStopSignals::stop_requested, this, &VeskApp::stop_signal);
}

void VeskApp::on_start()
{
    console::out_line(QStringLiteral("on starting"));
    RunLog::instance().log_close();
    RunLog::instance().log_open();
}

void VeskApp::on_stop()
{
    console::out_line(QStringLiteral("on stopping"));
    RunLog::instance().log_close();
}

void VeskApp::set_title(const QString& title)
{
    if (title == window_title)
        return;
    window_title = title;
    emit title_changed();
}

bool VeskApp::item_active(int slot) const { return flag(slot_property(slot, "active")); }
void VeskApp::set_item_active(int slot, bool on) { set_flag(slot_property(slot, "active"), on); }
QString VeskApp::item_port(int slot) const { return text(slot_property(slot, "port")); }
void VeskApp::set_item_port(int slot, const QString& port) { set_text(slot_property(slot, "port"), port); }

// A pinned value wins over the stored one, and a key with no value reads as an empty string.
QString VeskApp::text(const QString& property) const
{
    const Binding b = binding_of(property);
    if (station_profile.pinned(b.section, b.key))
        return station_profile.keys.value(b.section, b.key).value_or(QString());
    return cfg.value(b.section, b.key).value_or(QString());
}

// The comparison is with the value in force, so setting it again writes nothing and sends nothing.
// This also ends the round trip of a pinned control: store refuses the change and notifies, and if
// the control then sets the pinned value, it stops here.
void VeskApp::set_text(const QString& property, const QString& value)
{
    if (text(property) != value)
        store(property, value);
}

bool VeskApp::flag(const QString& property) const { return Utility::configbool(text(property)); }

void VeskApp::set_flag(const QString& property, bool value)
{
    // Compared as booleans, so a different spelling in the file that reads the same is not
    // rewritten.
    if (flag(property) != value)
        store(property, Utility::bool_text(value));
}

void VeskApp::store(const QString& property, const QString& value)
{
    const Binding b = binding_of(property);
    // A pinned control is read-only; a change that reaches here anyway (a chip change
    // adapting the rate) is not stored and the control shows the pinned value again.
    if (station_profile.pinned(b.section, b.key)) {
        const QMetaObject* mo = metaObject();
        const int idx = mo->indexOfProperty(property.toLatin1().constData());
        if (idx >= 0)
            mo->property(idx).notifySignal().invoke(this, Qt::DirectConnection);
        return;
    }
    // Memory is set before the file and the signals: listeners that read the property get the new
    // value, and a failed write still leaves it in force for this window.
    cfg.set(b.section, b.key, value);
    write_key(b.section, b.key, value);
    const QMetaObject* mo = metaObject();
    // The lookup gives -1 for a name that is not a declared property; then only setting_changed,
    // which carries the name, tells of the change.
    const int idx = mo->indexOfProperty(property.toLatin1().constData());
    if (idx >= 0)
        mo->property(idx).notifySignal().invoke(this, Qt::DirectConnection);
    emit setting_changed(property);
}

// Returns whether the change reached the file. The file is read afresh, this one key is set in it,
// and the result is saved.
bool VeskApp::write_key(const QString& section, const QString& key, const QString& value)
{
    if (!writable)
        return false;
    // Only the changed key is the window's to write: the command mode or an editor may
    // have changed others since the file was read, and their values stay.
    const IniFileResult r = load_ini_file(settings_file_name);
    // With the file gone there are no other values to preserve, so the whole store is written; it
    // already holds the new key, because store sets it first.
    if (r.status == IniFileResult::Status::Missing)
        return write_file(cfg);
    if (r.status != IniFileResult::Status::Ok) {
        set_error(QStringLiteral("cannot read %1 (%2); the change is kept until the window closes")
                      .arg(settings_file_name, r.error));
        console::out_line(error);
        return false;
    }
    IniStore disk = r.store;
    disk.set(section, key, value);
    return write_file(disk);
}

bool VeskApp::write_file() { return write_file(cfg); }

bool VeskApp::write_file(const IniStore& store)
{
    if (!writable)
        return false;
    QString why;
    if (!save_ini_file(store, settings_file_name, &why)) {
        set_error(QStringLiteral("cannot write %1 (%2); the change is kept until the window closes")
                      .arg(settings_file_name, why));
        console::out_line(error);
        return false;
    }
    // A save that goes through withdraws an earlier message, such as a "cannot write" from a
    // failed attempt.
    if (!error.isEmpty() && writable)
        set_error({});
    return true;
}

// The signal goes out only when the text changes, so a failure repeated with the same words does
// not notify again.
void VeskApp::set_error(const QString& text)
{
    if (text == error)
        return;
    error = text;
    emit settings_error_changed();
}

} // namespace vesk
