// QuarvK's console: the command lines, their answers and the timers of every state. The
// XMODEM-1K receiver that "fwd" starts lives in quarvk_xmodem.cpp.
#include "quarvk_model.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <charconv>
#include <cstdio>
#include <vector>

namespace vesksim {

using namespace quarvk;

namespace quarvk {

// Runs a boot console as a state machine driven from two sides: on_bytes feeds the host's bytes
// one at a time to idle_byte, which builds lines for handle_line, or to the block receiver during
// a transfer, and on_timer acts on the deadline that next_deadline hands out. A command that needs
// time sets a waiting state with its deadline and leaves the answer to on_timer. Both sides share
// state_ and deadline_, so a new waiting state needs a deadline of its own, and to_idle resets the
// two together. What the host does wrong is noted through io_.violation.
std::string hex(std::uint64_t v)
{
    // The longest result is "0x" plus 16 digits and the terminating zero, 19 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace quarvk

namespace {

// Keeps empty parts, which handle_line relies on: "fwd 0 1 1f000 " gives five parts, the last one
// empty because of the closing blank. An empty line gives one empty part, so parts[0] exists for
// any input. The parts point into the caller's text and must not outlive it.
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

// A number as the host writes it: no sign, no prefix, no leading zeros.
bool parse_number(std::string_view s, int base, std::uint64_t& out)
{
    // A lone "0" passes, "007" does not.
    if (s.empty() || (s.size() > 1 && s[0] == '0'))
        return false;
    for (const char c : s) {
        const bool ok = base == 10 ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok)
            return false;
    }
    // The digits are already checked, so what can still fail here is a value too large for 64
    // bits.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string printable(std::string_view s)
{
    std::string out;
    for (const char c : s) {
        // Through an unsigned byte, so that 0x80 and above print as two hex digits instead of a
        // sign-extended value.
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

}  // namespace

QuarvKModel::QuarvKModel(DeviceIo& io, const DeviceFaults& faults) : io_(io), faults_(faults)
{
    io_.set_rate(kInitRate);
}

// The states in which the device still owes an answer to a command; on_bytes treats host bytes in
// them as a violation. A new state that holds an answer back belongs in this list.
bool QuarvKModel::busy() const
{
    return state_ == State::RateWatch || state_ == State::RateSettle || state_ == State::SameRatePause
        || state_ == State::SlowErase || state_ == State::SlowHash;
}

void QuarvKModel::to_idle()
{
    state_ = State::Idle;
    deadline_.reset();
}

// Looks at state_ afresh for each byte, since one byte can change who gets the next: after an EOT
// the rest of the same chunk is read as console text.
void QuarvKModel::on_bytes(std::string_view bytes, TimePoint arrived)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (state_ == State::Gone)
            return;
        if (busy()) {
            // Earlier junk is reported first, to keep the violations in the order the bytes came.
            // The rest of the chunk is then dropped in one violation, and the pending answer still
            // goes out on its timer.
            flush_junk();
            io_.violation(std::to_string(bytes.size() - i) + " byte(s) \"" + printable(bytes.substr(i))
                          + "\" before the device answered");
            return;
        }
        // The first byte after the chosen block's ACK pulls the cable; neither it nor the rest of
        // the chunk is read.
        if (state_ == State::PullPending) {
            pull();
            return;
        }
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        switch (state_) {
        case State::Flood:
        case State::Trickle:
            to_idle();  // the host wrote something: the chatter stops
            idle_byte(b, arrived);
            break;
        case State::Idle:
            idle_byte(b, arrived);
            break;
        case State::XStart:
        case State::XBlocks:
            xmodem_byte(b, arrived);
            break;
        default:
            break;
        }
    }
    // Junk is gathered within one chunk at most, so a run of stray bytes makes one violation and
    // is not held back until the next good byte.
    flush_junk();
    // A block that has started must keep coming.
    if ((state_ == State::XStart || state_ == State::XBlocks) && !block_.empty())
        deadline_ = io_.now() + kBlockGap;
}

// Collects stray bytes that share a place into one violation. The places are compared by address,
// which works as long as each caller passes its own string literal.
void QuarvKModel::note_junk(std::uint8_t b, const char* where)
{
    if (!junk_.empty() && junk_where_ != where)
        flush_junk();
    junk_where_ = where;
    junk_ += static_cast<char>(b);
}

void QuarvKModel::flush_junk()
{
    if (junk_.empty())
        return;
    // A silent device drops the junk without a report, but the buffer is still emptied below.
    if (!faults_.silent)
        io_.violation("unexpected byte(s) \"" + printable(junk_) + "\" " + junk_where_);
    junk_.clear();
}

void QuarvKModel::idle_byte(std::uint8_t b, TimePoint arrived)
{
    if (b == '\n') {
        flush_junk();
        // The end of an overlong line just ends the skipping: the line was reported when it grew
        // too long, and no part of it is run or recorded as a command.
        if (overlong_) {
            overlong_ = false;
            line_.clear();
            return;
        }
        // Taken out of line_ before the line is handled, so the next command starts from an empty
        // buffer whatever state this one leads to.
        const std::string line = std::move(line_);
        line_.clear();
        handle_line(line, arrived);
    } else if (b >= 0x20 && b < 0x7f) {
        flush_junk();
        if (overlong_)
            return;
        line_ += static_cast<char>(b);
        // 80 characters are accepted; the 81st triggers the violation, and the rest up to the
        // newline is skipped.
        if (line_.size() > kMaxLine) {
            if (!faults_.silent)
                io_.violation("command line longer than " + std::to_string(kMaxLine) + " bytes: \""
                              + printable(line_) + "...\"");
            overlong_ = true;
            line_.clear();
        }
    } else {
        note_junk(b, "outside a command");
    }
}

void QuarvKModel::handle_line(const std::string& line, TimePoint arrived)
{
    const auto parts = split_blanks(line);
    const std::string word(parts[0]);
    // Recorded before the silent check and before the arguments are checked, so the record also
    // holds commands that get no answer, malformed ones and unknown ones.
    io_.record().commands.push_back({io_.seconds(arrived), word});
    if (faults_.silent)
        return;

    // Notes the violation and sends nothing, so to the host a malformed command looks like one
    // that was not heard.
    auto malformed = [&] { io_.violation("malformed " + word + " command \"" + printable(line) + "\\n\""); };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;

    if (word == "ping") {
        if (line != "ping")
            return malformed();
        cmd_ping();
    } else if (word == "ucfg") {
        // The part count is tested first, which makes the indexing after it valid, and the range
        // checks come before the casts below, so no value is cut short.
        if (parts.size() != 4 || !parse_number(parts[1], 10, a) || !parse_number(parts[2], 10, b)
            || !parse_number(parts[3], 10, c) || a < kMinRate || a > kMaxRate || b > 2 || c > 1)
            return malformed();
        cmd_ucfg(static_cast<unsigned>(a), static_cast<int>(b), static_cast<int>(c));
    } else if (word == "fwd") {
        // The pin set comes before the offset, and the line must end in a blank: "fwd 0 1 1f000 "
        // means pin set 1 and offset 0x1f000. Pin sets run from 0 to 4.
        if (parts.size() != 5 || parts[1] != "0" || !parse_number(parts[2], 10, a) || a >= kPinSets
            || !parse_number(parts[3], 16, b) || !parts[4].empty())
            return malformed();
        cmd_fwd(b, static_cast<int>(a), arrived);
    } else if (word == "hashq") {
        if (parts.size() != 5 || !parse_number(parts[1], 10, a) || parts[2] != "0" || parts[3] != "0"
            || !parts[4].empty())
            return malformed();
        cmd_hashq(a);
    } else if (word == "seras") {
        if (parts.size() != 5 || !parse_number(parts[1], 16, a) || !parse_number(parts[2], 16, b)
            || parts[3] != "0" || parts[4] != "0")
            return malformed();
        cmd_erase(a, b, false, arrived);
    } else if (word == "ceras") {
        if (line != "ceras 0 0")
            return malformed();
        cmd_erase(0, io_.flash().size(), true, arrived);
    } else if (word == "disc") {
        if (line != "disc")
            return malformed();
        // Back to the state after power-on: initial rate, no download yet, no answer.
        io_.record().resets += 1;
        io_.set_rate(kInitRate);
        last_fwd_offset_ = 0;
    } else {
        io_.violation("unknown command \"" + printable(line) + "\\n\"");
    }
}

void QuarvKModel::cmd_ping()
{
    // Tested before the flood, so with both faults set the slow trickle wins.
    if (faults_.slowzeros > 0) {
        // Never an answer, yet never quite silent either.
        state_ = State::Trickle;
        flood_saw_open_ = io_.host_port() == HostPortState::Open;
        deadline_ = io_.now() + trickle_gap();
        return;
    }
    if (faults_.zeros) {
        // Chatter instead of an answer, until the host writes or closes.
        state_ = State::Flood;
        // Remembers whether the port has been seen open, because on_timer takes a closed port as
        // the end of the chatter only after that.
        flood_saw_open_ = io_.host_port() == HostPortState::Open;
        flood_stall_since_.reset();
        deadline_ = io_.now();
        return;
    }
    io_.send(std::string(static_cast<std::size_t>(faults_.pingzeros), '\0') + "ping");
}

Duration QuarvKModel::trickle_gap() const
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(faults_.slowzeros));
}

// Only starts the change; the answer comes from finish_ucfg once on_timer has seen the host's line
// move. With the rate unchanged there is no move to see, so a fixed pause stands in for the watch.
void QuarvKModel::cmd_ucfg(unsigned rate, int parity, int flow)
{
    pending_rate_ = rate;
    pending_parity_ = parity;
    pending_flow_ = flow;
    if (rate == io_.rate()) {
        state_ = State::SameRatePause;
        deadline_ = io_.now() + kSameRatePause;
    } else {
        state_ = State::RateWatch;
        watch_limit_ = io_.now() + kRateWatchLimit;
        deadline_ = io_.now() + kRatePollStep;
    }
}

// Called from on_timer after the settle time or the same-rate pause. The device's rate is set
// before "OK" is sent, so the answer goes out at the new rate.
void QuarvKModel::finish_ucfg()
{
    // The rate itself is checked when "OK" goes out.
    const HostLine line = io_.host_line();
    if (io_.flow_visible() && line.known && line.rtscts != (pending_flow_ == 1))
        io_.violation(std::string("host RTS/CTS flow control ") + (line.rtscts ? "on" : "off")
                      + " after ucfg with flow index " + std::to_string(pending_flow_));
    io_.set_rate(pending_rate_);
    io_.record().rate_changes.push_back({io_.seconds(io_.now()), pending_rate_, pending_parity_, pending_flow_});
    to_idle();
    io_.send("OK");
}

void QuarvKModel::cmd_fwd(std::uint64_t offset, int pin, TimePoint arrived)
{
    receive(offset, pin, arrived);
}

// Hashes from the offset of the last flash "fwd", as the command itself carries just a length. The
// answer is "hashs " followed by the 32 raw digest bytes, 38 bytes in all, not hex text.
void QuarvKModel::cmd_hashq(std::uint64_t len)
{
    if (!io_.flash().contains(last_fwd_offset_, len))
        io_.violation("hash of " + std::to_string(len) + " bytes at " + hex(last_fwd_offset_)
                      + " runs past the flash end " + hex(io_.flash().size()));
    const auto range = io_.flash().view(last_fwd_offset_, len);
    QByteArray digest = QCryptographicHash::hash(QByteArrayView(range.data(), static_cast<qsizetype>(range.size())),
                                                 QCryptographicHash::Sha256);
    // Flipping all bits of one byte makes the digest differ from the right one whatever its value.
    if (faults_.wronghash)
        digest[0] = static_cast<char>(digest[0] ^ 0xFF);
    if (faults_.slowhash > 0) {
        held_answer_ = "hashs " + digest.toStdString();
        state_ = State::SlowHash;
        deadline_ = io_.now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(faults_.slowhash));
        return;
    }
    io_.send("hashs " + digest.toStdString());
}

