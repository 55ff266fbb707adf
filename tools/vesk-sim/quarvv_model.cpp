/*
 * Simulates a chip whose serial line can be answered by a boot console, a loader, a ROM console or
 * a "#" console, with where_ naming the one now in charge. on_bytes() feeds arriving bytes to that
 * console's line parser, and finished lines are either handled here or passed on to an owned
 * QuarvKModel, which also does the XMODEM transfers. Waits are states with a deadline, which
 * on_timer() completes; bytes that arrive during such a wait are reported as violations. A restart
 * goes through reboot(), which replaces the inner console and clears the line state.
 */
#include "quarvv_model.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace vesksim {

using namespace quarvv;

namespace {

// Splits at every single blank, so the result has at least one part and doubled blanks give an
// empty one: "fwd  16" becomes "fwd", "", "16". The parts are views into s and must not outlive
// it.
std::vector<std::string_view> split_blanks(std::string_view s)
{
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = s.find(' ', from);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(from));
            return parts;
        }
        parts.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

// A number as the host writes it: no sign, no leading zeros.
bool parse_number(std::string_view s, int base, std::uint64_t& out)
{
    // The size test lets a lone "0" through while "00" and "012" fail.
    if (s.empty() || (s.size() > 1 && s[0] == '0'))
        return false;
    for (const char c : s) {
        // from_chars would also take upper-case hex digits; this check limits base 16 to 0-9 and
        // a-f.
        const bool ok = base == 10 ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok)
            return false;
    }
    // A value too large for 64 bits comes back as an error in ec, so it is refused rather than
    // wrapped.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Makes bytes readable in violation messages: plain ASCII stays, anything else becomes a hex
// escape, so byte 0x0d shows as \x0d.
std::string printable(std::string_view s)
{
    std::string out;
    for (const char c : s) {
        // char may be signed; without the cast a byte such as 0xff would be negative and would
        // print with extra f digits.
        const auto b = static_cast<std::uint8_t>(c);
        if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        }
    }
    return out;
}

bool is_text(std::uint8_t b)
{
    return b >= 0x20 && b < 0x7f;
}

}  // namespace

QuarvVModel::QuarvVModel(DeviceIo& io, const DeviceFaults& faults) : io_(io), faults_(faults)
{
    power_on();
}

// Picks the console that the faults ask for. A "rom" start combined with norom falls back to the
// boot console.
void QuarvVModel::power_on()
{
    Console at = Console::Boot;
    if (faults_.poweron == "rom" && !faults_.norom)
        at = Console::Rom;
    else if (faults_.poweron == "hash")
        at = Console::Hash;
    reboot(at);
}

// Starts over in the given console. Replacing console_ drops any transfer it had under way, so
// this must not be called from inside one of its callbacks. Timers set for the new run have to be
// set after this call, because it clears them.
void QuarvVModel::reboot(Console into)
{
    // Every start is at the initial rate with nothing received yet.
    console_ = std::make_unique<QuarvKModel>(io_, faults_);
    where_ = into;
    state_ = State::Lines;
    deadline_.reset();
    line_.clear();
    overlong_ = false;
    cr_pending_ = false;
    after_cr_ = false;
    boot_text_at_.reset();
    chattering_ = false;
    // The loaded image survives only the restart that enters it; a later start in another console
    // needs a new download.
    if (into != Console::Loader)
        loader_in_ram_ = false;
}

// Earliest of three independent timers: this model's own wait, the inner console's and the
// loader's text. on_timer() tests each one separately, so waking for one does not disturb the
// others.
std::optional<TimePoint> QuarvVModel::next_deadline() const
{
    std::optional<TimePoint> next = deadline_;
    auto earlier = [&](std::optional<TimePoint> t) {
        if (t && (!next || *t < *next))
            next = t;
    };
    earlier(console_->next_deadline());
    earlier(boot_text_at_);
    return next;
}

void QuarvVModel::command(TimePoint arrived, std::string word)
{
    io_.record().commands.push_back({io_.seconds(arrived), std::move(word)});
}

// Output path for replies that a silent device must hold back. Commands are still recorded in that
// case, since command() does not look at the fault.
void QuarvVModel::answer(std::string_view bytes)
{
    if (!faults_.silent)
        io_.send(bytes);
}

