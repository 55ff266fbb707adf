/*
 * Simulates a chip that is flashed over a serial line: a ROM stage takes a loader upload, and the
 * loader stage then erases, writes and sums the flash. on_bytes feeds each byte to the console or
 * to byte(), which gathers a whole command in buf_ before command() runs it. on_timer drives what
 * happens without input: NAK beacons, late answers, cut-short commands and the cable pull. enter()
 * sets up each stage, while wait_ and nak_since_answer_ tie beacons and commands together. Most
 * protocol mistakes by the host are written to the record as violations, and many of them still
 * get a normal answer.
 */
#include "loader_model.h"

#include <cstdio>

namespace vesksim {

using namespace loader;

namespace loader {

// Adds the data as little-endian 32-bit words modulo 2^32, with a short last word padded by zeros.
// The bytes 01 00 00 00 02 give 1 + 2 = 3, and 00 01 gives 0x100.
std::uint32_t word_sum(std::string_view data)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << (8 * (i % 4));
    return sum;
}

}  // namespace loader

namespace {

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string byte_text(std::uint8_t b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid.
const std::vector<LoaderChip>& loader_chips()
{
    static const std::vector<LoaderChip> chips{
        {"QuarvT", 1500000, 0x10002000, false, false, {{0x9000, 0xA000}}},
        {"QuarvM", 115200, 0x00082000, false, false, {{0x3000, 0x4000}}},
        {"TX6130", 115200, 0x30003000, true, true, {}},
        {"TX6120", 115200, 0x3000A000, true, true, {}},
    };
    return chips;
}

LoaderModel::LoaderModel(DeviceIo& io, const DeviceFaults& faults, const LoaderChip& chip)
    : io_(io), faults_(faults), chip_(chip)
{
    enter(faults_.needreboot ? Stage::App : Stage::Rom);
}

// Drops everything half done in the old stage, so that no old deadline or partial command reaches
// the new one. Beacons are armed only for Rom and Loader, and not for a silent device.
// status_cleared_ is not touched here; callers that restart the loader reset it themselves.
void LoaderModel::enter(Stage stage)
{
    stage_ = stage;
    wait_ = Wait::Idle;
    buf_.clear();
    app_line_.clear();
    in_transfer_ = false;
    nak_since_answer_ = false;
    wait_until_.reset();
    partial_until_.reset();
    io_.set_rate(stage == Stage::App ? kAppRate : chip_.init_rate);
    beacon_at_.reset();
    if ((stage == Stage::Rom || stage == Stage::Loader) && !faults_.silent)
        beacon_at_ = io_.now() + kFirstBeacon;
}

// The earliest of the three armed deadlines, or nothing when none is armed.
std::optional<TimePoint> LoaderModel::next_deadline() const
{
    std::optional<TimePoint> d;
    for (const auto& t : {beacon_at_, wait_until_, partial_until_})
        if (t && (!d || *t < *d))
            d = t;
    return d;
}

// Sends a one-byte reply. Clearing the flag means the next command that calls need_nak has to wait
// for a new beacon.
void LoaderModel::answer(std::uint8_t b)
{
    io_.send(std::string(1, static_cast<char>(b)));
    nak_since_answer_ = false;
}

void LoaderModel::beacon(TimePoint now)
{
    // Re-armed before the checks below, so a beacon that is held back now is tried again one
    // period later.
    beacon_at_ = now + (faults_.beacon > 0 ? std::chrono::duration_cast<Duration>(
                                                  std::chrono::duration<double>(faults_.beacon))
                                            : Duration(kBeaconPeriod));
    // No NAK is sent in the middle of a command, a transfer or a pending answer, where the host
    // could take it for a reply.
    if (wait_ != Wait::Idle || !buf_.empty())
        return;
    // Only a host that listens at the device's rate would see a NAK; anything else is
    // noise on a real line, so nothing is sent then.
    const HostLine line = io_.host_line();
    if (io_.host_port() != HostPortState::Open || !line.known || line.rate != io_.rate())
        return;
    // The flag is set only if the send reports success; otherwise the host could not have seen
    // this NAK.
    if (io_.send(std::string(1, static_cast<char>(NAK)), SendKind::Chatter))
        nak_since_answer_ = true;
}

void LoaderModel::on_timer(TimePoint now)
{
    // Runs before the beacon check: dropping the partial command empties buf_, so a beacon that is
    // due can go out in the same call.
    if (partial_until_ && now >= *partial_until_) {
        partial_until_.reset();
        io_.violation("frame or command cut short: " + std::to_string(buf_.size()) + " byte(s) starting "
                      + byte_text(static_cast<std::uint8_t>(buf_[0])));
        buf_.clear();
    }
    if (wait_until_ && now >= *wait_until_) {
        wait_until_.reset();
        // The erase itself was done when the command arrived; only its ACK was held back until
        // now.
        if (wait_ == Wait::SlowErase) {
            wait_ = Wait::Idle;
            answer(ACK);
        } else if (wait_ == Wait::PullPending) {
            transfer().result = "pulled";
            // The stage becomes Dead before the cable is pulled, and the return skips the beacon.
            // Bytes that arrive later are ignored by on_bytes.
            stage_ = Stage::Dead;
            beacon_at_.reset();
            io_.pull_cable();
            return;
        }
    }
    if (beacon_at_ && now >= *beacon_at_)
        beacon(now);
}

// Looks the entry up by index each time because push_back can move the vector's elements. Valid
// only once frame() has opened a transfer.
Transfer& LoaderModel::transfer()
{
    return io_.record().transfers[transfer_index_];
}

void LoaderModel::junk(std::uint8_t b)
{
    io_.violation("unexpected byte " + byte_text(b) + (stage_ == Stage::Rom ? " in ROM mode" : " to the loader"));
}

// Only reports: the command is carried out even if it came too early. The NAK is used up either
// way, so two commands in a row cannot share one.
void LoaderModel::need_nak(const char* what)
{
    if (!nak_since_answer_)
        io_.violation(std::string(what) + " sent before the device's NAK");
    nak_since_answer_ = false;
}

void LoaderModel::on_bytes(std::string_view bytes, TimePoint arrived)
{
    // The stage is read again for each byte, because one chunk can hold the end of a reboot line
    // and the first bytes for the ROM.
    for (const char c : bytes) {
        if (wait_ == Wait::PullPending) {
            // Moving the deadline to now lets on_timer do the pull in one place; the rest of the
            // chunk is lost with the cable.
            wait_until_ = io_.now();  // the host started its next frame: the line goes now
            on_timer(io_.now());
            return;
        }
        const auto b = static_cast<std::uint8_t>(c);
        switch (stage_) {
        case Stage::App:
            app_byte(b, arrived);
            break;
        case Stage::Rom:
        case Stage::Loader:
            if (wait_ == Wait::SlowErase) {
                // Bytes sent during a slow erase are reported one by one and dropped, not queued.
                io_.violation("byte " + byte_text(b) + " before the erase was acknowledged");
                break;
            }
            byte(b, arrived);
            break;
        case Stage::Dead:
            return;
        }
    }
    // Restarted after each chunk, so the gap is measured from the latest bytes and a long frame
    // may arrive in many pieces.
    partial_until_.reset();
    if (!buf_.empty())
        partial_until_ = io_.now() + kFrameGap;
}

void LoaderModel::app_byte(std::uint8_t b, TimePoint arrived)
{
    // The application's console: lines of text; only the reboot request matters to us.
    if (b == '\n') {
        std::string line = std::move(app_line_);
        app_line_.clear();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            return;
        // Each non-empty line is recorded, but only an exact match of the reboot request changes
        // the stage.
        io_.record().commands.push_back({io_.seconds(arrived), line});
        if (line == "reboot uartburn")
            enter(Stage::Rom);
    } else if (b >= 0x20 && b < 0x7f) {
        // Caps the memory used by a line that never ends; further characters are dropped.
        if (app_line_.size() < 256)
            app_line_ += static_cast<char>(b);
    } else if (b != '\r' && b != ESC) {
        // Any other control or non-ASCII byte discards the line gathered so far.
        app_line_.clear();
    }
}

// Full length of the command in buf_, which must not be empty, or 0 while it is still unknown. An
// STX frame has 3 + 4 + 1024 + 1 = 1032 bytes and an SOH frame 136. WRITESTATUS names its own
// count in the third byte. XMERASE takes 6 bytes in short form and 7 in long form; CHECKSUM takes
// 7 and 9.
std::size_t LoaderModel::command_length() const
{
    const auto first = static_cast<std::uint8_t>(buf_[0]);
    const std::size_t wide = chip_.long_form ? 4 : 3;
    switch (first) {
    case STX:
        return 3 + 4 + 1024 + 1;
    case SOH:
        return 3 + 4 + 128 + 1;
    case BAUDSET:
        return 2;
    case WRITESTATUS:
        if (buf_.size() < 3)
            return 0;
        return 3 + static_cast<std::uint8_t>(buf_[2]);
    case XMERASE:
        return 1 + wide + 2;
    case CHECKSUM:
        return 1 + wide + wide;
    default:
        return 1;
    }
}

void LoaderModel::byte(std::uint8_t b, TimePoint arrived)
{
    // Only the first byte of a command is checked against the known codes; later bytes may have
    // any value. Commands that belong to the loader are junk while the ROM is running.
    if (buf_.empty()) {
        const bool loader_only = b == WRITESTATUS || b == XMERASE || b == CHECKSUM || b == ESC;
        const bool known = b == STX || b == SOH || b == EOT || b == CAN || b == BAUDSET || b == BAUDCHK || loader_only;
        if (!known || (loader_only && stage_ != Stage::Loader)) {
            junk(b);
            return;
        }
    }
    buf_ += static_cast<char>(b);
    // The count is checked as soon as it arrives, since command_length relies on it. After a bad
    // count the bytes that follow are read as new commands.
    if (static_cast<std::uint8_t>(buf_[0]) == WRITESTATUS && buf_.size() == 3) {
        const auto n = static_cast<std::uint8_t>(buf_[2]);
        if (n != 1 && n != 2) {
            io_.violation("WRITESTATUS with " + std::to_string(n) + " value bytes");
            buf_.clear();
            return;
        }
    }
    const std::size_t len = command_length();
    if (len != 0 && buf_.size() == len)
        command(arrived);
}

// Reads a little-endian number: the bytes 00 20 08 with width 3 give 0x082000. command_length has
// made sure that the bytes are there.
std::uint32_t LoaderModel::field(std::size_t at, int width) const
{
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[at + static_cast<std::size_t>(i)])) << (8 * i);
    return v;
}

