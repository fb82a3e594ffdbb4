// qmxcli's PS value rule on any text: an accepted text gives one word per
// token between white space, and the words written back as hexadecimal read
// back to the same words; a refused one names one of its tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "text.hpp"
#include "value_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::cli;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto words = parse_pskey_value(text);
    const auto tokens = qmx::text::split_white_space(text);
    if (!words) {
        const std::string message = words.error().to_string();
        bool names_a_token = false;
        for (const std::string_view token : tokens) {
            names_a_token = names_a_token || message.starts_with("invalid argument: invalid numeric " +
                                                                 std::string(token) + ": ");
        }
        if (!names_a_token) {
            std::abort();
        }
        return 0;
    }
    if (words->size() != tokens.size()) {
        std::abort();
    }
    const auto again = parse_pskey_value(fmt::format("{:04x}", fmt::join(*words, "\u3000")));
    if (!again || *again != *words) {
        std::abort();
    }
    return 0;
}
