/*
 * Builds and checks the 16-byte suffix at the end of a DFU file. check_suffix reads the last 16
 * bytes as little-endian fields at fixed offsets (release, product, vendor, DFU version, three
 * signature bytes, length byte, CRC) and rejects the file at the first field that does not match,
 * checking the CRC last. append_suffix writes the same layout onto an image and takes its CRC over
 * the grown buffer. Both use crc32, whose byte table is built at compile time.
 */
#include "device/dfu_suffix.hpp"

#include <array>

#include <fmt/format.h>

#include "bytes.hpp"
#include "log.hpp"

namespace qmx::device::dfu {
namespace {

constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320;
constexpr std::uint8_t SUFFIX_LENGTH_FIELD = 16;

// Entry i is the byte i shifted eight times through the reflected polynomial, so crc32 can handle
// a whole byte with one lookup.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? (value >> 1) ^ CRC32_POLYNOMIAL : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> CRC32_TABLE = make_crc32_table();

Error invalid_image(std::string message) { return Error(ErrorKind::InvalidImage, std::move(message)); }

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    // The register starts all ones and is complemented at the end, so an empty span yields 0.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
        crc = CRC32_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

Result<void> check_suffix(std::span<const std::uint8_t> file, std::uint16_t vendor_id, std::uint16_t product_id) {
    if (file.size() < SUFFIX_LENGTH) {
        return invalid_image("firmware image too small");
    }
    const std::span<const std::uint8_t> suffix = file.last(SUFFIX_LENGTH);
    QMX_DEBUG(LOG_TARGET, "Parsing firmware release {:x}", bytes::load_le16(suffix, 0));

    // Setting the low bit makes an even ID and its odd partner compare alike: 0x000A and 0x000B
    // both become 0x000B. A file naming either one therefore matches an odd product_id, and no
    // file can match an even one.
    const auto file_product = static_cast<std::uint16_t>(bytes::load_le16(suffix, 2) | 1);
    const std::uint16_t file_vendor = bytes::load_le16(suffix, 4);
    if (file_vendor != vendor_id || file_product != product_id) {
        return invalid_image(fmt::format("firmware image does not match the device's ID: {:#x}/{:#x} != {:#x}/{:#x}",
                                         file_vendor, file_product, vendor_id, product_id));
    }
    if (const std::uint16_t version = bytes::load_le16(suffix, 6); version != SUFFIX_DFU_VERSION) {
        return invalid_image(fmt::format("invalid DFU version: {:#x}", version));
    }
    // The three signature bytes are joined low byte first into a 24-bit number, the same order in
    // which append_suffix writes them.
    const std::uint32_t signature = static_cast<std::uint32_t>(suffix[8] | suffix[9] << 8 | suffix[10] << 16);
    if (signature != SUFFIX_SIGNATURE) {
        return invalid_image(fmt::format("invalid DFU signature: {:#x}", signature));
    }
    if (suffix[11] != SUFFIX_LENGTH_FIELD) {
        return invalid_image(fmt::format("invalid DFU size: {:#x}", suffix[11]));
    }
    const std::uint32_t stored = bytes::load_le32(suffix, 12);
    // The CRC covers every byte but its own four, including the first 12 bytes of the suffix. The
    // stored value is the register before the final complement, so crc32's result is complemented
    // again before the comparison.
    const std::uint32_t computed = ~crc32(file.first(file.size() - 4));
    if (stored != computed) {
        return invalid_image(fmt::format("invalid DFU CRC: {:#x} != {:#x}", stored, computed));
    }
    return {};
}

void append_suffix(std::vector<std::uint8_t>& image, std::uint16_t bcd_device, std::uint16_t vendor_id,
                   std::uint16_t product_id) {
    image.reserve(image.size() + SUFFIX_LENGTH);
    bytes::append_le16(image, bcd_device);
    // Clearing the low bit names the even ID, which check_suffix still accepts because it sets
    // that bit again.
    bytes::append_le16(image, static_cast<std::uint16_t>(product_id & ~1U));
    bytes::append_le16(image, vendor_id);
    bytes::append_le16(image, SUFFIX_DFU_VERSION);
    image.push_back(static_cast<std::uint8_t>(SUFFIX_SIGNATURE));
    image.push_back(static_cast<std::uint8_t>(SUFFIX_SIGNATURE >> 8));
    image.push_back(static_cast<std::uint8_t>(SUFFIX_SIGNATURE >> 16));
    image.push_back(SUFFIX_LENGTH_FIELD);
    // At this point the image already holds the first 12 suffix bytes, so they fall under the CRC
    // just as check_suffix expects. The two 16-bit halves, low half first, give the little-endian
    // 32-bit field.
    const std::uint32_t crc = ~crc32(image);
    bytes::append_le16(image, static_cast<std::uint16_t>(crc));
    bytes::append_le16(image, static_cast<std::uint16_t>(crc >> 16));
}

}  // namespace qmx::device::dfu
