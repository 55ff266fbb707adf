// The device check: does a device of a model answer in download state on a port?
// A fresh driver copy on the port opened at the model's initial rate runs discover.
#pragma once

#include "soc/catalogue.h"

namespace vesk {

inline constexpr std::chrono::milliseconds check_read_timeout{1000};

// Prints "cannot open <port>" when the port cannot be opened; the driver's messages
// go to the console, one line each.
bool check_device(const std::optional<PortSlot>& item, const QString& port, int ic_idx, const Catalogue& catalogue,
                  const PortOpener& opener);

} // namespace vesk
