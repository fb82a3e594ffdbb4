/*
 * Tests the command-line value parsers: parse_numeric reads 32-bit decimal or 0x-prefixed
 * hexadecimal text, parse_pskey_id keeps the low 16 bits and, with the user flag, maps a small
 * number into a fixed key range, and parse_pskey_value splits on white space and reads each token
 * as a 16-bit hexadecimal word. Each refusal is checked through refusal(), which pulls the message
 * out of the ArgumentError so that a case compares one string. The three reason constants are the
 * texts that follow the echoed input in every numeric refusal.
 */
#include "value_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

// The message of the ArgumentError a rule gave, or "" when it accepted.
template <typename T>
std::string refusal(const CliResult<T>& result) {
    // An accepted result gives "", so a case that expects a reason fails visibly when the rule
    // accepts instead.
    if (result) {
        return "";
    }
    // Any other CliError kind becomes a message that can never equal an expected reason, so the
    // comparison fails and shows the actual error.
    const auto* argument = std::get_if<CliError::ArgumentError>(&result.error().variant());
    return argument != nullptr ? argument->message : "not an ArgumentError: " + result.error().to_string();
}

// Each reason is appended after "invalid numeric <text>: ", the same way the refusal tests build
// their expected messages.
constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view DIGIT = "invalid digit found in string";
constexpr std::string_view LARGE = "number too large to fit in target type";

TEST(ParseNumeric, AcceptsDecimalAndPrefixedHexadecimal) {
    // One sign is allowed, placed after any 0x prefix ("0x+1f" is 31). Leading zeros of any length
    // do not count toward overflow. 4294967295 and 0xffffffff are the largest values accepted.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"12", 12},
        {"+12", 12},
        {"0", 0},
        {"0x1f", 31},
        {"0X1F", 31},
        {"0x+1f", 31},
        {"0xAbC", 0xABC},
        {"4294967295", 4294967295},
        {"0xffffffff", 0xFFFFFFFF},
        {"0000000000000000000004294967295", 4294967295},
        {"0x000000000000000000ffffffff", 0xFFFFFFFF},
        {"007", 7},
    };
    for (const auto& [text, value] : cases) {
        auto number = parse_numeric(text);
        ASSERT_TRUE(number) << text << ": " << number.error().to_string();
        EXPECT_EQ(*number, value) << text;
    }
}

TEST(ParseNumeric, RefusalsRepeatTheTextAsTypedWithTheFirstFaultFromTheLeft) {
    // "0x", "0x+" and "+" leave no digits and are reported as empty. A second sign, or a sign
    // before the prefix, is a digit fault. "1f" fails because there is no prefix, so it is read as
    // decimal. "0b101" fails because there is no binary prefix.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"", EMPTY},
        {"0x", EMPTY},
        {"0X", EMPTY},
        {"0x+", EMPTY},
        {"+", EMPTY},
        {"++1", DIGIT},
        {"0x++1", DIGIT},
        {"+0x10", DIGIT},
        {" 12", DIGIT},
        {"12 ", DIGIT},
        {"1_000", DIGIT},
        {"12h", DIGIT},
        {"0x-1", DIGIT},
        {"-1", DIGIT},
        {"0x12g", DIGIT},
        {"1f", DIGIT},
        {"0b101", DIGIT},
        {"\xEF\xBC\x91", DIGIT},  // a fullwidth digit one
        {"4294967296", LARGE},
        {"0x100000000", LARGE},
        {"99999999999999999999", LARGE},
        // A run of digits that overflows before a stray letter is too large.
        {"99999999999x", LARGE},
        {"0xfffffffffz", LARGE},
    };
    for (const auto& [text, reason] : cases) {
        // The text is echoed exactly as typed, including any prefix, sign or blank.
        EXPECT_EQ(refusal(parse_numeric(text)), "invalid numeric " + text + ": " + std::string(reason)) << text;
    }
}

