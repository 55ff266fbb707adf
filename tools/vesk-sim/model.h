// The seam between the simulator core (pseudo-terminal, pacing, flash, record) and a chip model's
// wire protocol. A model only sees DeviceIo; the core only calls Model.
#pragma once

#include "device_record.h"
#include "faults.h"
#include "flash_store.h"
#include "sim_time.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesksim {

enum class SendKind {
    Answer,   // the host waits for it, so its port is open at its session settings
    Chatter,  // unasked output (a fault's endless bytes)
};

// The line settings the host has put on its side of the pseudo-terminal.
struct HostLine {
    bool known = false;
    unsigned rate = 0;
    bool rtscts = false;
};

enum class HostPortState { Unknown, Open, Closed };

class DeviceIo {
public:
    virtual ~DeviceIo() = default;

    virtual TimePoint now() const = 0;
    virtual double seconds(TimePoint t) const = 0;  // since the simulator started

    // Writes bytes to the host. Paced devices first spend the bytes' line time. An answer is
    // only sent when the host's line is at the device's rate (a mismatch is a violation: on a
    // real line the host would read garbage), and waits a bounded time for room. Chatter is
    // written as far as there is room at once. False when not everything was written.
    virtual bool send(std::string_view bytes, SendKind kind = SendKind::Answer) = 0;

    virtual HostLine host_line() = 0;
    virtual bool flow_visible() const = 0;  // whether the host's RTS/CTS setting can be seen
    virtual HostPortState host_port() = 0;  // from the exclusive-use flag the host sets while open

    virtual unsigned rate() const = 0;  // the device's own line rate
    virtual void set_rate(unsigned rate) = 0;

    virtual void pull_cable() = 0;  // closes the line for good; the host's port goes away
    virtual FlashStore& flash() = 0;
    virtual DeviceRecord& record() = 0;
    virtual void violation(std::string text) = 0;
};

class Model {
public:
    virtual ~Model() = default;
    // Bytes the device has taken from the line; `arrived` is when the first of them reached it.
    virtual void on_bytes(std::string_view bytes, TimePoint arrived) = 0;
    // The next moment the model wants on_timer, if any.
    virtual std::optional<TimePoint> next_deadline() const = 0;
    virtual void on_timer(TimePoint now) = 0;
};

struct ModelInfo {
    std::string name;
    unsigned init_rate = 0;
    std::vector<FlashRange> kept_areas;  // seeded at start
    std::function<std::unique_ptr<Model>(DeviceIo&, const DeviceFaults&)> make;
};

const ModelInfo* find_model(std::string_view name);
std::vector<std::string> model_names();

}  // namespace vesksim
