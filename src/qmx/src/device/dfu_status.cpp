/*
 * Decodes a DFU GETSTATUS answer into a DfuStatus and gives each DfuState a printable name, looked
 * up in a table by its numeric value.
 */
#include "device/dfu_status.hpp"

#include <array>

#include <fmt/format.h>

namespace qmx::device {
namespace {

// The order must follow DfuState's numeric values, since states are looked up by casting them to
// an index.
constexpr std::array<std::string_view, 11> STATE_NAMES{
    "AppIdle",     "AppDetach",           "DFUIdle",       "DFUDnloadSync", "DFUDnbusy", "DFUDnloadIdle",
    "DFUManifestSync", "DFUManifest", "DFUManifestWaitReset", "DFUUploadIdle", "DFUError",
};

}  // namespace

std::string_view name(DfuState state) noexcept {
    const auto index = static_cast<std::size_t>(state);
    // Values outside the table print as "?".
    return index < STATE_NAMES.size() ? STATE_NAMES[index] : "?";
}

namespace dfu {

Error invalid_status_length(std::size_t length) {
    return Error(ErrorKind::DeviceError, fmt::format("invalid GetStatus response: {:#x}", length));
}

Result<DfuStatus> decode_status(std::span<const std::uint8_t> answer) {
    if (answer.size() != STATUS_LENGTH) {
        return invalid_status_length(answer.size());
    }
    const std::uint8_t state = answer[4];
    // A state byte beyond the table is refused, so the cast below always yields a named state.
    if (state >= STATE_NAMES.size()) {
        return Error(ErrorKind::DeviceError, fmt::format("invalid state: {:#x}", state));
    }
    // bwPollTimeout is 24-bit little-endian in bytes 1 to 3; for example, 0x10 0x27 0x00 gives
    // 10000 ms.
    const std::uint32_t poll_timeout = static_cast<std::uint32_t>(answer[1]) |
                                       static_cast<std::uint32_t>(answer[2]) << 8 |
                                       static_cast<std::uint32_t>(answer[3]) << 16;
    return DfuStatus{std::chrono::milliseconds(poll_timeout), answer[0], static_cast<DfuState>(state)};
}

}  // namespace dfu
}  // namespace qmx::device
