/*
 * Tests the BTM message functions against hand-built bytes: the framing of requests into a buffer,
 * the PS-key get and set payloads, the checks an answer must pass, and the copying of its value
 * into words. Buffers start filled with UNTOUCHED so that each test can tell which bytes a
 * function wrote, and field16 reads the little-endian 16-bit fields that the assertions compare.
 * failure_of reduces an answer check to "accepted" or its message, asserting along the way that
 * each refusal is a DeviceError.
 */
#include "device/btm_message.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qmx::device {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using Buffer = std::array<std::uint8_t, btm::MESSAGE_BUFFER_SIZE>;

constexpr std::uint8_t UNTOUCHED = 0xAA;

Buffer untouched_buffer() {
    Buffer buffer;
    buffer.fill(UNTOUCHED);
    return buffer;
}

std::uint16_t field16(const Buffer& buffer, std::size_t offset) {
    return static_cast<std::uint16_t>(buffer[offset] | buffer[offset + 1] << 8);
}

struct FramingCase {
    std::size_t payload_length;
    std::size_t padded_length;
};

TEST(BtmFraming, PadsThePayloadToAnEvenLengthOfAtLeastEight) {
    // The padding goes to an even length of at least eight, and the header fields derive from it.
    // For payload 9, padded is 10, the request is 24 bytes, byte 2 is 10 + 11 = 21, and the field
    // at 6 is (10 + 10) / 2 = 10.
    const FramingCase cases[] = {{0, 8}, {1, 8}, {9, 10}, {10, 10}, {242, 242}};
    for (const auto& [payload_length, padded] : cases) {
        SCOPED_TRACE(payload_length);
        Bytes payload(payload_length);
        std::iota(payload.begin(), payload.end(), std::uint8_t{1});
        Buffer buffer = untouched_buffer();
        std::uint16_t sequence = 0x0102;

        auto length = btm::build_request(sequence, btm::Operation::Set, 0x7003, payload, buffer);

        ASSERT_TRUE(length) << length.error().to_string();
        EXPECT_EQ(*length, 14 + padded);
        EXPECT_THAT(std::span(buffer).first(4),
                    ElementsAre(0x00, 0xFC, static_cast<std::uint8_t>(padded + 11), 0xC2));
        EXPECT_EQ(field16(buffer, 4), 2);
        EXPECT_EQ(field16(buffer, 6), (padded + 10) / 2);
        EXPECT_EQ(field16(buffer, 8), 0x0102);
        EXPECT_EQ(field16(buffer, 10), 0x7003);
        EXPECT_EQ(field16(buffer, 12), 0);
        EXPECT_THAT(std::span(buffer).subspan(14, payload_length), ElementsAreArray(payload));
        // The bytes between the payload and the padded length must be zero, and none past the
        // request may change.
        EXPECT_TRUE(std::all_of(buffer.begin() + 14 + static_cast<std::ptrdiff_t>(payload_length),
                                buffer.begin() + 14 + static_cast<std::ptrdiff_t>(padded),
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(buffer.begin() + 14 + static_cast<std::ptrdiff_t>(padded), buffer.end(),
                                [](std::uint8_t b) { return b == UNTOUCHED; }));
        EXPECT_EQ(sequence, 0x0103);
    }
}

TEST(BtmFraming, RefusesAPayloadLongerThanTheBufferHolds) {
    const Bytes payload(243, 0x11);
    Buffer buffer = untouched_buffer();
    std::uint16_t sequence = 7;

    auto length = btm::build_request(sequence, btm::Operation::Get, 0x7003, payload, buffer);

    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().kind(), ErrorKind::InternalError);
    // 0xf3 is the 243-byte payload and 0xf2 the largest allowed. A refusal leaves the counter and
    // every byte of the buffer as they were.
    EXPECT_EQ(length.error().message(), "payload too large: 0xf3 > 0xf2");
    EXPECT_EQ(sequence, 7);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == UNTOUCHED; }));
}

TEST(BtmFraming, TheCounterWrapsAndAdvancesOncePerRequestWhateverTheVariable) {
    std::uint16_t sequence = 0xFFFF;
    Buffer first{};
    Buffer second{};
    // 0xFFFF is written first, then the counter wraps to 0, so one counter serves both variables
    // and both operations.
    ASSERT_TRUE(btm::build_request(sequence, btm::Operation::Get, btm::PS_VARIABLE_ID, {}, first));
    ASSERT_TRUE(btm::build_request(sequence, btm::Operation::Set, btm::RESET_VARIABLE_ID, {}, second));
    EXPECT_EQ(field16(first, 8), 0xFFFF);
    EXPECT_EQ(field16(second, 8), 0x0000);
    EXPECT_EQ(sequence, 1);
}

