// In-memory flash of one simulated device.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesksim {

struct FlashRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
};

// The byte a kept area holds before anything writes it.
constexpr std::uint8_t seed_byte(std::uint64_t addr)
{
    return static_cast<std::uint8_t>((addr * 7 + 0x5A) & 0xFF);
}

class FlashStore {
public:
    static constexpr std::uint8_t kErased = 0xFF;

    // All bytes erased, except the kept areas, which get the seed pattern.
    FlashStore(std::uint64_t size, const std::vector<FlashRange>& kept_areas);

    std::uint64_t size() const { return bytes_.size(); }
    bool contains(std::uint64_t offset, std::uint64_t len) const;

    bool write(std::uint64_t offset, std::string_view data);  // false (nothing written) past the end
    bool erase(std::uint64_t offset, std::uint64_t len);      // false (nothing erased) past the end
    void erase_all();
    // Bytes of [offset, offset+len), cut at the end of the flash.
    std::string_view view(std::uint64_t offset, std::uint64_t len) const;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vesksim
