// The DFU file suffix check on arbitrary files: it must never read outside the
// file, a file it accepts must carry a well-formed suffix for the device, and
// any input with a suffix appended must pass.
//
// Input: a mode byte, then the file. A CRC-32 that matches is out of reach of
// random bytes; with bit 0 of the mode byte set the harness stores the right
// one, so that the fields before it are what decides.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "device/dfu_suffix.hpp"
#include "log_everything.hpp"

namespace {

// Keep in step with fuzz/make-corpus and fuzz/dfu_suffix_fuzz.dict.
constexpr std::uint16_t VENDOR_ID = 0x3A51;
constexpr std::uint16_t PRODUCT_ID = 0x0011;
constexpr std::size_t CRC_SIZE = 4;

void store_crc(std::vector<std::uint8_t>& file) {
    const std::uint32_t crc = ~qmx::device::dfu::crc32(std::span(file).first(file.size() - CRC_SIZE));
    qmx::bytes::store_le16(file, file.size() - 4, static_cast<std::uint16_t>(crc));
    qmx::bytes::store_le16(file, file.size() - 2, static_cast<std::uint16_t>(crc >> 16));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qmx::fuzz::log_everything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::device::dfu;
    if (size < 1) {
        return 0;
    }
    std::vector<std::uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) != 0 && file.size() >= CRC_SIZE) {
        store_crc(file);
    }
    if (check_suffix(file, VENDOR_ID, PRODUCT_ID)) {
        const std::span<const std::uint8_t> suffix = std::span(file).last(SUFFIX_LENGTH);
        const bool well_formed = (qmx::bytes::load_le16(suffix, 2) | 1) == PRODUCT_ID &&
                                 qmx::bytes::load_le16(suffix, 4) == VENDOR_ID &&
                                 qmx::bytes::load_le16(suffix, 6) == SUFFIX_DFU_VERSION && suffix[8] == 'U' &&
                                 suffix[9] == 'F' && suffix[10] == 'D' && suffix[11] == SUFFIX_LENGTH &&
                                 qmx::bytes::load_le32(suffix, 12) ==
                                     ~crc32(std::span(file).first(file.size() - CRC_SIZE));
        if (!well_formed) {
            std::abort();
        }
    }
    const std::size_t file_size = file.size();
    append_suffix(file, 0xFFFF, VENDOR_ID, PRODUCT_ID);
    if (file.size() != file_size + SUFFIX_LENGTH || !check_suffix(file, VENDOR_ID, PRODUCT_ID)) {
        std::abort();
    }
    return 0;
}
