// qmxcli's PS key rule: the first byte says whether the user flag is given,
// the rest is the id. An accepted id names the low 16 bits of its number, or
// with the flag the user key 650 + id below 50; the numeric rule's refusals
// pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "value_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::cli;
    if (size == 0) {
        return 0;
    }
    const bool user = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto key = parse_pskey_id(text, user);
    const auto number = parse_numeric(text);
    if (!number) {
        if (key || key.error().to_string() != number.error().to_string()) {
            std::abort();
        }
        return 0;
    }
    const auto low = static_cast<std::uint16_t>(*number & 0xFFFF);
    if (!user) {
        if (!key || *key != low) {
            std::abort();
        }
    } else if (low < USER_PSKEY_COUNT) {
        if (!key || *key != USER_PSKEY_BASE + low) {
            std::abort();
        }
    } else if (key || key.error().to_string() != "invalid argument: pskey out of user range") {
        std::abort();
    }
    return 0;
}