// Runs one complete command. With the naknever fault most commands are still recorded and checked
// for a preceding NAK, but their handlers are skipped, so nothing is acknowledged or changed; CAN
// and ESC still work.
void LoaderModel::command(TimePoint arrived)
{
    const auto first = static_cast<std::uint8_t>(buf_[0]);
    const int wide = chip_.long_form ? 4 : 3;
    // A loader that never acknowledges (fault) takes everything and keeps beaconing.
    const bool mute = stage_ == Stage::Loader && faults_.naknever;
    if (first == STX || first == SOH) {
        if (mute) {
            buf_.clear();
            return;
        }
        frame(arrived);
        buf_.clear();
        return;
    }
    const std::string cmd = buf_;  // field() reads buf_ until the end of the command
    // Empties buf_ on every way out of the switch, after the handlers and field() are done with
    // it. Left full, it would swallow the next command's first byte.
    struct Clear {
        std::string& s;
        ~Clear() { s.clear(); }
    } clear{buf_};
    auto note = [&](const std::string& text) { io_.record().commands.push_back({io_.seconds(arrived), text}); };
    switch (first) {
    case EOT:
        if (!mute)
            eot(arrived);
        break;
    case CAN:
        if (in_transfer_) {
            transfer().cans += 1;
            // One CAN could be line noise, so the second one in the same transfer cancels it. No
            // answer is sent, and going back to Idle lets the beacons resume at the initial rate.
            if (transfer().cans >= 2) {
                transfer().result = "cancelled";
                in_transfer_ = false;
                wait_ = Wait::Idle;
                io_.set_rate(chip_.init_rate);
            }
        } else {
            io_.violation("CAN outside a transfer");
        }
        break;
    case BAUDSET:
        note("BAUDSET " + std::to_string(static_cast<std::uint8_t>(cmd[1])));
        need_nak("BAUDSET");
        if (!mute)
            baudset(static_cast<std::uint8_t>(cmd[1]));
        break;
    case BAUDCHK:
        note("BAUDCHK");
        if (!mute)
            baudchk();
        break;
    case WRITESTATUS:
        note("WRITESTATUS");
        need_nak("WRITESTATUS");
        if (!mute)
            write_status(static_cast<std::uint8_t>(cmd[1]), cmd.substr(3));
        break;
    case XMERASE: {
        const std::uint32_t addr = field(1, wide);
        const std::uint32_t count = field(1 + static_cast<std::size_t>(wide), 2);
        note("XMERASE " + hex(addr) + " " + std::to_string(count));
        need_nak("XMERASE");
        if (!mute)
            erase(addr, count, arrived);
        break;
    }
    case CHECKSUM: {
        const std::uint32_t addr = field(1, wide);
        const std::uint32_t len = field(1 + static_cast<std::size_t>(wide), wide);
        note("CHECKSUM " + hex(addr) + " " + std::to_string(len));
        need_nak("CHECKSUM");
        if (!mute)
            checksum(addr, len);
        break;
    }
    case ESC:
        note("ESC");
        reset();
        break;
    default:
        break;
    }
}

