// A set of simulated devices of one chip model, started and stopped together.
#pragma once

#include "faults.h"
#include "flash_store.h"
#include "device_record.h"
#include "model.h"

#include <QJsonObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesksim {

class PtyDevice;
enum class SlotAction;

constexpr std::uint64_t kDefaultFlashSize = 4 * 1024 * 1024;

struct SimOptions {
    std::string model = "QuarvK";
    int count = 1;
    std::uint64_t flash_size = kDefaultFlashSize;
    bool pace = false;
    std::string links_dir;               // empty: no links
    int adapter_latency_ms = 0;          // answers pass a simulated USB adapter with this timer; 0: none
    std::string sysfs_root;              // the adapters' latency_timer files go here; empty: none
    std::map<int, DeviceFaults> faults;  // by device index
    // The flash range each board's record shows as "identity" (the bytes it holds there
    // when it leaves the slot or the simulator stops); 0 bytes: none.
    std::uint64_t identity_at = 0;
    std::uint64_t identity_len = 0;
};

class Simulator {
public:
    explicit Simulator(SimOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the pseudo-terminals (and links) and starts serving.
    bool start(std::string* error);
    // Stops every device and waits for them. Records and flash are stable afterwards.
    void stop();

    int count() const { return static_cast<int>(devices_.size()); }
    const std::string& path(int i) const;
    const FlashStore& flash(int i) const;
    const DeviceRecord& record(int i) const;
    // An operator's action on slot i of the running simulator (any thread); the device
    // carries it out and says so on stdout.
    void act(int i, SlotAction action, DeviceFaults faults = {});
    // Every board that was on slot i, in order, the one there now last (after stop()).
    std::vector<const DeviceRecord*> boards(int i) const;

    QJsonObject record_json() const;
    // DIR/flash<i>.bin for every device and DIR/record.json; creates DIR when missing.
    bool write_dumps(const std::string& dir, std::string* error) const;

private:
    SimOptions options_;
    const ModelInfo* model_ = nullptr;
    TimePoint origin_{};
    int stop_fd_ = -1;
    bool running_ = false;
    std::vector<std::unique_ptr<PtyDevice>> devices_;
};

}  // namespace vesksim
