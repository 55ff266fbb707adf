// The main panel's controller. The layout creates it as "Root" and binds its controls
// to it and to the application's settings-bound properties; every operation of the
// panel is here, in C++, and the layout only looks and wires.
#pragma once

#include "engine/options.h"
#include "engine/slot_view.h"
#include "settings/settings.h"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <array>
#include <atomic>
#include <memory>

class QThread;

namespace vesk {

class Catalogue;
class PGThread;
class VeskApp;

// The ten port rows: switch and port are the slot's settings (kept in the
// application's properties), choices, bar and status belong to the window.
class PortRows : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { ActiveRole = Qt::UserRole + 1, PortRole, ChoicesRole, BarRole, StatusRole };

    explicit PortRows(VeskApp& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    bool active(int slot) const;
    void set_active(int slot, bool on);
    QString port(int slot) const;
    void set_port(int slot, const QString& port);
    QStringList choices(int slot) const { return rows[size_t(slot)].choices; }
    void set_choices(int slot, const QStringList& choices);
    int bar(int slot) const { return rows[size_t(slot)].bar; }
    void set_bar(int slot, int percent);
    QString status(int slot) const { return rows[size_t(slot)].status; }
    void set_status(int slot, const QString& word);

private:
    void changed(int slot, int role);

    struct Row {
        QStringList choices;
        int bar = 0;
        QString status;
    };
    VeskApp& app;
    std::array<Row, max_item> rows;
};

// A snapshot of one row's four parts.
struct PortRow {
    bool active = false;
    QString port;
    QStringList choices;
    int bar = 0;
    QString status;
};

// How a worker shows its row: each update goes to the UI thread by a queued signal,
// and only when the shown value changed.
class WindowSlotView final : public QObject, public SlotView {
    Q_OBJECT
public:
    void show_progress(int num, double percent) override;
    void reset_progress(int num) override;
    void show_status(int num, const QString& word) override;

signals:
    void bar_changed(int num, int percent);
    void status_changed(int num, const QString& word);

private:
    std::atomic<int> shown_bar{-1};
};

// A read-only state of the panel with its change signal; only the panel's own
// operations change it.
#define VESK_PANEL_STATE(type, name)                                                                              \
    Q_PROPERTY(type name READ name NOTIFY name##_changed)                                                        \
public:                                                                                                           \
    const type& name() const { return state_##name; }                                                             \
    Q_SIGNAL void name##_changed();                                                                               \
                                                                                                                  \
private:                                                                                                          \
    type state_##name{};                                                                                          \
    void put_##name(const type& value)                                                                            \
    {                                                                                                             \
        if (state_##name == value)                                                                                \
            return;                                                                                               \
        state_##name = value;                                                                                     \
        emit name##_changed();                                                                                    \
    }

class Root : public QObject {
    Q_OBJECT
    Q_PROPERTY(vesk::PortRows* rows READ rows CONSTANT)
    Q_PROPERTY(int pg_counter READ counter NOTIFY pg_counter_changed)
    Q_PROPERTY(bool can_start READ can_start NOTIFY busy_changed)
    Q_PROPERTY(bool can_scan READ can_scan NOTIFY busy_changed)

    VESK_PANEL_STATE(QStringList, chip_choices)
    VESK_PANEL_STATE(QStringList, baud_choices)
    VESK_PANEL_STATE(QStringList, pin_choices)
    VESK_PANEL_STATE(QString, pin_text)
    VESK_PANEL_STATE(bool, pin_enabled)
    VESK_PANEL_STATE(bool, len_enabled)
    VESK_PANEL_STATE(bool, keep_data_enabled)
    VESK_PANEL_STATE(bool, keep_wifi_cal_enabled)
    VESK_PANEL_STATE(bool, reset_dev_enabled)
    VESK_PANEL_STATE(QStringList, disk_choices)
    VESK_PANEL_STATE(QString, disk_text)
    VESK_PANEL_STATE(bool, disk_enabled)
    VESK_PANEL_STATE(QUrl, chooser_folder)
    VESK_PANEL_STATE(QColor, background)
    VESK_PANEL_STATE(bool, has_background)
    VESK_PANEL_STATE(bool, scanning)
    VESK_PANEL_STATE(bool, running)
    VESK_PANEL_STATE(bool, finishing)

public:
    // Built by the layout: the current application and the process's catalogue.
    explicit Root(QObject* parent = nullptr);
    Root(VeskApp& app, Catalogue& catalogue, QObject* parent = nullptr);
    // Waits for a scan still probing; the workers of a batch are waited for before the
    // window closes (request_close).
    ~Root() override;

    PortRows* rows() { return &port_rows; }
    int counter() const { return pg_counter; }
    bool can_start() const { return !state_scanning && !state_running; }
    bool can_scan() const { return !state_scanning && !state_running; }

    Q_INVOKABLE void init_ui();
    Q_INVOKABLE bool chip_changed();
    Q_INVOKABLE void port_scan(bool update_only);
    Q_INVOKABLE bool lazy_switch(const QString& text);
    Q_INVOKABLE int get_baudrate_idx() const;
    Q_INVOKABLE void get_uart_param();
    Q_INVOKABLE void get_all_param();
    Q_INVOKABLE void pg_start();
    Q_INVOKABLE void change_disk(const QString& disk);
    Q_INVOKABLE void set_pin_text(const QString& text);
    Q_INVOKABLE void set_loadfile_url(const QUrl& file);
    // True when the window may close now; otherwise it closes by itself (ready_to_close)
    // once the batch or scan under way has ended, and shows that it is finishing.
    Q_INVOKABLE bool request_close();

    static QStringList get_win_drives();
    // The drive roots in the text GetLogicalDriveStrings fills: NUL-separated, the
    // last piece empty.
    static QStringList split_drive_strings(QStringView raw);

    PortRow get_item(int i) const;

    // What get_all_param collects.
    int idx_br = 0, idx_pc = 0, idx_fc = 0, idx_ic = 0, idx_fp = 0;
    QString fw_name;
    bool keep_data = false, reset_dev = false, keep_wifi_cal = false, verification = false, factory_mode = false;
    QString offset, length;
    Options opts;
    PortSlots items;

signals:
    void pg_counter_changed();
    void busy_changed();
    void ready_to_close();

private:
    void set_busy(bool scanning, bool running);
    void scan_done(const QList<QString>& ports, const QList<bool>& answered);
    void worker_ended();
    void maybe_close();
    int chip_index() const;

    VeskApp& app;
    Catalogue& catalogue;
    PortRows port_rows;
    std::array<WindowSlotView, max_item> views;
    int pg_counter = 0;
    int live_workers = 0;
    QList<QPointer<PGThread>> workers;  // the running batch's, for the panel's end
    QThread* scan_thread = nullptr;
};

// Makes "Root" known to the layout.
void register_window_types();

} // namespace vesk