void QuarvVModel::on_bytes(std::string_view bytes, TimePoint arrived)
{
    if (chattering_) {
        chattering_ = false;  // the host wrote: the loader stops talking
        boot_text_at_.reset();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // State is checked again for each byte, because a line that ends in the middle of a chunk
        // can start a wait or a transfer for the bytes behind it.
        if (state_ == State::Gone)
            return;
        // The rest of the chunk is reported once and dropped, not queued for when the wait ends.
        if (state_ != State::Lines) {
            io_.violation(std::to_string(bytes.size() - i) + " byte(s) \"" + printable(bytes.substr(i))
                          + "\" before the device answered");
            return;
        }
        if (!console_->idle()) {
            // A transfer or a command of the console commands is under way: all of it is theirs.
            console_->on_bytes(bytes.substr(i), arrived);
            return;
        }
        byte(static_cast<std::uint8_t>(bytes[i]), arrived);
    }
}

void QuarvVModel::byte(std::uint8_t b, TimePoint arrived)
{
    switch (where_) {
    case Console::Boot:
    case Console::Loader:
        boot_byte(b, arrived);
        break;
    case Console::Rom:
        rom_byte(b, arrived);
        break;
    case Console::Hash:
        hash_byte(b, arrived);
        break;
    case Console::RomWaiting:
        rom_waiting_byte(b);
        break;
    }
}

// Adds one byte to the current line and returns false if it is not printable. Once a line passes
// kMaxLine it is reported a single time, its text is dropped, and further text bytes are swallowed
// until the line end clears overlong_.
bool QuarvVModel::append(std::uint8_t b)
{
    if (!is_text(b)) {
        if (!faults_.silent)
            io_.violation("unexpected byte \"" + printable(std::string(1, static_cast<char>(b))) + "\" in a line");
        return false;
    }
    if (overlong_)
        return true;
    line_ += static_cast<char>(b);
    if (line_.size() > kMaxLine) {
        if (!faults_.silent)
            io_.violation("command line longer than " + std::to_string(kMaxLine) + " bytes: \"" + printable(line_)
                          + "...\"");
        overlong_ = true;
        line_.clear();
    }
    return true;
}

// The boot console and the loader: lines end in "\n", with or without "\r" before it.
void QuarvVModel::boot_byte(std::uint8_t b, TimePoint arrived)
{
    if (b == '\n') {
        cr_pending_ = false;
        // A moved-from string has unspecified content, hence the explicit clear before the next
        // line is collected.
        const std::string line = std::move(line_);
        line_.clear();
        if (overlong_) {
            overlong_ = false;
            return;
        }
        boot_line(line, arrived);
        return;
    }
    // Any byte other than "\n" after a "\r" is reported, then treated normally: in "ab\rc\n" the
    // "\r" is dropped and the line becomes "abc".
    if (cr_pending_) {
        if (!faults_.silent)
            io_.violation("\"\\r\" not followed by \"\\n\" in \"" + printable(line_) + "\"");
        cr_pending_ = false;
    }
    if (b == '\r') {
        cr_pending_ = true;
        return;
    }
    append(b);
}

// Handles the lines that belong to the boot console or loader and gives every other one to the
// inner console, which judges it.
void QuarvVModel::boot_line(const std::string& line, TimePoint arrived)
{
    if (line.empty())
        return;  // an empty line of the mode selection: nothing to say
    if (line == kAccessWord) {
        // The ROM's window is over once the boot console runs: the word is not for it.
        command(arrived, "access");
        return;
    }
    if (line == kWatchdog) {
        command(arrived, "EW");
        answer("OK\r\n");
        return;
    }
    // The exact watchdog line was taken above, so whatever still starts with "EW " differs from
    // it.
    if (line.rfind("EW ", 0) == 0) {
        command(arrived, "EW");
        if (!faults_.silent)
            io_.violation("malformed watchdog command \"" + printable(line) + "\\r\\n\"");
        return;
    }
    if (line == "uboot") {
        command(arrived, "uboot");
        if (where_ == Console::Loader) {
            if (!faults_.silent)
                io_.violation("uboot sent to the loader, which takes no other loader");
            return;
        }
        if (faults_.silent)
            return;
        // Until kLoaderStartDelay has passed on_bytes() reports incoming data as too early; then
        // on_timer() starts the receiver.
        state_ = State::LoaderPending;
        deadline_ = io_.now() + kLoaderStartDelay;
        return;
    }
    if (line == "disc") {
        command(arrived, "disc");
        io_.record().resets += 1;
        // A loader in RAM runs after the reset; otherwise the chip starts as at power-on.
        if (where_ == Console::Boot && loader_in_ram_) {
            // The restart comes first because reboot() clears boot_text_at_, which is set just
            // below.
            reboot(Console::Loader);
            if (!faults_.silent)
                boot_text_at_ = io_.now() + kLoaderBootDelay;
        } else {
            power_on();
        }
        return;
    }
    if (chip_erase_refused(line, arrived))
        return;
    to_console(line, arrived);
}

