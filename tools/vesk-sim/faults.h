// Per-device faults, given on the command line as "<dev>:<kind>[=<args>]".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesksim {

struct NakFault {
    int block = 0;  // 1-based count of blocks in a transfer
    int times = 0;
};

struct DeviceFaults {
    bool silent = false;
    bool wronghash = false;
    bool zeros = false;
    double slowzeros = 0;  // seconds between single zero bytes after ping (0: off)
    int pingzeros = 0;
    std::vector<NakFault> naks;
    std::optional<int> pull;  // pull the cable after acknowledging this block
    double slowerase = 0;     // seconds before an erase answers
    std::vector<std::string> given;  // as given, for the record
};

// Parses one "--fault" value into faults[dev]. On error returns false and sets *error.
bool parse_fault(const std::string& text, int device_count, std::map<int, DeviceFaults>& faults, std::string* error);

}  // namespace vesksim
