#include "engine/station_slot.h"

#include "engine/batch_stop.h"
#include "engine/pg_thread.h"
#include "engine/port_claims.h"
#include "engine/run_log.h"
#include "soc/catalogue.h"
#include "soc/device_check.h"

#include <thread>

namespace vesk {
namespace {

// A stop reaches a waiting slot within this step of its poll interval.
constexpr std::chrono::milliseconds stop_look{50};

} // namespace

StationSlot::StationSlot(Station& station, int num)
    : station(station), num(num), item(station.items[size_t(num)]), device(PortClaims::device_of(item.port))
{
}

void StationSlot::join()
{
    wait();
    (void)ended.load(std::memory_order_acquire);  // as PGThread::join
}

void StationSlot::run()
{
    try {
        loop();
    } catch (...) {
        // Nothing leaves the thread: the slot ends alone, the others go on.
        RunLog::instance().log_job(num, QStringLiteral("production loop ended by an exception"));
    }
    let_go();
    phase(SlotPhase::Stopped);
    ended.store(true, std::memory_order_release);
}

bool StationSlot::stopping() { return BatchStop::instance().requested(); }

void StationSlot::phase(SlotPhase p)
{
    shown = p;
    if (station.station_view)
        station.station_view->show_phase(num, p);
}

bool StationSlot::nap(std::chrono::milliseconds step)
{
    const auto until = std::chrono::steady_clock::now() + step;
    while (!stopping()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, stop_look));
    }
    return false;
}

bool StationSlot::hold()
{
    if (held)
        return true;
    bool other_process = false;
    const QString refused = PortClaims::instance().claim(device, &other_process);
    if (refused.isEmpty()) {
        held = true;
        return true;
    }
    if (shown != SlotPhase::InUse) {
        phase(SlotPhase::InUse);
        const QString line = QStringLiteral("PORT%1 %2: %3").arg(num + 1).arg(item.port, refused);
        RunLog::instance().log_print(line);
        if (station.station_view)
            station.station_view->station_line(line);
    }
    return false;
}

void StationSlot::let_go()
{
    if (!held)
        return;
    PortClaims::instance().release(device);
    held = false;
}

bool StationSlot::wait_board(PortNode& found)
{
    phase(SlotPhase::WaitingBoard);
    for (;;) {
        const PortNode node = port_node(item.port);
        // The claim goes by the device the name leads to now.
        device = PortClaims::device_of(item.port);
        if (node.present && !node.settling() && hold()) {
            if (shown == SlotPhase::InUse)
                phase(SlotPhase::WaitingBoard);
            // The quiet device check at the chip's power-on settings.
            if (check_device(std::nullopt, item.port, station.opts->idx_ic, Catalogue::instance(),
                             station.opener, CheckWords::Quiet)
                && port_node(item.port) == node) {
                found = node;
                return true;
            }
            let_go();
        }
        if (!nap(station.times.poll))
            return false;
    }
}

void StationSlot::loop()
{
    int board = 0;
    while (!stopping()) {
        PortNode found;
        if (!wait_board(found))
            return;
        ++board;
        phase(SlotPhase::Programming);
        station.acks[size_t(num)].store(false);  // an acknowledgement is for a result on show
        station.check_image();
        const Finished done = program(board);
        if (stopping())
            return;
        // The board the job programmed is the one on the node its port opened: a
        // swap between the finding and the opening put the next board under the job.
        // The node taken after the job then (the system is long done setting it up).
        const PortNode now = port_node(item.port);
        const PortNode programmed = !done.opened || *done.opened == found ? found : now;
        // A node that went or was made anew during the job took its board with it:
        // the result's line is out, and the slot looks for the next board at once.
        if (now == programmed)
            watch(done, programmed);
        let_go();
    }
}

StationSlot::Finished StationSlot::program(int board)
{
    const auto begun = std::chrono::steady_clock::now();
    LastStatusView view(station.views[size_t(num)]);
    // The same worker as in a batch, run on this thread: the same job, status words
    // and record, the record marked as this slot's board.
    std::optional<PortNode> opened;
    const PortOpener& open = station.opener;
    const PortOpener noting = [&](const QString& name, qint32 baud, std::chrono::milliseconds timeout) {
        auto port = open(name, baud, timeout);
        opened = port_node(name);
        return port;
    };
    PGThread job(num, station.plan, &view, noting, station.board_record(num, board));
    job.run_here();

    BoardResult r;
    r.end = QDateTime::currentDateTime();
    r.num = num;
    r.port = item.port;
    r.board = board;
    r.status = view.last;
    r.identity = view.identity;  // each board took its own number in its job
    r.ok = view.last.startsWith(QLatin1StringView("OK "));
    r.stopped = view.last == QLatin1StringView(BatchStop::status_stopped);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    station.finished(r);
    return {r.ok, job.board_line(), opened, job.board_heard()};
}

} // namespace vesk
