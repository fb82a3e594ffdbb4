// Loader images from outside: the check must answer for any bytes; an image it
// accepts is long enough, of a loader type and ends its link list 22 bytes
// before its end; and the answer never depends on the bytes the format leaves
// unread (behind the type word up to the count, and the last 20).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "device/dsp_loader.hpp"
#include "log_everything.hpp"

namespace {

constexpr std::size_t MIN_LOADER_SIZE = 0x34;
constexpr std::uint16_t FIRST_LOADER_TYPE = 0x09A4;
constexpr std::uint16_t LAST_LOADER_TYPE = 0x09A6;
constexpr std::size_t UNREAD_HEAD_BEGIN = 2;
constexpr std::size_t UNREAD_HEAD_END = 0x1C;
constexpr std::size_t UNREAD_TAIL_SIZE = 20;
constexpr std::size_t LIST_END_FROM_END = 22;

std::vector<std::uint8_t> with_unread_bytes_flipped(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> flipped(image.begin(), image.end());
    for (std::size_t i = UNREAD_HEAD_BEGIN; i < UNREAD_HEAD_END; ++i) {
        flipped[i] = static_cast<std::uint8_t>(~flipped[i]);
    }
    for (std::size_t i = flipped.size() - UNREAD_TAIL_SIZE; i < flipped.size(); ++i) {
        flipped[i] = static_cast<std::uint8_t>(~flipped[i]);
    }
    return flipped;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qmx::fuzz::log_everything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const bool accepted = qmx::device::dsp::check_loader(image);
    if (size < MIN_LOADER_SIZE) {
        if (accepted) {
            std::abort();
        }
        return 0;
    }
    if (accepted) {
        const std::uint16_t type = qmx::bytes::load_be16(image, 0);
        if (type < FIRST_LOADER_TYPE || type > LAST_LOADER_TYPE ||
            qmx::bytes::load_be16(image, size - LIST_END_FROM_END) != 0) {
            std::abort();
        }
    }
    if (qmx::device::dsp::check_loader(with_unread_bytes_flipped(image)) != accepted) {
        std::abort();
    }
    return 0;
}
