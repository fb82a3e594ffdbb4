/*
 * Checks the DSP wire helpers against fixed byte sequences. swap_pairs exchanges the bytes of each
 * pair between host and wire order. crc16 of host bytes must equal an independent CRC-16/UMTS of
 * the pair-swapped bytes. encode_word and decode_word put the more significant 16-bit word first,
 * each word little-endian, and command_report builds an 18-byte report from these pieces.
 */
#include "device/dsp_protocol.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/reference_crc.hpp"

namespace qmx::device::dsp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Bytes = std::vector<std::uint8_t>;

TEST(DspCrc16, WorkedExampleAndEmpty) {
    const Bytes host{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    EXPECT_EQ(crc16(host), 0x51B4);
    EXPECT_EQ(qmx::testing::reference_crc16_umts(Bytes{0x32, 0x31, 0x34, 0x33, 0x36, 0x35, 0x38, 0x37}), 0x51B4);
    EXPECT_EQ(crc16({}), 0);
}

TEST(DspCrc16, MatchesTheBitwiseCrcOfThePairSwappedBytesForEveryByteValue) {
    Bytes host(512);
    for (std::size_t i = 0; i < host.size(); ++i) {
        // Seven is odd, so i * 7 runs through all 256 byte values in each half, and i >> 8 shifts
        // the second half by one; for example i = 256 gives 1793, stored as 0x01.
        host[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    Bytes wire(host.size());
    swap_pairs(wire, host);
    EXPECT_EQ(crc16(host), qmx::testing::reference_crc16_umts(wire));
}

TEST(DspPairOrder, LoneLastByteOfOddDataComesLast) {
    const Bytes host{0x31, 0x32, 0x33};
    Bytes wire(3);
    swap_pairs(wire, host);
    EXPECT_THAT(wire, ElementsAre(0x32, 0x31, 0x33));
    EXPECT_EQ(crc16(host), qmx::testing::reference_crc16_umts(wire));
}

TEST(DspWordOrder, MoreSignificantWordFirstEachLittleEndian) {
    std::array<std::uint8_t, 4> out{};
    encode_word(0x00012345, out);
    EXPECT_THAT(out, ElementsAre(0x01, 0x00, 0x45, 0x23));
    encode_word(0x10000, out);
    EXPECT_THAT(out, ElementsAre(0x01, 0x00, 0x00, 0x00));

    const std::array<std::uint8_t, 4> status{0x00, 0x00, 0x09, 0x00};
    EXPECT_EQ(decode_word(status), 9U);
    const std::array<std::uint8_t, 4> mixed{0x01, 0x00, 0x45, 0x23};
    EXPECT_EQ(decode_word(mixed), 0x00012345U);
}

TEST(DspPairOrder, ExchangesTheBytesOfEveryPairBothWays) {
    const Bytes host{0x12, 0x34, 0x56, 0x78};
    // The bytes past the host data keep their 0xEE, so swap_pairs writes only host.size() bytes.
    Bytes wire(6, 0xEE);
    swap_pairs(wire, host);
    EXPECT_THAT(wire, ElementsAre(0x34, 0x12, 0x78, 0x56, 0xEE, 0xEE));

    Bytes back(4);
    swap_pairs(back, std::span(wire).first(4));
    EXPECT_EQ(back, host);
}

TEST(DspCommandReport, EraseOfTheSectorAt0x10000) {
    // Four header bytes 01 AA 00 00 come first, then the command as a little-endian 16-bit value,
    // then the three arguments as device words: 0x10000 becomes 01 00 00 00.
    EXPECT_THAT(command_report(ERASE_COMMAND, 0x10000, 0x10000, 0),
                ElementsAreArray({0x01, 0xAA, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00}));
}

TEST(DspCommandReport, ArgumentsInOrderInDeviceWordOrder) {
    EXPECT_THAT(command_report(WRITE_COMPLETE_COMMAND, 0x11223344, 0x55667788, 0x0000ABCD),
                ElementsAreArray({0x01, 0xAA, 0x00, 0x00, 0x0B, 0x00, 0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77,
                                  0x00, 0x00, 0xCD, 0xAB}));
}

}  // namespace
}  // namespace qmx::device::dsp