// Fault: answers "ER" to a chip erase, spelled exactly "ceras 0 0", before the inner console sees
// it. Returns true when the line has been dealt with; other erases pass through.
bool QuarvVModel::chip_erase_refused(const std::string& line, TimePoint arrived)
{
    if (!faults_.cerasfail || line != "ceras 0 0")
        return false;
    command(arrived, "ceras");
    answer("ER");
    return true;
}

// The line end was stripped while parsing, so it is put back as the "\n" the inner console's line
// reader gets, whatever ending the host used.
void QuarvVModel::to_console(const std::string& line, TimePoint arrived)
{
    const std::string with_end = line + "\n";
    console_->on_bytes(with_end, arrived);
}

// Returns true if the byte was a line end and is used up; ended is set only when there is a line
// to run. For "x\r\n" the "\r" delivers "x" and sets after_cr_, and the "\n" then finds an empty
// line and is swallowed. "x\n\n" delivers "x" and then an empty line. The end of an overlong line
// delivers nothing.
bool QuarvVModel::line_end(std::uint8_t b, std::optional<std::string>& ended)
{
    if (b == '\n' && after_cr_ && line_.empty()) {
        after_cr_ = false;
        return true;
    }
    after_cr_ = false;
    if (b != '\r' && b != '\n')
        return false;
    std::string line = std::move(line_);
    line_.clear();
    after_cr_ = b == '\r';
    if (overlong_)
        overlong_ = false;
    else
        ended = std::move(line);
    return true;
}

// The ROM console: a line ends in "\r" or "\n" ("\r\n" is one end); the access word is
// taken as soon as it is complete.
void QuarvVModel::rom_byte(std::uint8_t b, TimePoint arrived)
{
    std::optional<std::string> line;
    if (line_end(b, line)) {
        if (line)
            rom_line(*line, static_cast<char>(b), arrived);
        return;
    }
    // The host's rate is taken at a line's first byte, and only while its port is open:
    // a device that takes its bytes late may find the port already closed after the
    // reset's "\r", and then sees only the settings of the line at rest.
    if (line_.empty()) {
        line_rate_ = io_.host_line();
        if (io_.host_port() != HostPortState::Open)
            line_rate_.known = false;
    }
    if (!append(b))
        return;
    // Matches only if the word stands at the start of the line. No line end is needed, so a "\r"
    // sent after it counts as an empty line and brings another prompt.
    if (line_ == kAccessWord) {
        line_.clear();
        command(arrived, "rom access");
        answer(kRomPrompt);
    }
}

void QuarvVModel::rom_line(const std::string& line, char end, TimePoint arrived)
{
    const std::string shown = printable(line) + (end == '\r' ? "\\r" : "\\n");
    if (line.empty()) {
        answer(std::string("\r\n") + std::string(kRomPrompt));
        return;
    }
    if (line.rfind("fwd ", 0) == 0) {
        command(arrived, "rom fwd");
        // A "\n" right after the "\r" of an accepted command is caught too: by then the state has
        // left Lines, and on_bytes() reports it.
        if (end != '\r') {
            if (!faults_.silent)
                io_.violation("ROM download command \"" + shown + "\" must end with \"\\r\" alone");
            return;
        }
        rom_download(line, arrived);
        return;
    }
    if (line == "WDTRST") {
        command(arrived, "rom WDTRST");
        if (end != '\r') {
            if (!faults_.silent)
                io_.violation("ROM reset \"" + shown + "\" must end with \"\\r\"");
            return;
        }
        // Checked against the rate noted at the line's first byte, since the host may have changed
        // its settings by now.
        if (line_rate_.known && line_rate_.rate != kRomRate && !faults_.silent)
            io_.violation("ROM reset at " + std::to_string(line_rate_.rate) + " bit/s, not "
                          + std::to_string(kRomRate));
        io_.record().resets += 1;
        power_on();
        return;
    }
    const std::string word(split_blanks(line)[0]);
    // These commands go to the inner console, but only with "\n"; with "\r" they are recorded and
    // reported here instead.
    if (word == "hashq" || word == "seras" || word == "ceras") {
        if (end != '\n') {
            command(arrived, word);
            if (!faults_.silent)
                io_.violation("command \"" + shown + "\" must end with \"\\n\"");
            return;
        }
        if (chip_erase_refused(line, arrived))
            return;
        to_console(line, arrived);
        return;
    }
    command(arrived, "rom " + word);
    if (!faults_.silent)
        io_.violation("unknown ROM command \"" + shown + "\"");
}

