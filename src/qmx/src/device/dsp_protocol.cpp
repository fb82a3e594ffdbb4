/*
 * Provides the DSP mode's byte-level helpers: the device's word order, the layout of command
 * reports, byte-pair swapping and the CRC-16 over sector data. The CRC uses polynomial 0x8005 from
 * a zero register and takes each byte in one step from two 16-entry nibble tables. crc16 feeds the
 * bytes in the same exchanged pair order in which swap_pairs sends them.
 */
#include "device/dsp_protocol.hpp"

#include <algorithm>
#include <cassert>

namespace qmx::device::dsp {
namespace {

constexpr std::uint16_t CRC_POLYNOMIAL = 0x8005;

// The CRC register after shifting the byte value `byte` through a zero register.
constexpr std::uint16_t crc_step(std::uint8_t byte) {
    // The byte goes into the top of the register and is shifted out most significant bit first.
    auto reg = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
        reg = static_cast<std::uint16_t>((reg & 0x8000) != 0 ? (reg << 1) ^ CRC_POLYNOMIAL : reg << 1);
    }
    return reg;
}

// Two 16-entry tables in place of one of 256: the step of a byte is the xor of
// the steps of its low and its high nibble.
constexpr auto make_table(int shift) {
    // The CRC step is linear over xor, so splitting a byte into its nibbles gives the same result
    // as a full 256-entry table.
    std::array<std::uint16_t, 16> table{};
    for (int i = 0; i < 16; ++i) {
        table[static_cast<std::size_t>(i)] = crc_step(static_cast<std::uint8_t>(i << shift));
    }
    return table;
}

constexpr auto LOW_NIBBLE_TABLE = make_table(0);
constexpr auto HIGH_NIBBLE_TABLE = make_table(4);

constexpr std::uint16_t crc_byte(std::uint16_t reg, std::uint8_t byte) {
    // The register's high byte is xored with the input byte, and the table steps for the result
    // are xored into the register shifted left by 8.
    const auto top = static_cast<std::uint8_t>((reg >> 8) ^ byte);
    return static_cast<std::uint16_t>((reg << 8) ^ LOW_NIBBLE_TABLE[top & 0x0F] ^ HIGH_NIBBLE_TABLE[top >> 4]);
}

}  // namespace

// For example, 0x11223344 is sent as 22 11 44 33: the high word 0x1122 first, then the low word
// 0x3344, each low byte first.
void encode_word(std::uint32_t value, std::span<std::uint8_t, 4> out) noexcept {
    out[0] = static_cast<std::uint8_t>(value >> 16);
    out[1] = static_cast<std::uint8_t>(value >> 24);
    out[2] = static_cast<std::uint8_t>(value);
    out[3] = static_cast<std::uint8_t>(value >> 8);
}

std::uint32_t decode_word(std::span<const std::uint8_t, 4> in) noexcept {
    return static_cast<std::uint32_t>(in[2]) | static_cast<std::uint32_t>(in[3]) << 8 |
           static_cast<std::uint32_t>(in[0]) << 16 | static_cast<std::uint32_t>(in[1]) << 24;
}

CommandReport command_report(std::uint8_t code, std::uint32_t argument1, std::uint32_t argument2,
                             std::uint32_t argument3) noexcept {
    // The report starts zeroed, with the ID and marker in bytes 0 and 1. The four words fill bytes
    // 2 to 17, which is exactly the report's 18 bytes.
    CommandReport report{};
    report[0] = COMMAND_REPORT_ID;
    report[1] = COMMAND_MARKER;
    const std::array<std::uint32_t, 4> words{code, argument1, argument2, argument3};
    for (std::size_t i = 0; i < words.size(); ++i) {
        encode_word(words[i], std::span<std::uint8_t, 4>(report.data() + 2 + 4 * i, 4));
    }
    return report;
}

void swap_pairs(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) noexcept {
    assert(destination.size() >= source.size());
    // Rounded down to even, so an odd final byte is handled apart from the pairs.
    const std::size_t pairs_end = source.size() & ~std::size_t{1};
    for (std::size_t i = 0; i < pairs_end; i += 2) {
        destination[i] = source[i + 1];
        destination[i + 1] = source[i];
    }
    if (pairs_end != source.size()) {
        destination[pairs_end] = source[pairs_end];
    }
}

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
    std::uint16_t reg = 0;
    const std::size_t pairs_end = data.size() & ~std::size_t{1};
    for (std::size_t i = 0; i < pairs_end; i += 2) {
        // The bytes AB CD are fed as CD, then AB: the order in which they travel in a sector
        // report.
        reg = crc_byte(reg, data[i + 1]);
        reg = crc_byte(reg, data[i]);
    }
    // A lone last byte is fed on its own, in the place swap_pairs also leaves it.
    if (pairs_end != data.size()) {
        reg = crc_byte(reg, data[pairs_end]);
    }
    return reg;
}

}  // namespace qmx::device::dsp
