/*
 * Tests parse_ff, which turns an FF image of 64-byte block headers and their payloads into erase
 * and write commands or an InvalidImage error. Test images are built from Block values by header
 * and image, and section wraps blocks in a CRC section header; failure reduces a parse result to
 * "parsed" or its error message. The cases cover the doubling of word addresses into byte
 * addresses, merging of writes that continue one another, CRC checking before a section's blocks
 * are walked, odd lengths, short or inconsistent headers, and 32-bit wrapping of the address
 * arithmetic.
 */
#include "device/dsp_ff.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dsp_protocol.hpp"
#include "support/log_capture.hpp"

namespace qmx::device::dsp {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t DATA = 0x14;
constexpr std::uint8_t SECTION = 0x15;
constexpr std::uint8_t ERASE = 0x21;

// The fields of one block header; start is a word address, and the parser doubles length only for
// erase blocks, while data and section lengths count bytes.
struct Block {
    std::uint8_t type;
    std::uint32_t start;  // word address
    std::uint32_t length;
    Bytes payload = {};
    std::optional<std::uint32_t> end = std::nullopt;  // the consistent value unless given
    // Any other value makes the header corrupt, as the WrongMarker case shows.
    std::uint8_t marker = 0xEE;
    // Written at header offset 20; only section headers are shown to depend on it.
    std::uint32_t check = 0;
};

void put_be32(Bytes& out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

Bytes header(const Block& block) {
    Bytes out(64, 0x5A);  // bytes the parser never reads
    const std::uint32_t address = block.start * 2;
    // The default end is (byte address + length) / 2 in 32-bit arithmetic: start 0x8000 with
    // length 4 gives (0x10000 + 4) / 2 = 0x8002. An explicit end lets a test break this rule.
    put_be32(out, 0, block.end.value_or((address + block.length) / 2));
    put_be32(out, 12, block.start);
    put_be32(out, 16, block.length);
    put_be32(out, 20, block.check);
    out[62] = block.marker;
    out[63] = block.type;
    return out;
}

Bytes image(const std::vector<Block>& blocks) {
    Bytes out;
    for (const Block& block : blocks) {
        Bytes bytes = header(block);
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.insert(out.end(), block.payload.begin(), block.payload.end());
    }
    return out;
}

// A CRC section header protecting `inner`, followed by it.
Bytes section(const Bytes& inner, std::optional<std::uint16_t> stored = std::nullopt) {
    // A section header has start 0 and the inner byte count as its length, and the inner blocks
    // follow it directly.
    Block block{SECTION, 0, static_cast<std::uint32_t>(inner.size()), {}};
    // The high half 0xABCD sits above the 16-bit CRC; since section({}, 0) still parses, the check
    // compares only the low 16 bits.
    block.check = 0xABCD0000U | stored.value_or(crc16(inner));
    Bytes out = header(block);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

FfCommand erase(std::uint32_t address, std::uint32_t length) { return FfCommand{FfCommand::Erase{address, length}}; }
FfCommand write(std::uint32_t address, Bytes data) { return FfCommand{FfCommand::Write{address, std::move(data)}}; }

std::string failure(const Bytes& bytes) {
    auto parsed = parse_ff(bytes);
    if (parsed) {
        return "parsed";
    }
    // Every parse failure is expected to be InvalidImage, so the cases differ only in their
    // message.
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidImage);
    return std::string(parsed.error().message());
}

class ParseFf : public ::testing::Test {
protected:
    // Capture starts before each test so the test can inspect the records its own parse logs.
    void SetUp() override { log_ = &testing::LogCapture::start(); }
    testing::LogCapture* log_ = nullptr;
};

TEST_F(ParseFf, EmptyImageGivesNoCommands) {
    auto parsed = parse_ff({});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST_F(ParseFf, EraseBlockDoublesStartAndLength) {
    // End 0x10000 is the consistent value (0x10000 + 0x10000) / 2; the erase length is doubled to
    // 0x20000 along with the start.
    auto parsed = parse_ff(image({{ERASE, 0x8000, 0x10000, {}, 0x10000}}));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_THAT(*parsed, ElementsAre(erase(0x10000, 0x20000)));
}

TEST_F(ParseFf, ContinuingDataBlocksMerge) {
    // The second block's byte address 0x10004 equals the first write's end 0x10000 + 4, so both
    // become one write, and a debug record names the two pieces.
    auto parsed = parse_ff(image({{DATA, 0x8000, 4, {1, 2, 3, 4}, 0x8002}, {DATA, 0x8002, 2, {5, 6}, 0x8003}}));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_THAT(*parsed, ElementsAre(write(0x10000, {1, 2, 3, 4, 5, 6})));
    EXPECT_THAT(log_->records(), ElementsAre(testing::CapturedRecord{log::Level::Debug, std::string(LOG_TARGET),
                                                                     "Coalescing writes: 0x10000,0x4 with 0x10004,0x2"}));
}

TEST_F(ParseFf, NoMergeAcrossAnEraseNorOverAGap) {
    // Trace: a write at 0x10000 of 4 bytes; an erase at 0x12000 of 2 * 2 bytes; 0x10004 is not
    // merged into the first write because the erase lies between them; 0x10006 continues it;
    // 0x1000A leaves a gap after 0x10008 and starts a new write.
    auto parsed = parse_ff(image({{DATA, 0x8000, 4, {1, 2, 3, 4}},
                                  {ERASE, 0x9000, 2, {}},
                                  {DATA, 0x8002, 2, {5, 6}},
                                  {DATA, 0x8003, 2, {7, 8}},
                                  {DATA, 0x8005, 2, {9, 10}}}));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_THAT(*parsed, ElementsAre(write(0x10000, {1, 2, 3, 4}), erase(0x12000, 4), write(0x10004, {5, 6, 7, 8}),
                                     write(0x1000A, {9, 10})));
}

TEST_F(ParseFf, CrcSectionIsCheckedAndItsBlocksAreWalked) {
    const Bytes first = image({{DATA, 0x8000, 2, {1, 2}}});
    // The inner erase at word 0x10000 becomes byte address 0x20000, with its length 0x8000 doubled
    // to 0x10000.
    const Bytes inner = image({{DATA, 0x8001, 2, {3, 4}}, {ERASE, 0x10000, 0x8000, {}}});
    Bytes bytes = first;
    const Bytes protected_part = section(inner);
    bytes.insert(bytes.end(), protected_part.begin(), protected_part.end());

    auto parsed = parse_ff(bytes);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // The section header adds no command, so the write behind it still merges.
    EXPECT_THAT(*parsed, ElementsAre(write(0x10000, {1, 2, 3, 4}), erase(0x20000, 0x10000)));
}

TEST_F(ParseFf, EmptyCrcSectionNeedsAZeroCrc) {
    // The CRC of no bytes is 0, so a stored 0 parses, while a stored 1 fails with the computed
    // value shown first.
    EXPECT_EQ(failure(section({}, 0)), "parsed");
    EXPECT_EQ(failure(section({}, 1)), "invalid FF CRC: 0x0 != 0x1");
}

TEST_F(ParseFf, WrongSectionCrcFailsBeforeItsBlocks) {
    // Type 0x16 is unknown, so which of the two errors appears shows whether the CRC or the blocks
    // are checked first.
    const Bytes inner = image({{0x16, 0, 0, {}}});
    // The CRC-16/UMTS of `inner` in pair order, as an independent implementation gives it.
    constexpr std::uint16_t RIGHT = 0x8434;
    EXPECT_EQ(failure(section(inner, RIGHT ^ 1)), "invalid FF CRC: 0x8434 != 0x8435");
    EXPECT_EQ(failure(section(inner)), "unknown command: 0x16");
}

TEST_F(ParseFf, OddLengths) {
    // Data and section lengths must be even; an erase length of 3 is accepted and doubled to 6.
    EXPECT_EQ(failure(image({{DATA, 0x8000, 3, {1, 2, 3}}})), "invalid FF length: 0x3");
    EXPECT_EQ(failure(image({{SECTION, 0, 1, {}}})), "invalid FF length: 0x1");
    auto odd_erase = parse_ff(image({{ERASE, 0x8000, 3, {}}}));
    ASSERT_TRUE(odd_erase);
    EXPECT_THAT(*odd_erase, ElementsAre(erase(0x10000, 6)));
}

struct DefectCase {
    const char* name;
    Bytes image;
    std::string message;
};

// Lets gtest print a case by its name.
void PrintTo(const DefectCase& c, std::ostream* os) { *os << c.name; }

class ParseFfDefects : public ::testing::TestWithParam<DefectCase> {};

TEST_P(ParseFfDefects, FailsWithItsMessage) { EXPECT_EQ(failure(GetParam().image), GetParam().message); }

// Appends zero bytes, leaving a tail too short to hold another header.
Bytes with_tail(Bytes bytes, std::size_t extra) {
    bytes.resize(bytes.size() + extra, 0);
    return bytes;
}

// Offsets count from the image start: two 64-byte headers and a 2-byte payload put the ten-byte
// tail at 0x82; a payload shorter than its stated length fails at its own header's offset 0x40; a
// section longer than what follows it fails at 0x0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFfDefects,
    ::testing::Values(
        DefectCase{"OneByte", Bytes(1), "invalid FF block at offset 0x0"},
        DefectCase{"SixtyThreeBytes", Bytes(63, 0xEE), "invalid FF block at offset 0x0"},
        DefectCase{"TenBytesBehindTheLastBlock", with_tail(image({{ERASE, 0x8000, 2, {}}, {DATA, 0x8000, 2, {1, 2}}}), 10),
                   "invalid FF block at offset 0x82"},
        DefectCase{"PayloadPastTheEnd", image({{ERASE, 0x8000, 2, {}}, {DATA, 0x8000, 4, {1, 2}}}),
                   "unexpected FF EOF at offset 0x40"},
        DefectCase{"SectionPastTheEnd", image({{SECTION, 0, 0x40, {}}}), "unexpected FF EOF at offset 0x0"},
        DefectCase{"WrongMarker", image({{DATA, 0x8000, 2, {1, 2}, std::nullopt, 0xEF}}),
                   "corrupt FF image: 0xef != 0xee || 0x8001 != 0x10000 + 0x2 / 2"},
        DefectCase{"EndOneTooHigh", image({{ERASE, 0x8000, 0x10, {}, 0x8009}}),
                   "corrupt FF image: 0xee != 0xee || 0x8009 != 0x10000 + 0x10 / 2"},
        DefectCase{"UnknownType", image({{0x16, 0x8000, 2, {}}}), "unknown command: 0x16"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ParseFf, AddressArithmeticWrapsIn32Bits) {
    // The top bit of start is lost in the doubling, and so is the carry of the sum in the end rule.
    auto parsed = parse_ff(image({{ERASE, 0x80000001, 0xFFFFFFFE, {}, 0}}));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_THAT(*parsed, ElementsAre(erase(2, 0xFFFFFFFC)));

    // A write that ends at 2^32 is continued by a block at address 0.
    auto merged = parse_ff(image({{DATA, 0x7FFFFFFE, 4, {1, 2, 3, 4}}, {DATA, 0x80000000, 2, {5, 6}}}));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_THAT(*merged, ElementsAre(write(0xFFFFFFFC, {1, 2, 3, 4, 5, 6})));
}

}  // namespace
}  // namespace qmx::device::dsp