TEST(BtmFraming, TheResetMessageIsTwentyTwoBytes) {
    std::uint16_t sequence = 0x1234;
    Buffer buffer = untouched_buffer();
    auto length = btm::build_request(sequence, btm::Operation::Set, btm::RESET_VARIABLE_ID, {}, buffer);
    ASSERT_TRUE(length);
    // Twenty-two bytes are 14 of header plus an empty payload padded to eight zeros. Byte 2 is 8 +
    // 11 = 0x13, the field at 6 is 9, and the counter 0x1234 appears low byte first.
    EXPECT_THAT(std::span(buffer).first(*length),
                ElementsAre(0x00, 0xFC, 0x13, 0xC2, 0x02, 0x00, 0x09, 0x00, 0x34, 0x12, 0x01, 0x40, 0x00, 0x00, 0, 0,
                            0, 0, 0, 0, 0, 0));
}

TEST(BtmPayload, AGetAsksForTheLongestValue) {
    std::array<std::uint8_t, btm::PS_PAYLOAD_SIZE> payload;
    payload.fill(UNTOUCHED);
    btm::ps_get_payload(0x028D, payload);
    // The key 0x028D comes low byte first, then a word count of 0x76 = 118, the most a set
    // carries; the rest of the payload is zero.
    EXPECT_THAT(std::span(payload).first(6), ElementsAre(0x8D, 0x02, 0x76, 0x00, 0x00, 0x00));
    EXPECT_TRUE(std::all_of(payload.begin() + 6, payload.end(), [](std::uint8_t b) { return b == 0; }));

    Buffer buffer{};
    std::uint16_t sequence = 0;
    auto length = btm::build_request(sequence, btm::Operation::Get, btm::PS_VARIABLE_ID, payload, buffer);
    ASSERT_TRUE(length);
    // This payload frames to 256 bytes. That is 14 + 242, so byte 2 is 242 + 11 = 0xFD and the
    // field at 6 is (242 + 10) / 2 = 126.
    EXPECT_EQ(*length, 256);
    EXPECT_EQ(buffer[2], 0xFD);
    EXPECT_EQ(field16(buffer, 6), 0x007E);
}

