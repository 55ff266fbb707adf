// One simulated device: a pseudo-terminal, its line clock, its flash and its record, served by one
// thread that hands the bytes to the chip model.
#pragma once

#include "model.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesksim {

using namespace std::chrono_literals;

constexpr auto kIdlePoll = 100ms;        // longest sleep of a device thread between looks at its line
constexpr auto kSendStallLimit = 500ms;  // longest wait for room in the host's input queue
constexpr std::size_t kMaxViolationsKept = 10000;
constexpr unsigned kRestRate = 9600;     // the pty's rate before any host sets its own
constexpr int kStopDrainReads = 16;      // reads of the host's last bytes when the simulator stops
// A USB serial adapter sends what it holds once a packet's payload is full (64-byte
// packets, two of them status bytes), or when its latency timer runs out.
constexpr std::size_t kAdapterPacket = 62;

struct DeviceSetup {
    int index = 0;
    const ModelInfo* model = nullptr;
    std::uint64_t flash_size = 0;
    bool pace = false;
    DeviceFaults faults;
    TimePoint origin{};
    int stop_fd = -1;  // readable once the simulator stops
    int adapter_latency_ms = 0;  // answers go through a simulated USB adapter with this timer; 0: none
    std::string sysfs_root;      // where the adapter's latency_timer file is made; empty: none
    std::string links_dir;       // where the link dev<index> is kept; empty: none
    std::uint64_t identity_at = 0;   // the range the record shows as "identity"; 0 bytes: none
    std::uint64_t identity_len = 0;
};

// What an operator does on a live slot (see the README's "Boards on a live slot").
enum class SlotAction {
    Remove,  // the board comes off: nothing answers, the port node stays
    Insert,  // a fresh board goes on (new flash, kept areas seeded anew); a vanished node comes back
    Unplug,  // the port node disappears with its board (a USB board with its own serial port)
    Swap,    // Unplug, then Insert at once: the node comes back as another device at the same link
};
const char* slot_action_word(SlotAction action);

class PtyDevice final : public DeviceIo {
public:
    explicit PtyDevice(DeviceSetup setup);
    ~PtyDevice() override;
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool open(std::string* error);
    bool make_link(const std::string& dir, std::string* error) const;
    void start();
    void join();
    // Any thread: the device thread carries it out and prints "<action> <index> done" on
    // stdout. `faults` are the new board's (Insert, Swap).
    void post(SlotAction action, DeviceFaults faults = {});
    // The boards taken off this slot, in order (stable once the device has stopped).
    const std::vector<DeviceRecord>& past_boards() const { return past_boards_; }
    // The flash bytes in the identity range, as lower-case hex; empty without one.
    std::string identity_hex() const;
    int board() const { return board_; }  // 0 for the board the simulator started with

    const std::string& slave_path() const { return record_.path; }
    const FlashStore& flash_view() const { return flash_; }
    const DeviceRecord& record_view() const { return record_; }
    std::size_t violations_dropped() const { return violations_dropped_; }

    // DeviceIo
    TimePoint now() const override { return SimClock::now(); }
    double seconds(TimePoint t) const override;
    bool send(std::string_view bytes, SendKind kind = SendKind::Answer) override;
    HostLine host_line() override;
    bool flow_visible() const override { return flow_visible_; }
    HostPortState host_port() override;
    unsigned rate() const override { return rate_; }
    void set_rate(unsigned rate) override { rate_ = rate; }
    void pull_cable() override;
    FlashStore& flash() override { return flash_; }
    DeviceRecord& record() override { return record_; }
    void violation(std::string text) override;

private:
    void run();
    void take_bytes();
    void drop_bytes();        // what the host writes to a slot without a board
    void carry_out_posted();  // the slot actions posted so far
    void new_board(const DeviceFaults& faults);
    void close_node();
    std::unique_ptr<Model> make_model();
    Duration paced(std::size_t n) const;
    bool write_out(std::string_view bytes, bool wait_for_room);
    bool make_timer_file(std::string* error);
    int adapter_timer_ms() const;
    void hold(std::string_view bytes);
    void deliver_held();

    DeviceSetup setup_;
    FlashStore flash_;
    DeviceRecord record_;
    std::unique_ptr<Model> model_;
    int master_ = -1;
    int slave_keep_ = -1;  // held so the master never sees a hang-up between host sessions
    bool flow_visible_ = false;
    unsigned rate_ = 0;
    TimePoint rx_free_{};  // when the device has taken every byte read so far (paced)
    TimePoint tx_free_{};  // when the last answer has left the line (paced)
    std::string timer_path_;   // the port's latency_timer in the test sysfs folder
    std::string held_;         // answer bytes the simulated adapter holds
    TimePoint held_until_{};   // when its timer sends them
    std::size_t violations_dropped_ = 0;
    unsigned reported_mismatch_ = 0;  // host rate of the last reported mismatch, 0 after a match
    std::optional<TimePoint> take_at_;  // late read (fault): when the bytes waiting are taken
    bool absent_ = false;      // no board on the slot: nothing answers
    int board_ = 0;
    std::vector<DeviceRecord> past_boards_;
    std::mutex posted_lock_;
    std::vector<std::pair<SlotAction, DeviceFaults>> posted_;
    int posted_fd_ = -1;       // eventfd: readable while actions wait
    std::thread thread_;
};

}  // namespace vesksim
