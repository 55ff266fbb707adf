// The device check: does a device of a model answer in download state on a port?
// A fresh driver copy on the port opened at the model's initial rate runs discover.
#pragma once

#include "soc/catalogue.h"

namespace vesk {

inline constexpr std::chrono::milliseconds check_read_timeout{1000};

// Console: prints "cannot open <port>" when the port cannot be opened, and the driver's
// messages one line each (the port scan). Quiet: no word at all (a production slot that
// looks for a board every poll interval; a slot without a board is no news).
enum class CheckWords { Console, Quiet };

bool check_device(const std::optional<PortSlot>& item, const QString& port, int ic_idx, const Catalogue& catalogue,
                  const PortOpener& opener, CheckWords words = CheckWords::Console);

} // namespace vesk
