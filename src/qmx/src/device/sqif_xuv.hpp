#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/error.hpp"

namespace qmx::device::sqif {

// The largest flash image an XUV text may describe. Far above any serial flash
// the device carries, and low enough that the zero bytes up to a stray high
// address are refused before they are allocated. It also keeps every byte
// offset within 32 bits.
inline constexpr std::size_t MAX_XUV_IMAGE_SIZE = 256 * 1024 * 1024;

// Turns an XUV text (one 16-bit word per line: "@<word address> <value>", both
// hexadecimal) into the big-endian byte image it describes, gaps filled with
// zeros. Fails with InvalidImage naming the first fault.
Result<std::vector<std::uint8_t>> parse_xuv(std::span<const std::uint8_t> text);

}  // namespace qmx::device::sqif