// Without the flag, the value is reduced modulo 65536: 65539 gives 3 and 0x1028D gives 0x028D.
// With the flag, the low 16 bits are added to 0x028A: 3 gives 0x028D and 49 gives 0x02BB.
TEST(ParsePskeyId, TakesTheLowSixteenBitsAndMapsUserIds) {
    struct Case {
        std::string text;
        bool user;
        std::uint16_t key;
    };
    const std::vector<Case> cases = {
        {"0x028d", false, 0x028D},
        {"0", false, 0},
        {"0x10000", false, 0},
        {"65539", false, 3},
        {"0x1028D", false, 0x028D},
        {"0xffffffff", false, 0xFFFF},
        {"3", true, 0x028D},
        {"0", true, 0x028A},
        {"49", true, 0x02BB},
        {"0x10003", true, 0x028D},
        {"0x10031", true, 0x02BB},
    };
    for (const auto& c : cases) {
        auto key = parse_pskey_id(c.text, c.user);
        ASSERT_TRUE(key) << c.text << ": " << key.error().to_string();
        EXPECT_EQ(*key, c.key) << c.text << (c.user ? " --user" : "");
    }
}

TEST(ParsePskeyId, RefusesUserIdsFromFiftyAndFaultyNumbers) {
    // The user range is judged after truncation, so 0x10032 counts as 50 and is refused. The same
    // 50 without the flag is an ordinary key.
    EXPECT_EQ(refusal(parse_pskey_id("50", true)), "pskey out of user range");
    EXPECT_EQ(refusal(parse_pskey_id("0x10032", true)), "pskey out of user range");
    EXPECT_EQ(refusal(parse_pskey_id("650", true)), "pskey out of user range");
    EXPECT_EQ(refusal(parse_pskey_id("50", false)), "");
    EXPECT_EQ(refusal(parse_pskey_id("0x12g", true)), "invalid numeric 0x12g: invalid digit found in string");
    // to_string prefixes the ArgumentError message with "invalid argument: ".
    EXPECT_EQ(parse_pskey_id("50", true).error().to_string(), "invalid argument: pskey out of user range");
}

TEST(ParsePskeyValue, SplitsAtEveryWhiteSpaceAndReadsHexadecimalWords) {
    using Words = std::vector<std::uint16_t>;
    // White space reaches beyond ASCII: U+3000, U+00A0, U+2028 and U+0085 also split tokens. Empty
    // or all-blank input gives no words rather than a refusal. A token may carry a + sign and
    // leading zeros but no 0x prefix.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"0001 abcd", {0x0001, 0xABCD}},
        {"1\t2\n3", {1, 2, 3}},
        {"\v1\f2\r3 ", {1, 2, 3}},
        {"  1   2  ", {1, 2}},
        {"1\u30002\u00a03\u20284\u0085" "5", {1, 2, 3, 4, 5}},
        {"+ff FFFF 0000000000012", {0xFF, 0xFFFF, 0x12}},
        {"", {}},
        {"   ", {}},
        {"\t\n\u3000", {}},
    };
    for (const auto& [text, words] : cases) {
        auto value = parse_pskey_value(text);
        ASSERT_TRUE(value) << text << ": " << value.error().to_string();
        EXPECT_EQ(*value, words) << text;
    }
}

TEST(ParsePskeyValue, TheFirstFaultyTokenIsReportedAsWritten) {
    // Only the faulty token is named, never the whole value. In "1 zz 10000" parsing stops at zz
    // and never reaches 10000. A lone + counts as an empty number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0x1", "invalid numeric 0x1: invalid digit found in string"},
        {"10000", "invalid numeric 10000: number too large to fit in target type"},
        {"1 zz 10000", "invalid numeric zz: invalid digit found in string"},
        {"1 + 2", "invalid numeric +: cannot parse integer from empty string"},
        {"1 -2", "invalid numeric -2: invalid digit found in string"},
        // U+200B is not White_Space: it stays inside the token.
        {"1\u200b2", "invalid numeric 1\u200b2: invalid digit found in string"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal(parse_pskey_value(text)), message) << text;
    }
}

}  // namespace
}  // namespace qmx::cli
