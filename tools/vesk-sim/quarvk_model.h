// QuarvK: a boot firmware that reads one text command a line and takes images over XMODEM-1K.
#pragma once

#include "model.h"

#include <QCryptographicHash>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesksim {

namespace quarvk {

using namespace std::chrono_literals;

constexpr unsigned kInitRate = 115200;
constexpr FlashRange kDataArea{0x1000, 0x2000};
constexpr FlashRange kCalArea{0x2000, 0x5000};

constexpr unsigned kMinRate = 1200;
constexpr unsigned kMaxRate = 3000000;
constexpr unsigned kPinSets = 5;
constexpr std::size_t kMaxLine = 80;

// Rate change: how the device waits for the host's side of the line to move.
constexpr auto kRateWatchLimit = 3s;    // longest wait for the announced rate to appear
constexpr auto kRatePollStep = 1ms;     // how often the host's line settings are looked at
constexpr auto kSettleAfterRate = 20ms; // the host sets flow control just after the rate
constexpr auto kSameRatePause = 500ms;  // unchanged rate: the host's reopen cannot be seen

// XMODEM receiver.
constexpr auto kStartResend = 1s;      // 'C' again when no block came
constexpr int kStartTries = 4;         // 'C' bytes sent before the device gives up
constexpr auto kBlockGap = 1s;         // longest pause inside one block
constexpr auto kNextBlockLimit = 10s;  // longest pause between blocks

// Endless zeros (fault).
constexpr auto kFloodStep = 2ms;
constexpr std::size_t kFloodChunk = 32;
constexpr auto kFloodStallLimit = 2s;  // the host stopped reading: the flood ends

// Pulled cable (fault): the line goes when the host starts its next block, so the ACK before
// it has surely been read; a host that sends nothing more loses the line after this wait.
constexpr auto kPullWait = 1s;

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t CRC_REQUEST = 'C';

// CRC-16, polynomial 0x1021, initial value 0.
std::uint16_t crc16(std::string_view data);
// An address or a length as a violation names it: "0x1f000".
std::string hex(std::uint64_t v);

}  // namespace quarvk

class QuarvKModel final : public Model {
public:
    QuarvKModel(DeviceIo& io, const DeviceFaults& faults);

    void on_bytes(std::string_view bytes, TimePoint arrived) override;
    std::optional<TimePoint> next_deadline() const override { return deadline_; }
    void on_timer(TimePoint now) override;

    // For models that build on this console (QuarvV): whether it is reading command
    // lines, and the XMODEM-1K receiver of "fwd" started from outside. A `sink`, when
    // given, takes the received image instead of the flash (a loader into RAM) and
    // says whether it was taken; "OK" or "ER" follows as after "fwd".
    using ImageSink = std::function<bool(const std::string& image)>;
    bool idle() const { return state_ == State::Idle; }
    void receive(std::uint64_t offset, int pin, TimePoint arrived, ImageSink sink = {});

private:
    enum class State {
        Idle,           // reading command lines
        RateWatch,      // after "ucfg": waiting for the host's line to show the new rate
        RateSettle,     // the rate showed; give the host a moment to finish its settings
        SameRatePause,  // "ucfg" to the rate in force
        SlowErase,      // erase done, "OK" held back (fault)
        SlowHash,       // digest ready, its answer held back (fault)
        XStart,         // "fwd" seen, 'C' sent, no block yet
        XBlocks,        // inside the transfer
        PullPending,    // cable about to be pulled (fault), once the host has taken the last ACK
        Flood,          // endless zeros after ping (fault)
        Trickle,        // one zero byte at a time after ping, slowly (fault)
        Gone,           // cable pulled
    };

    bool busy() const;
    void idle_byte(std::uint8_t b, TimePoint arrived);
    void handle_line(const std::string& line, TimePoint arrived);
    void note_junk(std::uint8_t b, const char* where);
    void flush_junk();
    void to_idle();
    std::string held_answer_;  // the answer a slow hash query sends when its time is up

    void cmd_ping();
    Duration trickle_gap() const;
    void cmd_ucfg(unsigned rate, int parity, int flow);
    void finish_ucfg();
    void cmd_fwd(std::uint64_t offset, int pin, TimePoint arrived);
    void cmd_hashq(std::uint64_t len);
    void cmd_erase(std::uint64_t offset, std::uint64_t len, bool chip, TimePoint arrived);

    void xmodem_byte(std::uint8_t b, TimePoint arrived);
    void handle_block();
    void handle_eot(TimePoint arrived);
    void ack();
    void nak();
    void end_transfer(const char* result);
    void note_turnaround(TimePoint arrived);
    void pull();
    Transfer& transfer();

    DeviceIo& io_;
    DeviceFaults faults_;
    State state_ = State::Idle;
    std::optional<TimePoint> deadline_;

    std::string line_;
    bool overlong_ = false;
    std::string junk_;
    const char* junk_where_ = "";

    std::uint64_t last_fwd_offset_ = 0;
    ImageSink sink_;

    unsigned pending_rate_ = 0;
    int pending_parity_ = 0;
    int pending_flow_ = 0;
    TimePoint watch_limit_{};

    std::size_t transfer_index_ = 0;
    std::string image_;
    // The digest of the blocks taken so far, block by block as they come: a device answers
    // the EOT of an image of any size at once, never after hashing all of it.
    QCryptographicHash image_hash_{QCryptographicHash::Sha256};
    std::string block_;
    std::size_t block_len_ = 0;
    std::uint8_t expected_num_ = 1;
    int c_sent_ = 0;
    bool can_pending_ = false;
    std::optional<TimePoint> last_ack_;
    std::vector<int> nak_left_;  // per entry of faults_.naks

    bool flood_saw_open_ = false;
    std::optional<TimePoint> flood_stall_since_;
};

}  // namespace vesksim
