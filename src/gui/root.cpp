/*
 * Runs the main panel: it sets up the window from the stored settings, follows changes to them,
 * and gathers them into the options for a run. The application holds the settings, and its
 * setting_changed signal carries new values into the fields and starts the checks. Workers and
 * station loops speak through view objects whose queued signals arrive on the panel's own thread.
 * chip_changed fits choices and switches to the selected chip; get_all_param copies the settings
 * into members. The destructor ends reads, scan, workers and station before the views go.
 */
#include "gui/root.h"

#include "common/console.h"
#include "common/version.h"
#include "records/line_sink.h"
#include "engine/pg_thread.h"
#include "records/run_log.h"
#include "gui/vesk_app.h"
#include "soc/catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QtQml/qqml.h>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace vesk {
namespace {

const QString disable_all = QStringLiteral("Disable All");

// The line-format letter an operator knows from "8N1".
QString parity_letter(Parity p)
{
    switch (p) {
    case Parity::Odd: return QStringLiteral("O");
    case Parity::Even: return QStringLiteral("E");
    case Parity::None: break;
    }
    return QStringLiteral("N");
}

} // namespace

// ---- panel

static VeskApp& current_app()
{
    // The layout builds Root without naming an application, so one must exist by then. qFatal ends
    // the program, and the dereference below never meets a null.
    VeskApp* app = VeskApp::current();
    if (!app)
        qFatal("the main panel is built without its application");
    return *app;
}

Root::Root(QObject* parent) : Root(current_app(), Catalogue::instance(), parent) {}

Root::Root(VeskApp& app, Catalogue& catalogue, QObject* parent)
    : QObject(parent), app(app), catalogue(catalogue), port_rows(app)
{
    // One thread makes image reads run one after another.
    image_pool.setMaxThreadCount(1);
    // Words are emitted on the workers' threads. The queued connection moves them to the panel's
    // thread, the one on which rows may be changed, and keeps the order in which each worker sent
    // them.
    for (WindowSlotView& v : views) {
        connect(&v, &WindowSlotView::status_changed, this, &Root::row_status, Qt::QueuedConnection);
        connect(&v, &WindowSlotView::identity_changed, this, [this](int num, const QString& identity) {
            if (num < 0 || num >= max_item)
                return;
            port_rows.set_identity(num, identity);
            refresh_identity();
        }, Qt::QueuedConnection);
    }
    connect(&station_view, &WindowStationView::phase_changed, this, &Root::station_phase, Qt::QueuedConnection);
    connect(&station_view, &WindowStationView::board_done, this, &Root::station_board, Qt::QueuedConnection);
    connect(&station_view, &WindowStationView::line_said, this, [this](const QString& line) {
        console::out_line(line);
        put_message(line);
    }, Qt::QueuedConnection);
    connect(&station_view, &WindowStationView::slot_line_said, this, &Root::slot_line, Qt::QueuedConnection);
    connect(&refresh_timer, &QTimer::timeout, this, &Root::refresh);
    connect(&app, &VeskApp::stop_signal, this, &Root::stop_on_signal);
    connect(&port_timer, &QTimer::timeout, this, &Root::watch_ports);
    // Catches a change wherever it was made. A new chip_select only rechecks the fields here;
    // fitting the choices to the chip is chip_changed's work, which this handler does not call.
    connect(&app, &VeskApp::setting_changed, this, [this](const QString& property) {
        // A stored address or length (a chip change sets both) is the fields' text.
        if (property == QLatin1StringView("offset")) {
            put_offset_text(this->app.offset());
            check_fields();
        } else if (property == QLatin1StringView("length")) {
            put_length_text(this->app.length());
            check_fields();
        } else if (property == QLatin1StringView("chip_select")) {
            check_fields();
        }
        else if (property == QLatin1StringView("fw_name")) {
            check_image();
            check_fields();  // a length of 0 writes the image: its size is in the range
        }
    });
    connect(&line_timer, &QTimer::timeout, this, [this] {
        const auto sink = line_sink();
        put_line_banner(sink ? vesk::line_banner(sink->state()) : QString());
        // A record file made anew while boards run is said once; a run log that went
        // and could not be made again shows its banner.
        if (const QString notice = take_record_notice(); !notice.isEmpty())
            say(notice, said_other);
        check_journals();
    });
    line_timer.start(1000);
    // The layout's controls exist once the current frame is done.
    QTimer::singleShot(0, this, &Root::init_ui);
}

