// Answers from the device's firmware: the check must reject anything malformed
// without reading outside the answer, and a value it gives must lie inside it,
// where the PS payload puts it, and decode to the words stored there.
//
// Input: a mode byte, the requested key (two bytes, little-endian), the answer.
// Two length fields must agree with the answer's size, which random bytes
// almost never do; with bit 0 of the mode byte set the harness writes them
// from the size, so that the checks behind them run too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "device/btm_message.hpp"

namespace {

constexpr std::size_t INPUT_HEADER_SIZE = 3;
constexpr std::size_t HCI_LENGTH_OFFSET = 1;
constexpr std::size_t MESSAGE_LENGTH_OFFSET = 5;
// The value starts behind the 13-byte header and the key, count and reserved words.
constexpr std::size_t VALUE_OFFSET = 19;
constexpr std::uint16_t UNTOUCHED_WORD = 0xA5A5;

void derive_lengths(std::vector<std::uint8_t>& answer) {
    const std::size_t n = answer.size();
    if (n < MESSAGE_LENGTH_OFFSET + 2) {
        return;
    }
    answer[HCI_LENGTH_OFFSET] = static_cast<std::uint8_t>(n - 2);
    qmx::bytes::store_le16(answer, MESSAGE_LENGTH_OFFSET, static_cast<std::uint16_t>((n - 3) / 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace btm = qmx::device::btm;
    if (size < INPUT_HEADER_SIZE) {
        return 0;
    }
    const bool derived = (data[0] & 1) != 0;
    const auto key = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    std::vector<std::uint8_t> answer(data + INPUT_HEADER_SIZE, data + size);
    if (derived) {
        derive_lengths(answer);
    }
    auto value = btm::check_response(answer, key);
    if (!value) {
        return 0;
    }
    const std::size_t count = qmx::bytes::load_le16(answer, VALUE_OFFSET - 4);
    if (answer.size() != answer[HCI_LENGTH_OFFSET] + std::size_t{2} ||
        qmx::bytes::load_le16(answer, VALUE_OFFSET - 6) != key || value->data() != answer.data() + VALUE_OFFSET ||
        value->size() != 2 * count || VALUE_OFFSET + value->size() > answer.size()) {
        std::abort();
    }
    std::vector<std::uint16_t> words(btm::MAX_PS_WORDS, UNTOUCHED_WORD);
    auto copied = btm::copy_words(*value, words);
    if (count > btm::MAX_PS_WORDS) {
        // Too many words for a read: refused, and the buffer left as it was.
        if (copied || std::ranges::any_of(words, [](std::uint16_t w) { return w != UNTOUCHED_WORD; })) {
            std::abort();
        }
        return 0;
    }
    if (!copied || *copied != count) {
        std::abort();
    }
    for (std::size_t i = 0; i < btm::MAX_PS_WORDS; ++i) {
        const std::uint16_t expected = i < count ? qmx::bytes::load_le16(*value, 2 * i) : UNTOUCHED_WORD;
        if (words[i] != expected) {
            std::abort();
        }
    }
    return 0;
}
