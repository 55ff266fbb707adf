/*
 * Finds, configures, flashes and resets a chip over one of several roads: the console commands
 * inherited from SocQuarvK, a ROM prompt reached directly or through a hash console, or a flash
 * loader uploaded first. discover() settles the road in curr_mode, and setup() acts on that value,
 * so discovery has to come first. setup() also stores the line indexes, which the ROM download
 * needs later because its own arguments do not carry them. On the ROM road the rate changes at
 * download time instead of in setup(); elsewhere downloads and resets go to SocQuarvK.
 */
#include "soc/quarvv.h"

namespace vesk {
namespace {

// The wire elements of the ROM road and the mode selection.
const QByteArray access_word = QByteArrayLiteral("Vqa4296X");
const QByteArray line_end = QByteArrayLiteral("\r\n");
const QByteArray hash_console_request = QByteArrayLiteral("ATXX\r\n");
const QByteArray rom_prompt = QByteArrayLiteral("$6403k>");
const QByteArray hash_prompt = QByteArrayLiteral("#");
const QByteArray watchdog_cmd = QByteArrayLiteral("EW 40002800 7EFFFFFF\r\n");
const QByteArray loader_request = QByteArrayLiteral("uboot\n");
const QByteArray rom_enter = QByteArrayLiteral("\r");
const QByteArray rom_reset = QByteArrayLiteral("WDTRST");

// Guards the table lookups made with these indexes; the sign tests come before the casts to
// size_t, which would turn a negative index into a huge one.
bool valid_indexes(int idx_br, int idx_pc, int idx_fc)
{
    return idx_br >= 0 && size_t(idx_br) < table_baudrate.size() && idx_pc >= 0
           && size_t(idx_pc) < table_parity.size() && idx_fc >= 0 && size_t(idx_fc) < table_flowcontrol.size();
}

} // namespace

SocQuarvV::SocQuarvV(const ChipParams& params, const char* class_name)
    : SocQuarvK(params, class_name)
{
}

std::unique_ptr<SocQuarv> SocQuarvV::clone() const
{
    return std::unique_ptr<SocQuarv>(new SocQuarvV(*this));
}

QString SocQuarvV::scan_note() const
{
    if (download_mode != mode_loader)
        return {};
    return QStringLiteral("download mode 4 sends nothing to find a device: every port that opens is taken as one");
}

void SocQuarvV::wait_sent_then_discard_input()
{
    // Only input is dropped: the bytes just written are the device's to see.
    ser->wait_sent();
    ser->discard_input();
}

// Probes from the most specific answer to the least: the ROM prompt, then the hash console, then
// mode_console as the fallback when neither prompt is heard. A -1 comes only from mode_rom meeting
// complete silence; an answer without the prompt falls through to mode_console.
int SocQuarvV::_select_download_mode()
{
    wait_sent_then_discard_input();
    if (download_mode == mode_auto || download_mode == mode_rom) {
        ser->write(access_word + line_end);
        ser->pause(access_wait);
        // Silence gets one bare line end. In automatic mode the hash probe below still follows, so
        // silence here is not yet a failure.
        if (ser->waiting() == 0) {
            ser->write(line_end);
            ser->pause(access_wait);
            if (download_mode == mode_rom)
                return -1;
        } else if (ser->read_waiting().contains(rom_prompt)) {
            return mode_rom;
        }
    }
    if (download_mode == mode_auto || download_mode == mode_rom_via_hash) {
        wait_sent_then_discard_input();
        ser->write(line_end);
        ser->pause(access_wait);
        if (ser->read_waiting().contains(hash_prompt)) {
            ser->write(hash_console_request);
            ser->pause(hash_console_wait);
            wait_sent_then_discard_input();
            ser->write(access_word);
            ser->pause(access_alone_wait);
            if (ser->read_waiting().contains(rom_prompt))
                return mode_rom_via_hash;
        }
    }
    return mode_console;
}

// Turns the configured mode into curr_mode. The automatic and ROM modes are probed on the wire,
// with a serial error counted as -1; any other mode is taken as configured, without sending
// anything.
bool SocQuarvV::_connect_start_1()
{
    if (!ser)
        return false;
    if (download_mode == mode_auto || download_mode == mode_rom || download_mode == mode_rom_via_hash) {
        try {
            curr_mode = _select_download_mode();
        } catch (const SerialError&) {
            curr_mode = -1;
        }
        if (curr_mode < 0)
            return false;
    } else {
        curr_mode = download_mode;
    }
    // Only the console road still has to prove a device is there, by SocQuarvK's ping. A ROM road
    // has already shown its prompt, and loader mode is accepted unheard.
    if (curr_mode == mode_console)
        return SocQuarvK::discover();
    return true;
}

bool SocQuarvV::discover() { return _connect_start_1(); }

bool SocQuarvV::_connect_start_2(int idx_br, int idx_pc, int idx_fc, int pin_idx)
{
    log(QStringLiteral("download mode: %1 %2").arg(curr_mode).arg(download_mode));
    // The ROM roads send nothing here: their rate command also carries the pin and offset, so it
    // waits for downloading_blocks().
    if (curr_mode != mode_console && curr_mode != mode_loader)
        return true;
    try {
        ser->write(watchdog_cmd);
    } catch (const SerialError&) {
        return false;
    }
    ser->pause(wdt_wait);
    try {
        // Silence is only logged, since just a serial error stops the connection here. The read
        // also takes any reply out of the input before the rate change.
        if (ser->read_waiting().isEmpty())
            log(QStringLiteral("timeout after WDT reset"));
    } catch (const SerialError&) {
        log(QStringLiteral("except after WDT reset"));
        return false;
    }
    ser->pause(wdt_wait);
    const bool rate_changed = SocQuarvK::setup(idx_br, idx_pc, idx_fc, pin_idx);
    // A loader upload that follows decides for mode 4.
    return curr_mode == mode_loader || rate_changed;
}

bool SocQuarvV::setup(int idx_br, int idx_pc, int idx_fc, int pin_idx)
{
    if (!ser || !valid_indexes(idx_br, idx_pc, idx_fc))
        return false;
    // Kept for downloading_blocks(), which builds the ROM command and reopens the port from them.
    // The parameters hide the members, hence the explicit this.
    this->idx_br = idx_br;
    this->idx_pc = idx_pc;
    this->idx_fc = idx_fc;

    // Without its loader mode 4 cannot end well: say so before anything is sent.
    if (curr_mode == mode_loader && (!fw_loader || fw_loader->isEmpty())) {
        // The catalogue names the folders it searched; a copy built elsewhere names the file.
        log(!loader_missing.isEmpty() ? loader_missing
                                      : QStringLiteral("cannot read loader file vorl_flashloader_quarvv.bin"));
        return false;
    }

    if (!_connect_start_2(idx_br, idx_pc, idx_fc, pin_idx))
        return false;

    if (chip_erase) {
        log(QStringLiteral("Do chip erase"));
        SocQuarvK::erasing(QStringLiteral("chip"), 0, 0);  // logs its own outcome; setup goes on either way
        log(QStringLiteral("Done chip erase"));
    }

    if (curr_mode == mode_loader)
        return upload_loader(idx_br, idx_pc, idx_fc, pin_idx);
    return true;
}

// Sends the loader over XMODEM at the rate the first _connect_start_2() set up, reboots the device
// into it, then returns the port to init_baud and runs the second connection step again. The image
// itself is sent later, by downloading_blocks().
bool SocQuarvV::upload_loader(int idx_br, int idx_pc, int idx_fc, int pin_idx)
{
    try {
        ser->write(loader_request);
        wait_sent_then_discard_input();
    } catch (const SerialError&) {
        return false;
    }
    if (!_xmodem_send(ViewSource(*fw_loader), {})) {
        log(QStringLiteral("download flash loader fail"));
        return false;
    }
    log(QStringLiteral("download flash loader success, reboot device"));

    // "disc" makes the device boot the loader, which talks at the initial rate.
    SocQuarvK::disconnect_reset();
    try {
        // The reset command must have left at the old rate before the port is reopened at another
        // one.
        ser->wait_sent();
        _update_baudrate(init_baud);
        ser->pause(reboot_settle);
        ser->discard_input();
        ser->pause(reboot_wait);
        drain_after_reboot();
    } catch (const SerialError&) {
        log(QStringLiteral("reconnect fail"));
        return false;
    }

    // discover's first step again: in mode 4 it sends nothing.
    curr_mode = download_mode;
    if (!_connect_start_2(idx_br, idx_pc, idx_fc, pin_idx)) {
        log(QStringLiteral("reconnect fail"));
        return false;
    }
    log(QStringLiteral("reconnect success"));
    return true;
}

// Discards input until one whole step passes with nothing new. Time is counted in pauses: if the
// limit were three steps, input would be dropped three times and the fourth check would give up.
// Giving up is not an error, and the reconnection goes on.
void SocQuarvV::drain_after_reboot()
{
    for (std::chrono::milliseconds spent{0}; ser->waiting() > 0; spent += loader_drain_step) {
        if (spent >= loader_drain_limit) {
            log(QStringLiteral("device still talking after reboot, drain stopped"));
            return;
        }
        ser->discard_input();
        ser->pause(loader_drain_step);
    }
}

// Changes the rate alone; parity and flow control stay as the port has them. Input is not
// discarded here, so a caller that needs it empty does that itself.
void SocQuarvV::_update_baudrate(qint32 rate)
{
    log(QStringLiteral("rate update %1").arg(rate));
    LineSettings line = ser->line_settings();
    line.baud = rate;
    ser->reopen(line);
}

// Sends the command and its terminator separately, reading away what arrives after each. The
// replies are not examined: true means that no serial operation failed, not that the ROM accepted
// the command.
bool SocQuarvV::_change_uart_rate_rom_cmd(int idx_br, int idx_pc, int idx_fc, const QByteArray& cmd)
{
    try {
        ser->write(cmd);
    } catch (const SerialError&) {
        log(QStringLiteral("ucfg send cmd except"));
        return false;
    }
    try {
        ser->pause(rom_cmd_wait);
        ser->read_waiting();
    } catch (const SerialError&) {
        return false;
    }
    // The ROM takes the command on "\r" and then moves to the rate it names.
    try {
        ser->write(rom_enter);
    } catch (const SerialError&) {
        log(QStringLiteral("ucfg send cmd except"));
        return false;
    }
    try {
        ser->pause(rom_cmd_wait);
        ser->read_waiting();
        ser->pause(rom_cmd_wait);
        // The port follows only after the terminator and two pauses; moving earlier could cut off
        // the exchange still running at the old rate.
        ser->reopen({table_baudrate[size_t(idx_br)], table_parity[size_t(idx_pc)], table_flowcontrol[size_t(idx_fc)]});
    } catch (const SerialError&) {
        return false;
    }
    return true;
}

bool SocQuarvV::downloading_blocks(const ImageSource& fw, quint32 offset, int pin_idx, const ProgressCb& progress_cb)
{
    if (!rom_road())
        return SocQuarvK::downloading_blocks(fw, offset, pin_idx, progress_cb);
    // The indexes come from the members here, so they are checked again before they select table
    // entries.
    if (!ser || !valid_indexes(idx_br, idx_pc, idx_fc))
        return false;
    // Every ROM download starts at the ROM's own rate, a second pass too.
    try {
        _update_baudrate(rom_baud);
    } catch (const SerialError&) {
        return false;
    }
    // The rate is written in decimal and the offset in hex without padding: rate 921600, pin 2 and
    // offset 0x08002000 give "fwd 16 15 921600 0 0 2 0 0x8002000".
    const QByteArray cmd = "fwd 16 15 " + QByteArray::number(table_baudrate[size_t(idx_br)]) + " 0 0 "
                           + QByteArray::number(pin_idx) + " 0 0x" + QByteArray::number(offset, 16);
    if (!_change_uart_rate_rom_cmd(idx_br, idx_pc, idx_fc, cmd))
        return false;
    return _xmodem_send(fw, progress_cb);
}

// A ROM download leaves the port at the chosen table rate, so the port goes back to rom_baud
// before the reset word is sent. As with the rate command, the terminator follows separately after
// a pause and a read. Errors end the attempt quietly, as there is no result to return.
void SocQuarvV::disconnect_reset()
{
    if (!rom_road()) {
        SocQuarvK::disconnect_reset();
        return;
    }
    if (!ser)
        return;
    try {
        _update_baudrate(rom_baud);
    } catch (const SerialError&) {
        return;
    }
    try {
        ser->write(rom_reset);
        ser->pause(rom_reset_wait);
        ser->read_waiting();
        ser->write(rom_enter);
    } catch (const SerialError&) {
        log(QStringLiteral("reset send cmd except"));
    }
}

} // namespace vesk