Root::~Root()
{
    // A read under way posts its result to the panel: it ends first (the result is dropped).
    image_pool.clear();
    // clear() drops only the reads that have not begun, so one already running has to be waited
    // for.
    image_pool.waitForDone();
    if (scan_thread) {
        scan_thread->wait();
        delete scan_thread;
    }
    // The views die with the panel: no worker or slot loop may still be using one.
    for (const QPointer<PGThread>& w : workers)
        if (w)
            w->join();
    // The loops are told to stop before they are waited for, and the station goes while its view
    // still exists.
    if (station) {
        station->stop();
        station->wait();
        station.reset();
    }
}

void Root::init_ui()
{
    if (app.theme() == QLatin1StringView("light")) {
        put_background(QColor::fromRgbF(0.94f, 0.94f, 0.94f, 1.0f));
        put_has_background(true);
    } else {
        put_has_background(false);
    }
    put_chip_choices(catalogue.chip_name());
#ifdef Q_OS_WIN
    put_disk_choices(get_win_drives());
    // The first three characters are the drive's root: "C:\Work" gives "C:\".
    put_disk_text(QDir::toNativeSeparators(QDir::currentPath()).left(3));
    put_disk_enabled(true);
#else
    put_disk_enabled(false);
#endif
    const QFileInfo image(app.fw_name());
    put_chooser_folder(QUrl::fromLocalFile(image.absoluteDir().exists() && !app.fw_name().isEmpty()
                                               ? image.absolutePath()
                                               : QDir::currentPath()));
    // The fields take the stored text first. chip_changed below then stores the chip's default
    // address and a length of 0, which reach the fields through the setting_changed handler.
    put_offset_text(app.offset());
    put_length_text(app.length());
    chip_changed();
    port_scan(true);
    check_image();
    check_fields();
    check_journals();
    port_timer.start(port_watch_ms);
}

int Root::chip_index() const { return catalogue.get_chip_idx(app.chip_select()); }

bool Root::chip_changed()
{
    const int ic = chip_index();
    // A reference to the shared prototype, not a copy: what is set on it below holds for the
    // copies workers take later.
    SocQuarv& chip = catalogue.prototype(ic);
    const QString name = catalogue.chip_name().at(ic);
    app.set_title(QStringLiteral("%1 1-%2 Brenvik %3").arg(name).arg(max_item).arg(QLatin1StringView(app_version)));

    if (chip.pin_on) {
        const int pin = chip.get_flash_pin_idx(app.flash_pin());
        put_pin_enabled(true);
        put_pin_choices(chip.flash_pins);
        set_pin_text(chip.flash_pins.value(pin));
    } else {
        put_pin_enabled(false);
        put_pin_choices({});
        set_pin_text({});
    }

    // If max_baud is entry 3, the list offers entries 0 to 3, and a chosen rate at entry 5 becomes
    // entry 3. This needs max_baud to be in table_baudrate, and baudrate_texts to run in the same
    // order from slow to fast.
    const auto top = std::find(table_baudrate.begin(), table_baudrate.end(), chip.max_baud);
    const int top_idx = int(top - table_baudrate.begin());
    put_baud_choices(Utility::baudrate_texts().mid(0, top_idx + 1));
    if (get_baudrate_idx() >= top_idx)
        app.set_baudrate(Utility::baudrate_texts().at(top_idx));

    // Stored as hexadecimal text: a dft_addr of 4096 becomes "0x1000". An address chosen for the
    // former chip is replaced.
    app.set_offset(QStringLiteral("0x") + QString::number(chip.dft_addr, 16));
    app.set_length(QStringLiteral("0"));
    put_len_enabled(chip.len_on);

    // Keep data means nothing for a chip without a user-data area (TX6130, TX6120).
    const FlashMap map = chip.flash_map();
    // An option the chip lacks is switched off as well as disabled; otherwise its stored value
    // would still reach a run through get_all_param.
    put_keep_wifi_cal_enabled(map.can_keep_cal());
    if (!map.can_keep_cal())
        app.set_keep_wifi_cal(false);
    put_reset_dev_enabled(chip.reset_dev_on);
    if (!chip.reset_dev_on)
        app.set_reset_dev(false);
    put_keep_data_enabled(map.can_keep_data());
    if (!map.can_keep_data())
        app.set_keep_data(false);

    if (name == QLatin1StringView("QuarvV") && !app.download_mode().isEmpty()) {
        bool ok = false;
        const int mode = app.download_mode().trimmed().toInt(&ok);
        // Workers copy the prototype on their own threads; it is only written when a
        // value really changes, and no batch or scan runs while the chip can change.
        if (!ok)
            console::err_line(QStringLiteral("quarvv download_mode %1 is not a whole number").arg(app.download_mode()));
        else if (chip.get_download_mode() != mode)
            chip.set_download_mode(mode);
        if (chip.chip_erase != app.chip_erase())
            chip.set_chip_erase(app.chip_erase());
    }
    return true;
}

