/*
 * Speaks to the device in DSP mode through HID feature reports. open finds the device and accepts
 * it only once read_status reports ready. command sends one command report and can poll the status
 * until the device is done. read_sector and write_sector first send a read or write command that
 * does not wait, then move the data in 2048-byte chunks through sector reports with each byte pair
 * exchanged. A write ends with a write-complete command that waits for the device's verdict.
 */
#include "device/dsp.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "clock.hpp"
#include "device/dsp_protocol.hpp"
#include "log.hpp"

namespace qmx::device {

Result<DspDevice> DspDevice::open(const Context&) {
    auto handle = open_first_hid(MAKER_VENDOR_ID, dsp::PRODUCT_ID, "DSP device not found");
    if (!handle) {
        return std::move(handle).error();
    }
    DspDevice device(std::move(*handle));
    auto status = device.read_status();
    // A failed status read and a status other than ready both give the same "device not ready"
    // error; the read error itself is dropped.
    if (!status || *status != dsp::STATUS_READY) {
        return Error(ErrorKind::DeviceError, "device not ready");
    }
    QMX_DEBUG(dsp::LOG_TARGET, "Connected to the device in DSP mode");
    return device;
}

Result<std::uint32_t> DspDevice::read_status() {
    // hidapi expects the report ID in the first byte of the buffer, so the ID is set before the
    // call and checked again afterwards.
    std::array<std::uint8_t, dsp::STATUS_REPORT_SIZE> report{};
    report[0] = dsp::STATUS_REPORT_ID;
    const int n = hid_get_feature_report(handle_.get(), report.data(), report.size());
    if (n == -1) {
        return Error(HidError::Read);
    }
    if (report[0] != dsp::STATUS_REPORT_ID) {
        return Error(ErrorKind::DeviceError, fmt::format("status header error: {:#x}", report[0]));
    }
    if (n < static_cast<int>(dsp::STATUS_REPORT_SIZE)) {
        return Error(ErrorKind::DeviceError,
                     fmt::format("partial status read: {:#x} < {:#x}", n, dsp::STATUS_REPORT_SIZE));
    }
    // The status word is in bytes 2 to 5, in device word order.
    return dsp::decode_word(std::span(report).subspan<2, 4>());
}

Result<void> DspDevice::command(std::uint8_t code, std::uint32_t argument1, std::uint32_t argument2,
                                std::uint32_t argument3, bool wait) {
    const dsp::CommandReport report = dsp::command_report(code, argument1, argument2, argument3);
    const int n = hid_send_feature_report(handle_.get(), report.data(), report.size());
    if (n == -1) {
        return Error(HidError::Write);
    }
    if (n != static_cast<int>(dsp::COMMAND_REPORT_SIZE)) {
        return Error(ErrorKind::DeviceError,
                     fmt::format("partial command write: {:#x} != {:#x}", n, dsp::COMMAND_REPORT_SIZE));
    }
    // read_sector and write_sector do not wait here, because the device expects their sector
    // reports right after the command.
    if (!wait) {
        return {};
    }
    // Any status other than ready or CRC error counts as busy. The deadline is checked only after
    // a status read, so a read always takes place first and its value appears in the time-out
    // message.
    const auto deadline = clock::now() + dsp::STATUS_WAIT_LIMIT;
    while (true) {
        auto status = read_status();
        if (!status) {
            return std::move(status).error();
        }
        if (*status == dsp::STATUS_READY) {
            return {};
        }
        if (*status == dsp::STATUS_CRC_ERROR) {
            return Error(ErrorKind::DeviceError, "command CRC error");
        }
        if (clock::now() >= deadline) {
            return Error(ErrorKind::Timeout,
                         fmt::format("device still busy after {} s (status {:#x})", dsp::STATUS_WAIT_LIMIT.count(),
                                     *status));
        }
        clock::sleep_for(dsp::BUSY_PAUSE);
    }
}

Result<void> DspDevice::read_sector(std::uint32_t address, std::span<std::uint8_t> buffer) {
    // The second argument is the byte count; the third is unused and sent as 0.
    if (auto sent = command(dsp::READ_COMMAND, address, static_cast<std::uint32_t>(buffer.size()), 0, false); !sent) {
        return sent;
    }
    std::array<std::uint8_t, dsp::SECTOR_REPORT_SIZE> report;
    // One report carries up to 2048 bytes after a 2-byte header. For example, 5000 bytes take
    // three reports: 2048, 2048 and 904 bytes.
    for (std::size_t offset = 0; offset < buffer.size(); offset += dsp::SECTOR_REPORT_DATA) {
        // The buffer is cleared on every pass so that the ID byte always goes out set and no bytes
        // from the last report remain.
        report.fill(0);
        report[0] = dsp::SECTOR_REPORT_ID;
        const int n = hid_get_feature_report(handle_.get(), report.data(), report.size());
        if (n == -1) {
            return Error(HidError::Read);
        }
        if (n < static_cast<int>(dsp::SECTOR_REPORT_SIZE)) {
            return Error(ErrorKind::DeviceError,
                         fmt::format("partial sector read: {:#x} < {:#x}", n, dsp::SECTOR_REPORT_SIZE));
        }
        const std::size_t part = std::min(dsp::SECTOR_REPORT_DATA, buffer.size() - offset);
        // The device sends each byte pair exchanged, so swap_pairs turns the data back into buffer
        // order.
        dsp::swap_pairs(buffer.subspan(offset, part), std::span(report).subspan(2, part));
    }
    return {};
}

Result<void> DspDevice::write_sector(std::uint32_t address, std::span<const std::uint8_t> data) {
    // The CRC is taken over the data in buffer order; crc16 itself follows the exchanged order in
    // which the data travels.
    const std::uint16_t crc = dsp::crc16(data);
    const auto length = static_cast<std::uint32_t>(data.size());
    if (auto sent = command(dsp::WRITE_COMMAND, address, length, crc, false); !sent) {
        return sent;
    }
    std::array<std::uint8_t, dsp::SECTOR_REPORT_SIZE> report;
    for (std::size_t offset = 0; offset < data.size(); offset += dsp::SECTOR_REPORT_DATA) {
        const std::size_t part = std::min(dsp::SECTOR_REPORT_DATA, data.size() - offset);
        report.fill(0);
        report[0] = dsp::SECTOR_REPORT_ID;
        // Only `part` bytes are filled, so the end of a short last report stays zero.
        dsp::swap_pairs(std::span(report).subspan(2), data.subspan(offset, part));
        const int n = hid_send_feature_report(handle_.get(), report.data(), report.size());
        if (n == -1) {
            return Error(HidError::Write);
        }
        if (n != static_cast<int>(dsp::SECTOR_REPORT_SIZE)) {
            return Error(ErrorKind::DeviceError,
                         fmt::format("partial sector write: {:#x} != {:#x}", n, dsp::SECTOR_REPORT_SIZE));
        }
    }
    // Write-complete repeats the address, length and CRC, and it is the only step that waits. A
    // CRC mismatch in the device therefore shows up here as "command CRC error".
    return command(dsp::WRITE_COMPLETE_COMMAND, address, length, crc, true);
}

}  // namespace qmx::device
