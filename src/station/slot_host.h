// What one slot's loop (station_slot.cpp, station_watch.cpp) asks of its station: the
// run's facts, the views, and the few questions and reports that go through the station.
// Station is the one implementation; a slot never sees station.h, so the station, its
// slots and the watch no longer include each other in a circle.
#pragma once

#include "engine/batch_start.h"
#include "engine/options.h"
#include "engine/slot_view.h"
#include "records/record.h"
#include "serial/serial_port.h"
#include "station/station_view.h"

#include <memory>

namespace vesk {

class FinishedBoards;

class SlotHost {
public:
    virtual const Options& options() const = 0;
    virtual const PortSlot& item(int num) const = 0;
    virtual SlotView* view(int num) const = 0;
    virtual StationView* front_end() const = 0;  // may be null
    virtual const PortOpener& port_opener() const = 0;
    virtual const StationTimes& slot_times() const = 0;
    virtual std::shared_ptr<const BatchPlan> batch_plan() const = 0;
    // Whether a front end acknowledges failures (see Station::set_acknowledging).
    virtual bool acknowledges() const = 0;
    // Whether slot num's result was acknowledged since the last ask.
    virtual bool take_acknowledgement(int num) = 0;
    // A newer line profile is there: no slot takes a new board.
    virtual bool newer_profile() const = 0;
    virtual void finished(const BoardResult& r) = 0;
    virtual void check_image() = 0;
    virtual std::shared_ptr<const BatchRecord> board_record(int num, int board) const = 0;
    virtual bool record_broken() = 0;
    virtual bool identity_ready() = 0;
    // Each slot's finished board kept across a start (finished_boards.h).
    virtual FinishedBoards* finished_state() const = 0;
    // A line the operator sees on the console and in the run log.
    virtual void say(const QString& line) = 0;
    // The state file of the finished boards took no change (said once).
    virtual void state_failed(const QString& line) = 0;

protected:
    ~SlotHost() = default;
};

} // namespace vesk
