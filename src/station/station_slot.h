// The loop of one active slot of a station, on its own thread: wait for a board,
// program it, keep its result until it is gone (station_slot.cpp), and the watch of a
// finished board on its port until then (station_watch.cpp). Internal to the engine.
#pragma once

#include "station/slot_host.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <optional>

namespace vesk {

// The port node as the OS shows it now: whether it is there, and which node it is, so
// a node that vanished and came back between two looks (a board that brings its own
// serial port, swapped quickly) is not taken for the board that was there. A node is
// known by what it is: its device number and inode, and on Linux the USB device behind
// it (the bus and device numbers the kernel gives each enumeration, so an adapter that
// re-enumerates under the same name and number is a new node). Never by its times or
// permissions: udev, a seat manager's ACL or a `touch` change those on a node that
// still carries the same board.
struct PortNode {
    bool present = false;
    quint64 device = 0;  // the device number the node stands for
    quint64 inode = 0;
    QString usb;         // "<bus>:<device>" from sysfs; empty where there is no USB device
    bool operator==(const PortNode&) const = default;
};

PortNode port_node(const QString& port);

// What a station job's port saw of its board's last answer.
struct StationSlotAnswer {
    bool short_read = false;              // the last read after a write ran out of time
    std::chrono::milliseconds waited{0};  // what that read waited
};

struct FinishedBoard;

class StationSlot : public QThread {
public:
    StationSlot(SlotHost& station, int num);
    void join();

protected:
    void run() override;

private:
    struct Finished {
        bool ok = false;
        std::optional<LineSettings> line;  // where the job left the board
        bool heard = true;                 // a board answered the job's discovery
        // The job gave up waiting for an answer the board may still be working on (a
        // digest of a large flash, a slow erase): nothing is sent to the board before
        // that answer has come or this time has passed.
        std::optional<std::chrono::steady_clock::time_point> busy_until;
    };


    static bool stopping();
    void phase(SlotPhase p);
    // One wait of `step`; false when the station stops meanwhile.
    static bool nap(std::chrono::milliseconds step);
    // The port is held from a board's finding until it is gone: no other slot or
    // process (a second station, a download) talks to the board meanwhile. False when
    // another process holds it: the port is in use, which is neither a board nor a
    // removal.
    bool hold();
    void let_go();
    // Until a board answers on the port's node; false when the station stops. The port
    // stays held when a board was found. A node that stays silent for the station's
    // `silent` time is shown as a board that does not answer, unless it is the node the
    // slot's last board was finished on (an adapter that stays, its board taken off).
    // At the slot's first look at its port, a node that a run before this one finished
    // a board on and that is still the same node is that finished board: it is found
    // at once, in `kept`, without a question to it.
    bool wait_board(PortNode& found, std::optional<FinishedBoard>& kept);
    void loop();
    // The job on the board found on `found`; its port stays on that node.
    Finished program(int board, const PortNode& found);
    // Keeps the finished board's result until the board is gone (station_watch.cpp); true
    // when it went, false when the station stopped first.
    bool watch(const Finished& done, const PortNode& found);
    // The finished board on `node` noted in the station folder before its line is out,
    // so a station started again while it stays does not program it again; and its note
    // taken back once it is gone.
    void keep(const Finished& done, const PortNode& node, const QString& status);
    void let_go_of_kept();
    // A board a run before this one finished, still on its node: its word is shown again
    // and its result kept until it is gone, as if its job had just ended.
    void resume(const FinishedBoard& kept, const PortNode& found);

    SlotHost& station;
    int num;
    PortSlot item;
    QString device;  // what the port name leads to
    bool held = false;
    PortNode last_node;  // the node the last finished board was on
    bool first_look = true;  // the finished board a run before left is still to be looked for
    bool noted = false;      // the state file holds this slot's finished board
    SlotPhase shown = SlotPhase::Off;
    std::atomic<bool> ended{false};
};

} // namespace vesk
