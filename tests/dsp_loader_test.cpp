#include "device/dsp_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dsp_protocol.hpp"
#include "support/log_capture.hpp"

namespace qmx::device::dsp {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

void put_be16(Bytes& image, std::size_t offset, std::uint16_t value) {
    image[offset] = static_cast<std::uint8_t>(value >> 8);
    image[offset + 1] = static_cast<std::uint8_t>(value);
}

// A loader of `size` bytes with the given type and count and every other byte
// 0x11 (so no link word is 0 by accident), the words of `links` placed at their offsets.
Bytes loader(std::size_t size, std::uint16_t type = 0x09A4, std::uint16_t count = 0,
             std::vector<std::pair<std::size_t, std::uint16_t>> links = {{0x1E, 0}}) {
    Bytes image(size, 0x11);
    put_be16(image, 0, type);
    put_be16(image, 0x1C, count);
    for (auto [offset, word] : links) {
        put_be16(image, offset, word);
    }
    return image;
}

struct LoaderCase {
    const char* name;
    Bytes image;
    bool valid;
    const char* record;  // the Error record of a false answer
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class CheckLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(CheckLoader, AnswersWithItsReason) {
    auto& log = testing::LogCapture::start();
    const LoaderCase& c = GetParam();
    EXPECT_EQ(check_loader(c.image), c.valid);
    if (c.valid) {
        EXPECT_THAT(log.records(), ElementsAre());
    } else {
        EXPECT_THAT(log.records(),
                    ElementsAre(testing::CapturedRecord{log::Level::Error, std::string(LOG_TARGET), c.record}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLoader,
    ::testing::Values(
        LoaderCase{"Empty", {}, false, "Image too small: 0x0"},
        LoaderCase{"FiftyOneBytes", loader(51), false, "Image too small: 0x33"},
        LoaderCase{"TypeBelowTheRange", loader(52, 0x09A3), false, "Unsupported image type: 0x9a3"},
        LoaderCase{"TypeAboveTheRange", loader(52, 0x09A7), false, "Unsupported image type: 0x9a7"},
        LoaderCase{"SmallestValid", loader(52), true, ""},
        LoaderCase{"LastSupportedType", loader(52, 0x09A6), true, ""},
        LoaderCase{"TwoBytesTooLong", loader(54), false, "Link list ended prematurely"},
        LoaderCase{"CountPastTheEnd", loader(52, 0x09A5, 6), false, "Unexpected EOF"},
        LoaderCase{"CountAtTheEnd", loader(54, 0x09A5, 6), false, "Unexpected EOF"},
        // Link word 1 at 0x1E puts the next one at 0x28, which must be 22 bytes before the end.
        LoaderCase{"OneLink", loader(0x28 + 22, 0x09A4, 0, {{0x1E, 1}, {0x28, 0}}), true, ""},
        LoaderCase{"CountSkipsEntries", loader(0x1E + 8 + 22, 0x09A4, 2, {{0x1E + 8, 0}}), true, ""},
        // From 0x1E, link 0x15 jumps 2 + 0x30 bytes to 0x50: the last byte of an 0x51-byte image.
        LoaderCase{"LinkToTheLastByte", loader(0x51, 0x09A4, 0, {{0x1E, 0x15}}), false, "Unexpected EOF"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace qmx::device::dsp
