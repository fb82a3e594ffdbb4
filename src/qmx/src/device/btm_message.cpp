/*
 * Frames and checks the PS-key messages that BtmDevice exchanges, every multi-byte field
 * little-endian. ps_get_payload and ps_set_payload form the PS payload (key, word count, words),
 * which build_request wraps in an HCI vendor command header that carries the operation and the
 * caller's sequence number. check_response takes the answer read back, checks each header field in
 * turn, and gives the key's value, which copy_words turns into 16-bit words.
 */
#include "device/btm_message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bytes.hpp"

namespace qmx::device::btm {
namespace {

constexpr std::uint16_t HCI_VENDOR_COMMAND = 0xFC00;
// The shortest payload a request carries; shorter ones are padded with zeros.
constexpr std::size_t MIN_PADDED_PAYLOAD = 8;
constexpr std::uint8_t HCI_VENDOR_EVENT = 0xFF;
constexpr std::uint16_t GET_RESPONSE = 1;
constexpr std::size_t ANSWER_HEADER_SIZE = 13;

Error malformed(std::string message) { return Error(ErrorKind::DeviceError, std::move(message)); }

}  // namespace

Result<std::size_t> build_request(std::uint16_t& sequence, Operation operation, std::uint16_t variable_id,
                                  std::span<const std::uint8_t> payload, MessageBuffer buffer) {
    const std::size_t length = payload.size();
    if (length > MAX_PAYLOAD_SIZE) {
        return Error(ErrorKind::InternalError,
                     fmt::format("payload too large: {:#x} > {:#x}", length, MAX_PAYLOAD_SIZE));
    }
    // The payload length is rounded up to an even count, with a floor of eight: 3 gives 8, 9 gives
    // 10, and 10 stays 10.
    const std::size_t padded = std::max((length + 1) & ~std::size_t{1}, MIN_PADDED_PAYLOAD);
    bytes::store_le16(buffer, 0, HCI_VENDOR_COMMAND);
    // The HCI length byte counts the bytes after offset 2: eleven header bytes plus the padded
    // payload, so 19 for a padded length of 8.
    buffer[2] = static_cast<std::uint8_t>(padded + 11);
    buffer[3] = PACKET_MARKER;
    bytes::store_le16(buffer, 4, static_cast<std::uint16_t>(operation));
    // The message length is given in 16-bit words counted from offset 4: ten header bytes plus the
    // payload, so 9 words for a padded length of 8. padded is even, so the division is exact.
    bytes::store_le16(buffer, 6, static_cast<std::uint16_t>((padded + 10) / 2));
    bytes::store_le16(buffer, 8, sequence);
    bytes::store_le16(buffer, 10, variable_id);
    bytes::store_le16(buffer, 12, 0);
    const auto payload_start = buffer.begin() + REQUEST_HEADER_SIZE;
    std::copy(payload.begin(), payload.end(), payload_start);
    std::fill(payload_start + static_cast<std::ptrdiff_t>(length), payload_start + static_cast<std::ptrdiff_t>(padded),
              std::uint8_t{0});
    // The sequence advances only after a request is framed, and wraps from 0xFFFF to 0.
    ++sequence;
    return REQUEST_HEADER_SIZE + padded;
}

void ps_get_payload(std::uint16_t key, PsPayload payload) {
    std::fill(payload.begin(), payload.end(), 0);
    bytes::store_le16(payload, 0, key);
    // A Get request asks for MAX_PS_WORDS words, the largest value a key can carry.
    bytes::store_le16(payload, 2, static_cast<std::uint16_t>(MAX_PS_WORDS));
}

Result<void> ps_set_payload(std::uint16_t key, std::span<const std::uint16_t> words, PsPayload payload) {
    if (words.size() > MAX_PS_WORDS) {
        return Error(ErrorKind::InvalidArgument,
                     fmt::format("supplied buffer too large: {:#x} > {:#x}", 2 * words.size(), 2 * MAX_PS_WORDS));
    }
    std::fill(payload.begin(), payload.end(), 0);
    bytes::store_le16(payload, 0, key);
    bytes::store_le16(payload, 2, static_cast<std::uint16_t>(words.size()));
    for (std::size_t i = 0; i < words.size(); ++i) {
        bytes::store_le16(payload, PS_PAYLOAD_HEADER_SIZE + 2 * i, words[i]);
    }
    return {};
}

Result<std::span<const std::uint8_t>> check_response(std::span<const std::uint8_t> answer, std::uint16_t key) {
    const std::size_t n = answer.size();
    if (n < ANSWER_HEADER_SIZE) {
        return malformed(fmt::format("response too short: {:#x}", n));
    }
    if (answer[0] != HCI_VENDOR_EVENT) {
        return malformed(fmt::format("invalid header: {:#x} != 0xff", answer[0]));
    }
    // The HCI length byte counts the bytes after the first two.
    if (std::size_t hci_length = answer[1] + std::size_t{2}; hci_length != n) {
        return malformed(fmt::format("invalid HCI length: {:#x} != {:#x}", hci_length, n));
    }
    if (answer[2] != PACKET_MARKER) {
        return malformed(fmt::format("invalid packet marker: {:#x}", answer[2]));
    }
    if (std::uint16_t operation = bytes::load_le16(answer, 3); operation != GET_RESPONSE) {
        return malformed(fmt::format("response operation not GetResp: {:#x}", operation));
    }
    // The word count at offset 3 covers the answer from offset 3 on; for instance, a 29-byte
    // answer needs a count of 13, since 2 × 13 + 3 = 29.
    if (std::size_t message_length = 2 * std::size_t{bytes::load_le16(answer, 5)} + 3; message_length != n) {
        return malformed(fmt::format("invalid message length: {:#x} != {:#x}", message_length, n));
    }
    // The sequence number at offset 7 is not compared: the firmware's numbering is its own.
    if (std::uint16_t variable_id = bytes::load_le16(answer, 9); variable_id != PS_VARIABLE_ID) {
        return malformed(fmt::format("invalid variable ID: {:#x} != {:#x}", variable_id, PS_VARIABLE_ID));
    }
    if (std::uint16_t status = bytes::load_le16(answer, 11); status != 0) {
        return malformed(fmt::format("invalid status: {:#x}", status));
    }
    const std::span<const std::uint8_t> payload = answer.subspan(ANSWER_HEADER_SIZE);
    // The payload needs room for the PS header and at least one word, even when the value it
    // announces is empty.
    if (payload.size() < PS_PAYLOAD_HEADER_SIZE + 2) {
        return malformed(fmt::format("payload too small: {:#x}", payload.size()));
    }
    if (std::uint16_t answered_key = bytes::load_le16(payload, 0); answered_key != key) {
        return malformed(fmt::format("invalid PSKey ID: {:#x} != {:#x}", answered_key, key));
    }
    // The announced word count is turned into bytes; any bytes past the value, such as padding,
    // are ignored.
    const std::size_t value_length = 2 * std::size_t{bytes::load_le16(payload, 2)};
    if (value_length + PS_PAYLOAD_HEADER_SIZE > payload.size()) {
        return malformed(
            fmt::format("invalid PSKey length: {:#x} > {:#x}", value_length + PS_PAYLOAD_HEADER_SIZE, payload.size()));
    }
    // The result views the caller's answer bytes and is valid only as long as they are.
    return payload.subspan(PS_PAYLOAD_HEADER_SIZE, value_length);
}

Result<std::size_t> copy_words(std::span<const std::uint8_t> value, std::span<std::uint16_t> words) {
    // check_response always gives an even byte count, so every byte is copied.
    const std::size_t count = value.size() / 2;
    if (count > words.size()) {
        return Error(ErrorKind::InvalidArgument,
                     fmt::format("supplied buffer too small: {:#x} > {:#x}", count, words.size()));
    }
    for (std::size_t i = 0; i < count; ++i) {
        words[i] = bytes::load_le16(value, 2 * i);
    }
    return count;
}

}  // namespace qmx::device::btm
