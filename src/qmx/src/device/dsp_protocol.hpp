#pragma once

// The DSP mode's wire format: report layouts, the device's word and pair byte
// orders, and the CRC-16 that guards every memory write. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qmx::device::dsp {

inline constexpr std::string_view LOG_TARGET = "qmx::device::dsp";

// The product ID under which the device shows itself in DSP mode (with the maker's vendor ID).
inline constexpr std::uint16_t PRODUCT_ID = 0x0001;

inline constexpr std::uint8_t STATUS_REPORT_ID = 1;
inline constexpr std::uint8_t COMMAND_REPORT_ID = 1;
inline constexpr std::uint8_t SECTOR_REPORT_ID = 2;
inline constexpr std::size_t STATUS_REPORT_SIZE = 18;
inline constexpr std::size_t COMMAND_REPORT_SIZE = 18;
inline constexpr std::size_t SECTOR_REPORT_SIZE = 0x802;
inline constexpr std::size_t SECTOR_REPORT_DATA = 2048;
inline constexpr std::uint8_t COMMAND_MARKER = 0xAA;

// The status the device reports once the last command is complete.
inline constexpr std::uint32_t STATUS_READY = 9;
// The status after a write whose data did not match its CRC.
inline constexpr std::uint32_t STATUS_CRC_ERROR = 10;

inline constexpr std::uint8_t ERASE_COMMAND = 1;
inline constexpr std::uint8_t READ_COMMAND = 2;
inline constexpr std::uint8_t WRITE_COMMAND = 3;
inline constexpr std::uint8_t RESET_COMMAND = 6;
inline constexpr std::uint8_t WRITE_COMPLETE_COMMAND = 0x0B;

using CommandReport = std::array<std::uint8_t, COMMAND_REPORT_SIZE>;

// A 32-bit value in device word order: the more significant 16-bit word first,
// each word little-endian.
void encode_word(std::uint32_t value, std::span<std::uint8_t, 4> out) noexcept;
std::uint32_t decode_word(std::span<const std::uint8_t, 4> in) noexcept;

CommandReport command_report(std::uint8_t code, std::uint32_t argument1, std::uint32_t argument2,
                             std::uint32_t argument3) noexcept;

// Copies `source` into `destination` with the two bytes of every 16-bit pair
// exchanged. `destination` must be at least as long as `source`; a lone last
// byte of an odd-length source is copied as it is.
void swap_pairs(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) noexcept;

// CRC-16/UMTS over the data taken in pair order, the order in which it travels
// in sector reports. A lone last byte of odd-length data is taken last.
std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept;

}  // namespace qmx::device::dsp
