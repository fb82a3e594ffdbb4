/*
 * Checks that an image has the layout of a loader before it may be written to protected memory.
 * The image must be at least 0x34 bytes long and start with a type word in a fixed range. After a
 * table of 4-byte entries, whose count is stored at 0x1C, comes a chain of big-endian link words.
 * Each link sets how far to jump to the next one, and a zero link must fall exactly TRAILER_SIZE
 * bytes before the end.
 */
#include "device/dsp_loader.hpp"

#include <cstddef>

#include "device/dsp_protocol.hpp"
#include "log.hpp"

namespace qmx::device::dsp {
namespace {

constexpr std::size_t MIN_LOADER_SIZE = 0x34;
constexpr std::uint16_t FIRST_LOADER_TYPE = 0x09A4;
constexpr std::uint16_t LAST_LOADER_TYPE = 0x09A6;
constexpr std::size_t COUNT_OFFSET = 0x1C;
constexpr std::size_t TABLE_OFFSET = 0x1E;
// The link list ends with a 0 word exactly this many bytes before the end.
constexpr std::size_t TRAILER_SIZE = 22;

std::uint16_t big_endian16(std::span<const std::uint8_t> image, std::size_t offset) {
    return static_cast<std::uint16_t>(image[offset] << 8 | image[offset + 1]);
}

}  // namespace

bool check_loader(std::span<const std::uint8_t> image) {
    if (image.size() < MIN_LOADER_SIZE) {
        QMX_ERROR(LOG_TARGET, "Image too small: {:#x}", image.size());
        return false;
    }
    const std::uint16_t type = big_endian16(image, 0);
    if (type < FIRST_LOADER_TYPE || type > LAST_LOADER_TYPE) {
        QMX_ERROR(LOG_TARGET, "Unsupported image type: {:#x}", type);
        return false;
    }
    // With a count of 3, the walk starts at 0x1E + 12 = 0x2A.
    std::size_t pos = TABLE_OFFSET + 4 * std::size_t{big_endian16(image, COUNT_OFFSET)};
    while (true) {
        // This check also runs before the first link is read, so a table count reaching past the
        // end is caught here.
        if (pos + 2 > image.size()) {
            QMX_ERROR(LOG_TARGET, "Unexpected EOF");
            return false;
        }
        const std::uint16_t link = big_endian16(image, pos);
        if (link == 0) {
            if (pos == image.size() - TRAILER_SIZE) {
                return true;
            }
            QMX_ERROR(LOG_TARGET, "Link list ended prematurely");
            return false;
        }
        // The jump is the 2-byte link word plus (2 * link + 10) rounded down to a multiple of 8.
        // With link 5, (10 + 10) & ~7 = 16, so pos moves on by 18.
        pos += 2 + ((2 * std::size_t{link} + 10) & ~std::size_t{7});
    }
}

}  // namespace qmx::device::dsp
