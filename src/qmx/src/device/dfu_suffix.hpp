#pragma once

// The 16-byte suffix that ends a DFU file, and its CRC-32. Pure code on byte
// buffers: nothing here touches the device.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "device/error.hpp"

namespace qmx::device::dfu {

// The DFU mode's records, the transport's and the file check's.
inline constexpr std::string_view LOG_TARGET = "qmx::device::dfu";

inline constexpr std::size_t SUFFIX_LENGTH = 16;
inline constexpr std::uint16_t SUFFIX_DFU_VERSION = 0x0100;
// The signature bytes 'U' 'F' 'D' read as a little-endian 24-bit number.
inline constexpr std::uint32_t SUFFIX_SIGNATURE = 0x444655;

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, preset and final complement).
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Checks the suffix of a whole DFU file, in place, against the device that is
// open in DFU mode (odd product ID). A file may name the device by its even
// BTM product ID or by the odd one.
Result<void> check_suffix(std::span<const std::uint8_t> file, std::uint16_t vendor_id, std::uint16_t product_id);

// Appends a suffix naming the device by its even BTM product ID.
void append_suffix(std::vector<std::uint8_t>& image, std::uint16_t bcd_device, std::uint16_t vendor_id,
                   std::uint16_t product_id);

}  // namespace qmx::device::dfu
