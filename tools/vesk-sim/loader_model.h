// The flash-loader chips (QuarvT, QuarvM, TX6130, TX6120): a ROM download mode that beacons
// NAK while idle and takes an address-carrying XMODEM upload into RAM, then the uploaded
// loader, which answers at the initial rate and erases, writes (NOR semantics) and sums the
// flash. One class for the four; the differences are the chip's LoaderChip row.
#pragma once

#include "model.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesksim {

namespace loader {

using namespace std::chrono_literals;

constexpr std::uint32_t kFlashBus = 0x08000000;  // bus address of flash offset 0
constexpr std::uint32_t kSector = 4096;
constexpr unsigned kAppRate = 115200;             // the application console (reboot request)

constexpr auto kBeaconPeriod = 100ms;   // NAK while idle; the host counts them over 0.2 s
constexpr auto kFirstBeacon = 20ms;     // after the ROM or the loader starts
constexpr auto kFrameGap = 1s;          // longest pause inside one frame or command
constexpr auto kPullWait = 1s;          // see QuarvK: the cable goes when the next frame starts

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t BAUDSET = 0x05;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t BAUDCHK = 0x07;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t XMERASE = 0x17;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t WRITESTATUS = 0x26;
constexpr std::uint8_t CHECKSUM = 0x27;

// The ROM's rate table, indexed by the byte after BAUDSET.
constexpr unsigned kRomRates[] = {110,     300,     600,     1200,    2400,    4800,    9600,
                                  14400,   19200,   28800,   38400,   57600,   76800,   115200,
                                  128000,  153600,  230400,  380400,  460800,  500000,  921600,
                                  1000000, 1382400, 1444400, 1500000, 1843200, 2000000, 2100000,
                                  2764800, 3000000, 3250000, 3692300, 3750000, 4000000, 6000000};

// The device's sum: the bytes as 32-bit little-endian words, the tail padded with zeros.
std::uint32_t word_sum(std::string_view data);

}  // namespace loader

struct LoaderChip {
    const char* name;
    unsigned init_rate;
    std::uint32_t loader_addr;     // where the first upload frame must go
    bool long_form;                // 32-bit erase and checksum fields
    bool checksum_from_offset;     // the checksum address is a flash offset (else the low 24 bits)
    std::vector<FlashRange> kept;  // flash offsets
};

const std::vector<LoaderChip>& loader_chips();

class LoaderModel final : public Model {
public:
    LoaderModel(DeviceIo& io, const DeviceFaults& faults, const LoaderChip& chip);

    void on_bytes(std::string_view bytes, TimePoint arrived) override;
    std::optional<TimePoint> next_deadline() const override;
    void on_timer(TimePoint now) override;

private:
    enum class Stage {
        App,     // application running: only the reboot request is heard
        Rom,     // ROM download mode
        Loader,  // the uploaded loader runs
        Dead,    // the loader never started (fault) or the cable is gone
    };
    enum class Wait {
        Idle,      // beaconing, a command or frame may come
        RateCheck, // BAUDSET answered; BAUDCHK must come at the new rate
        Transfer,  // BAUDCHK answered or frames running: no beacons until EOT
        SlowErase, // erase done, ACK held back (fault)
        PullPending,
    };

    void app_byte(std::uint8_t b, TimePoint arrived);
    void byte(std::uint8_t b, TimePoint arrived);
    void command(TimePoint arrived);
    std::size_t command_length() const;  // 0: not known yet
    void frame(TimePoint arrived);
    void eot(TimePoint arrived);
    void baudset(std::uint8_t idx);
    void baudchk();
    void write_status(std::uint8_t cmd, const std::string& values);
    void erase(std::uint32_t addr, std::uint32_t count, TimePoint arrived);
    void checksum(std::uint32_t addr, std::uint32_t len);
    void reset();
    void enter(Stage stage);
    void answer(std::uint8_t b);
    void beacon(TimePoint now);
    void need_nak(const char* what);
    void junk(std::uint8_t b);
    Transfer& transfer();
    std::uint32_t field(std::size_t at, int width) const;

    DeviceIo& io_;
    DeviceFaults faults_;
    const LoaderChip& chip_;
    Stage stage_ = Stage::Rom;
    Wait wait_ = Wait::Idle;
    std::optional<TimePoint> beacon_at_;
    std::optional<TimePoint> wait_until_;   // slow erase, pull
    std::optional<TimePoint> partial_until_;  // a frame or command cut short
    bool nak_since_answer_ = false;
    unsigned pending_rate_ = 0;

    std::string buf_;        // the frame or command being received
    std::string app_line_;
    bool in_transfer_ = false;
    std::size_t transfer_index_ = 0;
    std::uint8_t expected_seq_ = 1;
    std::uint32_t next_addr_ = 0;
    std::uint32_t last_addr_ = 0;
    std::size_t loader_bytes_ = 0;
    bool status_cleared_ = false;
    int image_transfers_ = 0;
    std::vector<int> nak_left_;
};

}  // namespace vesksim
