// QuarvV: a dual-mode chip. Its boot console speaks QuarvK's commands plus a watchdog
// command and takes a flash loader into RAM ("uboot"); its ROM download console (prompt
// "$6403k>") is entered with an access word and takes images after a download command
// that names the rate; a "#" console restarts into the ROM on "ATXX".
#pragma once

#include "model.h"
#include "quarvk_model.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vesksim {

namespace quarvv {

using namespace std::chrono_literals;

constexpr unsigned kInitRate = 115200;
constexpr FlashRange kDataArea{0x1000, 0x2000};
constexpr FlashRange kCalArea{0x2000, 0x3000};

constexpr std::string_view kAccessWord = "Vqa4296X";
constexpr std::string_view kRomPrompt = "$6403k>";
constexpr std::string_view kWatchdog = "EW 40002800 7EFFFFFF";
constexpr unsigned kRomRate = 115200;  // the ROM console takes its commands at this rate
constexpr unsigned kPinSets = 2;
constexpr std::size_t kMaxLine = 80;

// The ROM's move to the rate its download command names: as QuarvK's rate change, but
// the device starts its receiver instead of answering "OK".
constexpr auto kRomRateWatchLimit = 3s;
constexpr auto kRomSameRatePause = 1s;  // unchanged rate: the host's reopen cannot be seen

// After "uboot" the ROM readies its RAM buffer before it asks for the first block, so a
// host that drops its input right after the request does not drop the request for it.
constexpr auto kLoaderStartDelay = 100ms;
// The loader's boot text comes once the host has had time to move back to 115200.
constexpr auto kLoaderBootDelay = 300ms;
constexpr std::string_view kLoaderBootText = "flash loader ready\r\n";
// Endless loader text (fault), until the host writes or closes its port.
constexpr std::string_view kLoaderChatterText = "loader: idle\r\n";
constexpr auto kChatterStep = 5ms;
constexpr auto kChatterStallLimit = 2s;  // the host stopped reading: the text ends

}  // namespace quarvv

class QuarvVModel final : public Model {
public:
    QuarvVModel(DeviceIo& io, const DeviceFaults& faults);

    void on_bytes(std::string_view bytes, TimePoint arrived) override;
    std::optional<TimePoint> next_deadline() const override;
    void on_timer(TimePoint now) override;

private:
    enum class Console {
        Boot,        // QuarvK's commands, the watchdog command, "uboot"
        Loader,      // the uploaded loader: QuarvK's commands and the watchdog command
        Rom,         // the ROM download console
        RomWaiting,  // the ROM after "ATXX": waits for the access word
        Hash,        // the "#" console
    };
    enum class State {
        Lines,          // reading lines (or, while the QuarvK console is busy, handing it the bytes)
        RomRateWatch,   // after the ROM download command: waiting for the host to move
        RomRateSettle,  // the rate showed; the host sets the rest of its line
        RomSamePause,   // the command named the rate in force
        LoaderPending,  // after "uboot", before the receiver starts
        Gone,           // cable pulled
    };

    void power_on();
    void reboot(Console into);
    void byte(std::uint8_t b, TimePoint arrived);
    void boot_byte(std::uint8_t b, TimePoint arrived);
    // Line ends of the ROM and "#" consoles: "\r", "\n", or "\r\n" as one end. True when
    // `b` is one (or the "\n" of a "\r\n"); `ended` then holds the line it ends, unless
    // that line was too long to keep.
    bool line_end(std::uint8_t b, std::optional<std::string>& ended);
    void rom_byte(std::uint8_t b, TimePoint arrived);
    void hash_byte(std::uint8_t b, TimePoint arrived);
    void rom_waiting_byte(std::uint8_t b);
    bool append(std::uint8_t b);  // false: not line text (a violation is noted)

    void boot_line(const std::string& line, TimePoint arrived);
    void rom_line(const std::string& line, char end, TimePoint arrived);
    void hash_line(const std::string& line, TimePoint arrived);
    void rom_download(const std::string& line, TimePoint arrived);
    void start_rom_receiver(TimePoint now);
    void to_console(const std::string& line, TimePoint arrived);  // a QuarvK command line
    bool chip_erase_refused(const std::string& line, TimePoint arrived);
    void command(TimePoint arrived, std::string word);
    void answer(std::string_view bytes);
    void chatter(TimePoint now);

    DeviceIo& io_;
    DeviceFaults faults_;
    std::unique_ptr<QuarvKModel> console_;  // the console commands, fresh after every reboot
    Console where_ = Console::Boot;
    State state_ = State::Lines;
    std::optional<TimePoint> deadline_;

    std::string line_;
    bool overlong_ = false;
    bool cr_pending_ = false;  // the boot console saw "\r" and wants "\n"
    bool after_cr_ = false;    // the last line of a ROM or "#" console ended with "\r"
    HostLine line_rate_;       // the host's line when the current ROM line began

    // ROM download in progress.
    unsigned rom_rate_ = 0;
    int rom_pin_ = 0;
    std::uint64_t rom_offset_ = 0;
    TimePoint watch_limit_{};

    // Loader.
    bool loader_in_ram_ = false;
    std::optional<TimePoint> boot_text_at_;
    bool chattering_ = false;
    bool chatter_saw_open_ = false;
    std::optional<TimePoint> chatter_stall_since_;
};

}  // namespace vesksim
