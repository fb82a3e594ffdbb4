#include "device/dfu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "clock.hpp"
#include "log.hpp"

namespace qmx::device {
namespace {

constexpr std::uint8_t CLASS_INTERFACE_OUT = 0x21;
constexpr std::uint8_t CLASS_INTERFACE_IN = 0xA1;

constexpr std::uint8_t DNLOAD = 1;
constexpr std::uint8_t UPLOAD = 2;
constexpr std::uint8_t GETSTATUS = 3;
constexpr std::uint8_t CLRSTATUS = 4;

unsigned int timeout_ms(std::chrono::milliseconds timeout) { return static_cast<unsigned int>(timeout.count()); }

bool is_usb_timeout(const Error& error) {
    const UsbErrorCode* code = error.usb_code();
    return code != nullptr && *code == UsbErrorCode::Timeout;
}

}  // namespace

Result<DfuDevice> DfuDevice::open(DeviceRef&& device, const libusb_device_descriptor& descriptor) {
    const DeviceRef owned = std::move(device);
    auto dfu = DfuDescriptor::find(owned.get());
    if (!dfu) {
        return std::move(dfu).error();
    }
    auto handle = UsbHandle::open(owned.get());
    if (!handle) {
        return std::move(handle).error();
    }
    DfuDevice opened(std::move(*handle), descriptor, *dfu);
    if (auto claimed = opened.handle_.claim(dfu->interface); !claimed) {
        return std::move(claimed).error();
    }
    if (!opened.get_status(dfu::REQUEST_TIMEOUT)) {
        return Error(ErrorKind::DeviceError, "DFU not operational");
    }
    QMX_DEBUG(dfu::LOG_TARGET, "Connected to the device in DFU mode");
    return opened;
}

void DfuDevice::usb_reset() noexcept { libusb_reset_device(handle_.get()); }

Result<DfuStatus> DfuDevice::get_status(std::chrono::milliseconds timeout) {
    std::array<std::uint8_t, dfu::STATUS_LENGTH> answer{};
    const int received = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_IN, GETSTATUS, 0, dfu_.interface,
                                                 answer.data(), answer.size(), timeout_ms(timeout));
    if (received < 0) {
        return Error::usb(received);
    }
    if (static_cast<std::size_t>(received) != answer.size()) {
        return dfu::invalid_status_length(static_cast<std::size_t>(received));
    }
    if (answer[0] != 0) {
        QMX_WARN(dfu::LOG_TARGET, "Status = {:#x}, clearing", answer[0]);
        if (auto cleared = clear_status(); !cleared) {
            return std::move(cleared).error();
        }
    }
    return dfu::decode_status(answer);
}

Result<void> DfuDevice::clear_status() {
    QMX_DEBUG(dfu::LOG_TARGET, "Clearing status");
    const int rc = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_OUT, CLRSTATUS, 0, dfu_.interface, nullptr, 0,
                                           timeout_ms(dfu::REQUEST_TIMEOUT));
    if (rc < 0) {
        return Error::usb(rc);
    }
    return {};
}

Result<void> DfuDevice::check_suffix(std::span<const std::uint8_t> file) const {
    return dfu::check_suffix(file, descriptor_.idVendor, descriptor_.idProduct);
}

void DfuDevice::append_suffix(std::vector<std::uint8_t>& image, std::uint16_t bcd_device) const {
    dfu::append_suffix(image, bcd_device, descriptor_.idVendor, descriptor_.idProduct);
}

Result<void> DfuDevice::download(std::span<const std::uint8_t> file, const ProgressCallback& progress) {
    QMX_DEBUG(dfu::LOG_TARGET, "Downloading image");
    if (!dfu_.can_download) {
        return Error(ErrorKind::DeviceError, "download operation not supported");
    }
    if (auto usable = check_transfer_size(); !usable) {
        return std::move(usable).error();
    }
    if (auto checked = check_suffix(file); !checked) {
        return std::move(checked).error();
    }
    const std::span<const std::uint8_t> payload = file.first(file.size() - dfu::SUFFIX_LENGTH);
    report(progress, 0, payload.size());
    QMX_DEBUG(dfu::LOG_TARGET, "Downloading image blocks");
    if (payload.empty()) {
        return manifest(1);
    }
    std::size_t sent = 0;
    std::size_t blocks = 0;
    while (sent < payload.size()) {
        const std::span<const std::uint8_t> block =
            payload.subspan(sent, std::min<std::size_t>(dfu_.transfer_size, payload.size() - sent));
        if (auto written = download_block(static_cast<std::uint16_t>(blocks), block); !written) {
            return std::move(written).error();
        }
        sent += block.size();
        ++blocks;
        report(progress, sent, payload.size());
        const auto busy_since = clock::now();
        for (;;) {
            auto status = get_status(dfu::REQUEST_TIMEOUT);
            if (!status) {
                return std::move(status).error();
            }
            if (status->status != 0) {
                return Error(ErrorKind::DeviceError, fmt::format("failed block download: {:#x}", status->status));
            }
            if (status->state == DfuState::DFUDnloadIdle) {
                break;
            }
            if (status->state != DfuState::DFUDnbusy) {
                return Error(ErrorKind::DeviceError,
                             fmt::format("invalid state during download: {}", name(status->state)));
            }
            if (clock::now() - busy_since >= dfu::BLOCK_BUSY_DEADLINE) {
                return Error(ErrorKind::Timeout, "DFU block download timed out");
            }
            clock::sleep_for(status->poll_timeout);
        }
    }
    return manifest(static_cast<std::uint16_t>(blocks));
}

