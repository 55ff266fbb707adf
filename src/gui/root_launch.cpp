// The panel's start of a batch and what the window shows of it: the rows' words and
// percentages, the batch's and the window's counts, and the image that is flashed.
#include "gui/root.h"

#include "common/console.h"
#include "common/thread_top.h"
#include "engine/batch_stop.h"
#include "engine/pg_thread.h"
#include "records/run_log.h"
#include "gui/vesk_app.h"
#include "settings/settings_check.h"
#include "soc/catalogue.h"

#include <QFileInfo>

namespace vesk {

void Root::pg_start()
{
    // One batch at a time: two jobs must never share a port, and a scan probes ports.
    if (!can_start()) {
        console::out_line(QStringLiteral("a batch or a scan is under way; start refused"));
        return;
    }
    // A profile of the line database: each start runs on its newest version.
    app.reload_profile();
    // Without the profile the station is set up for, nothing runs on the window's own
    // settings instead.
    if (const QString& bad = app.profile().error; !bad.isEmpty()) {
        const QString line = QStringLiteral("%1; start refused").arg(bad);
        console::out_line(line);
        put_message(line);
        return;
    }
    // A field that cannot be read would end every row in "PARAM Fail" without saying
    // which field: nothing starts, and the window names it.
    check_fields();
    if (const QString problem = field_problem(); !problem.isEmpty()) {
        refuse_start(problem, said_field);
        return;
    }
    if (++pg_counter > 100) {
        pg_counter = 0;
        RunLog::instance().log_next();
    }
    emit pg_counter_changed();
    get_all_param();
    refresh_identity();
    // The image as read off the UI thread when its name was set; read here only when the
    // file changed since (or that read has not ended yet), and then kept for the next.
    const std::shared_ptr<const PreparedImage> image = image_for_start();
    // Settings refused as a whole (a keep flag that is not a boolean, a near-miss
    // section or key, a chip erase with a kept area): nothing starts, and one line says why.
    const SettingsCheck check = check_settings(app.config(), BoolReading::Window, false);
    for (const QString& w : check.warnings)
        console::err_line(w);
    const QString refusal =
        !check.refusal.isEmpty() ? check.refusal : chip_erase_refusal(catalogue.prototype(idx_ic), opts);
    if (!refusal.isEmpty()) {
        refuse_start(refusal, said_other);
        return;
    }
    // Who and what order: a value the settings require and the shift lacks (a profile
    // changed since the shift began) starts nothing.
    if (const QString why = shift_refusal(opts); !why.isEmpty()) {
        refuse_start(why, said_other);
        return;
    }
    // The start would be refused for its record (no board without one): said as what
    // happened, before the run log gets the batch's lines.
    check_journals();
    if (const QString why = record_problem(); !why.isEmpty()) {
        refuse_start(QStringLiteral("not started: the record file cannot be written (%1)").arg(why), said_other);
        return;
    }
    if (app.continuous()) {
        start_station(image);
        return;
    }

    std::array<SlotView*, max_slots> slot_views{};
    for (int i = 0; i < max_slots; ++i)
        slot_views[size_t(i)] = &views[size_t(i)];
    workers.clear();
    live_workers = max_slots;
    set_busy(state_scanning, true);
    BatchStop::instance().reset();
    bool cleared = false;
    StartRefusal refused;
    QString refused_whole;
    const bool started = launch_window_batch(
        opts, items, slot_views, fw_name, app.services.open,
        [this, &cleared](PGThread& w) {
            // The image was read: no row keeps anything of the batch before.
            if (!cleared) {
                cleared = true;
                for (WindowSlotView& v : views)
                    v.reset();
                port_rows.clear_results();
                say({}, said_nothing);
                put_not_started(false);
                put_summary_earlier(false);
                put_batch_shown(true);
                put_station_shown(false);
                batch_clock.start();
            }
            workers.append(QPointer<PGThread>(&w));
            connect(&w, &QThread::finished, this, &Root::worker_ended, Qt::QueuedConnection);
        },
        &refused, image, &refused_whole);
    if (!started) {
        live_workers = 0;
        set_busy(state_scanning, false);
        // The launch has said it on the console.
        refuse_start(refused.reason, refused.file_unreadable(image_file_setting) ? said_image : said_other, false);
        return;
    }
    // Refused as a whole: each active row says "PARAM Fail" and opens nothing; the
    // reason is said whole over the rows (the launch has said it on the console).
    if (!refused_whole.isEmpty()) {
        say(refused_whole, said_other);
        put_not_started(true);
    }
    count_rows();
    refresh_timer.start(refresh_ms);
}

void Root::press_start()
{
    if (question_clock.isValid() && question_clock.elapsed() < start_hold_ms) {
        const QString line = QStringLiteral("Start not taken: a question closed a moment ago; press Start again");
        console::out_line(line);
        say(line, said_other);
        return;
    }
    // The first Start of a shift asks who works it; the answer starts nothing.
    if (!state_shift_open && can_start()) {
        ask_shift();
        return;
    }
    pg_start();
}

void Root::question_closed() { question_clock.start(); }

void Root::worker_ended()
{
    if (live_workers > 0 && --live_workers == 0) {
        refresh();
        refresh_timer.stop();
        set_busy(state_scanning, false);
        // The boards have ended: the question about them and the stop's line are moot.
        put_close_asked(false);
        unsay(said_stopping);
        maybe_close();
    }
}

void Root::row_status(int num, const QString& word, const QString& reason)
{
    if (num < 0 || num >= max_item)
        return;
    // The bar the board reached goes with its word, so an ended row shows where it
    // stopped.
    port_rows.set_bar(num, views[size_t(num)].percent());
    const RowResult before = port_rows.result(num);
    port_rows.set_status(num, word, reason);
    const RowResult now = port_rows.result(num);
    // A station counts its boards itself (station_board): a stopped board is no failure there.
    if (state_station_shown)
        return;
    if (before != now) {
        if (now == RowResult::Pass)
            put_total_passed(state_total_passed + 1);
        else if (now == RowResult::Fail && untouched_word(word))
            put_total_untouched(state_total_untouched + 1);
        else if (now == RowResult::Fail)
            put_total_failed(state_total_failed + 1);
        else if (now == RowResult::Stopped)
            put_total_stopped(state_total_stopped + 1);
    }
    count_rows();
}

void Root::count_rows()
{
    int passed = 0, failed = 0, running = 0, stopped = 0, untouched = 0;
    for (int i = 0; i < max_item; ++i) {
        switch (port_rows.result(i)) {
        case RowResult::Pass: ++passed; break;
        case RowResult::Fail: ++(untouched_word(port_rows.status(i)) ? untouched : failed); break;
        case RowResult::Running: ++running; break;
        case RowResult::Stopped: ++stopped; break;
        case RowResult::Idle:
            // A slot of the running batch whose worker has not spoken yet.
            if (state_running && items[size_t(i)].active)
                ++running;
            break;
        case RowResult::Off: break;
        }
    }
    put_batch_passed(passed);
    put_batch_failed(failed);
    put_batch_running(running);
    put_batch_stopped(stopped);
    put_batch_untouched(untouched);
}

void Root::refresh()
{
    for (int i = 0; i < max_item; ++i)
        if (port_rows.result(i) == RowResult::Running)
            port_rows.set_bar(i, views[size_t(i)].percent());
    port_rows.tick();
    if (state_station_shown) {
        station_numbers();
        return;
    }
    if (batch_clock.isValid())
        put_batch_seconds(int(batch_clock.elapsed() / 1000));
}

void Root::check_image()
{
    refresh_identity();
    // Reading and hashing an image of many MiB takes long: never on the UI thread. The
    // panel waits for this thread before it goes, so `this` outlives the task.
    const int generation = ++image_generation;
    const QString path = app.fw_name();
    const auto reader = image_reader;
    image_pool.clear();  // a read queued for an older name is of no use any more
    image_pool.start([this, generation, path, reader] {
        const auto deliver = [this, generation](std::shared_ptr<const PreparedImage> image) {
            QMetaObject::invokeMethod(
                this, [this, generation, image] { image_read(generation, image); }, Qt::QueuedConnection);
        };
        // A read that throws (no memory for a large image) ends this read alone: the
        // image shows as not read, and a start reads the file itself and says why.
        thread_top([&] { deliver(std::make_shared<const PreparedImage>(reader(path))); },
                   [&](const char* what) {
                       console::out_line(
                           QStringLiteral("image %1 not read ahead: %2").arg(path, QString::fromLocal8Bit(what)));
                       auto unread = std::make_shared<PreparedImage>();
                       unread->name = path;
                       deliver(std::move(unread));
                   });
    });
}

void Root::image_read(int generation, std::shared_ptr<const PreparedImage> image)
{
    if (generation != image_generation)
        return;  // a newer read was asked for
    image_ready = std::move(image);
    show_image(*image_ready);
    check_fields();  // a length of 0 writes the image: its size is in the range
}

void Root::show_image(const PreparedImage& image)
{
    put_image_name(QFileInfo(image.name).fileName());
    if (!image.read.bytes) {
        put_image_size(-1);
        put_image_digest({});
        return;
    }
    // The file a refused start could not open is there now.
    unsay(said_image);
    put_image_size(image.read.bytes->size());
    put_image_digest(QString::fromLatin1(image.sha256.toHex().left(12)));
}

std::shared_ptr<const PreparedImage> Root::image_for_start()
{
    if (image_ready && image_ready->name == fw_name && image_current(*image_ready))
        return image_ready;
    // Not read yet, or changed since: read once now; a read still under way is dropped.
    ++image_generation;
    image_ready = std::make_shared<const PreparedImage>(image_reader(fw_name));
    show_image(*image_ready);
    return image_ready;
}

bool Root::request_close()
{
    if (state_running) {
        put_close_asked(true);
        return false;
    }
    if (state_scanning) {
        put_finishing(true);
        return false;
    }
    return true;
}

void Root::keep_running() { put_close_asked(false); }

void Root::stop_boards()
{
    put_close_asked(false);
    if (!state_running)
        return;
    // Each job looks at the stop between its steps and its driver before every block;
    // a stopped row says "Stopped", and the window stays to show every row's result. A
    // station's loops that wait for a board or its removal end at once.
    if (station && state_station_running)
        station->stop();
    else
        BatchStop::instance().request();
    say(QStringLiteral("stopping: each board ends at its next safe point"), said_stopping);
}

void Root::stop_on_signal()
{
    put_finishing(true);
    if (state_running) {
        stop_boards();
        put_close_asked(false);
    }
    maybe_close();
}

void Root::maybe_close()
{
    if (state_finishing && can_start())
        emit ready_to_close();
}

} // namespace vesk
