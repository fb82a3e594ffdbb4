#pragma once

// The transport of DFU mode: the device's USB DFU 1.1 interface, opened,
// claimed and proved to answer; its class requests, status reads, and the
// image download and upload built from them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <libusb.h>

#include "device/context.hpp"
#include "device/dfu_descriptor.hpp"
#include "device/dfu_status.hpp"
#include "device/dfu_suffix.hpp"
#include "device/error.hpp"
#include "device/progress.hpp"
#include "device/usb.hpp"

namespace qmx::device {

namespace dfu {

// Time-out of every DFU request but the detach, and of the status probe.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{1000};
// How long manifestation may take, tested before every status poll.
inline constexpr std::chrono::seconds MANIFEST_DEADLINE{60};
// How long one download block may keep the device busy, tested before every
// repeated status poll of that block.
inline constexpr std::chrono::seconds BLOCK_BUSY_DEADLINE{60};
// The smallest block size that download and upload accept: a payload cannot be
// split into blocks of 0 bytes, and an upload would never see a short block. A
// device whose DFU descriptor gives less is refused before any block is sent.
inline constexpr std::uint16_t MIN_TRANSFER_SIZE = 1;
// The bcdDevice of the suffix appended to an uploaded image.
inline constexpr std::uint16_t UPLOAD_RELEASE = 0xFFFF;

}  // namespace dfu

class DfuDevice {
public:
    // Where the device stands for the next transfer.
    enum class Readiness {
        Idle,         // in dfuIDLE: a download or an upload starts from its first block
        AwaitsReset,  // only a restart brings it back to dfuIDLE (after a manifestation, the USB reset)
    };

    // Opens the device that enumeration found in DFU mode, claims its DFU
    // interface and proves that it answers a status request. Takes over the
    // device reference and releases it in every outcome.
    static Result<DfuDevice> open(DeviceRef&& device, const libusb_device_descriptor& descriptor);

    // Destroying it releases the claimed interfaces in ascending order, then
    // closes the handle.
    DfuDevice(DfuDevice&&) noexcept = default;
    DfuDevice& operator=(DfuDevice&&) noexcept = default;

    libusb_device_handle* handle() const noexcept { return handle_.get(); }
    const libusb_device_descriptor& descriptor() const noexcept { return descriptor_; }
    const DfuDescriptor& dfu() const noexcept { return dfu_; }

    // Reads the status; an error status is cleared on the device before the
    // status is given (or its state refused).
    Result<DfuStatus> get_status(std::chrono::milliseconds timeout);
    // Restarts the device through its handle; the device leaves the bus.
    void usb_reset() noexcept;
    // Brings the device back to dfuIDLE from whatever an earlier transfer left
    // there, on this handle or in an earlier run, so that no transfer continues
    // another: a download or an upload under way is aborted (a block still
    // being written first ends; one that ends failed leaves the device idle,
    // and its failure is not this handle's), a manifestation under way is
    // waited for.
    // Sends nothing when the last status read found the device idle and nothing
    // has been sent since.
    Result<Readiness> return_to_idle();

    Result<void> check_suffix(std::span<const std::uint8_t> file) const;
    void append_suffix(std::vector<std::uint8_t>& image, std::uint16_t bcd_device) const;

    // Writes a whole DFU file's payload block by block, then manifests it.
    Result<void> download(std::span<const std::uint8_t> file, const ProgressCallback& progress);
    // Starts manifestation with the request numbered `block` and waits for its end.
    Result<void> manifest(std::uint16_t block);
    // Reads the device's image until a short block and gives it as a DFU file.
    Result<std::vector<std::uint8_t>> upload(const ProgressCallback& progress);

private:
    DfuDevice(UsbHandle handle, const libusb_device_descriptor& descriptor, const DfuDescriptor& dfu)
        : handle_(std::move(handle)), descriptor_(descriptor), dfu_(dfu) {}
    Result<void> check_transfer_size() const;
    // A class request to the device with `data` as its data stage (none when
    // empty); gives libusb's result.
    int request_out(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data);
    Result<void> download_block(std::uint16_t number, std::span<const std::uint8_t> block);
    // Polls the status after a block until the device takes the next one.
    Result<void> await_block();
    // Polls the status until manifestation ends; gives the state it ends in.
    Result<DfuState> await_manifestation();
    Result<Readiness> abort_transfer(DfuState left);
    Result<void> clear_status();

    UsbHandle handle_;
    libusb_device_descriptor descriptor_{};
    DfuDescriptor dfu_;
    // What the last status read found, while nothing that moves the device
    // from that state has been sent since; a cleared error counts as dfuIDLE.
    std::optional<DfuStatus> known_;
};

}  // namespace qmx::device