// Any text other than disable_all switches on the rows that have a port. Rows without one keep the
// state they had.
bool Root::lazy_switch(const QString& text)
{
    for (int i = 0; i < max_item; ++i) {
        if (text == disable_all)
            port_rows.set_active(i, false);
        else if (port_rows.port(i) != no_port_name)
            port_rows.set_active(i, true);
    }
    return true;
}

int Root::get_baudrate_idx() const { return Utility::get_baudrate_idx(app.baudrate()); }

void Root::get_uart_param()
{
    idx_br = get_baudrate_idx();
    idx_pc = 0;
    idx_fc = 0;
    console::out_line(QStringLiteral("baud rate %1 parity %2 flowcontrol %3")
                          .arg(table_baudrate.at(size_t(idx_br)))
                          .arg(parity_letter(table_parity.at(size_t(idx_pc))),
                               Utility::bool_text(table_flowcontrol.at(size_t(idx_fc)) == FlowControl::RtsCts)));
}

void Root::get_all_param()
{
    // The window offers no parity or flow-control choice: its runs use neither,
    // whatever the settings file holds.
    idx_br = get_baudrate_idx();
    idx_pc = 0;
    idx_fc = 0;
    // The chip index comes first, because the pin index is looked up in that chip's prototype. The
    // pin is the one the window shows, not the stored one.
    idx_ic = chip_index();
    idx_fp = catalogue.prototype(idx_ic).get_flash_pin_idx(state_pin_text);
    fw_name = app.fw_name();
    keep_data = app.keep_data();
    reset_dev = app.reset_dev();
    keep_wifi_cal = app.keep_wifi_cal();
    verification = app.verification();
    factory_mode = app.factory_mode();
    offset = app.offset();
    length = app.length();
    // The values go by position, so their order must follow Options. They are a copy: a setting
    // changed later does not reach opts until this runs again.
    opts = Options{idx_br, 0, 0, idx_ic, idx_fp, keep_data, reset_dev, verification, keep_wifi_cal, offset, length, false};
    opts.approved_sha256 = app.profile().approved_sha256();
    opts.release_keys = app.profile().release_keys();
    for (int i = 0; i < max_item; ++i)
        items[size_t(i)] = PortSlot{port_rows.active(i), port_rows.port(i)};
}

void Root::set_busy(bool scanning, bool running)
{
    if (scanning == state_scanning && running == state_running)
        return;
    put_scanning(scanning);
    put_running(running);
    // Sent once both values are stored, so a listener sees the new pair and not half of it.
    emit busy_changed();
}

void Root::change_disk(const QString& disk) { put_chooser_folder(QUrl::fromLocalFile(disk)); }

void Root::set_pin_text(const QString& text)
{
    put_pin_text(text);
    // A chip without pin sets empties the spinner; the stored pin stays for later.
    if (!text.isEmpty())
        app.set_flash_pin(text);
}

void Root::set_loadfile_url(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    app.set_fw_name(path);
    put_chooser_folder(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// "C:\", NUL, "D:\", NUL splits into three pieces, the last one empty and dropped. toString copies
// each piece, since the views point into the caller's buffer.
QStringList Root::split_drive_strings(QStringView raw)
{
    QStringList drives;
    for (QStringView piece : raw.split(QChar(u'\0')))
        drives << piece.toString();
    if (!drives.isEmpty() && drives.back().isEmpty())
        drives.removeLast();
    return drives;
}

QStringList Root::get_win_drives()
{
#ifdef Q_OS_WIN
    wchar_t buf[512];
    const DWORD n = GetLogicalDriveStringsW(DWORD(std::size(buf)), buf);
    // Zero means the call failed, and a number above the buffer's size is the room it would have
    // needed; neither leaves a list to split.
    if (n == 0 || n > std::size(buf))
        return {};
    // n counts up to the NUL after the last root, so the split ends in one empty piece.
    return split_drive_strings(QStringView(reinterpret_cast<const char16_t*>(buf), qsizetype(n)));
#else
    return {};
#endif
}

PortRow Root::get_item(int i) const
{
    return PortRow{port_rows.active(i), port_rows.port(i),   port_rows.choices(i), port_rows.bar(i),
                   port_rows.status(i), port_rows.reason(i), port_rows.result(i),  port_rows.missing(i),
                   port_rows.phase(i),  port_rows.passed(i), port_rows.failed(i)};
}

void register_window_types()
{
    // Has to run before the layout that imports Vesk is loaded. PortRows is registered for its
    // type alone, as the rows belong to Root.
    qmlRegisterType<Root>("Vesk", 1, 0, "Root");
    qmlRegisterUncreatableType<PortRows>("Vesk", 1, 0, "PortRows", QStringLiteral("the panel's rows"));
}

} // namespace vesk
