#include "device/sqif_xuv.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qmx::device::sqif {
namespace {

using Text = std::span<const std::uint8_t>;

// One UTF-8 sequence read from the text. A bad sequence spans its lead byte and
// the continuation bytes that fitted, up to the first byte that cannot continue
// it; an incomplete one runs into the end of the text.
struct Sequence {
    enum class Status { Valid, Invalid, Incomplete };
    Status status;
    std::size_t length;
    char32_t code_point = 0;
};

Sequence read_multibyte(Text text, std::size_t at) {
    const std::uint8_t lead = text[at];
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
        return {Sequence::Status::Invalid, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k == text.size()) {
            return {Sequence::Status::Incomplete, k};
        }
        const std::uint8_t next = text[at + k];
        if (next < low || next > high) {
            return {Sequence::Status::Invalid, k};
        }
        code_point = (code_point << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {Sequence::Status::Valid, length, code_point};
}

bool is_ascii_white_space(std::uint8_t byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

// The characters with Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Error utf8_error(const Sequence& sequence, std::size_t index) {
    if (sequence.status == Sequence::Status::Incomplete) {
        return Error(ErrorKind::InvalidImage,
                     fmt::format("invalid xuv file: incomplete utf-8 byte sequence from index {}", index));
    }
    return Error(ErrorKind::InvalidImage,
                 fmt::format("invalid xuv file: invalid utf-8 sequence of {} bytes from index {}", sequence.length, index));
}

// The first UTF-8 fault at or after `from`, if any.
std::optional<Error> find_utf8_fault(Text text, std::size_t from) {
    for (std::size_t at = from; at < text.size();) {
        if (text[at] < 0x80) {
            ++at;
            continue;
        }
        const Sequence sequence = read_multibyte(text, at);
        if (sequence.status != Sequence::Status::Valid) {
            return utf8_error(sequence, at);
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string_view view(Text text, std::size_t begin, std::size_t end) {
    return {reinterpret_cast<const char*>(text.data()) + begin, end - begin};
}

// A hexadecimal number with an optional leading plus sign; the reason it was
// refused, or nothing when `value` holds it.
std::optional<std::string_view> parse_hex(std::string_view token, std::uint32_t max, std::uint32_t& value) {
    if (!token.empty() && token.front() == '+') {
        token.remove_prefix(1);
    }
    if (token.empty()) {
        return "cannot parse integer from empty string";
    }
    std::uint64_t number = 0;
    for (const char c : token) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return "invalid digit found in string";
        }
        number = number * 16 + digit;
        if (number > max) {
            return "number too large to fit in target type";
        }
    }
    value = static_cast<std::uint32_t>(number);
    return std::nullopt;
}

Error invalid(std::string message) { return Error(ErrorKind::InvalidImage, std::move(message)); }

// The tokens of one line: the first two, and how many there were.
struct Tokens {
    std::string_view first;
    std::string_view second;
    std::size_t count = 0;

    void add(std::string_view token) {
        if (count == 0) {
            first = token;
        } else if (count == 1) {
            second = token;
        }
        ++count;
    }
};

// Applies one line's tokens to the image; the line's fault otherwise.
std::optional<Error> apply_line(const Tokens& tokens, std::string_view line, std::vector<std::uint8_t>& image) {
    if (tokens.count != 2) {
        return invalid(fmt::format("invalid line: \"{}\"", line));
    }
    const std::string_view address_token = tokens.first;
    if (address_token.front() != '@') {
        return invalid(fmt::format("invalid address: {}", address_token));
    }
    std::uint32_t word_address = 0;
    if (auto reason = parse_hex(address_token.substr(1), 0xFFFF'FFFF, word_address)) {
        return invalid(fmt::format("invalid address {}: {}", address_token, *reason));
    }
    const std::uint64_t offset = std::uint64_t{word_address} * 2;
    std::uint32_t value = 0;
    if (auto reason = parse_hex(tokens.second, 0xFFFF, value)) {
        return invalid(fmt::format("invalid value {}: {}", tokens.second, *reason));
    }
    if (offset < image.size()) {
        return invalid(fmt::format("out of order address: {:#x}", offset));
    }
    // Refused only once the line is otherwise sound, where the zero bytes up to
    // the word would be allocated.
    if (offset + 2 > MAX_XUV_IMAGE_SIZE) {
        return invalid(fmt::format("invalid address {}: beyond the image size limit of {:#x} bytes", address_token,
                                   MAX_XUV_IMAGE_SIZE));
    }
    // The image grows by doubling, yet a jump to a high address allocates just
    // what it needs instead of twice that, and growth never reserves past the
    // size limit.
    const auto end = static_cast<std::size_t>(offset) + 2;
    if (end > image.capacity()) {
        image.reserve(std::min(MAX_XUV_IMAGE_SIZE, std::max(end, 2 * image.capacity())));
    }
    image.resize(end - 2);
    image.push_back(static_cast<std::uint8_t>(value >> 8));
    image.push_back(static_cast<std::uint8_t>(value & 0xFF));
    return std::nullopt;
}

// Splits the line that starts at `at` into tokens, checking its UTF-8 on the
// way, and leaves `at` on the line feed that ends it or at the end of the text.
std::optional<Error> split_line(Text text, std::size_t& at, Tokens& tokens) {
    const std::size_t end = text.size();
    for (;;) {
        // White space before the next token.
        while (at < end) {
            const std::uint8_t byte = text[at];
            if (byte == '\n') {
                return std::nullopt;
            }
            if (byte < 0x80) {
                if (!is_ascii_white_space(byte)) {
                    break;
                }
                ++at;
                continue;
            }
            const Sequence sequence = read_multibyte(text, at);
            if (sequence.status != Sequence::Status::Valid) {
                return utf8_error(sequence, at);
            }
            if (!is_white_space(sequence.code_point)) {
                break;
            }
            at += sequence.length;
        }
        if (at == end) {
            return std::nullopt;
        }
        // The token, up to the next white space.
        const std::size_t token_begin = at;
        while (at < end) {
            const std::uint8_t byte = text[at];
            if (byte > ' ' && byte < 0x80) {
                ++at;
                continue;
            }
            if (byte < 0x80) {
                if (byte == '\n' || is_ascii_white_space(byte)) {
                    break;
                }
                ++at;
                continue;
            }
            const Sequence sequence = read_multibyte(text, at);
            if (sequence.status != Sequence::Status::Valid) {
                return utf8_error(sequence, at);
            }
            if (is_white_space(sequence.code_point)) {
                break;
            }
            at += sequence.length;
        }
        tokens.add(view(text, token_begin, at));
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> parse_xuv(Text text) {
    std::vector<std::uint8_t> image;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t line_begin = at;
        Tokens tokens;
        if (auto fault = split_line(text, at, tokens)) {
            return *std::move(fault);
        }
        const std::size_t line_end = at;
        ++at;
        if (tokens.count == 0) {
            continue;
        }
        std::size_t shown_end = line_end;
        if (text[shown_end - 1] == '\r') {
            --shown_end;
        }
        if (auto fault = apply_line(tokens, view(text, line_begin, shown_end), image)) {
            // A text that is not UTF-8 is refused as such, wherever the fault lies.
            if (auto utf8_fault = find_utf8_fault(text, line_end)) {
                return *std::move(utf8_fault);
            }
            return *std::move(fault);
        }
    }
    return image;
}

}  // namespace qmx::device::sqif
