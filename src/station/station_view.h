// What a front end sees of continuous production beside each slot's SlotView: the
// phase of each slot's loop, the finished boards and their counts, and the times the
// loops keep. The station and its slots both speak it; neither needs the other's header
// for it.
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

namespace vesk {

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

} // namespace vesk
