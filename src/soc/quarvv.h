// QuarvV: a chip whose ROM offers either the console commands of QuarvK or its own
// download console (prompt "$6403k>"), reached with an access word directly or from
// the "#" console. The download mode picks the road or lets discover find it; mode 4
// first uploads a flash loader through the console and then programs through it.
#pragma once

#include "soc/quarvk.h"

#include <chrono>

namespace vesk {

class SocQuarvV : public SocQuarvK {
public:
    explicit SocQuarvV(const ChipParams& params, const char* class_name = "SocQuarvV");

    std::unique_ptr<SocQuarv> clone() const override;

    bool discover() override;
    bool setup(int idx_br, int idx_pc, int idx_fc, int pin_idx) override;
    bool downloading_blocks(const ImageSource& fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb) override;
    void disconnect_reset() override;
    QString scan_note() const override;
    bool needs_loader() const override { return download_mode == mode_loader; }

    // The roads of the download mode.
    static constexpr int mode_auto = 0;
    static constexpr int mode_console = 1;
    static constexpr int mode_rom = 2;
    static constexpr int mode_rom_via_hash = 3;
    static constexpr int mode_loader = 4;

    // The ROM console talks at this rate until a download command moves it.
    static constexpr qint32 rom_baud = 115200;

    // The device's fixed answer times.
    static constexpr std::chrono::milliseconds access_wait{100};        // after the access word with line end and each "\r\n"
    static constexpr std::chrono::milliseconds hash_console_wait{200};  // after "ATXX\r\n": the ROM restarts
    static constexpr std::chrono::milliseconds access_alone_wait{50};   // after the access word alone
    static constexpr std::chrono::milliseconds wdt_wait{200};           // after the watchdog command, and after its answer
    static constexpr std::chrono::milliseconds rom_cmd_wait{300};       // each of the three steps of the ROM rate change
    static constexpr std::chrono::milliseconds rom_reset_wait{300};     // between "WDTRST" and "\r"
    static constexpr std::chrono::milliseconds reboot_settle{20};       // after the host moved back to 115200
    static constexpr std::chrono::milliseconds reboot_wait{1000};       // the loader boots and says what it says
    // After that the input is drained while bytes keep coming: a loader's boot text is
    // over well within the second above, so two more seconds of talk mean it will not
    // stop, and the reconnection decides instead. Each round waits one step, which at
    // 115200 bit/s carries some 230 bytes, so a device still talking shows.
    static constexpr std::chrono::milliseconds loader_drain_step{20};
    static constexpr std::chrono::milliseconds loader_drain_limit{2000};

protected:
    SocQuarvV(const SocQuarvV&) = default;

    // 1, 2 or 3: the road found; -1: mode 2 and the device stayed silent. Throws SerialError.
    int _select_download_mode();
    bool _connect_start_1();
    bool _connect_start_2(int idx_br, int idx_pc, int idx_fc, int pin_idx);
    void _update_baudrate(qint32 rate);  // throws SerialError
    bool _change_uart_rate_rom_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd);

private:
    bool rom_road() const { return curr_mode == mode_rom || curr_mode == mode_rom_via_hash; }
    bool upload_loader(int idx_br, int idx_pc, int idx_fc, int pin_idx);
    void drain_after_reboot();                 // throws SerialError
    void wait_sent_then_discard_input();       // throws SerialError

    int idx_br = 0;
    int idx_pc = 0;
    int idx_fc = 0;
};

} // namespace vesk
