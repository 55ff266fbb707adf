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
#include "records/record.h"
#include "engine/slot_view.h"
#include "serial/serial_port.h"
#include "settings/ini_store.h"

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

// Where a slot's loop stands.
enum class SlotPhase {
    Off,           // the slot is not active
    WaitingBoard,  // no board yet: the port is looked at every poll interval
    Programming,   // the port job runs
    Result,        // the job ended; its word stays until the board is gone (or, for a
                   // failure, until it is acknowledged where a front end acknowledges)
    RemoveBoard,   // the finished board still answers: the operator must take it off
    Stopped,       // the station stopped
    InUse,         // another process holds the port: neither a board nor a removal
    NoAnswer,      // a node is there but nothing on it answers: a board that is silent
                   // (neither a pass nor a failure, counted nowhere)
};
// "off", "waiting for board", "programming", "result", "remove board", "stopped",
// "port in use", "no answer from the board on this port"
QString phase_text(SlotPhase phase);

struct SlotCounts {
    int passed = 0;
    int failed = 0;  // a board stopped mid-job is neither
    int boards = 0;  // boards taken on this slot, stopped ones included
};

// One finished board.
struct BoardResult {
    QDateTime end;   // local time
    int num = 0;     // slot index 0-9
    QString port;
    int board = 0;   // its count on the slot, from 1
    QString status;  // the job's last word: "OK 3.2s", a failure word, "Stopped"
    bool ok = false;
    bool stopped = false;
    double seconds = 0.0;  // from the board being found to its result
    QString identity;      // as the slot showed it ("VK24-00000012", "... void"); empty: none
};

// The command mode's line for a finished board: "18:02:03 PORT1 /dev/ttyUSB0 OK 3.2s",
// the result being the status word without its seconds, then its identity, when it
// took one ("... OK 3.2s VK24-00000012").
QString board_line(const BoardResult& r);

// What a front end sees of the station beside each slot's SlotView. Every call comes
// from the slot's own thread; a window hands each to its UI thread.
class StationView {
public:
    virtual ~StationView() = default;
    virtual void show_phase(int num, SlotPhase phase) = 0;
    // The slot's counts include this board.
    virtual void board_finished(const BoardResult& result, const SlotCounts& counts) = 0;
    // A line the operator must see once (the image changed on disk).
    virtual void station_line(const QString& line) = 0;
    // A line about slot num that holds while the slot stays in its phase (its port is in
    // use by another process); a front end that shows it takes it back when the phase
    // changes.
    virtual void slot_line(int /*num*/, const QString& line) { station_line(line); }
};

struct StationTimes {
    // How often a waiting slot looks at its port: often enough that a plugged board
    // starts at once, seldom enough that ten idle slots do not keep the lines busy.
    std::chrono::milliseconds poll{500};
    // How often a finished board is asked whether it is still there. On an adapter that
    // stays plugged a swap shows only as a gap in the answers (or as another board at
    // the power-on settings): a board off its slot for longer than this and the
    // question's own time is seen to go.
    std::chrono::milliseconds watch{100};
    // How long a port node may be there with nothing answering before the slot shows
    // it as a silent board: longer than a board takes from being plugged to its boot
    // prompt (a second or two), short enough that the operator is not left guessing.
    std::chrono::milliseconds silent{5000};
    // How often a station whose profile comes from the line database asks for a newer
    // version: a change reaches every station within seconds, and forty stations ask a
    // few times a minute for one row by its key.
    std::chrono::milliseconds profile_check{10000};
};

struct StationSummary {
    std::array<SlotCounts, max_slots> per_slot{};
    int passed = 0;
    int failed = 0;
    double seconds = 0.0;   // since the start
    double per_hour = 0.0;  // finished boards (passed and failed) per hour
};

class StationSlot;

// Start refusals of a station, one line each; empty when there is none.
// Active slots whose port can never hold a board (NONE, a FIFO, a regular file, a
// folder, a device that is no terminal), or two whose names lead to one device (a
// link and its target, a by-id name and the node).
// (Also one of the checks of a production batch start; a loader chip whose loader
// file cannot be read is refused there too.)
QString port_refusal(const PortSlots& items);

class Station {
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
    friend class StationSlot;
    void finished(const BoardResult& r);  // counts it and tells the view
    void check_image();                   // says once when the file changed on disk
    std::shared_ptr<const BatchRecord> board_record(int num, int board) const;
    // The record file refused a line: no slot takes a new board (said once).
    bool record_broken();
    // A number can be taken now, or no board is (said once, and once when they are back).
    bool identity_ready();
    // A line the operator sees on the console (the window's message line) and in the run log.
    void say(const QString& line);
    // The state file of the finished boards took no change (said once).
    void state_failed(const QString& line);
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
