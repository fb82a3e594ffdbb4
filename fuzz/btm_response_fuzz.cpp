// Answers from the device's firmware: the check must reject anything malformed
// without reading outside the answer, and a value it gives must lie inside it,
// where the PS payload puts it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/btm_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto key = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::span<const std::uint8_t> answer(data + 2, size - 2);
    auto value = qmx::device::btm::check_response(answer, key);
    if (!value) {
        return 0;
    }
    // The value starts behind the 13-byte header and the key, count and reserved words.
    constexpr std::size_t VALUE_OFFSET = 19;
    if (value->data() != answer.data() + VALUE_OFFSET || VALUE_OFFSET + value->size() > answer.size() ||
        value->size() % 2 != 0) {
        std::abort();
    }
    std::uint16_t words[qmx::device::btm::MAX_PS_WORDS];
    (void)qmx::device::btm::copy_words(*value, words);
    return 0;
}
