// The ports continuous production may take: checked by the production batch start and
// by the station, before any board.
#pragma once

#include "engine/options.h"

#include <QString>

namespace vesk {

// Start refusals of a station, one line each; empty when there is none.
// Active slots whose port can never hold a board (NONE, a FIFO, a regular file, a
// folder, a device that is no terminal), or two whose names lead to one device (a
// link and its target, a by-id name and the node).
// (Also one of the checks of a production batch start; a loader chip whose loader
// file cannot be read is refused there too.)
QString port_refusal(const PortSlots& items);

} // namespace vesk
