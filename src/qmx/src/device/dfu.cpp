/*
 * Drives a device's DFU interface through USB control transfers. open finds the functional
 * descriptor, opens and claims the interface, and checks that a status request is answered. Each
 * request resets the cached status known_, and each successful get_status refreshes it.
 * return_to_idle therefore sends nothing when an idle state was just read. download checks the DFU
 * suffix, then sends the payload in transfer_size blocks numbered from 0. It polls after each
 * block until the device takes the next, then sends a zero-length DNLOAD and polls through
 * manifestation. upload reads numbered blocks until a short one and appends a suffix.
 */
#include "device/dfu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "clock.hpp"
#include "log.hpp"

namespace qmx::device {
namespace {

// bmRequestType values: 0x21 is host-to-device, class request, interface recipient; 0xA1 is the
// same in the device-to-host direction.
constexpr std::uint8_t CLASS_INTERFACE_OUT = 0x21;
constexpr std::uint8_t CLASS_INTERFACE_IN = 0xA1;

// bRequest codes of the DFU 1.1 class requests.
constexpr std::uint8_t DNLOAD = 1;
constexpr std::uint8_t UPLOAD = 2;
constexpr std::uint8_t GETSTATUS = 3;
constexpr std::uint8_t CLRSTATUS = 4;
constexpr std::uint8_t ABORT = 6;

// libusb takes its time-out as an unsigned millisecond count, so REQUEST_TIMEOUT becomes 1000.
unsigned int timeout_ms(std::chrono::milliseconds timeout) { return static_cast<unsigned int>(timeout.count()); }

// Lets await_manifestation tell a status poll that merely timed out from other USB failures.
bool is_usb_timeout(const Error& error) {
    const UsbErrorCode* code = error.usb_code();
    return code != nullptr && *code == UsbErrorCode::Timeout;
}

}  // namespace

Result<DfuDevice> DfuDevice::open(DeviceRef&& device, const libusb_device_descriptor& descriptor) {
    // Moving the reference into a local means it is unreferenced when open returns, on every path.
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
    // The claim is made on the handle already held by `opened`, so an early return destroys
    // `opened` and undoes both the claim and the open.
    if (auto claimed = opened.handle_.claim(dfu->interface); !claimed) {
        return std::move(claimed).error();
    }
    // Any failure of this probe, USB or decoding, is reported as one device error, and its own
    // cause is dropped.
    if (!opened.get_status(dfu::REQUEST_TIMEOUT)) {
        return Error(ErrorKind::DeviceError, "DFU not operational");
    }
    QMX_DEBUG(dfu::LOG_TARGET, "Connected to the device in DFU mode");
    return opened;
}

void DfuDevice::usb_reset() noexcept {
    // The device restarts, so no cached state holds any longer.
    known_.reset();
    libusb_reset_device(handle_.get());
}

Result<DfuStatus> DfuDevice::get_status(std::chrono::milliseconds timeout) {
    // Cleared first, so a failed read leaves no stale state cached.
    known_.reset();
    std::array<std::uint8_t, dfu::STATUS_LENGTH> answer{};
    const int received = libusb_control_transfer(handle_.get(), CLASS_INTERFACE_IN, GETSTATUS, 0, dfu_.interface,
                                                 answer.data(), answer.size(), timeout_ms(timeout));
    if (received < 0) {
        return Error::usb(received);
    }
    if (static_cast<std::size_t>(received) != answer.size()) {
        return dfu::invalid_status_length(static_cast<std::size_t>(received));
    }
    // A nonzero bStatus is cleared on the device, but decoding still uses this answer, so the
    // caller still sees the error status.
    if (answer[0] != 0) {
        QMX_WARN(dfu::LOG_TARGET, "Status = {:#x}, clearing", answer[0]);
        if (auto cleared = clear_status(); !cleared) {
            return std::move(cleared).error();
        }
    }
    // If decoding refuses the state, known_ stays empty and the next return_to_idle reads the
    // status again.
    auto status = dfu::decode_status(answer);
    if (status) {
        known_ = *status;
        // The clear leads the device out of dfuERROR into dfuIDLE.
        if (status->status != 0 && status->state == DfuState::DFUError) {
            known_->state = DfuState::DFUIdle;
        }
    }
    return status;
}

Result<void> DfuDevice::clear_status() {
    QMX_DEBUG(dfu::LOG_TARGET, "Clearing status");
    if (const int rc = request_out(CLRSTATUS, 0, {}); rc < 0) {
        return Error::usb(rc);
    }
    return {};
}

int DfuDevice::request_out(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data) {
    known_.reset();
    // libusb copies an OUT control transfer's data before sending it, so the
    // caller's bytes are never written to.
    auto* bytes = const_cast<std::uint8_t*>(data.data());
    // The length fits in 16 bits: a data stage here is either empty or a block of at most
    // transfer_size bytes, itself a 16-bit field.
    return libusb_control_transfer(handle_.get(), CLASS_INTERFACE_OUT, request, value, dfu_.interface, bytes,
                                   static_cast<std::uint16_t>(data.size()), timeout_ms(dfu::REQUEST_TIMEOUT));
}

Result<DfuDevice::Readiness> DfuDevice::return_to_idle() {
    // Right after open, known_ still holds the probe's result, so an idle device needs no further
    // request.
    if (!known_) {
        if (auto status = get_status(dfu::REQUEST_TIMEOUT); !status) {
            return std::move(status).error();
        }
    }
    // Copied, because await_block and abort_transfer both reset known_.
    const DfuStatus found = *known_;
    switch (found.state) {
    case DfuState::DFUIdle:
        return Readiness::Idle;
    case DfuState::DFUDnloadSync:
    case DfuState::DFUDnbusy: {
        // An abort is refused while a block is being written.
        clock::sleep_for(found.poll_timeout);
        auto written = await_block();
        if (written) {
            // The block has been taken and the device sits in dfuDNLOAD-IDLE, which an abort can
            // leave.
            return abort_transfer(DfuState::DFUDnloadIdle);
        }
        // The earlier transfer's failure is not this one's: a block that ended
        // in dfuERROR has had its status cleared, which leads to dfuIDLE.
        if (known_ && known_->state == DfuState::DFUIdle) {
            QMX_DEBUG(dfu::LOG_TARGET, "The block left under way ended: {}", written.error().to_string());
            return Readiness::Idle;
        }
        // Any other outcome, for example a USB failure while polling, is this call's error.
        return std::move(written).error();
    }
    case DfuState::DFUDnloadIdle:
    case DfuState::DFUUploadIdle:
        return abort_transfer(found.state);
    case DfuState::DFUManifestSync:
    case DfuState::DFUManifest: {
        // A manifestation cut short by a restart could leave the firmware half
        // written: it is left to end.
        QMX_DEBUG(dfu::LOG_TARGET, "Waiting for the manifestation under way to end");
        clock::sleep_for(found.poll_timeout);
        auto ended = await_manifestation();
        if (!ended) {
            return std::move(ended).error();
        }
        // dfuIDLE is usable now; dfuMANIFEST-WAIT-RESET needs the restart.
        return *ended == DfuState::DFUIdle ? Readiness::Idle : Readiness::AwaitsReset;
    }
    // The remaining states, such as appIDLE or dfuMANIFEST-WAIT-RESET, cannot be left by any
    // request sent here.
    default:
        QMX_DEBUG(dfu::LOG_TARGET, "No transfer can start in {}", name(found.state));
        return Readiness::AwaitsReset;
    }
}

// `left` serves only the log message.
Result<DfuDevice::Readiness> DfuDevice::abort_transfer(DfuState left) {
    QMX_DEBUG(dfu::LOG_TARGET, "Aborting the transfer left in {}", name(left));
    if (const int rc = request_out(ABORT, 0, {}); rc < 0) {
        return Error::usb(rc);
    }
    // A fresh status read confirms that the abort actually reached dfuIDLE.
    auto status = get_status(dfu::REQUEST_TIMEOUT);
    if (!status) {
        return std::move(status).error();
    }
    if (status->state != DfuState::DFUIdle) {
        return Error(ErrorKind::DeviceError, fmt::format("invalid state after abort: {}", name(status->state)));
    }
    return Readiness::Idle;
}

Result<void> DfuDevice::check_suffix(std::span<const std::uint8_t> file) const {
    // The suffix must name this device's own vendor and product IDs.
    return dfu::check_suffix(file, descriptor_.idVendor, descriptor_.idProduct);
}

void DfuDevice::append_suffix(std::vector<std::uint8_t>& image, std::uint16_t bcd_device) const {
    dfu::append_suffix(image, bcd_device, descriptor_.idVendor, descriptor_.idProduct);
}

Result<void> DfuDevice::download(std::span<const std::uint8_t> file, const ProgressCallback& progress) {
    QMX_DEBUG(dfu::LOG_TARGET, "Downloading image");
    // bitCanDnload from the functional descriptor's attributes.
    if (!dfu_.can_download) {
        return Error(ErrorKind::DeviceError, "download operation not supported");
    }
    if (auto usable = check_transfer_size(); !usable) {
        return std::move(usable).error();
    }
    if (auto checked = check_suffix(file); !checked) {
        return std::move(checked).error();
    }
    // The suffix is checked but never sent; only the bytes before it go to the device.
    const std::span<const std::uint8_t> payload = file.first(file.size() - dfu::SUFFIX_LENGTH);
    report(progress, 0, payload.size());
    QMX_DEBUG(dfu::LOG_TARGET, "Downloading image blocks");
    if (payload.empty()) {
        // With no data blocks at all, the ending zero-length request is still sent, with the
        // number 1.
        return manifest(1);
    }
    std::size_t sent = 0;
    std::size_t blocks = 0;
    while (sent < payload.size()) {
        // Example: a 1000-byte payload with transfer_size 256 goes as blocks 0 to 3 of 256, 256,
        // 256 and 232 bytes; manifest then gets number 4.
        const std::span<const std::uint8_t> block =
            payload.subspan(sent, std::min<std::size_t>(dfu_.transfer_size, payload.size() - sent));
        if (auto written = download_block(static_cast<std::uint16_t>(blocks), block); !written) {
            return std::move(written).error();
        }
        sent += block.size();
        ++blocks;
        report(progress, sent, payload.size());
        // Each block must reach dfuDNLOAD-IDLE before the next is sent.
        if (auto taken = await_block(); !taken) {
            return taken;
        }
    }
    return manifest(static_cast<std::uint16_t>(blocks));
}

Result<void> DfuDevice::await_block() {
    // The deadline runs from the first poll of this block, so it bounds the whole busy period, not
    // each poll.
    const auto busy_since = clock::now();
    for (;;) {
        auto status = get_status(dfu::REQUEST_TIMEOUT);
        if (!status) {
            return std::move(status).error();
        }
        // A nonzero status fails the block even though get_status has already cleared it on the
        // device.
        if (status->status != 0) {
            return Error(ErrorKind::DeviceError, fmt::format("failed block download: {:#x}", status->status));
        }
        if (status->state == DfuState::DFUDnloadIdle) {
            return {};
        }
        // Only dfuDNBUSY keeps polling; any other state, dfuDNLOAD-SYNC included, fails the block.
        if (status->state != DfuState::DFUDnbusy) {
            return Error(ErrorKind::DeviceError, fmt::format("invalid state during download: {}", name(status->state)));
        }
        if (clock::now() - busy_since >= dfu::BLOCK_BUSY_DEADLINE) {
            return Error(ErrorKind::Timeout, "DFU block download timed out");
        }
        // Waits the bwPollTimeout the device asked for before asking again.
        clock::sleep_for(status->poll_timeout);
    }
}

Result<void> DfuDevice::check_transfer_size() const {
    // With MIN_TRANSFER_SIZE at 1, only a transfer size of 0 is refused.
    if (dfu_.transfer_size < dfu::MIN_TRANSFER_SIZE) {
        return Error(ErrorKind::DeviceError, "DFU transfer size is zero");
    }
    return {};
}

Result<void> DfuDevice::download_block(std::uint16_t number, std::span<const std::uint8_t> block) {
    const int written = request_out(DNLOAD, number, block);
    if (written < 0) {
        return Error::usb(written);
    }
    // A short acknowledged write is refused, since the next block number would no longer match the
    // offset.
    if (static_cast<std::size_t>(written) != block.size()) {
        return Error(ErrorKind::DeviceError,
                     fmt::format("partial FW chunk write: {:#x} < {:#x}", written, block.size()));
    }
    return {};
}

Result<void> DfuDevice::manifest(std::uint16_t block) {
    QMX_DEBUG(dfu::LOG_TARGET, "Entering manifestation phase");
    // A DNLOAD with no data tells the device the download is over. Its number follows the last
    // block's.
    if (const int rc = request_out(DNLOAD, block, {}); rc < 0) {
        return Error::usb(rc);
    }
    QMX_DEBUG(dfu::LOG_TARGET, "Device entered manifestation stage, polling");
    auto ended = await_manifestation();
    if (!ended) {
        return std::move(ended).error();
    }
    return {};
}

Result<DfuState> DfuDevice::await_manifestation() {
    const auto started = clock::now();
    for (;;) {
        // Tested before every poll, timed-out ones included, so with 1000 ms poll time-outs, at
        // most about 60 unanswered polls fit.
        if (clock::now() - started >= dfu::MANIFEST_DEADLINE) {
            return Error(ErrorKind::Timeout, "DFU manifest stage timed out");
        }
        auto status = get_status(dfu::REQUEST_TIMEOUT);
        if (!status) {
            // A device busy manifesting may not answer; the time-out itself was the wait, so
            // polling resumes without sleeping.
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
            // The break leaves only the switch; the loop polls again.
            clock::sleep_for(status->poll_timeout);
            break;
        case DfuState::DFUManifestWaitReset:
        case DfuState::DFUIdle:
            // Both end states end the wait; the caller decides whether a restart is still needed.
            return status->state;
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
    // UPLOAD requests bypass request_out, so the cached state is dropped here by hand.
    known_.reset();
    std::vector<std::uint8_t> image;
    // Each block's number goes in wValue, counting from 0.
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
        // Drops the unused room, keeping only what arrived.
        image.resize(start + static_cast<std::size_t>(received));
        // The total is unknown until the short block, so progress reports the bytes read so far as
        // both done and total.
        report(progress, image.size(), image.size());
        // Example: with transfer_size 256, a 600-byte image arrives as 256, 256 and 88 bytes, and
        // the 88 ends it. An image that is an exact multiple ends with a block of 0 bytes.
        if (static_cast<std::size_t>(received) < block_size) {
            break;
        }
    }
    // The suffix carries bcdDevice 0xFFFF and the device's own IDs, so check_suffix accepts the
    // file for a later download to the same device.
    append_suffix(image, dfu::UPLOAD_RELEASE);
    return image;
}

}  // namespace qmx::device
