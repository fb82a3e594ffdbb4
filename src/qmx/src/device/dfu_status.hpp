#pragma once

// The answer to DFU_GETSTATUS: the device's status, its poll time-out and its
// state in the USB DFU 1.1 state machine. Pure decoding on byte buffers.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "device/error.hpp"

namespace qmx::device {

enum class DfuState : std::uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    DFUIdle = 2,
    DFUDnloadSync = 3,
    DFUDnbusy = 4,
    DFUDnloadIdle = 5,
    DFUManifestSync = 6,
    DFUManifest = 7,
    DFUManifestWaitReset = 8,
    DFUUploadIdle = 9,
    DFUError = 10,
};

std::string_view name(DfuState state) noexcept;

struct DfuStatus {
    std::chrono::milliseconds poll_timeout{0};
    std::uint8_t status = 0;  // as the device sent it, also when it was cleared since
    DfuState state = DfuState::AppIdle;

    friend bool operator==(const DfuStatus&, const DfuStatus&) = default;
};

namespace dfu {

inline constexpr std::size_t STATUS_LENGTH = 6;

// Decodes a whole status answer: it must be six bytes long and name a state of
// the protocol.
Result<DfuStatus> decode_status(std::span<const std::uint8_t> answer);

// The error for an answer of any length but six bytes.
Error invalid_status_length(std::size_t length);

}  // namespace dfu
}  // namespace qmx::device
