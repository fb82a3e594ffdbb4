#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <hidapi.h>

#include "device/context.hpp"
#include "device/error.hpp"
#include "device/hid.hpp"
#include "device/progress.hpp"

namespace qmx::device {

namespace sqif {

inline constexpr std::string_view LOG_TARGET = "qmx::device::sqif";

inline constexpr std::uint16_t VENDOR_ID = CHIP_VENDOR_ID;
inline constexpr std::uint16_t PRODUCT_ID = 0x1012;

inline constexpr std::uint8_t COMMAND_PROBE = 0;
inline constexpr std::uint8_t COMMAND_RESET = 1;
inline constexpr std::uint8_t COMMAND_ERASE_PARTITION = 2;
inline constexpr std::uint8_t COMMAND_WRITE = 3;
inline constexpr std::uint8_t COMMAND_MANIFEST = 5;

inline constexpr std::uint8_t COMMAND_REPORT_ID = 0x01;
inline constexpr std::uint8_t STATUS_REPORT_ID = 0x02;
inline constexpr std::uint8_t STATUS_DONE = 0;
inline constexpr std::uint8_t STATUS_BUSY = 1;
inline constexpr std::uint8_t STATUS_FAILED = 2;

// Command reports must stay below this length.
inline constexpr std::size_t REPORT_LIMIT = 1024;
// Image bytes per write command: a 1022-byte report with its length prefix.
inline constexpr std::size_t CHUNK_SIZE = 1018;

inline constexpr int STATUS_READ_TIMEOUT_MS = 1000;
inline constexpr std::chrono::milliseconds BUSY_PAUSE{5};
// How long one command may take, from its report to its final status, before
// the device is given up on: generous beside the slowest command, the erase of
// a partition that may span the whole flash.
inline constexpr std::chrono::seconds STATUS_WAIT_LIMIT{300};

}  // namespace sqif

// The connection to the device in SQIF mode, a HID device that programs the
// external flash. Owns its HID handle.
class SqifDevice {
public:
    enum class LengthPrefix : bool { No, Yes };
    enum class WaitForStatus : bool { No, Yes };

    // Opens the first HID device with the SQIF IDs; sends nothing. The context
    // keeps the HID layer initialised for the device's life.
    static Result<SqifDevice> open(const Context& context);

    // Destroying it closes the HID handle.
    SqifDevice(SqifDevice&&) noexcept = default;
    SqifDevice& operator=(SqifDevice&&) noexcept = default;

    Result<void> command(std::uint8_t command, std::span<const std::uint8_t> data, LengthPrefix prefix,
                         WaitForStatus wait);

    // Writes the image an XUV text describes to partition 0 of the flash; the text
    // is checked whole before anything is sent.
    Result<void> flash(std::span<const std::uint8_t> xuv, const ProgressCallback& progress);

private:
    explicit SqifDevice(HidHandle handle) noexcept : handle_(std::move(handle)) {}
    Result<void> wait_for_status(std::uint8_t command, std::chrono::steady_clock::time_point started);

    HidHandle handle_;
};

}  // namespace qmx::device