// A request in the wrong state or with an unknown index gets no answer at all. After a good one,
// RateCheck keeps the beacons quiet while the host changes its own rate.
void LoaderModel::baudset(std::uint8_t idx)
{
    if (in_transfer_ || wait_ != Wait::Idle) {
        io_.violation("BAUDSET inside a transfer");
        return;
    }
    if (idx >= std::size(kRomRates)) {
        io_.violation("BAUDSET to unknown rate index " + std::to_string(idx));
        return;
    }
    // The ACK has to go out before set_rate, because the host still listens at the old rate.
    answer(ACK);
    pending_rate_ = kRomRates[idx];
    io_.set_rate(pending_rate_);  // the device switches right after its ACK
    wait_ = Wait::RateCheck;
}

// A wrong host rate is only reported; the ACK follows anyway. The Transfer state holds back the
// beacons until the transfer ends.
void LoaderModel::baudchk()
{
    // The host has moved its side of the line before it sends BAUDCHK: check it did.
    const HostLine line = io_.host_line();
    if (line.known && line.rate != io_.rate())
        io_.violation("BAUDCHK with the host's line at " + std::to_string(line.rate) + " bit/s while the device talks at "
                      + std::to_string(io_.rate()));
    io_.record().rate_changes.push_back({io_.seconds(io_.now()), io_.rate(), 0, 0});
    answer(ACK);
    wait_ = Wait::Transfer;
}

