// qmxcli's numeric rule on any text: an accepted text is an optional 0x or 0X,
// an optional plus sign and digits of the base whose value fits 32 bits, and
// the number is that value; a refused one names the text as typed and one of
// the three reasons.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text.hpp"
#include "value_rules.hpp"

namespace {

bool refused_with_a_reason(std::string_view text, const qmx::cli::CliError& error) {
    const auto* argument = std::get_if<qmx::cli::CliError::ArgumentError>(&error.variant());
    if (argument == nullptr) {
        return false;
    }
    const std::string head = "invalid numeric " + std::string(text) + ": ";
    const std::string_view message = argument->message;
    if (!message.starts_with(head)) {
        return false;
    }
    const std::string_view reason = message.substr(head.size());
    return reason == qmx::text::EMPTY_NUMBER || reason == qmx::text::INVALID_DIGIT ||
           reason == qmx::text::NUMBER_TOO_LARGE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto number = qmx::cli::parse_numeric(text);
    if (!number) {
        if (!refused_with_a_reason(text, number.error())) {
            std::abort();
        }
        return 0;
    }
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint64_t expected = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || expected != *number) {
        std::abort();
    }
    return 0;
}
