#pragma once

// Rules shared by every parser of text that comes from outside (XUV files,
// command-line values, the log filter): reading UTF-8, Unicode's White_Space
// set, and unsigned numbers with the reasons they are refused for. One
// definition of each, so that the parsers cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qmx::text {

// One UTF-8 sequence read from a text. A bad sequence spans its lead byte and
// the continuation bytes that fitted, up to the first byte that cannot continue
// it; an incomplete one runs into the end of the text.
struct Utf8Sequence {
    enum class Status { Valid, Invalid, Incomplete };
    Status status;
    std::size_t length;
    char32_t code_point = 0;
};

// The sequence whose lead byte, at `at`, is 0x80 or above.
inline Utf8Sequence read_multibyte(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 0;
    char32_t code_point = 0;
    // The second byte's range is narrower after some leads: it rules out
    // overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {Utf8Sequence::Status::Invalid, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k == text.size()) {
            return {Utf8Sequence::Status::Incomplete, k};
        }
        const auto next = static_cast<std::uint8_t>(text[at + k]);
        if (next < low || next > high) {
            return {Utf8Sequence::Status::Invalid, k};
        }
        code_point = (code_point << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {Utf8Sequence::Status::Valid, length, code_point};
}

inline Utf8Sequence read_multibyte(std::span<const std::uint8_t> bytes, std::size_t at) {
    return read_multibyte(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), at);
}

// The character at `at`, ASCII or not.
inline Utf8Sequence read_utf8(std::string_view text, std::size_t at) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte < 0x80) {
        return {Utf8Sequence::Status::Valid, 1, byte};
    }
    return read_multibyte(text, at);
}

inline bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = read_utf8(text, at);
        if (sequence.status != Utf8Sequence::Status::Valid) {
            return false;
        }
        at += sequence.length;
    }
    return true;
}

// The characters with Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of the White_Space character at `at`, or 0 when there is none
// there. Bytes that are not UTF-8 are never white space.
inline std::size_t white_space_at(std::string_view text, std::size_t at) {
    const Utf8Sequence sequence = read_utf8(text, at);
    const bool white = sequence.status == Utf8Sequence::Status::Valid && is_white_space(sequence.code_point);
    return white ? sequence.length : 0;
}

// The length of the character (or undecodable bytes) at `at`.
inline std::size_t character_length_at(std::string_view text, std::size_t at) {
    return read_utf8(text, at).length;
}

// The text without White_Space at either end.
inline std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = white_space_at(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    // The end of the text is found going forwards: UTF-8 cannot be read backwards
    // without knowing where its sequences start.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const std::size_t length = white_space_at(text, at);
        if (length == 0) {
            at += character_length_at(text, at);
            end = at;
        } else {
            at += length;
        }
    }
    return text.substr(begin, end - begin);
}

// The tokens between runs of White_Space, in order; no empty ones.
inline std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t length = white_space_at(text, at); length != 0) {
            at += length;
            continue;
        }
        const std::size_t begin = at;
        while (at < text.size() && white_space_at(text, at) == 0) {
            at += character_length_at(text, at);
        }
        tokens.push_back(text.substr(begin, at - begin));
    }
    return tokens;
}

// Why a number was refused.
inline constexpr std::string_view EMPTY_NUMBER = "cannot parse integer from empty string";
inline constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view NUMBER_TOO_LARGE = "number too large to fit in target type";

// Reads `token` as an unsigned number in base 10 or 16 after one optional
// leading plus sign. The first fault from the left decides. Gives the reason
// the token was refused, or nothing when `value` holds the number.
inline std::optional<std::string_view> parse_unsigned(std::string_view token, unsigned base, std::uint32_t max,
                                                      std::uint32_t& value) {
    if (!token.empty() && token.front() == '+') {
        token.remove_prefix(1);
    }
    if (token.empty()) {
        return EMPTY_NUMBER;
    }
    std::uint64_t number = 0;
    for (const char c : token) {
        unsigned digit = base;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        }
        if (digit >= base) {
            return INVALID_DIGIT;
        }
        number = number * base + digit;
        if (number > max) {
            return NUMBER_TOO_LARGE;
        }
    }
    value = static_cast<std::uint32_t>(number);
    return std::nullopt;
}

}  // namespace qmx::text