// Layout: marker, sequence, complement, four address bytes, data, sum. That is 8 bytes around the
// data, so 1032 bytes carry 1024. The sum covers address and data modulo 256. The order of the
// checks matters: damaged frames go first, then repeats, then frames out of order, then injected
// NAKs, and only a frame that passes them all is stored.
void LoaderModel::frame(TimePoint arrived)
{
    const std::string_view f(buf_);
    const std::size_t data_len = f.size() - 8;
    const auto seq = static_cast<std::uint8_t>(f[1]);
    const auto complement = static_cast<std::uint8_t>(f[2]);
    const std::uint32_t addr = field(3, 4);
    const std::string_view data = f.substr(7, data_len);
    std::uint8_t sum = 0;
    for (const char c : f.substr(3, 4 + data_len))
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));

    // The first frame opens the transfer even if it turns out to be damaged. Its address becomes
    // the start that later frames must continue from, and sequence numbers begin at 1.
    if (!in_transfer_) {
        Transfer t;
        t.offset = addr;
        t.start = io_.seconds(arrived);
        t.first_block = t.start;
        io_.record().transfers.push_back(t);
        transfer_index_ = io_.record().transfers.size() - 1;
        in_transfer_ = true;
        expected_seq_ = 1;
        next_addr_ = addr;
        wait_ = Wait::Transfer;
        nak_left_.clear();
        // Injected NAKs apply to image transfers only, and each new one starts with the full
        // counts again. nak_left_ runs parallel to faults_.naks.
        if (stage_ == Stage::Loader) {
            image_transfers_ += 1;
            for (const auto& n : faults_.naks)
                nak_left_.push_back(n.times);
        }
        if (stage_ == Stage::Rom && addr != chip_.loader_addr)
            io_.violation("first upload frame at " + hex(addr) + ", not the loader address " + hex(chip_.loader_addr));
    }
    const int ordinal = transfer().blocks + 1;
    // A sequence number and its complement add up to 0xFF, for example 0x01 and 0xFE.
    if (static_cast<std::uint8_t>(seq + complement) != 0xFF) {
        io_.violation("frame " + std::to_string(ordinal) + ": sequence and complement disagree");
        return answer(NAK);
    }
    if (sum != static_cast<std::uint8_t>(f.back())) {
        io_.violation("bad sum in frame " + std::to_string(ordinal));
        return answer(NAK);
    }
    // A repeat must be recognised before the order check, which would refuse it and leave the host
    // resending it. It is acknowledged but not stored again. The test for earlier blocks is needed
    // because last_addr_ may stem from a previous transfer.
    if (transfer().blocks > 0 && seq == static_cast<std::uint8_t>(expected_seq_ - 1) && addr == last_addr_) {
        transfer().repeats += 1;  // the host missed our ACK
        return answer(ACK);
    }
    if (seq != expected_seq_ || addr != next_addr_) {
        io_.violation("frame " + std::to_string(ordinal) + " with sequence " + std::to_string(seq) + " at " + hex(addr)
                      + " (expected " + std::to_string(expected_seq_) + " at " + hex(next_addr_) + ")");
        return answer(NAK);
    }
    for (std::size_t i = 0; i < faults_.naks.size() && i < nak_left_.size(); ++i) {
        // ordinal does not advance on a NAK, so the resent frame meets the same entry until its
        // count is used up. With block 3 and times 2, the third frame is refused twice and taken
        // on the third try.
        if (faults_.naks[i].block == ordinal && nak_left_[i] > 0) {
            nak_left_[i] -= 1;
            transfer().naks += 1;
            return answer(NAK);
        }
    }
    if (stage_ == Stage::Rom) {
        // The uploaded loader is only counted; its content is not kept, because this class plays
        // the loader itself.
        loader_bytes_ += data.size();
    } else {
        if (!status_cleared_)
            io_.violation("flash written at " + hex(addr) + " before its status register was cleared");
        // An address below the flash bus is mapped to the flash size, so the range check refuses
        // it instead of the subtraction wrapping around.
        const std::uint64_t off = addr >= kFlashBus ? addr - kFlashBus : io_.flash().size();
        if (!io_.flash().contains(off, data.size())) {
            io_.violation("frame at " + hex(addr) + " lies outside the flash");
            return answer(NAK);
        }
        // NOR flash: a write can only clear bits.
        const auto old = io_.flash().view(off, data.size());
        std::string merged(data);
        std::size_t unerased = 0;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            const auto o = static_cast<std::uint8_t>(old[i]);
            const auto n = static_cast<std::uint8_t>(merged[i]);
            // Counts bytes that need a 0 bit turned back into 1. Old 0xF0 with new 0x3C leaves
            // 0x30, so that byte is counted; over an erased 0xFF any value fits.
            if ((o & n) != n)
                ++unerased;
            merged[i] = static_cast<char>(o & n);
        }
        if (unerased > 0)
            io_.violation("frame at " + hex(addr) + " written over " + std::to_string(unerased) + " unerased byte(s)");
        io_.flash().write(off, merged);
    }
    last_addr_ = addr;
    next_addr_ = addr + static_cast<std::uint32_t>(data.size());
    // The cast makes the sequence wrap from 255 to 0 in long transfers.
    expected_seq_ = static_cast<std::uint8_t>(seq + 1);
    transfer().blocks += 1;
    answer(ACK);
    // Comes after the ACK, so the host sees this block accepted before the line goes. The cable is
    // pulled after kPullWait or at the host's next byte, whichever is first.
    if (stage_ == Stage::Loader && faults_.pull && *faults_.pull == transfer().blocks) {
        wait_ = Wait::PullPending;
        wait_until_ = io_.now() + kPullWait;
    }
}

