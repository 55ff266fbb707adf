// Continuous production: each active slot runs its own loop on top of the port job.
// It waits for a board (the port node is there and the chip's quiet device check
// answers), programs it with the same job and per-board record as a batch, then keeps
// the result until the board is gone, and waits for the next. A board is gone when its
// port node vanished or was made anew, or, once its result is released, when it no
// longer answers at the line settings the job left it at (or another board answers at
// the power-on settings in its place). A pass is released at once; a failure when the
// operator acknowledges the slot, or at once where no front end acknowledges (the
// console keeps its line). A board that stays is never programmed twice. The slot holds
// its port from finding a board until the board is gone, so no other slot or process
// talks to it meanwhile; a port another process holds is "in use", never a removal.
//
// A front end starts the station, binds its rows to the slots' SlotViews (progress and
// status words, as in a batch) and to one StationView (phases, counts, finished boards),
// and stops it. Stopping raises the batch stop: a slot that programs ends its job in
// order as "Stopped", the others end at once.
#pragma once

#include "engine/batch_start.h"
#include "engine/options.h"
#include "engine/port_check.h"
#include "records/record.h"
#include "engine/slot_view.h"
#include "serial/serial_port.h"
#include "settings/ini_store.h"
#include "station/slot_host.h"
#include "station/station_view.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk {

class FinishedBoards;
class SocQuarv;

struct StationSummary {
    std::array<SlotCounts, max_slots> per_slot{};
    int passed = 0;
    int failed = 0;
    double seconds = 0.0;   // since the start
    double per_hour = 0.0;  // finished boards (passed and failed) per hour
};

class StationSlot;


class Station final : private SlotHost {
public:
    // `views`: each slot's view for progress and status words; `station_view` for the
    // rest; both must outlive the station. `opener` opens ports for the checks and jobs.
    Station(const Options& opts, const PortSlots& items, const std::array<SlotView*, max_slots>& views,
            StationView* station_view, PortOpener opener, StationTimes times = {});
    ~Station();  // stops and waits
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Why these settings cannot run as a station, in one line; empty when they can. A
    // chip whose device check takes every port that opens as a device cannot tell a
    // board from none.
    static QString refusal(const Options& opts, const PortSlots& items, const SocQuarv& prototype);

    // The batch start of prepare_batch() (the image read once: it is what every board
    // gets, whatever happens to the file later), then one loop per active slot. False,
    // with the reason in `error`, when it refuses; nothing starts. `image`: one read
    // ahead, taken when it is of that file and still current.
    bool start(const QString& fw_name, StartRefusal* error, std::shared_ptr<const PreparedImage> image = nullptr);
    void stop();  // raises the batch stop; returns at once
    void wait();  // until every slot loop has ended
    bool running() const;

    // The operator has seen the slot's result (a click on its row, a key). A failure
    // stays latched until its board is gone or this is called; a board that answers
    // after the slot then saw silence is a new board. Any thread; a slot that is not
    // showing a result ignores it.
    void acknowledge(int num);
    // Whether a front end acknowledges failures (the window). Without one (the command
    // mode, whose console keeps every board line) a failure is released once its line
    // is out. Before start().
    void set_acknowledging(bool on) { acknowledging = on; }

    StationSummary summary() const;
    // The per-slot counts and the station's totals, one line each.
    QStringList summary_lines() const;

    // With a profile of the line database ("line:NAME"), the station asks every
    // profile_check interval whether a newer version is there. Once one is, no slot
    // takes a new board (a board being programmed ends as it would, a finished one
    // stays on show until it is gone), the station says so once, and its loops end: the
    // front end starts again on the new version. A database that cannot be reached
    // meanwhile is said once; the boards go on with the version read at the start.
    bool profile_outdated() const { return profile_changed.load(); }

private:
    // What the slots' loops ask of the station (slot_host.h).
    const Options& options() const override { return *opts; }
    const PortSlot& item(int num) const override { return items[size_t(num)]; }
    SlotView* view(int num) const override { return views[size_t(num)]; }
    StationView* front_end() const override { return station_view; }
    const PortOpener& port_opener() const override { return opener; }
    const StationTimes& slot_times() const override { return times; }
    std::shared_ptr<const BatchPlan> batch_plan() const override { return plan; }
    bool acknowledges() const override { return acknowledging; }
    bool take_acknowledgement(int num) override { return acks[size_t(num)].exchange(false); }
    bool newer_profile() const override { return profile_outdated(); }
    void finished(const BoardResult& r) override;  // counts it and tells the view
    void check_image() override;                   // says once when the file changed on disk
    std::shared_ptr<const BatchRecord> board_record(int num, int board) const override;
    // The record file refused a line: no slot takes a new board (said once).
    bool record_broken() override;
    // A number can be taken now, or no board is (said once, and once when they are back).
    bool identity_ready() override;
    FinishedBoards* finished_state() const override { return finished_boards.get(); }
    // A line the operator sees on the console (the window's message line) and in the run log.
    void say(const QString& line) override;
    // The state file of the finished boards took no change (said once).
    void state_failed(const QString& line) override;
    void watch_profile_top();  // the profile watcher's thread
    void watch_profile();
    void end_profile_watch();

    std::shared_ptr<const Options> opts;
    PortSlots items;
    std::array<SlotView*, max_slots> views;
    StationView* station_view;
    PortOpener opener;
    StationTimes times;

    QString fw_name;
    std::shared_ptr<const BatchPlan> plan;  // the image, the options read, the record
    QDateTime image_modified;
    qint64 image_size = 0;
    std::atomic<bool> image_change_said{false};
    std::atomic<bool> record_broken_said{false};
    // The boards finished in their slots, kept across starts in the station folder.
    std::unique_ptr<FinishedBoards> finished_boards;
    std::atomic<bool> state_failed_said{false};
    std::mutex identity_said_lock;
    bool identity_wait_said = false;  // under identity_said_lock
    // The line profile the run started with, and its watcher.
    QString profile_name;
    int profile_version = 0;
    IniStore profile_settings;
    std::thread profile_watcher;
    std::mutex watch_lock;
    std::condition_variable watch_wake;
    bool watch_done = false;  // under watch_lock
    std::atomic<bool> profile_changed{false};
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> ended;

    bool acknowledging = false;
    std::array<std::atomic<bool>, max_slots> acks{};

    mutable std::mutex lock;  // counts and the end time
    StationSummary counts;
    std::vector<std::unique_ptr<StationSlot>> loops;
};

} // namespace vesk
