/*
 * Reads numeric and PS-key arguments into values or ArgumentErrors, all through
 * text::parse_unsigned, whose returned reason marks a failure.
 */
#include "value_rules.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace qmx::cli {
namespace {

CliError invalid_numeric(std::string_view as_typed, std::string_view reason) {
    return CliError::argument(fmt::format("invalid numeric {}: {}", as_typed, reason));
}

}  // namespace

// The prefix only picks the base; the error quotes the whole text, prefix included, as typed.
CliResult<std::uint32_t> parse_numeric(std::string_view text) {
    std::string_view digits = text;
    unsigned base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    if (auto reason = qmx::text::parse_unsigned(digits, base, 0xFFFF'FFFF, value)) {
        return invalid_numeric(text, *reason);
    }
    return value;
}

CliResult<std::uint16_t> parse_pskey_id(std::string_view text, bool user) {
    auto number = parse_numeric(text);
    if (!number) {
        return std::move(number).error();
    }
    // The mask comes before the user range check, so "0x1028A" gives key 0x028A, and with user
    // set, "3" gives 0x028A + 3 = 0x028D.
    const auto key = static_cast<std::uint16_t>(*number & 0xFFFF);
    if (!user) {
        return key;
    }
    if (key >= USER_PSKEY_COUNT) {
        return CliError::argument("pskey out of user range");
    }
    return static_cast<std::uint16_t>(USER_PSKEY_BASE + key);
}

CliResult<std::vector<std::uint16_t>> parse_pskey_value(std::string_view text) {
    std::vector<std::uint16_t> words;
    // Each token is read in base 16 up to 0xFFFF. The first bad token fails the whole value, and
    // text with no tokens gives no words.
    for (const std::string_view token : qmx::text::split_white_space(text)) {
        std::uint32_t word = 0;
        if (auto reason = qmx::text::parse_unsigned(token, 16, 0xFFFF, word)) {
            return invalid_numeric(token, *reason);
        }
        words.push_back(static_cast<std::uint16_t>(word));
    }
    return words;
}

}  // namespace qmx::cli