// Ends a transfer. In the ROM this starts the loader; in the loader it returns to Idle at the
// initial rate, so a faster rate has to be negotiated again for the next image.
void LoaderModel::eot(TimePoint arrived)
{
    if (!in_transfer_) {
        if (stage_ == Stage::Rom) {
            // Nothing was uploaded, so the ROM acknowledges but stays in its stage and resumes its
            // beacons.
            io_.violation("empty loader upload (EOT without a frame)");
            answer(ACK);
            wait_ = Wait::Idle;
            return;
        }
        // The loader takes an empty transfer: nothing to write.
        answer(ACK);
        wait_ = Wait::Idle;
        io_.set_rate(chip_.init_rate);
        return;
    }
    transfer().eot = io_.seconds(arrived);
    transfer().result = "ok";
    in_transfer_ = false;
    // Sent before enter() or set_rate(), because the host expects this ACK at the transfer's rate.
    answer(ACK);
    if (stage_ == Stage::Rom) {
        // The loader starts and answers at the initial rate; it may never start (fault).
        enter(faults_.loadersilent ? Stage::Dead : Stage::Loader);
        if (stage_ == Stage::Dead)
            io_.set_rate(chip_.init_rate);
        // A freshly started loader needs its own WRITESTATUS before erases and writes pass without
        // a violation.
        status_cleared_ = false;
    } else {
        wait_ = Wait::Idle;
        io_.set_rate(chip_.init_rate);
    }
}

