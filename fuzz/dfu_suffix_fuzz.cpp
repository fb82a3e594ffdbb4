// The DFU file suffix check on arbitrary files: it must never read outside the
// file, a file it accepts must carry a well-formed suffix, and any input with
// a suffix appended must pass.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "device/dfu_suffix.hpp"

namespace {

constexpr std::uint16_t VENDOR_ID = 0x3A51;
constexpr std::uint16_t PRODUCT_ID = 0x0011;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::device::dfu;
    const std::span<const std::uint8_t> file(data, size);
    if (check_suffix(file, VENDOR_ID, PRODUCT_ID)) {
        const std::span<const std::uint8_t> suffix = file.last(SUFFIX_LENGTH);
        if (suffix[11] != 16 || qmx::bytes::load_le32(suffix, 12) != ~crc32(file.first(size - 4))) {
            std::abort();
        }
    }
    std::vector<std::uint8_t> appended(file.begin(), file.end());
    append_suffix(appended, 0xFFFF, VENDOR_ID, PRODUCT_ID);
    if (appended.size() != size + SUFFIX_LENGTH || !check_suffix(appended, VENDOR_ID, PRODUCT_ID)) {
        std::abort();
    }
    return 0;
}