void QuarvKModel::cmd_erase(std::uint64_t offset, std::uint64_t len, bool chip, TimePoint arrived)
{
    if (!io_.flash().contains(offset, len)) {
        io_.violation("erase of " + hex(len) + " bytes at " + hex(offset) + " runs past the flash end "
                      + hex(io_.flash().size()));
        io_.send("ER");
        return;
    }
    // Flash and record change right away; a slow erase delays just the "OK".
    io_.flash().erase(offset, len);
    io_.record().erases.push_back({io_.seconds(arrived), offset, len, chip});
    if (faults_.slowerase > 0) {
        state_ = State::SlowErase;
        deadline_ = io_.now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(faults_.slowerase));
        return;
    }
    io_.send("OK");
}

void QuarvKModel::on_timer(TimePoint now)
{
    switch (state_) {
    case State::RateWatch: {
        const HostLine line = io_.host_line();
        // Polled every 1 ms for up to 3 s. Once the rate matches, 20 ms more pass before
        // finish_ucfg looks at flow control, which the host sets after the rate.
        if (line.known && line.rate == pending_rate_) {
            state_ = State::RateSettle;
            deadline_ = now + kSettleAfterRate;
        } else if (now >= watch_limit_) {
            io_.violation("host never moved to " + std::to_string(pending_rate_) + " bit/s (its line stayed at "
                          + std::to_string(line.rate) + ")");
            io_.set_rate(pending_rate_);  // the device did switch; it just never answers
            to_idle();
        } else {
            deadline_ = now + kRatePollStep;
        }
        break;
    }
    case State::RateSettle:
    case State::SameRatePause:
        finish_ucfg();
        break;
    case State::SlowErase:
        to_idle();
        io_.send("OK");
        break;
    case State::SlowHash:
        to_idle();
        io_.send(held_answer_);
        held_answer_.clear();
        break;
    case State::XStart:
        // (A first block's first byte moves the device to XBlocks.)
        if (c_sent_ < kStartTries) {
            io_.send(std::string(1, static_cast<char>(CRC_REQUEST)));
            c_sent_ += 1;
            deadline_ = now + kStartResend;
        } else {
            io_.violation("no block after fwd (" + std::to_string(kStartTries) + " requests sent)");
            end_transfer("no_start");
        }
        break;
    case State::XBlocks:
        // A partly filled buffer means the pause came inside a block: it is dropped and a NAK asks
        // for the whole block again, with the expected number unchanged. An empty buffer means the
        // wait for the next block ran out, which ends the transfer.
        if (!block_.empty()) {
            io_.violation("block cut short: " + std::to_string(block_.size()) + " of " + std::to_string(block_len_)
                          + " bytes");
            block_.clear();
            nak();
        } else {
            io_.violation("transfer stalled after block " + std::to_string(transfer().blocks));
            end_transfer("stalled");
        }
        break;
    case State::PullPending:
        pull();
        break;
    case State::Trickle: {
        const auto port = io_.host_port();
        if (port == HostPortState::Open)
            flood_saw_open_ = true;
        if (port == HostPortState::Closed && flood_saw_open_) {
            to_idle();  // the host closed its port
            break;
        }
        io_.send(std::string(1, '\0'), SendKind::Chatter);
        deadline_ = io_.now() + trickle_gap();
        break;
    }
    case State::Flood: {
        const auto port = io_.host_port();
        if (port == HostPortState::Open)
            flood_saw_open_ = true;
        if (port == HostPortState::Closed && flood_saw_open_) {
            to_idle();  // the host closed its port
            break;
        }
        // A failed send starts the stall clock and a later success clears it, so the flood ends
        // after 2 s without one accepted chunk, not after 2 s of failures in total.
        if (io_.send(std::string(kFloodChunk, '\0'), SendKind::Chatter)) {
            flood_stall_since_.reset();
        } else if (!flood_stall_since_) {
            flood_stall_since_ = now;
        } else if (now - *flood_stall_since_ >= kFloodStallLimit) {
            to_idle();
            break;
        }
        deadline_ = io_.now() + kFloodStep;
        break;
    }
    default:
        deadline_.reset();
        break;
    }
}

}  // namespace vesksim
