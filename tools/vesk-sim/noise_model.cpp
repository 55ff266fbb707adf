#include "noise_model.h"

#include <array>
#include <string>

namespace vesksim {

namespace {

// The bytes hosts wait for: ACK, NAK, XMODEM's "C", line ends.
constexpr std::array<char, 5> kAwaited{0x06, 0x15, 'C', '\r', '\n'};

}  // namespace

NoiseModel::NoiseModel(DeviceIo& io) : io_(io), random_(std::random_device{}()), next_(io.now() + kBurstGap) {}

void NoiseModel::on_bytes(std::string_view, TimePoint)
{
    // Nothing behind the line hears the host.
}

void NoiseModel::on_timer(TimePoint now)
{
    next_ = now + kBurstGap;
    if (io_.host_port() != HostPortState::Open)
        return;  // the bytes of a closed line go nowhere
    std::uniform_int_distribution<int> length(1, kLongestBurst);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> pick(0, 9);
    std::string burst(static_cast<std::size_t>(length(random_)), '\0');
    for (char& c : burst) {
        const int p = pick(random_);
        c = p < int(kAwaited.size()) ? kAwaited[static_cast<std::size_t>(p)] : static_cast<char>(any(random_));
    }
    io_.send(burst, SendKind::Chatter);
}

}  // namespace vesksim
