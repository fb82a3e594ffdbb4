/*
 * Parses an FF image into erase and write commands. The image is walked one 64-byte header at a
 * time. A header holds big-endian fields at offsets 0, 12, 16 and 20, plus a marker and a type in
 * its last two bytes. A data block carries its payload right after the header and is merged into
 * the write before it when the two meet. An erase block has no payload. A CRC section checks the
 * payload that follows its header, then steps over the header alone, so the blocks it covered are
 * parsed as usual.
 */
#include "device/dsp_ff.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "device/dsp_protocol.hpp"
#include "log.hpp"

namespace qmx::device::dsp {
namespace {

constexpr std::size_t HEADER_SIZE = 64;
constexpr std::uint8_t HEADER_MARKER = 0xEE;
constexpr std::uint8_t DATA_BLOCK = 0x14;
constexpr std::uint8_t CRC_SECTION = 0x15;
constexpr std::uint8_t ERASE_BLOCK = 0x21;

struct Header {
    // In 16-bit words: the header is rejected unless this equals (address + length) / 2.
    std::uint32_t end;
    std::uint32_t address;
    std::uint32_t length;
    // Of this value, only the low 16 bits are compared against a CRC section's crc16.
    std::uint32_t check;
    std::uint8_t marker;
    std::uint8_t type;
};

std::uint32_t big_endian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

Header read_header(const std::uint8_t* bytes) {
    return Header{
        .end = big_endian32(bytes),
        // Start is a 16-bit word address; its top bit does not survive the doubling.
        .address = big_endian32(bytes + 12) * 2,
        .length = big_endian32(bytes + 16),
        .check = big_endian32(bytes + 20),
        .marker = bytes[62],
        .type = bytes[63],
    };
}

Error invalid(std::string message) { return Error(ErrorKind::InvalidImage, std::move(message)); }

// The payload behind the header at `pos`, or the error of a block that cannot carry one.
Result<std::span<const std::uint8_t>> payload(std::span<const std::uint8_t> image, std::size_t pos,
                                              const Header& header) {
    if (header.length % 2 != 0) {
        return invalid(fmt::format("invalid FF length: {:#x}", header.length));
    }
    // The loop in parse_ff ensures at least HEADER_SIZE bytes remain from pos, so this subtraction
    // cannot wrap. Writing the test this way keeps pos + HEADER_SIZE + length from overflowing.
    if (image.size() - pos - HEADER_SIZE < header.length) {
        return invalid(fmt::format("unexpected FF EOF at offset {:#x}", pos));
    }
    return image.subspan(pos + HEADER_SIZE, header.length);
}

void add_write(std::vector<FfCommand>& commands, std::uint32_t address, std::span<const std::uint8_t> data) {
    if (!commands.empty()) {
        if (auto* last = std::get_if<FfCommand::Write>(&commands.back().command)) {
            // Computed in 32 bits, as the addresses are.
            const auto last_end = static_cast<std::uint32_t>(last->address + last->data.size());
            if (last_end == address) {
                QMX_DEBUG(LOG_TARGET, "Coalescing writes: {:#x},{:#x} with {:#x},{:#x}", last->address,
                          last->data.size(), address, data.size());
                // For example, a write of 0x200 bytes at 0x1000 followed by a data block at 0x1200
                // becomes one write of 0x400 bytes at 0x1000.
                last->data.insert(last->data.end(), data.begin(), data.end());
                return;
            }
        }
    }
    commands.push_back(FfCommand{FfCommand::Write{address, {data.begin(), data.end()}}});
}

}  // namespace

Result<std::vector<FfCommand>> parse_ff(std::span<const std::uint8_t> image) {
    std::vector<FfCommand> commands;
    std::size_t pos = 0;
    // A tail shorter than one header ends the walk and is rejected after the loop.
    while (image.size() - pos >= HEADER_SIZE) {
        const Header header = read_header(image.data() + pos);
        // With a start word of 0x1000 the address is 0x2000, and a length of 0x100 requires end ==
        // 0x1080. The check runs the same way for every block type.
        if (header.marker != HEADER_MARKER || header.end != (header.address + header.length) / 2) {
            return invalid(fmt::format("corrupt FF image: {:#x} != 0xee || {:#x} != {:#x} + {:#x} / 2", header.marker,
                                       header.end, header.address, header.length));
        }
        switch (header.type) {
        case DATA_BLOCK: {
            auto data = payload(image, pos, header);
            if (!data) {
                return std::move(data).error();
            }
            add_write(commands, header.address, *data);
            pos += HEADER_SIZE + header.length;
            break;
        }
        case ERASE_BLOCK:
            // The length is doubled for the erase command, while the end check above used the
            // undoubled value.
            commands.push_back(FfCommand{FfCommand::Erase{header.address, header.length * 2}});
            pos += HEADER_SIZE;
            break;
        case CRC_SECTION: {
            auto section = payload(image, pos, header);
            if (!section) {
                return std::move(section).error();
            }
            const std::uint16_t computed = crc16(*section);
            const auto stored = static_cast<std::uint16_t>(header.check);
            if (computed != stored) {
                return invalid(fmt::format("invalid FF CRC: {:#x} != {:#x}", computed, stored));
            }
            // The section's own blocks follow and are walked like any others.
            pos += HEADER_SIZE;
            break;
        }
        default:
            // An unknown type stops the parse, because the parser cannot know how many bytes that
            // block spans.
            return invalid(fmt::format("unknown command: {:#x}", header.type));
        }
    }
    // pos never passes the end, so a mismatch here means a trailing part shorter than one header.
    if (pos != image.size()) {
        return invalid(fmt::format("invalid FF block at offset {:#x}", pos));
    }
    return commands;
}

}  // namespace qmx::device::dsp
