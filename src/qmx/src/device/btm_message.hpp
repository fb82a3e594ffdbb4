#pragma once

// PS messages: requests go out as HCI vendor-specific commands, answers come
// back as HCI vendor-specific events. Their framing, the payloads of PS requests
// and the check of answers, pure code on byte buffers; BtmDevice does the I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "device/error.hpp"

namespace qmx::device::btm {

inline constexpr std::string_view LOG_TARGET = "qmx::device::btm";

// Every request is framed into, and every answer read into, a buffer of this size.
inline constexpr std::size_t MESSAGE_BUFFER_SIZE = 256;
inline constexpr std::size_t REQUEST_HEADER_SIZE = 14;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = MESSAGE_BUFFER_SIZE - REQUEST_HEADER_SIZE;  // 242
// PS get and set payloads are always this long, whatever the value's length.
inline constexpr std::size_t PS_PAYLOAD_SIZE = MAX_PAYLOAD_SIZE;
inline constexpr std::size_t PS_PAYLOAD_HEADER_SIZE = 6;
inline constexpr std::size_t MAX_PS_WORDS = (PS_PAYLOAD_SIZE - PS_PAYLOAD_HEADER_SIZE) / 2;  // 118

inline constexpr std::uint16_t PS_VARIABLE_ID = 0x7003;
inline constexpr std::uint16_t RESET_VARIABLE_ID = 0x4001;
// Reads 0 or 3 in BTM mode; writing 5 or 1 sends the device into SQIF or DSP mode.
inline constexpr std::uint16_t MODE_PSKEY = 0x02AD;

inline constexpr std::uint8_t PACKET_MARKER = 0xC2;

enum class Operation : std::uint16_t { Get = 0, Set = 2 };

using MessageBuffer = std::span<std::uint8_t, MESSAGE_BUFFER_SIZE>;
using PsPayload = std::span<std::uint8_t, PS_PAYLOAD_SIZE>;

// Frames a request into `buffer` with the current `sequence` number, which then
// advances (wrapping). Gives the request's length; bytes after it are left as
// they were. A payload too long for the buffer frames nothing and leaves
// `sequence` alone.
Result<std::size_t> build_request(std::uint16_t& sequence, Operation operation, std::uint16_t variable_id,
                                  std::span<const std::uint8_t> payload, MessageBuffer buffer);

// The payload that reads `key`: room for the longest value, zero-filled.
void ps_get_payload(std::uint16_t key, PsPayload payload);

// The payload that writes `words` to `key`; refuses more words than one message holds.
Result<void> ps_set_payload(std::uint16_t key, std::span<const std::uint16_t> words, PsPayload payload);

// Checks an answer to a request for `key` and gives its value bytes, a view
// into `answer`.
Result<std::span<const std::uint8_t>> check_response(std::span<const std::uint8_t> answer, std::uint16_t key);

// Decodes the value bytes of an answer into the first words of `words`, which
// is left untouched when they do not fit. Gives the number of words.
Result<std::size_t> copy_words(std::span<const std::uint8_t> value, std::span<std::uint16_t> words);

}  // namespace qmx::device::btm
