/*
 * Drives the device in SQIF mode over HID. command sends one command report and may poll for the
 * matching status report. flash parses an XUV text into an image, erases partition 0, writes the
 * image in chunks and then manifests it. Each step waits for its final status before the next, and
 * the first failure ends the sequence. Progress counts bytes of the parsed image, not of the text.
 */
#include "device/sqif.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <hidapi.h>

#include "clock.hpp"
#include "device/sqif_xuv.hpp"
#include "log.hpp"

namespace qmx::device {
namespace {

// Report ID, the command it answers, and the status byte, read as status[0..2].
constexpr std::size_t STATUS_REPORT_SIZE = 3;

}  // namespace

Result<SqifDevice> SqifDevice::open(const Context&) {
    auto handle = open_first_hid(sqif::VENDOR_ID, sqif::PRODUCT_ID, "SQIF device not found");
    if (!handle) {
        return std::move(handle).error();
    }
    QMX_DEBUG(sqif::LOG_TARGET, "Connected to the device in SQIF mode");
    return SqifDevice(std::move(*handle));
}

Result<void> SqifDevice::command(std::uint8_t command, std::span<const std::uint8_t> data, LengthPrefix prefix,
                                 WaitForStatus wait) {
    // Report ID and command, then a big-endian two-byte data length when prefixed.
    const std::size_t header = prefix == LengthPrefix::Yes ? 4 : 2;
    // The report must stay strictly below REPORT_LIMIT: with a prefix, data may hold at most 1019
    // bytes, so a CHUNK_SIZE of 1018 fits.
    if (header + data.size() >= sqif::REPORT_LIMIT) {
        return Error(ErrorKind::InternalError, "payload too large");
    }
    // Zero-filled; only the first `length` bytes are written.
    std::array<std::uint8_t, sqif::REPORT_LIMIT> report{};
    report[0] = sqif::COMMAND_REPORT_ID;
    report[1] = command;
    if (prefix == LengthPrefix::Yes) {
        report[2] = static_cast<std::uint8_t>(data.size() >> 8);
        report[3] = static_cast<std::uint8_t>(data.size() & 0xFF);
    }
    std::copy(data.begin(), data.end(), report.begin() + static_cast<std::ptrdiff_t>(header));
    const std::size_t length = header + data.size();

    // Taken before the write, so the status wait limit counts from the report being sent.
    const auto started = clock::now();
    const int written = hid_write(handle_.get(), report.data(), length);
    if (written == -1) {
        return Error(HidError::Write);
    }
    // hid_write returns the number of bytes it wrote, so a short count becomes a DeviceError
    // rather than a HID error.
    if (static_cast<std::size_t>(written) != length) {
        return Error(ErrorKind::DeviceError, fmt::format("partial HID report write: {:#x} != {:#x}", written, length));
    }
    if (wait == WaitForStatus::No) {
        return {};
    }
    return wait_for_status(command, started);
}

// Reads status reports with a one-second time-out each and ignores any that answer another
// command. On busy it pauses and reads again. The deadline is checked after every read, so it may
// be passed by up to one read time-out or pause.
Result<void> SqifDevice::wait_for_status(std::uint8_t command, clock::TimePoint started) {
    for (;;) {
        std::array<std::uint8_t, STATUS_REPORT_SIZE> status{};
        if (hid_read_timeout(handle_.get(), status.data(), status.size(), sqif::STATUS_READ_TIMEOUT_MS) == -1) {
            return Error(HidError::Read);
        }
        // A time-out leaves the buffer cleared, so it falls through like a report
        // that answers something else.
        if (status[0] == sqif::STATUS_REPORT_ID && status[1] == command) {
            switch (status[2]) {
                case sqif::STATUS_DONE:
                    return {};
                case sqif::STATUS_BUSY:
                    clock::sleep_for(sqif::BUSY_PAUSE);
                    break;
                case sqif::STATUS_FAILED:
                    return Error(ErrorKind::DeviceError, "failed command status");
                default:
                    return Error(ErrorKind::DeviceError, fmt::format("invalid status: {:#x}", status[2]));
            }
        }
        if (clock::now() - started >= sqif::STATUS_WAIT_LIMIT) {
            return Error(ErrorKind::Timeout, fmt::format("no final status for SQIF command {} within {} s", command,
                                                         sqif::STATUS_WAIT_LIMIT.count()));
        }
    }
}

Result<void> SqifDevice::flash(std::span<const std::uint8_t> xuv, const ProgressCallback& progress) {
    auto image = sqif::parse_xuv(xuv);
    if (!image) {
        return std::move(image).error();
    }
    // The size of the parsed image, not of the XUV text.
    const std::uint64_t total = image->size();
    report(progress, 0, total);

    QMX_DEBUG(sqif::LOG_TARGET, "Erasing partition 0");
    static constexpr std::array<std::uint8_t, 1> ERASE_PARTITION_0{0x00};
    if (auto erased = command(sqif::COMMAND_ERASE_PARTITION, ERASE_PARTITION_0, LengthPrefix::No, WaitForStatus::Yes);
        !erased) {
        return erased;
    }

    QMX_DEBUG(sqif::LOG_TARGET, "Writing firmware");
    const std::span<const std::uint8_t> bytes = *image;
    // A 2500-byte image goes out as chunks of 1018, 1018 and 464 bytes. Progress is reported after
    // each chunk's final status.
    for (std::size_t done = 0; done < bytes.size();) {
        const auto chunk = bytes.subspan(done, std::min(sqif::CHUNK_SIZE, bytes.size() - done));
        if (auto written = command(sqif::COMMAND_WRITE, chunk, LengthPrefix::Yes, WaitForStatus::Yes); !written) {
            return written;
        }
        done += chunk.size();
        report(progress, done, total);
    }

    QMX_DEBUG(sqif::LOG_TARGET, "Manifesting firmware");
    static constexpr std::array<std::uint8_t, 1> MANIFEST_ARGUMENT{0x03};
    // Sent only after every chunk has reported done.
    return command(sqif::COMMAND_MANIFEST, MANIFEST_ARGUMENT, LengthPrefix::No, WaitForStatus::Yes);
}

}  // namespace qmx::device
