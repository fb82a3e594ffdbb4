// The DFU file suffix check on arbitrary files: it must never read outside the
// file, and a file it accepts must carry a well-formed suffix.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/dfu_suffix.hpp"

namespace {

constexpr std::uint16_t vendor_id = 0x3A51;
constexpr std::uint16_t product_id = 0x0011;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    if (!qmx::device::dfu::check_suffix(file, vendor_id, product_id)) {
        return 0;
    }
    const std::span<const std::uint8_t> suffix = file.last(qmx::device::dfu::SUFFIX_LENGTH);
    const std::uint32_t stored = static_cast<std::uint32_t>(suffix[12]) | static_cast<std::uint32_t>(suffix[13]) << 8 |
                                 static_cast<std::uint32_t>(suffix[14]) << 16 |
                                 static_cast<std::uint32_t>(suffix[15]) << 24;
    if (suffix[11] != 16 || stored != ~qmx::device::dfu::crc32(file.first(size - 4))) {
        std::abort();
    }
    return 0;
}