Result<void> DfuDevice::check_transfer_size() const {
    if (dfu_.transfer_size < dfu::MIN_TRANSFER_SIZE) {
        return Error(ErrorKind::DeviceError, "DFU transfer size is zero");
    }
    return {};
}

Result<void> DfuDevice::download_block(std::uint16_t number, std::span<const std::uint8_t> block) {
    // libusb copies an OUT control transfer's data before sending it, so the
    // caller's bytes are never written to.
    auto* data = const_cast<std::uint8_t*>(block.data());
    const int written = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_OUT, DNLOAD, number, dfu_.interface, data,
                                                static_cast<std::uint16_t>(block.size()),
                                                timeout_ms(dfu::REQUEST_TIMEOUT));
    if (written < 0) {
        return Error::usb(written);
    }
    if (static_cast<std::size_t>(written) != block.size()) {
        return Error(ErrorKind::DeviceError,
                     fmt::format("partial FW chunk write: {:#x} < {:#x}", written, block.size()));
    }
    return {};
}

Result<void> DfuDevice::manifest(std::uint16_t block) {
    QMX_DEBUG(dfu::LOG_TARGET, "Entering manifestation phase");
    const int rc = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_OUT, DNLOAD, block, dfu_.interface, nullptr, 0,
                                           timeout_ms(dfu::REQUEST_TIMEOUT));
    if (rc < 0) {
        return Error::usb(rc);
    }
    QMX_DEBUG(dfu::LOG_TARGET, "Device entered manifestation stage, polling");
    const auto started = clock::now();
    for (;;) {
        if (clock::now() - started >= dfu::MANIFEST_DEADLINE) {
            return Error(ErrorKind::Timeout, "DFU manifest stage timed out");
        }
        auto status = get_status(dfu::REQUEST_TIMEOUT);
        if (!status) {
            if (is_usb_timeout(status.error())) {
                QMX_DEBUG(dfu::LOG_TARGET, "Manifestation still in progress");
                continue;
            }
            return std::move(status).error();
        }
        if (status->status != 0) {
            return Error(ErrorKind::DeviceError, fmt::format("manifestation failed: {:#x}", status->status));
        }
        switch (status->state) {
        case DfuState::DFUManifestSync:
        case DfuState::DFUManifest:
            clock::sleep_for(status->poll_timeout);
            break;
        case DfuState::DFUManifestWaitReset:
        case DfuState::DFUIdle:
            return {};
        default:
            return Error(ErrorKind::DeviceError,
                         fmt::format("invalid state during download: {}", name(status->state)));
        }
    }
}

Result<std::vector<std::uint8_t>> DfuDevice::upload(const ProgressCallback& progress) {
    QMX_DEBUG(dfu::LOG_TARGET, "Uploading image");
    if (!dfu_.can_upload) {
        return Error(ErrorKind::DeviceError, "upload operation not supported");
    }
    if (auto usable = check_transfer_size(); !usable) {
        return std::move(usable).error();
    }
    const std::size_t block_size = dfu_.transfer_size;
    std::vector<std::uint8_t> image;
    for (std::size_t block = 0;; ++block) {
        // Received straight into the image; resize grows the capacity
        // geometrically. The room kept for the suffix spares the whole image a
        // last reallocation when the suffix is appended.
        const std::size_t start = image.size();
        image.resize(start + block_size + dfu::SUFFIX_LENGTH);
        const int received = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_IN, UPLOAD,
                                                     static_cast<std::uint16_t>(block), dfu_.interface,
                                                     image.data() + start, dfu_.transfer_size,
                                                     timeout_ms(dfu::REQUEST_TIMEOUT));
        if (received < 0) {
            return Error::usb(received);
        }
        image.resize(start + static_cast<std::size_t>(received));
        report(progress, image.size(), image.size());
        if (static_cast<std::size_t>(received) < block_size) {
            break;
        }
    }
    append_suffix(image, dfu::UPLOAD_RELEASE);
    return image;
}

}  // namespace qmx::device
