#pragma once

// Strict UTF-8 decoding: overlong forms, surrogates and values above U+10FFFF
// are faults.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qmx::utf8 {

// One UTF-8 sequence read from a text. A bad sequence spans its lead byte and
// the continuation bytes that fitted, up to the first byte that cannot continue
// it; an incomplete one runs into the end of the text.
struct Sequence {
    enum class Status { Valid, Invalid, Incomplete };
    Status status;
    std::size_t length;
    char32_t code_point = 0;
};

// Reads the sequence whose lead byte, at `at`, is not ASCII.
Sequence read_multibyte(std::span<const std::uint8_t> text, std::size_t at);

struct Fault {
    std::size_t index;
    Sequence sequence;
};

// The first bad or incomplete sequence at or after `from`, if any.
std::optional<Fault> first_fault(std::span<const std::uint8_t> text, std::size_t from = 0);

bool is_valid(std::string_view text);

}  // namespace qmx::utf8
