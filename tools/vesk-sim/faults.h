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
    bool noise = false;        // no device: random bytes, ACK, NAK, "C" and line ends among them
    bool wronghash = false;
    bool zeros = false;
    double slowzeros = 0;  // seconds between single zero bytes after ping (0: off)
    int pingzeros = 0;
    std::vector<NakFault> naks;
    std::optional<int> pull;  // pull the cable after acknowledging this block
    double slowerase = 0;     // seconds before an erase answers
    double slowhash = 0;      // seconds before a hash query answers
    double lateread = 0;      // seconds the device leaves bytes on the line before it takes them (0: at once)
    double slowline = 1;      // paced bytes take this many times their line time (a board at half rate: 2)
    // Dual-mode chips (QuarvV).
    std::string poweron;        // boot, rom or hash: the console at power-on; empty: the model's own
    bool norom = false;         // the ROM download console cannot be reached
    bool loaderchatter = false; // the uploaded loader talks without end after it boots
    bool cerasfail = false;     // the chip erase is answered with something other than "OK"
    // Flash-loader chips:
    bool needreboot = false;   // starts in its application: no NAK until the reboot request
    bool loadersilent = false; // the uploaded loader never starts
    bool wrongsum = false;     // the checksum answer is off by one
    bool nostatusack = false;  // the status-register write is never acknowledged
    bool naknever = false;     // the loader beacons NAK but acknowledges nothing
    int sumgarbage = 0;        // bytes before the checksum marker
    double beacon = 0;         // seconds between NAK beacons while idle (0: the model's own)
    std::vector<std::string> given;  // as given, for the record
};

// Parses one "--fault" value into faults[dev]. On error returns false and sets *error.
bool parse_fault(const std::string& text, int device_count, std::map<int, DeviceFaults>& faults, std::string* error);

}  // namespace vesksim
