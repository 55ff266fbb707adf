// The window's application object: settings-bound properties over "vesk.ini" in the
// working directory (the same file the command mode uses, so both modes share one
// file), the window defaults for missing keys, and the lifecycle that opens the run
// log when the window starts and closes it when the window has closed.
#pragma once

#include "serial/qt_serial_port.h"
#include "settings/ini_store.h"
#include "settings/profile.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QLockFile;

class QQmlApplicationEngine;

namespace vesk {

class WindowStopSignals;

// The machine's serial ports as the window sees them; tests put their own here.
struct PortServices {
    std::function<QList<PortInfo>()> list = list_ports;
    PortOpener open = open_qt_serial_port;
};

// A property tied to one key of the settings file. The getter reads the store; the
// setter stores a changed value and writes the file at once.
#define VESK_TEXT_SETTING(name)                                                                                   \
    Q_PROPERTY(QString name READ name WRITE set_##name NOTIFY name##_changed)                                    \
public:                                                                                                           \
    QString name() const { return text(QStringLiteral(#name)); }                                                  \
    void set_##name(const QString& value) { set_text(QStringLiteral(#name), value); }                             \
    Q_SIGNAL void name##_changed();

#define VESK_BOOL_SETTING(name)                                                                                   \
    Q_PROPERTY(bool name READ name WRITE set_##name NOTIFY name##_changed)                                       \
public:                                                                                                           \
    bool name() const { return flag(QStringLiteral(#name)); }                                                     \
    void set_##name(bool value) { set_flag(QStringLiteral(#name), value); }                                       \
    Q_SIGNAL void name##_changed();

#define VESK_SLOT_SETTINGS(n)                                                                                     \
    VESK_BOOL_SETTING(item##n##_active)                                                                           \
    VESK_TEXT_SETTING(item##n##_port)                                                                             \
    VESK_TEXT_SETTING(item##n##_serial)

class VeskApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY title_changed)
    // Set when "vesk.ini" cannot be read or written; the window shows it.
    Q_PROPERTY(QString settings_error READ settings_error NOTIFY settings_error_changed)
    // The station profile's file name when it pins keys; those keys show read-only.
    Q_PROPERTY(QString profile_name READ profile_name NOTIFY settings_error_changed)

    VESK_TEXT_SETTING(baudrate)
    VESK_TEXT_SETTING(parity)
    VESK_TEXT_SETTING(flowcontrol)
    VESK_TEXT_SETTING(fw_name)
    VESK_TEXT_SETTING(offset)
    VESK_TEXT_SETTING(length)
    VESK_BOOL_SETTING(keep_data)
    VESK_BOOL_SETTING(reset_dev)
    VESK_BOOL_SETTING(factory_mode)
    VESK_BOOL_SETTING(keep_wifi_cal)
    VESK_BOOL_SETTING(verification)
    VESK_TEXT_SETTING(chip_select)
    VESK_TEXT_SETTING(flash_pin)
    VESK_TEXT_SETTING(download_mode)
    VESK_BOOL_SETTING(chip_erase)
    VESK_TEXT_SETTING(theme)
    // Start runs the station (each slot programs every board put on it) instead of a
    // batch. Not among the window defaults: a file without it runs batches.
    VESK_BOOL_SETTING(continuous)
    // The window has ten rows; sections "item11" and beyond are kept in the file but
    // no control uses them, so they get no property.
    VESK_SLOT_SETTINGS(1)
    VESK_SLOT_SETTINGS(2)
    VESK_SLOT_SETTINGS(3)
    VESK_SLOT_SETTINGS(4)
    VESK_SLOT_SETTINGS(5)
    VESK_SLOT_SETTINGS(6)
    VESK_SLOT_SETTINGS(7)
    VESK_SLOT_SETTINGS(8)
    VESK_SLOT_SETTINGS(9)
    VESK_SLOT_SETTINGS(10)

public:
    explicit VeskApp(QStringList argv = {}, QObject* parent = nullptr);
    ~VeskApp() override;

    // The application the layout's panel belongs to (the one most recently built).
    static VeskApp* current();

    // The toolkit's order: settings, then the widget tree, then the start of the loop;
    // the stop once the window has closed. run() does all of it.
    int run();
    // One window per folder: the lock of the working directory, or the refusal to show
    // when another live window holds it.
    QString claim_folder();
    static constexpr const char* window_lock_name = "vesk-window.lock";
    // Reads "vesk.ini" from the working directory, adds the window defaults for
    // missing keys and writes the file when that added any.
    void load_settings();
    // A profile of the line database read anew (its newest version): every control
    // shows what it pins now. Nothing for a profile file or none.
    void reload_profile();
    static void build_config(IniStore& config);
    // The icon and the layout; false when the layout cannot be built.
    bool build(QQmlApplicationEngine& engine);
    void on_start();
    void on_stop();

    QString title() const { return window_title; }
    void set_title(const QString& title);
    QString settings_error() const { return error; }
    const IniStore& config() const { return cfg; }
    const Profile& profile() const { return station_profile; }
    QString profile_name() const { return station_profile.active() ? station_profile.name() : QString(); }
    // The property's key is pinned by the profile: its control is read-only.
    Q_INVOKABLE bool pinned(const QString& property) const;

    // A port row's two settings, by slot 0-9.
    bool item_active(int slot) const;
    void set_item_active(int slot, bool on);
    QString item_port(int slot) const;
    void set_item_port(int slot, const QString& port);

    PortServices services;

    // From now on SIGINT, SIGTERM and SIGHUP reach the window as stop_signal (run()
    // calls it once the window is up).
    void listen_for_stop_signals();

signals:
    // The first stop signal: the panel ends its batch or station in order and closes.
    void stop_signal();
    void title_changed();
    void settings_error_changed();
    // Any settings-bound property, by name.
    void setting_changed(const QString& property);

private:
    QString text(const QString& property) const;
    void set_text(const QString& property, const QString& value);
    bool flag(const QString& property) const;
    void set_flag(const QString& property, bool value);
    void store(const QString& property, const QString& value);
    bool write_file();
    bool write_file(const IniStore& store);
    bool write_key(const QString& section, const QString& key, const QString& value);
    void set_error(const QString& text);

    QStringList argv;
    IniStore cfg;  // vesk.ini as the window keeps it; pinned keys are read from the profile
    Profile station_profile;
    // False when the file on disk could not be understood: the window then runs on its
    // defaults and leaves the operator's file as it is.
    bool writable = true;
    QString error;
    QString window_title = QStringLiteral("vesk");
    WindowStopSignals* stop_signals = nullptr;
    std::unique_ptr<QLockFile> folder_lock;
};

} // namespace vesk