void QuarvVModel::rom_download(const std::string& line, TimePoint arrived)
{
    // "fwd 16 15 <rate> 0 0 <pin> 0 0x<offset>"
    const auto p = split_blanks(line);
    std::uint64_t rate = 0;
    std::uint64_t pin = 0;
    std::uint64_t offset = 0;
    // The count is tested first so that the indexing after it stays in range; a doubled blank adds
    // an empty part and fails here. An offset of 0x1000 is parsed from "1000" in base 16 as 4096,
    // while 0x01000 fails for its leading zero.
    const bool ok = p.size() == 9 && p[1] == "16" && p[2] == "15" && parse_number(p[3], 10, rate) && p[4] == "0"
                    && p[5] == "0" && parse_number(p[6], 10, pin) && p[7] == "0" && p[8].size() > 2
                    && p[8].substr(0, 2) == "0x" && parse_number(p[8].substr(2), 16, offset)
                    && rate >= quarvk::kMinRate && rate <= quarvk::kMaxRate && pin < kPinSets;
    if (faults_.silent)
        return;
    if (!ok) {
        io_.violation("malformed ROM download command \"" + printable(line) + "\\r\"");
        return;
    }
    if (line_rate_.known && line_rate_.rate != kRomRate)
        io_.violation("ROM download command at " + std::to_string(line_rate_.rate) + " bit/s, not "
                      + std::to_string(kRomRate));
    (void)arrived;
    // The ROM stays at its own rate while it waits; start_rom_receiver() moves to the requested
    // one.
    io_.set_rate(kRomRate);
    rom_rate_ = static_cast<unsigned>(rate);
    rom_pin_ = static_cast<int>(pin);
    rom_offset_ = offset;
    // With an unchanged rate there is no switch to watch for on the host's line, so a fixed pause
    // takes its place.
    if (rom_rate_ == kRomRate) {
        state_ = State::RomSamePause;
        deadline_ = io_.now() + kRomSameRatePause;
    } else {
        state_ = State::RomRateWatch;
        watch_limit_ = io_.now() + kRomRateWatchLimit;
        deadline_ = io_.now() + quarvk::kRatePollStep;
    }
}

// Ends the rate wait and opens the transfer. Without a sink the image goes to flash at
// rom_offset_. The state returns to Lines so that on_bytes() passes the blocks on to the console,
// which is no longer idle.
void QuarvVModel::start_rom_receiver(TimePoint now)
{
    io_.set_rate(rom_rate_);
    // Parity and flow control are not part of the ROM's command.
    io_.record().rate_changes.push_back({io_.seconds(now), rom_rate_, -1, -1});
    state_ = State::Lines;
    deadline_.reset();
    console_->receive(rom_offset_, rom_pin_, now);
}

// The "#" console: lines end in "\r" or "\n" ("\r\n" is one end); "ATXX" restarts the
// chip into its ROM.
void QuarvVModel::hash_byte(std::uint8_t b, TimePoint arrived)
{
    std::optional<std::string> line;
    if (line_end(b, line)) {
        if (line)
            hash_line(*line, arrived);
        return;
    }
    append(b);
}

