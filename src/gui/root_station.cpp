// The panel's continuous production: Start with the "Continuous" switch on runs the
// station over the batch's settings; the rows show each slot's phase and boards, the
// summary line the station's totals and boards per hour; the stop ends it.
#include "gui/root.h"

#include "common/console.h"
#include "engine/batch_stop.h"
#include "records/run_log.h"
#include "gui/vesk_app.h"
#include "soc/catalogue.h"

#include <cmath>

namespace vesk {

void Root::start_station(std::shared_ptr<const PreparedImage> image)
{
    // Settings the station cannot run with are refused once, in one line, before any
    // port is touched.
    const QString refused = Station::refusal(opts, items, catalogue.prototype(idx_ic));
    if (!refused.isEmpty()) {
        refuse_start(refused, said_other);
        return;
    }
    std::array<SlotView*, max_slots> slot_views{};
    for (int i = 0; i < max_slots; ++i)
        slot_views[size_t(i)] = &views[size_t(i)];
    // The last station has ended (a start needs can_start); its loops are joined.
    station.reset();
    BatchStop::instance().reset();
    station = std::make_unique<Station>(opts, items, slot_views, &station_view, app.services.open);
    // A failure stays on its row until the board is gone or the operator has seen it.
    station->set_acknowledging(true);
    StartRefusal error;
    if (!station->start(fw_name, &error, std::move(image))) {
        // The image could not be used: nothing started, and every row keeps what it showed.
        station.reset();
        refuse_start(error.reason, error.file_unreadable(image_file_setting) ? said_image : said_other);
        return;
    }
    // What the loops say reaches the rows by queued signals, after this clear.
    for (WindowSlotView& v : views)
        v.reset();
    port_rows.clear_results();
    slot_lines = {};
    say({}, said_nothing);
    put_not_started(false);
    put_summary_earlier(false);
    live_loops = 0;
    for (const PortSlot& s : items)
        live_loops += s.active ? 1 : 0;
    put_batch_shown(false);
    put_station_shown(true);
    put_station_programming(0);
    station_numbers();
    set_busy(state_scanning, true);
    put_station_running(true);
    refresh_timer.start(refresh_ms);
}

void Root::station_phase(int num, int phase)
{
    if (num < 0 || num >= max_item)
        return;
    const auto p = SlotPhase(phase);
    if (p == SlotPhase::Programming)
        views[size_t(num)].reset();
    port_rows.set_phase(num, p);
    // The slot has left the phase its line was about: the line goes with it.
    if (p != SlotPhase::InUse)
        slot_line_over(num);
    int programming = 0;
    for (int i = 0; i < max_item; ++i)
        programming += port_rows.phase(i) == SlotPhase::Programming ? 1 : 0;
    put_station_programming(programming);
    if (p == SlotPhase::Stopped && live_loops > 0 && --live_loops == 0)
        station_ended();
}

void Root::slot_line(int num, const QString& line)
{
    if (num < 0 || num >= max_item)
        return;
    console::out_line(line);
    // Said after the phase it is about: a slot that has left it since has nothing to say.
    if (port_rows.phase(num) != SlotPhase::InUse)
        return;
    slot_lines[size_t(num)] = line;
    say(line, said_slot);
}

void Root::slot_line_over(int num)
{
    if (slot_lines[size_t(num)].isEmpty())
        return;
    const bool shown = said_kind == said_slot && state_message == slot_lines[size_t(num)];
    slot_lines[size_t(num)].clear();
    if (!shown)
        return;
    for (const QString& other : slot_lines)
        if (!other.isEmpty()) {
            say(other, said_slot);
            return;
        }
    unsay(said_slot);
}

void Root::acknowledge(int num)
{
    if (num < 0 || num >= max_item || !port_rows.latched(num))
        return;
    port_rows.set_acknowledged(num);
    if (station && state_station_running)
        station->acknowledge(num);
}

void Root::station_board(int num, bool ok, bool stopped, int passed, int failed)
{
    if (num < 0 || num >= max_item)
        return;
    port_rows.set_counts(num, passed, failed);
    // A board stopped mid-job is neither passed nor failed, nor is one that was never
    // written (its word came before this, on the same queue).
    if (ok)
        put_total_passed(state_total_passed + 1);
    else if (stopped)
        put_total_stopped(state_total_stopped + 1);
    else if (untouched_word(port_rows.status(num)))
        put_total_untouched(state_total_untouched + 1);
    else
        put_total_failed(state_total_failed + 1);
    station_numbers();
}

void Root::station_numbers()
{
    if (!station)
        return;
    const StationSummary s = station->summary();
    put_station_passed(s.passed);
    put_station_failed(s.failed);
    put_station_seconds(int(s.seconds));
    put_station_per_hour(int(std::lround(s.per_hour)));
}

void Root::station_ended()
{
    // The line profile has a newer version: the station starts again on it, once every
    // slot is between boards (a stop or a closing window ends it instead).
    const bool again = station->profile_outdated() && !BatchStop::instance().requested() && !state_close_asked
                      && !state_finishing;
    // Every loop has said its last phase; joining them takes no longer than their return.
    station->wait();
    RunLog& log = RunLog::instance();
    for (const QString& line : station->summary_lines()) {
        console::out_line(line);
        log.log_print(line);
    }
    refresh();
    station_numbers();
    refresh_timer.stop();
    put_station_programming(0);
    put_station_running(false);
    set_busy(state_scanning, false);
    put_close_asked(false);
    unsay(said_stopping);
    maybe_close();
    if (again)
        QTimer::singleShot(0, this, [this] {
            if (can_start())
                pg_start();
        });
}

} // namespace vesk