void LoaderModel::write_status(std::uint8_t cmd, const std::string& values)
{
    if (cmd != 0x01)
        io_.violation("WRITESTATUS with flash command " + byte_text(cmd));
    // Only a single zero byte sets the flag; other values leave it as it was. It is set even when
    // the fault below suppresses the ACK.
    if (values == std::string(1, '\0'))
        status_cleared_ = true;
    if (faults_.nostatusack)
        return;
    answer(ACK);
}

// Erases at once and answers now or later. A refused range gets a NAK and no entry in the record;
// a count of 0 erases nothing but is still recorded and acknowledged.
void LoaderModel::erase(std::uint32_t addr, std::uint32_t count, TimePoint arrived)
{
    if (!status_cleared_)
        io_.violation("erase before the status register was cleared");
    std::uint64_t off = addr;
    if (chip_.long_form) {
        if (addr < kFlashBus) {
            io_.violation("long-form erase at " + hex(addr) + " below the flash");
            return answer(NAK);
        }
        off = addr - kFlashBus;
    }
    // Whole sectors: from the one that holds the address, as far as the count reaches.
    const std::uint64_t from = off / kSector * kSector;
    // The end is rounded up. A count of 1 from a sector's start covers that sector; from the
    // middle of sector 2 it reaches into sector 3, so both are erased. The 64-bit product keeps
    // large counts from overflowing.
    const std::uint64_t to = (off + std::uint64_t(count) * kSector + kSector - 1) / kSector * kSector;
    if (count > 0) {
        if (!io_.flash().contains(from, to - from)) {
            io_.violation("erase of " + std::to_string(count) + " sectors at " + hex(addr) + " runs past the flash end");
            return answer(NAK);
        }
        io_.flash().erase(from, to - from);
    }
    io_.record().erases.push_back({io_.seconds(arrived), from, count > 0 ? to - from : 0, false});
    if (faults_.slowerase > 0) {
        // This state makes on_bytes report any byte that comes before the ACK, which on_timer
        // sends when the delay is over.
        wait_ = Wait::SlowErase;
        wait_until_ = io_.now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(faults_.slowerase));
        return;
    }
    answer(ACK);
}

// Replies with the marker byte and the sum, lowest byte first: a sum of 3 goes out as 03 00 00 00.
// A range past the end gets no reply, so the host runs into its own timeout.
void LoaderModel::checksum(std::uint32_t addr, std::uint32_t len)
{
    // Short form: the low 24 bits of the bus address are the flash offset; the long form
    // carries the flash offset itself.
    const std::uint64_t off = addr;
    if (!io_.flash().contains(off, len)) {
        io_.violation("checksum of " + std::to_string(len) + " bytes at " + hex(addr) + " runs past the flash end");
        return;
    }
    std::uint32_t sum = word_sum(io_.flash().view(off, len));
    if (faults_.wrongsum)
        sum += 1;
    // The filler goes before the marker, so a host has to search for the marker. parse_fault
    // refuses negative counts, which this cast would turn into a huge size.
    std::string out(static_cast<std::size_t>(faults_.sumgarbage), '\x55');
    out += static_cast<char>(CHECKSUM);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((sum >> (8 * i)) & 0xFF);
    io_.send(out);
    // Cleared by hand because this reply does not go through answer().
    nak_since_answer_ = false;
}

// Starts again as at power-on, with the flash content kept. The status flag is cleared here
// because enter() leaves it alone.
void LoaderModel::reset()
{
    io_.record().resets += 1;
    status_cleared_ = false;
    enter(faults_.needreboot ? Stage::App : Stage::Rom);
}

}  // namespace vesksim
