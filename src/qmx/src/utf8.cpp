/*
 * Decodes UTF-8 over byte spans. read_multibyte reads one sequence from its lead byte. first_fault
 * steps over ASCII bytes and calls read_multibyte at every other byte until a sequence is not
 * valid. is_valid views a string's bytes as such a span.
 */
#include "utf8.hpp"

namespace qmx::utf8 {

Sequence read_multibyte(std::span<const std::uint8_t> text, std::size_t at) {
    const std::uint8_t lead = text[at];
    std::size_t length = 0;
    char32_t code_point = 0;
    // The second byte's range is narrower after some leads: it rules out
    // overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Example: lead E0 gives length 3 and a second-byte range of A0 to BF, so the overlong E0 80
    // 80 stops at k = 1 as Invalid, with length 1.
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
        // The length is the bytes left: a lone E2 at the end gives Incomplete, length 1.
        if (at + k == text.size()) {
            return {Sequence::Status::Incomplete, k};
        }
        const std::uint8_t next = text[at + k];
        if (next < low || next > high) {
            return {Sequence::Status::Invalid, k};
        }
        // Each continuation adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        code_point = (code_point << 6) | (next & 0x3Fu);
        // Only the second byte has a narrowed range; later ones take 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return {Sequence::Status::Valid, length, code_point};
}

std::optional<Fault> first_fault(std::span<const std::uint8_t> text, std::size_t from) {
    for (std::size_t at = from; at < text.size();) {
        if (text[at] < 0x80) {
            ++at;
            continue;
        }
        const Sequence sequence = read_multibyte(text, at);
        if (sequence.status != Sequence::Status::Valid) {
            // The fault holds the lead's position and the sequence read there, with its status and
            // length.
            return Fault{at, sequence};
        }
        at += sequence.length;
    }
    return std::nullopt;
}

bool is_valid(std::string_view text) {
    // An empty text has no fault, so it is valid.
    return !first_fault({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qmx::utf8
