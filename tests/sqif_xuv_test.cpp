/*
 * Checks parse_xuv, which turns lines of "@address value" into a byte image. Both numbers are
 * hexadecimal, and each address puts a two-byte big-endian word at byte offset twice the address;
 * gaps are filled with zeros and addresses must rise. Table-driven cases check the images
 * produced, which separators split tokens, the exact message for each bad line and each bad UTF-8
 * sequence, the refusal of addresses past MAX_XUV_IMAGE_SIZE before any allocation, and that no
 * parse writes a log record. Every case goes through the local parse() helper.
 */
#include "device/sqif_xuv.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace qmx::device::sqif {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Views the string's bytes as the unsigned byte span parse_xuv takes; the text is not copied.
Result<Bytes> parse(std::string_view text) {
    return parse_xuv({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// name only labels a failing case in the test output; image is the exact byte vector expected,
// size included.
struct ImageCase {
    std::string_view name;
    std::string_view text;
    Bytes image;
};

TEST(SqifXuv, TextsGiveTheirImages) {
    const std::vector<ImageCase> cases = {
        {"empty text", "", {}},
        {"blank lines and white space", "\n  \n\t\r\n \x0b\x0c\n", {}},
        {"two words", "@0000 1234\n@0001 abcd\n", {0x12, 0x34, 0xAB, 0xCD}},
        {"gap filled with zeros", "@0002 00ff", {0, 0, 0, 0, 0x00, 0xFF}},
        {"gap between lines", "@0 1\n@3 FFFF", {0, 1, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"carriage returns", "@0000 1234\r\n@0001 abcd\r\n", {0x12, 0x34, 0xAB, 0xCD}},
        {"no final line feed", "@0000 1234\n@0001 abcd", {0x12, 0x34, 0xAB, 0xCD}},
        {"tabs and runs of blanks", " \t@0000\t \t1234  \t\n\t@0001    abcd \t", {0x12, 0x34, 0xAB, 0xCD}},
        {"no-break space separates", "@0000\xC2\xA0" "1234", {0x12, 0x34}},
        {"ideographic space separates", "\xE3\x80\x80@0000\xE3\x80\x80" "1234\xE2\x80\xA8", {0x12, 0x34}},
        {"plus signs and upper case", "@+10 +1", [] {
             // Address 0x10 is byte offset 0x20, so the word fills bytes 0x20 and 0x21 and the
             // image is 0x22 bytes long; the word 0x0001 leaves 0x20 zero.
             Bytes image(0x22, 0);
             image[0x21] = 0x01;
             return image;
         }()},
        {"leading zeros", "@000000000001 000000000000ffff", {0, 0, 0xFF, 0xFF}},
        {"largest value", "@0 FFFF", {0xFF, 0xFF}},
        {"non-ASCII text on a blank line", "\xC2\xA0\xE2\x80\x83\n@0 1", {0, 1}},
    };
    for (const auto& c : cases) {
        auto image = parse(c.text);
        // ASSERT returns from the whole test, so the first case that fails to parse hides the
        // rest, and *image is never read from an error.
        ASSERT_TRUE(image) << c.name << ": " << image.error().to_string();
        EXPECT_EQ(*image, c.image) << c.name;
    }
}

// Encodes a code point below 0x10000 as UTF-8 in one to three bytes, which covers every code point
// the test passes. For example, 0xA0 gives 0xC2 0xA0, and 0x3000 gives 0xE3 0x80 0x80.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Each listed character is put before the address, twice between address and value, and after the
// value. The line must still parse to the one word 0xABCD.
TEST(SqifXuv, EveryUnicodeWhiteSpaceSeparatesTokens) {
    // The line feed is missing: it ends the line before tokens are split.
    const char32_t white_space[] = {0x09,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                    0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : white_space) {
        const std::string space = utf8(c);
        // A doubled separator checks that a run of the same white space counts as one separator.
        auto image = parse(space + "@0" + space + space + "abcd" + space);
        ASSERT_TRUE(image) << std::hex << static_cast<std::uint32_t>(c) << ": " << image.error().to_string();
        EXPECT_EQ(*image, (Bytes{0xAB, 0xCD})) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Neighbours of white space, and characters that look like it without the property.
    const char32_t not_white_space[] = {0x08,   0x0E,   0x1C,   0x1F,   0x84,   0x86,   0xA1,   0x180E,
                                        0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF};
    for (const char32_t c : not_white_space) {
        // With no separator, address and value form one token, so the line has too few tokens and
        // is reported whole, quoted.
        const std::string line = "@0" + utf8(c) + "abcd";
        auto image = parse(line);
        ASSERT_FALSE(image) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(image.error().message(), "invalid line: \"" + line + "\"") << std::hex << static_cast<std::uint32_t>(c);
    }
}

struct FaultCase {
    std::string_view text;
    std::string_view message;
};

// Every fault here is of kind InvalidImage, and its message names the first bad token or line.
// Out-of-order addresses are reported as byte offsets: address 2 after address 3 gives 0x4. A
// repeated address counts as out of order.
TEST(SqifXuv, BadTextsGiveTheirMessages) {
    using namespace std::string_literals;
    const std::vector<FaultCase> cases = {
        {"@0001 0001\n@0001 0002\n", "out of order address: 0x2"},
        {"@0003 0001\n@0002 0001\n", "out of order address: 0x4"},
        {"@0000 1234 0001\r\n", "invalid line: \"@0000 1234 0001\""},
        {"@0000\n", "invalid line: \"@0000\""},
        {"  @0000 \t\r\r\n", "invalid line: \"  @0000 \t\r\""},
        {"0000 1234", "invalid address: 0000"},
        {"@ 1234", "invalid address @: cannot parse integer from empty string"},
        {"@+ 1234", "invalid address @+: cannot parse integer from empty string"},
        {"@0x10 1234", "invalid address @0x10: invalid digit found in string"},
        {"@-1 1234", "invalid address @-1: invalid digit found in string"},
        {"@++1 1234", "invalid address @++1: invalid digit found in string"},
        {"@1\xC2\xB2 1234", "invalid address @1\xC2\xB2: invalid digit found in string"},
        {"@100000000 1234", "invalid address @100000000: number too large to fit in target type"},
        {"@0 12345", "invalid value 12345: number too large to fit in target type"},
        {"@0 +", "invalid value +: cannot parse integer from empty string"},
        {"@0 g", "invalid value g: invalid digit found in string"},
        // The value is checked before the order.
        {"@5 1\n@1 x", "invalid value x: invalid digit found in string"},
        // A value the line cannot hold is reported before an address beyond the image size limit.
        {"@8000000 12345", "invalid value 12345: number too large to fit in target type"},
        {"@80000000 x", "invalid value x: invalid digit found in string"},
        // The first bad line ends the parse.
        {"@0 1\n@1 x\n@0 1\n", "invalid value x: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto image = parse(c.text);
        ASSERT_FALSE(image) << c.text;
        EXPECT_EQ(image.error().kind(), ErrorKind::InvalidImage) << c.text;
        EXPECT_EQ(image.error().message(), c.message) << c.text;
    }
}

// MAX_XUV_IMAGE_SIZE is 0x10000000 bytes. Address 0x8000000 would start its word at byte
// 0x10000000, past the last byte allowed, so it is the smallest address refused.
TEST(SqifXuv, AddressesBeyondTheImageLimitAreRefusedBeforeAllocating) {
    for (std::string_view address : {"@8000000", "@80000000", "@FFFFFFFF"}) {
        auto image = parse(std::string(address) + " 1");
        ASSERT_FALSE(image) << address;
        EXPECT_EQ(image.error().message(),
                  fmt::format("invalid address {}: beyond the image size limit of 0x10000000 bytes", address));
    }
    // Growing from an image of more than half the limit to the largest one
    // reserves no more than the limit, where doubling would reserve past it.
    auto largest = parse("@0 1\n@4000001 1\n@7FFFFFF abcd");
    ASSERT_TRUE(largest) << largest.error().to_string();
    ASSERT_EQ(largest->size(), MAX_XUV_IMAGE_SIZE);
    // A capacity above the limit would show that growth reserved more than the image may hold.
    EXPECT_LE(largest->capacity(), MAX_XUV_IMAGE_SIZE);
    EXPECT_EQ(largest->back(), 0xCD);
}

// UTF-8 faults carry the prefix "invalid xuv file: " and give the byte index where the bad
// sequence starts. An incomplete sequence is one that the end of the text cuts short.
TEST(SqifXuv, Utf8FaultsGiveIndexAndLength) {
    using namespace std::string_literals;
    const std::vector<FaultCase> cases = {
        {"@0 1\n\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"@0 1\n@1 2\xC3", "incomplete utf-8 byte sequence from index 9"},
        {"@0 1\n@1 2\xE2\x82", "incomplete utf-8 byte sequence from index 9"},
        // A sequence cut short inside the text ends where its next byte cannot continue it.
        {"@0 \xE2\x82\n1", "invalid utf-8 sequence of 2 bytes from index 3"},
        {"\xF0\x9F\x98 ", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"ab\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // overlong
        {"ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
        {"ab\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // above U+10FFFF
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"@0 1\n\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 5"},
        // The whole text is decoded before any line is looked at: a UTF-8 fault
        // anywhere is reported in place of an earlier bad line.
        {"@0 x\n\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"@0 x \xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"@2 1\n@1 1\n@0 1 2\n\n@5 5\xC3", "incomplete utf-8 byte sequence from index 22"},
        {"@8000000 1\n@0 1\n\xC3(", "invalid utf-8 sequence of 1 bytes from index 16"},
    };
    for (const auto& c : cases) {
        auto image = parse(c.text);
        ASSERT_FALSE(image) << ::testing::PrintToString(c.text);
        EXPECT_EQ(image.error().kind(), ErrorKind::InvalidImage);
        EXPECT_EQ(image.error().message(), "invalid xuv file: "s + std::string(c.message))
            << ::testing::PrintToString(c.text);
    }
}

// The capture is started before any parse, so a record from a successful parse, a bad line or bad
// UTF-8 would all be seen.
TEST(SqifXuv, FullErrorTextAndNoLogRecords) {
    auto& log = testing::LogCapture::start();
    auto image = parse("@0 12345");
    ASSERT_FALSE(image);
    // to_string() puts the kind's own prefix before the message that message() gives alone.
    EXPECT_EQ(image.error().to_string(), "invalid firmware image: invalid value 12345: number too large to fit in target type");
    EXPECT_TRUE(parse("@0 1\n@1 2"));
    EXPECT_FALSE(parse("\xFF"));
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace qmx::device::sqif
