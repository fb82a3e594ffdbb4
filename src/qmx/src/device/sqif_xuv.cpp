#include "device/sqif_xuv.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "text.hpp"

namespace qmx::device::sqif {
namespace {

using Text = std::span<const std::uint8_t>;

using text::Utf8Sequence;

bool is_ascii_white_space(std::uint8_t byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

Error utf8_error(const Utf8Sequence& sequence, std::size_t index) {
    if (sequence.status == Utf8Sequence::Status::Incomplete) {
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
        const Utf8Sequence sequence = text::read_multibyte(text, at);
        if (sequence.status != Utf8Sequence::Status::Valid) {
            return utf8_error(sequence, at);
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string_view view(Text text, std::size_t begin, std::size_t end) {
    return {reinterpret_cast<const char*>(text.data()) + begin, end - begin};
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
    if (auto reason = text::parse_unsigned(address_token.substr(1), 16, 0xFFFF'FFFF, word_address)) {
        return invalid(fmt::format("invalid address {}: {}", address_token, *reason));
    }
    const std::uint64_t offset = std::uint64_t{word_address} * 2;
    std::uint32_t value = 0;
    if (auto reason = text::parse_unsigned(tokens.second, 16, 0xFFFF, value)) {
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
            const Utf8Sequence sequence = text::read_multibyte(text, at);
            if (sequence.status != Utf8Sequence::Status::Valid) {
                return utf8_error(sequence, at);
            }
            if (!text::is_white_space(sequence.code_point)) {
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
            const Utf8Sequence sequence = text::read_multibyte(text, at);
            if (sequence.status != Utf8Sequence::Status::Valid) {
                return utf8_error(sequence, at);
            }
            if (text::is_white_space(sequence.code_point)) {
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
