// The panel's port scan, and the watch that notices a port going or coming back while
// the window is idle.
#include "gui/root.h"

#include "common/console.h"
#include "common/thread_top.h"
#include "gui/vesk_app.h"
#include "soc/catalogue.h"
#include "soc/device_check.h"

#include <QFileInfo>
#include <QThread>

namespace vesk {

void Root::port_scan(bool update_only)
{
    if (!update_only && !can_scan()) {
        console::out_line(QStringLiteral("a scan or a batch is under way; scan refused"));
        return;
    }
    if (!update_only) {
        // A scan starts a new round: nothing of the batch before stays on the rows.
        port_rows.clear_results();
        say({}, said_nothing);
        put_not_started(false);
        // The summary spoke of the rows just cleared.
        put_batch_shown(false);
        put_station_shown(false);
    }
    for (int i = 0; i < max_item; ++i) {
        port_rows.set_choices(i, {});
        if (!update_only) {
            port_rows.set_active(i, false);
            port_rows.set_port(i, no_port_name);
        }
    }
    QStringList names;
    for (const PortInfo& p : app.services.list())
        names << p.name;
    if (update_only || names.isEmpty()) {
        scan_done(names, QList<bool>(names.size(), false));
        watch_ports();
        return;
    }

    // The probes run one after another off the UI thread, so the window keeps
    // answering; the rows are filled when the last probe has ended.
    set_busy(true, state_running);
    auto answered = std::make_shared<QList<bool>>();
    const int ic = chip_index();
    Catalogue* cat = &catalogue;
    const PortOpener open = app.services.open;
    scan_thread = QThread::create([=] {
        // A probe that throws (an allocation failure) ends the scan alone: the ports not
        // asked yet answer nothing, and the window goes on.
        thread_top(
            [&] {
                for (const QString& name : names)
                    answered->append(check_device(std::nullopt, name, ic, *cat, open));
            },
            [](const char* what) {
                console::out_line(QStringLiteral("port scan ended by %1").arg(QString::fromLocal8Bit(what)));
            });
    });
    connect(scan_thread, &QThread::finished, this, [this, names, answered] {
        scan_thread->wait();
        delete scan_thread;
        scan_thread = nullptr;
        scan_done(names, *answered);
        set_busy(false, state_running);
        watch_ports();
        maybe_close();
    }, Qt::QueuedConnection);
    scan_thread->start();
}

void Root::scan_done(const QList<QString>& ports, const QList<bool>& answered)
{
    for (qsizetype k = 0; k < ports.size(); ++k) {
        bool placed = false;
        for (int i = 0; i < max_item; ++i) {
            port_rows.set_choices(i, port_rows.choices(i) << ports[k]);
            // The k-th answering port lands in the first row still off; ports beyond
            // the tenth answer get no row.
            if (answered.value(k) && !placed && !port_rows.active(i)) {
                port_rows.set_active(i, true);
                port_rows.set_port(i, ports[k]);
                placed = true;
            }
        }
    }
}

void Root::watch_ports()
{
    check_journals();
    // A refused start's "cannot open file" goes once the file can be read.
    if (said_kind == said_image) {
        const QFileInfo image(app.fw_name());
        if (image.isFile() && image.isReadable())
            unsay(said_image);
    }
    if (!can_scan())
        return;
    QStringList names;
    for (const PortInfo& p : app.services.list())
        names << p.name;
    if (names != watched_ports) {
        // A port that came back (or a new one) is offered in every row again.
        watched_ports = names;
        for (int i = 0; i < max_item; ++i)
            port_rows.set_choices(i, names);
    }
    for (int i = 0; i < max_item; ++i) {
        const QString port = port_rows.port(i);
        // A device node that exists is there even when the enumeration does not list
        // it (a pseudo-terminal, a link of the operator's own); an unplugged adapter's
        // node and its by-id link go away with it.
        const bool present = names.contains(port) || (port.startsWith(QLatin1Char('/')) && QFileInfo::exists(port));
        port_rows.set_missing(i, port != no_port_name && !port.isEmpty() && !present);
    }
}

} // namespace vesk
