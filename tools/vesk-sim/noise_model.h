// A line with no device behind it that carries noise: a floating or miswired input. It
// writes short bursts of random bytes, with the bytes a host waits for (ACK, NAK, "C",
// line ends) far more frequent than chance, while the host's port is open, and hears
// nothing. Whatever the chip, a host must never take it for a board.
#pragma once

#include "model.h"

#include <chrono>
#include <random>

namespace vesksim {

class NoiseModel final : public Model {
public:
    explicit NoiseModel(DeviceIo& io);

    void on_bytes(std::string_view bytes, TimePoint arrived) override;
    std::optional<TimePoint> next_deadline() const override { return next_; }
    void on_timer(TimePoint now) override;

    static constexpr auto kBurstGap = std::chrono::milliseconds(5);
    static constexpr int kLongestBurst = 16;

private:
    DeviceIo& io_;
    std::mt19937 random_;
    TimePoint next_;
};

}  // namespace vesksim