TEST(BtmPayload, ASetCarriesUpTo118Words) {
    std::array<std::uint8_t, btm::PS_PAYLOAD_SIZE> payload;
    payload.fill(UNTOUCHED);
    std::vector<std::uint16_t> words(118);
    std::iota(words.begin(), words.end(), std::uint16_t{0x0100});

    ASSERT_TRUE(btm::ps_set_payload(0x02AD, words, payload));
    // The payload holds the key, the count 118, two zero bytes, then the words from offset 6, low
    // byte first. That makes 6 + 118 * 2 = 242 bytes, the last two holding 0x0100 + 117 = 0x0175.
    EXPECT_THAT(std::span(payload).first(8), ElementsAre(0xAD, 0x02, 118, 0, 0, 0, 0x00, 0x01));
    EXPECT_THAT(std::span(payload).last(2), ElementsAre(0x75, 0x01));

    // An empty set rewrites the whole payload, clearing the words the previous set left.
    ASSERT_TRUE(btm::ps_set_payload(0x02AD, {}, payload));
    EXPECT_THAT(std::span(payload).first(4), ElementsAre(0xAD, 0x02, 0, 0));
    EXPECT_TRUE(std::all_of(payload.begin() + 4, payload.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(BtmPayload, ASetOfMoreThan118WordsIsRefused) {
    std::array<std::uint8_t, btm::PS_PAYLOAD_SIZE> payload;
    payload.fill(UNTOUCHED);
    const std::vector<std::uint16_t> words(119);
    auto formed = btm::ps_set_payload(0x02AD, words, payload);
    ASSERT_FALSE(formed);
    EXPECT_EQ(formed.error().kind(), ErrorKind::InvalidArgument);
    // The sizes are in bytes: 119 words are 0xee = 238, over the 0xec = 236 of 118 words.
    EXPECT_EQ(formed.error().message(), "supplied buffer too large: 0xee > 0xec");
}

// A well-formed 21-byte answer for key 0x02ad holding the one word 3.
const Bytes good_answer{0xFF, 0x13, 0xC2, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x70, 0x00, 0x00,
                        0xAD, 0x02, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00};

Result<std::span<const std::uint8_t>> check(const Bytes& answer) {
    return btm::check_response(answer, btm::MODE_PSKEY);
}

std::string failure_of(const Bytes& answer) {
    auto value = check(answer);
    if (value) {
        return "accepted";
    }
    EXPECT_EQ(value.error().kind(), ErrorKind::DeviceError);
    return std::string(value.error().message());
}

TEST(BtmAnswerCheck, AcceptsAWellFormedAnswerAndGivesAViewOfItsValue) {
    auto value = check(good_answer);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(value->data(), good_answer.data() + 19);
    EXPECT_EQ(value->size(), 2);
}

TEST(BtmAnswerCheck, IgnoresTheSequenceNumber) {
    Bytes answer = good_answer;
    // Bytes 7 and 8 hold the sequence number, which the check does not compare.
    answer[7] = 0xEF;
    answer[8] = 0xBE;
    EXPECT_EQ(failure_of(answer), "accepted");
}

struct Malformation {
    std::size_t offset;
    std::uint8_t byte;
    const char* message;
};

// One fault per check, in the order the checks run; each breaks only its own field.
const Malformation malformations[] = {
    {0, 0xFE, "invalid header: 0xfe != 0xff"},
    {1, 0x14, "invalid HCI length: 0x16 != 0x15"},
    {2, 0xC3, "invalid packet marker: 0xc3"},
    {3, 0x02, "response operation not GetResp: 0x2"},
    {5, 0x0A, "invalid message length: 0x17 != 0x15"},
    {10, 0x40, "invalid variable ID: 0x4003 != 0x7003"},
    {12, 0x01, "invalid status: 0x100"},
    {13, 0xAE, "invalid PSKey ID: 0x2ae != 0x2ad"},
    {15, 0x02, "invalid PSKey length: 0xa > 0x8"},
};

// Worked from good_answer: byte 1 plus 2 must equal the size (0x14 + 2 = 0x16 against 21). The
// word count at 5, times 2 plus 3, must equal it too (10 * 2 + 3 = 0x17). The six header bytes of
// the value plus 2 per word must fit the 8 bytes after offset 13 (6 + 2 * 2 = 10).
TEST(BtmAnswerCheck, EachMalformedFieldHasItsMessage) {
    for (const Malformation& m : malformations) {
        SCOPED_TRACE(m.message);
        Bytes answer = good_answer;
        answer[m.offset] = m.byte;
        EXPECT_EQ(failure_of(answer), m.message);
    }
}

TEST(BtmAnswerCheck, TheEarliestFailingCheckIsReported) {
    Bytes answer = good_answer;
    // Faults are added from the last check back to the first, so each new fault is earlier than
    // all those present, and its message must replace the previous one's. After them all, cutting
    // to 12 bytes shows that the size check comes before even the header byte.
    for (auto m = std::rbegin(malformations); m != std::rend(malformations); ++m) {
        answer[m->offset] = m->byte;
        EXPECT_EQ(failure_of(answer), m->message);
    }
    answer.resize(12);
    EXPECT_EQ(failure_of(answer), "response too short: 0xc");
}

TEST(BtmAnswerCheck, LengthsAtTheirLimits) {
    // Twelve bytes are too short, while the thirteen of header_only pass the size check and fail
    // on the empty payload.
    EXPECT_EQ(failure_of(Bytes(good_answer.begin(), good_answer.begin() + 12)), "response too short: 0xc");
    EXPECT_EQ(failure_of(Bytes{}), "response too short: 0x0");

    const Bytes header_only{0xFF, 0x0B, 0xC2, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x70, 0x00, 0x00};
    EXPECT_EQ(failure_of(header_only), "payload too small: 0x0");

    // The longest answer, 118 words in a 242-byte payload.
    Bytes longest(255, 0);
    std::copy_n(good_answer.begin(), 13, longest.begin());
    // Each length field agrees with 255 bytes: 255 - 2 = 253, 126 * 2 + 3 = 255, and 6 + 118 * 2 =
    // 242 = 255 - 13. That leaves a value of 236 bytes.
    longest[1] = 253;
    longest[5] = 126;
    longest[13] = 0xAD;
    longest[14] = 0x02;
    longest[15] = 118;
    auto value = check(longest);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 236);
}

TEST(BtmAnswerCheck, ACountOfZeroGivesAnEmptyValue) {
    Bytes answer = good_answer;
    answer[15] = 0;
    auto value = check(answer);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->empty());

    std::array<std::uint16_t, 2> words{0x1111, 0x2222};
    // An empty value copies nothing and leaves every word as it was.
    auto count = btm::copy_words(*value, words);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    EXPECT_THAT(words, ElementsAre(0x1111, 0x2222));
}

TEST(BtmWords, TheValueGoesToTheFirstWordsOfTheBuffer) {
    const Bytes value{0x34, 0x12, 0xCD, 0xAB};
    std::array<std::uint16_t, 3> words{0, 0, 0x5555};
    auto count = btm::copy_words(value, words);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2);
    // Byte pairs are read low byte first, and the words past the value keep their contents.
    EXPECT_THAT(words, ElementsAre(0x1234, 0xABCD, 0x5555));
}

TEST(BtmWords, ABufferTooSmallIsLeftUntouched) {
    const Bytes value{0x34, 0x12, 0xCD, 0xAB};
    std::array<std::uint16_t, 1> words{0x5555};
    auto count = btm::copy_words(value, words);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), ErrorKind::InvalidArgument);
    // Both counts are in words: 2 needed and 1 available. Nothing is written on a refusal.
    EXPECT_EQ(count.error().message(), "supplied buffer too small: 0x2 > 0x1");
    EXPECT_EQ(words[0], 0x5555);
}

}  // namespace
}  // namespace qmx::device
