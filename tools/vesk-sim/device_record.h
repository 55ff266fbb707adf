// What one simulated device saw, kept for record.json. Times are seconds since the simulator started.
#pragma once

#include <QJsonObject>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesksim {

struct Violation {
    double t = 0;
    std::string text;
};

struct CommandSeen {
    double t = 0;
    std::string word;
};

struct RateChange {
    double t = 0;
    unsigned rate = 0;
    int parity = 0;
    int flow = 0;
};

struct Transfer {
    std::uint64_t offset = 0;
    int pin = 0;
    double start = 0;          // the download command
    double first_block = -1;   // first byte of the first block; -1: no block
    double eot = -1;           // end of transmission; -1: none
    int blocks = 0;            // blocks taken (repeats not counted)
    int naks = 0;              // NAKs the device sent
    int repeats = 0;           // repeated blocks acknowledged and dropped
    int cans = 0;              // CAN bytes received
    std::string result = "open";  // ok, cancelled, past_end, pulled, stalled, no_start, out_of_sequence, refused, open
    unsigned rate = 0;            // the device's line rate when the receiver started
    std::string into = "flash";   // flash, or ram for a loader
    std::string sha256;           // of the received blocks, fill included; empty before EOT

    double seconds() const { return (first_block >= 0 && eot >= 0) ? eot - first_block : 0.0; }
};

struct Erase {
    double t = 0;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool chip = false;
};

struct TurnaroundStats {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double mean = 0;
};

// Mean, median (mean of the two middle samples for an even count) and nearest-rank p99 of samples.
TurnaroundStats turnaround_stats(std::vector<double> samples);
QJsonObject to_json(const TurnaroundStats& stats);

struct DeviceRecord {
    int index = 0;
    std::string path;
    std::vector<std::string> faults;
    std::vector<Violation> violations;
    std::vector<CommandSeen> commands;
    std::string identity;  // hex of the identity range when the board left; empty: none or still on
    std::vector<RateChange> rate_changes;
    std::vector<Transfer> transfers;
    std::vector<Erase> erases;
    int resets = 0;
    bool pulled = false;
    std::vector<double> turnaround_us;  // one sample per acknowledged block followed by a block or EOT
    int adapter_latency_ms = 0;         // the simulated adapter's timer at start; 0: no adapter
    std::map<int, int> adapter_holds;   // answers held by the adapter, by the timer (ms) they were held with

    QJsonObject to_json() const;
};

}  // namespace vesksim
