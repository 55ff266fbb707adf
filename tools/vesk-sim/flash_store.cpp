/*
 * Holds a device's flash as a plain byte vector and checks ranges before it changes a part of it.
 * Writes replace bytes outright; a caller that wants flash-like bit clearing must merge the old
 * data first.
 */
#include "flash_store.h"

#include <algorithm>
#include <cstring>

namespace vesksim {

// Areas are clipped to the flash size. The pattern depends on the address: 0x9000 holds 0x5A and
// 0x9001 holds 0x61.
FlashStore::FlashStore(std::uint64_t size, const std::vector<FlashRange>& kept_areas)
    : bytes_(size, kErased)
{
    for (const auto& area : kept_areas) {
        for (std::uint64_t a = area.start; a < area.end && a < size; ++a)
            bytes_[a] = seed_byte(a);
    }
}

// Compares by subtraction because offset + len could wrap around in 64 bits. An empty range right
// at the end is still inside.
bool FlashStore::contains(std::uint64_t offset, std::uint64_t len) const
{
    return offset <= size() && len <= size() - offset;
}

bool FlashStore::write(std::uint64_t offset, std::string_view data)
{
    if (!contains(offset, data.size()))
        return false;
    if (!data.empty())
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return true;
}

bool FlashStore::erase(std::uint64_t offset, std::uint64_t len)
{
    if (!contains(offset, len))
        return false;
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), len, kErased);
    return true;
}

void FlashStore::erase_all()
{
    std::fill(bytes_.begin(), bytes_.end(), kErased);
}

// The view points into the store and copies nothing, so later writes and erases show through it.
std::string_view FlashStore::view(std::uint64_t offset, std::uint64_t len) const
{
    if (offset >= size())
        return {};
    len = std::min(len, size() - offset);
    return {reinterpret_cast<const char*>(bytes_.data() + offset), static_cast<std::size_t>(len)};
}

}  // namespace vesksim