void QuarvVModel::hash_line(const std::string& line, TimePoint arrived)
{
    if (line.empty()) {
        answer("\r\n#");
        return;
    }
    if (line == "ATXX") {
        command(arrived, "# ATXX");
        answer("\r\nOK\r\n");
        if (faults_.silent)
            return;
        // Comes after the "OK", so the reply belongs to the old console. With norom the chip lands
        // in the boot console instead of the waiting ROM.
        reboot(faults_.norom ? Console::Boot : Console::RomWaiting);
        return;
    }
    if (line == kAccessWord) {
        command(arrived, "# access");
    } else {
        command(arrived, "# " + printable(line));
        if (!faults_.silent)
            io_.violation("unknown \"#\" console line \"" + printable(line) + "\"");
    }
    answer("\r\nERROR\r\n#");
}

// The ROM after "ATXX" hunts for the access word in whatever arrives.
void QuarvVModel::rom_waiting_byte(std::uint8_t b)
{
    if (!is_text(b))
        return;
    // Keeps a sliding window as long as the access word, so the word is found even straight after
    // other text. Bytes that are not text are skipped and do not break a match.
    line_ += static_cast<char>(b);
    if (line_.size() > kAccessWord.size())
        line_.erase(0, line_.size() - kAccessWord.size());
    if (line_ == kAccessWord) {
        line_.clear();
        command(io_.now(), "rom access");
        where_ = Console::Rom;
        answer(kRomPrompt);
    }
}

// Sends one piece of the loader's endless text and sets the time for the next. It stops when the
// host closes the port, or when sending has failed without a break for kChatterStallLimit.
void QuarvVModel::chatter(TimePoint now)
{
    const auto port = io_.host_port();
    if (port == HostPortState::Open)
        chatter_saw_open_ = true;
    // A closed port counts only after it was seen open; before that the host may simply not have
    // opened it yet.
    if (port == HostPortState::Closed && chatter_saw_open_) {
        chattering_ = false;
        return;
    }
    if (io_.send(kLoaderChatterText, SendKind::Chatter)) {
        // One successful send restarts the stall measurement.
        chatter_stall_since_.reset();
    } else if (!chatter_stall_since_) {
        chatter_stall_since_ = now;
    } else if (now - *chatter_stall_since_ >= kChatterStallLimit) {
        chattering_ = false;
        return;
    }
    boot_text_at_ = io_.now() + kChatterStep;
}

void QuarvVModel::on_timer(TimePoint now)
{
    if (boot_text_at_ && now >= *boot_text_at_) {
        // Cleared before the text is sent, so it goes out once unless chatter() or the fault below
        // sets a new time.
        boot_text_at_.reset();
        if (chattering_) {
            chatter(now);
        } else if (where_ == Console::Loader && state_ != State::Gone) {
            // Unasked text: the host may still be on its way to 115200.
            io_.send(kLoaderBootText, SendKind::Chatter);
            if (faults_.loaderchatter) {
                chattering_ = true;
                chatter_saw_open_ = io_.host_port() == HostPortState::Open;
                chatter_stall_since_.reset();
                boot_text_at_ = io_.now() + kChatterStep;
            }
        }
    }
    if (const auto d = console_->next_deadline(); d && now >= *d)
        console_->on_timer(now);
    if (!deadline_ || now < *deadline_)
        return;
    switch (state_) {
    case State::RomRateWatch: {
        const HostLine line = io_.host_line();
        if (line.known && line.rate == rom_rate_) {
            state_ = State::RomRateSettle;
            deadline_ = now + quarvk::kSettleAfterRate;
        } else if (now >= watch_limit_) {
            // The host missed the time limit: the ROM still changes its own rate but starts no
            // receiver, and goes back to reading lines.
            io_.violation("host never moved to " + std::to_string(rom_rate_) + " bit/s after the ROM download command "
                          "(its line stayed at " + std::to_string(line.rate) + ")");
            io_.set_rate(rom_rate_);
            state_ = State::Lines;
            deadline_.reset();
        } else {
            deadline_ = now + quarvk::kRatePollStep;
        }
        break;
    }
    case State::RomRateSettle:
    case State::RomSamePause:
        start_rom_receiver(now);
        break;
    case State::LoaderPending:
        state_ = State::Lines;
        deadline_.reset();
        // The sink takes the image in place of the flash and keeps only the fact that it arrived,
        // which the next "disc" from the boot console acts on. It runs inside console_, so
        // restarting here would destroy the object that is calling it.
        console_->receive(0, 0, now, [this](const std::string&) {
            loader_in_ram_ = true;
            return true;
        });
        break;
    default:
        deadline_.reset();
        break;
    }
}

}  // namespace vesksim
