// The boards continuous production finished and that are still in their slots, kept in
// a small state file of the station folder ("vesk-finished.state") so that a station
// started again (after a crash, a kill, an update, a window closed and opened) takes a
// board still on the node it was finished on for that finished board, and programs it
// no second time. A node is known by its device number, inode and USB device (see
// PortNode); the file by the descriptor it is read through. Internal to the engine.
//
// The file is the station folder's own: a link, a second hard link, another account's
// file or one that cannot be read refuses the start with one line (a guess would either
// program finished boards again or leave new ones unprogrammed). It is bound to the
// machine, the folder and the boot it was written in: one met in a copied or moved
// folder, on another machine, or from an earlier boot (whose enumeration made every
// node anew) names no board of this station, and is started anew.
#pragma once

#include "station/station_slot.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vesk {

inline const QString finished_state_name = QStringLiteral("vesk-finished.state");

// One finished board still in its slot, as its slot's watch needs it.
struct FinishedBoard {
    QString port;       // the slot's port as the settings name it (for the operator)
    PortNode node;      // the node it was finished on
    bool ok = false;
    QString status;     // its status word ("OK 3.2s", "VERIFY Fail")
    std::optional<LineSettings> line;  // where its job left it; none: the power-on settings
    // A board its job left working on a command is asked nothing before this time
    // (milliseconds since the epoch, UTC); 0: it was left idle.
    qint64 busy_until_ms = 0;
    bool operator==(const FinishedBoard&) const = default;
};

class FinishedBoards {
public:
    // The state file in `folder` (the station folder).
    explicit FinishedBoards(const QString& folder);

    // At the station's start: the file is read and checked. Empty, or the one line that
    // refuses the start. `said`: a line the operator must see once (the file was another
    // folder's or machine's, and was started anew).
    QString open(QString* said);

    // The board the file holds on `node`, when it holds one, for slot `num`'s first look
    // at its port: under any slot (a board stays a board when the settings give its port
    // to another slot; it is slot `num`'s from then on). An entry of slot `num` on
    // another node goes: that board went with its node. Nothing, with why the file could
    // not be used in `error`, when it cannot be read.
    std::optional<FinishedBoard> on_node(int num, const PortNode& node, QString* error);
    // Notes slot `num`'s finished board (any other entry on its node goes). Empty, or why
    // it could not be stored.
    QString note(int num, const FinishedBoard& board);
    // Slot `num`'s board is gone. Empty, or why that could not be stored.
    QString forget(int num);

    QString path() const { return file; }

    // Another process holds the file's lock for a few milliseconds per change; ten
    // seconds covers a holder on a loaded machine.
    static constexpr std::chrono::milliseconds lock_wait{10000};
    // The file holds at most ten short lines; one far larger is not such a file.
    static constexpr qint64 max_bytes = 64 * 1024;

private:
    struct State {
        QString machine, folder, boot;
        std::map<int, FinishedBoard> boards;  // by slot index 0-9
    };
    // Reads the file under its lock, lets `change` change it, and stores it when it did.
    // A file bound to another machine, folder or boot is started anew (`rebound` says
    // which). Empty, or the reason the file cannot be used.
    QString with_state(const std::function<bool(State&)>& change, QString* rebound = nullptr);
    QString problem(const QString& why) const;

    QString file;
    QString folder_path;
    QString machine;
    QString boot;
    std::mutex lock;  // the slots of this process, one change at a time
};

} // namespace vesk
