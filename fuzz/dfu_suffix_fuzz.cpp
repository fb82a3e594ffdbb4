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

constexpr std::uint16_t vendor_id = 0x3A51;
constexpr std::uint16_t product_id = 0x0011;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::device::dfu;
    const std::span<const std::uint8_t> file(data, size);
    if (check_suffix(file, vendor_id, product_id)) {
        const std::span<const std::uint8_t> suffix = file.last(SUFFIX_LENGTH);
        if (suffix[11] != 16 || qmx::bytes::load_le32(suffix, 12) != ~crc32(file.first(size - 4))) {
            std::abort();
        }
    }
    std::vector<std::uint8_t> appended(file.begin(), file.end());
    append_suffix(appended, 0xFFFF, vendor_id, product_id);
    if (appended.size() != size + SUFFIX_LENGTH || !check_suffix(appended, vendor_id, product_id)) {
        std::abort();
    }
    return 0;
}
