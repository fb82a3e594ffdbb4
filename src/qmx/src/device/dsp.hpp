#pragma once

// The DSP mode's transport: the device as a HID device whose memory is erased,
// written and read through feature reports, and the memory operations on it.

#include <chrono>
#include <cstdint>
#include <span>

#include <hidapi.h>

#include "device/context.hpp"
#include "device/error.hpp"
#include "device/hid.hpp"
#include "device/progress.hpp"

namespace qmx::device {

namespace dsp {

// How long a command may keep the device busy before the status wait gives up.
// Erasing or writing one sector takes the device well under a second.
inline constexpr std::chrono::seconds STATUS_WAIT_LIMIT{30};
// The pause between two status reads while the device is busy.
inline constexpr std::chrono::milliseconds BUSY_PAUSE{5};

}  // namespace dsp

class DspDevice {
public:
    // Opens the first HID device in DSP mode and checks that it is ready. The
    // context keeps the HID layer initialised.
    static Result<DspDevice> open(const Context& context);

    // Destroying it closes the HID handle.
    DspDevice(DspDevice&&) noexcept = default;
    DspDevice& operator=(DspDevice&&) noexcept = default;

    Result<std::uint32_t> read_status();
    // With `wait`, polls the status until the device is ready.
    Result<void> command(std::uint8_t code, std::uint32_t argument1, std::uint32_t argument2,
                         std::uint32_t argument3, bool wait);
    // Reads buffer.size() bytes (a multiple of 2048) from `address`.
    Result<void> read_sector(std::uint32_t address, std::span<std::uint8_t> buffer);
    // Writes `data` (of even length) at `address`, guarded by its CRC.
    Result<void> write_sector(std::uint32_t address, std::span<const std::uint8_t> data);

    // Carries out an FF image.
    Result<void> flash(std::span<const std::uint8_t> image, const ProgressCallback& progress);
    // Writes raw data; below the protected boundary only a loader image at 0.
    Result<void> write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress);
    Result<void> read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress);

private:
    explicit DspDevice(HidHandle handle) noexcept : handle_(std::move(handle)) {}

    // Writes `data` at `address` sector by sector, reading back partly covered
    // sectors first; adds each sector's share to `done` and reports it.
    Result<void> write_range(std::uint32_t address, std::span<const std::uint8_t> data, std::uint64_t& done,
                             std::uint64_t total, const ProgressCallback& progress);

    HidHandle handle_;
};

}  // namespace qmx::device
