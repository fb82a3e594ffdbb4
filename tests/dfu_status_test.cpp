/*
 * Checks that dfu::decode_status reads a six-byte GetStatus answer as a status byte, a
 * little-endian 24-bit poll timeout in milliseconds and a state byte, and that it refuses any
 * other length and any state outside the eleven named ones.
 */
#include "device/dfu_status.hpp"

#include <gtest/gtest.h>

namespace qmx::device {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DfuStatusDecode, ReadsTheFieldsOfASixByteAnswer) {
    // Bytes 1 to 3 give 0x002710, which is 10000 ms; the state byte 0x0A is DFUError, and the last
    // byte, 0x55, is not checked.
    auto status = dfu::decode_status(Bytes{0x0A, 0x10, 0x27, 0x00, 0x0A, 0x55});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (DfuStatus{std::chrono::milliseconds(10000), 0x0A, DfuState::DFUError}));
    auto longest = dfu::decode_status(Bytes{0, 0xFF, 0xFF, 0xFF, 2, 0});
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->poll_timeout, std::chrono::milliseconds(16'777'215));
}

TEST(DfuStatusDecode, RefusesOtherLengthsAndStates) {
    // A wrong length is reported as its value in hex, and a state of 11 or more is refused even
    // when the status byte is nonzero.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes{0, 0, 0, 0, 2}, "device error: invalid GetStatus response: 0x5"},
        {Bytes{}, "device error: invalid GetStatus response: 0x0"},
        {Bytes{0, 0, 0, 0, 11, 0}, "device error: invalid state: 0xb"},
        {Bytes{3, 0, 0, 0, 0xFF, 0}, "device error: invalid state: 0xff"},
    };
    for (const auto& [answer, message] : cases) {
        auto status = dfu::decode_status(answer);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), message);
    }
}

TEST(DfuStatusDecode, EveryStateHasItsName) {
    const char* names[] = {"AppIdle",         "AppDetach",   "DFUIdle",
                           "DFUDnloadSync",   "DFUDnbusy",   "DFUDnloadIdle",
                           "DFUManifestSync", "DFUManifest", "DFUManifestWaitReset",
                           "DFUUploadIdle",   "DFUError"};
    for (std::uint8_t value = 0; value < 11; ++value) {
        auto status = dfu::decode_status(Bytes{0, 0, 0, 0, value, 0});
        ASSERT_TRUE(status);
        EXPECT_EQ(name(status->state), names[value]);
    }
}

}  // namespace
}  // namespace qmx::device
