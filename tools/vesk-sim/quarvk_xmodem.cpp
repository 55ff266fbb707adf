// QuarvK's XMODEM-1K receiver: what "fwd" starts, block by block, to the EOT and the
// answer after it. The command lines and the timers live in quarvk_model.cpp.
#include "quarvk_model.h"

#include <QByteArrayView>

namespace vesksim {

using namespace quarvk;

namespace quarvk {

// Receives an image block by block and hands it to the flash or to a caller's sink. receive opens
// a transfer record and sends the first request; xmodem_byte then gathers each block in block_,
// and handle_block checks it and answers through ack or nak, or cancels. An EOT leads to
// handle_eot, which delivers the image and sends the final answer. An empty block_ means the
// receiver stands between blocks, and both xmodem_byte and the timers depend on that, so it must
// be cleared after every block.
std::uint16_t crc16(std::string_view data)
{
    std::uint16_t crc = 0;
    for (const char c : data) {
        // The cast to an unsigned byte keeps bytes from 0x80 up from setting high bits by sign
        // extension. A single byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and
        // the eighth gives 0x1021.
        crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

}  // namespace quarvk

void QuarvKModel::receive(std::uint64_t offset, int pin, TimePoint arrived, ImageSink sink)
{
    Transfer t;
    t.offset = offset;
    t.pin = pin;
    t.start = io_.seconds(arrived);
    t.rate = io_.rate();
    t.into = sink ? "ram" : "flash";
    auto& transfers = io_.record().transfers;
    transfers.push_back(t);
    // An index rather than a pointer, because a later push_back may move the records.
    transfer_index_ = transfers.size() - 1;

    // A loader in RAM is not what a later "hashq" reads.
    if (!sink)
        last_fwd_offset_ = offset;
    // Moved after the tests above, which still need to know whether a sink was given.
    sink_ = std::move(sink);
    image_.clear();
    image_hash_.reset();
    block_.clear();
    expected_num_ = 1;
    can_pending_ = false;
    last_ack_.reset();
    nak_left_.clear();
    // Each transfer gets the full set of forced NAKs again, with counters in the same order as
    // faults_.naks.
    for (const auto& n : faults_.naks)
        nak_left_.push_back(n.times);

    state_ = State::XStart;
    io_.send(std::string(1, static_cast<char>(CRC_REQUEST)));
    c_sent_ = 1;
    deadline_ = io_.now() + kStartResend;
}

Transfer& QuarvKModel::transfer()
{
    return io_.record().transfers[transfer_index_];
}

// Measures from an ACK to the first byte of the next block or the EOT. A byte that arrived before
// the ACK was stamped counts as 0, and the stamp is used once.
void QuarvKModel::note_turnaround(TimePoint arrived)
{
    if (!last_ack_)
        return;
    const auto us = std::chrono::duration<double, std::micro>(arrived - *last_ack_).count();
    io_.record().turnaround_us.push_back(us < 0 ? 0.0 : us);
    last_ack_.reset();
}

void QuarvKModel::xmodem_byte(std::uint8_t b, TimePoint arrived)
{
    // Inside a block each byte is data whatever its value, so a 0x18 or 0x04 in the image neither
    // cancels nor ends the transfer.
    if (!block_.empty()) {
        block_ += static_cast<char>(b);
        if (block_.size() == block_len_)
            handle_block();
        return;
    }
    if (can_pending_ && b != CAN) {
        io_.violation("a single CAN inside the transfer");
        can_pending_ = false;
    }
    switch (b) {
    case STX:
    case SOH:
        flush_junk();
        note_turnaround(arrived);
        if (transfer().first_block < 0)
            transfer().first_block = io_.seconds(arrived);
        state_ = State::XBlocks;
        // The 5 extra bytes are the start byte, the number, its complement and two CRC bytes: 1029
        // bytes for STX, 133 for SOH.
        block_len_ = (b == STX ? 1024 : 128) + 5;
        block_ += static_cast<char>(b);
        break;
    case EOT:
        flush_junk();
        note_turnaround(arrived);
        handle_eot(arrived);
        break;
    case CAN:
        flush_junk();
        transfer().cans += 1;
        // It takes two CANs in a row to cancel; a different byte after the first clears the flag
        // above.
        if (can_pending_) {
            // The host gave up: not a fault of the line by itself.
            end_transfer("cancelled");
        } else {
            can_pending_ = true;
        }
        break;
    default:
        note_junk(b, "where a block should start");
        break;
    }
}

void QuarvKModel::ack()
{
    io_.send(std::string(1, static_cast<char>(ACK)));
    last_ack_ = io_.now();
    deadline_ = *last_ack_ + kNextBlockLimit;
}

void QuarvKModel::nak()
{
    io_.send(std::string(1, static_cast<char>(NAK)));
    transfer().naks += 1;
    // Without an ACK stamp the resent block is left out of the turnaround times.
    last_ack_.reset();
    deadline_ = io_.now() + kNextBlockLimit;
}

// Stores the result and drops what the transfer held, then returns to the console. It empties
// image_, so a caller that needs the image or its size must take it first.
void QuarvKModel::end_transfer(const char* result)
{
    transfer().result = result;
    sink_ = {};
    image_.clear();
    block_.clear();
    can_pending_ = false;
    last_ack_.reset();
    to_idle();
}

void QuarvKModel::handle_block()
{
    // The block buffer is free again whatever the outcome.
    struct ClearOnExit {
        std::string& s;
        ~ClearOnExit() { s.clear(); }
    } clear_on_exit{block_};
    const std::string_view view(block_);
    const std::size_t data_len = view.size() - 5;
    const auto num = static_cast<std::uint8_t>(view[1]);
    const auto complement = static_cast<std::uint8_t>(view[2]);
    const std::string_view data = view.substr(3, data_len);
    const auto crc = static_cast<std::uint16_t>((static_cast<std::uint8_t>(view[3 + data_len]) << 8)
                                                | static_cast<std::uint8_t>(view[4 + data_len]));
    const int ordinal = transfer().blocks + 1;

    // Number and complement must add up to 0xFF, as 1 and 0xFE do; the sum is cut to 8 bits before
    // the comparison.
    if (static_cast<std::uint8_t>(num + complement) != 0xFF) {
        io_.violation("block " + std::to_string(ordinal) + ": number " + std::to_string(num) + " and complement "
                      + std::to_string(complement) + " disagree");
        return nak();
    }
    const bool crc_ok = crc16(data) == crc;
    if (num == expected_num_) {
        if (!crc_ok) {
            io_.violation("bad CRC in block " + std::to_string(ordinal));
            return nak();
        }
        // A forced NAK hits a block that is good. Nothing is stored and the expected number stays,
        // so the resent block comes back here until the counter is used up: times 2 means two
        // NAKs, then an ACK.
        for (std::size_t i = 0; i < faults_.naks.size(); ++i) {
            if (faults_.naks[i].block == ordinal && nak_left_[i] > 0) {
                nak_left_[i] -= 1;
                return nak();
            }
        }
        image_.append(data);
        image_hash_.addData(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())));
        transfer().blocks += 1;
        // Wraps from 255 to 0, so images of more than 255 blocks keep going.
        expected_num_ = static_cast<std::uint8_t>(num + 1);
        ack();
        // After ack, because ack sets the longer wait for a next block, which this deadline must
        // replace.
        if (faults_.pull && *faults_.pull == transfer().blocks) {
            state_ = State::PullPending;
            deadline_ = io_.now() + kPullWait;
        }
        return;
    }
    // Without the test for a taken block, number 0 at the start would pass for a repeat, as the
    // first expected number is 1.
    if (transfer().blocks > 0 && num == static_cast<std::uint8_t>(expected_num_ - 1)) {
        // The host did not see the last ACK: take the repeat and drop it.
        if (!crc_ok) {
            io_.violation("bad CRC in repeated block " + std::to_string(ordinal - 1));
            return nak();
        }
        transfer().repeats += 1;
        return ack();
    }
    io_.violation("block number " + std::to_string(num) + " out of sequence (expected "
                  + std::to_string(expected_num_) + ")");
    // Two CANs tell the host the transfer is over; what it still sends is then read as console
    // text.
    io_.send(std::string(2, static_cast<char>(CAN)));
    end_transfer("out_of_sequence");
}

void QuarvKModel::pull()
{
    transfer().result = "pulled";
    state_ = State::Gone;
    deadline_.reset();
    io_.pull_cable();
}

void QuarvKModel::handle_eot(TimePoint arrived)
{
    transfer().eot = io_.seconds(arrived);
    // Sent directly and not through ack, as no block follows for which to start a deadline or a
    // turnaround stamp.
    io_.send(std::string(1, static_cast<char>(ACK)));
    transfer().sha256 = image_hash_.result().toHex().toStdString();
    if (sink_) {
        const bool taken = sink_(image_);
        sink_ = {};
        // The device is back at the console before the answer goes out, so the host's next command
        // meets the idle state.
        end_transfer(taken ? "ok" : "refused");
        io_.send(taken ? "OK" : "ER");
        return;
    }
    // Blocks are written whole: the device cannot tell the image's end from its fill.
    const std::uint64_t offset = transfer().offset;
    // Kept for the violation text below.
    const std::size_t size = image_.size();
    if (io_.flash().write(offset, image_)) {
        end_transfer("ok");
        io_.send("OK");
    } else {
        io_.violation("image of " + std::to_string(size) + " bytes at " + hex(offset) + " runs past the flash end "
                      + hex(io_.flash().size()));
        end_transfer("past_end");
        io_.send("ER");
    }
}

}  // namespace vesksim
