#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <libusb.h>

#include "device/btm_message.hpp"
#include "device/context.hpp"
#include "device/dfu_descriptor.hpp"
#include "device/error.hpp"
#include "device/usb.hpp"

namespace qmx::device {

// The transport of a device in BTM mode: PS-key messages over the vendor
// interface (class requests out, answers on its interrupt IN endpoint), and
// the detach into DFU mode over the DFU run-time interface.
class BtmDevice {
public:
    // Every transfer's time-out.
    static constexpr unsigned int TRANSFER_TIMEOUT_MS = 100;
    // A device that still has input pending after this many reads at open, or
    // before a request that follows an unanswered one, is taken to send for ever:
    // it is not opened, or the request is not sent.
    static constexpr std::size_t MAX_DRAIN_READS = 128;

    // Opens a device that enumeration found in BTM mode: claims both interfaces,
    // drains pending input and proves that the firmware answers. Takes over the
    // caller's reference to `device` and drops it before returning.
    static Result<BtmDevice> open(DeviceRef&& device);

    // Destroying it releases the claimed interfaces in ascending order and
    // closes the handle.
    BtmDevice(BtmDevice&&) noexcept = default;
    BtmDevice& operator=(BtmDevice&&) noexcept = default;

    // Sends the `length`-byte request framed in `buffer` (by btm::build_request)
    // and reads the answer into the same buffer. Gives the value of an answer
    // that passed the checks for `key`, a view into `buffer`. After a transaction
    // that got no such answer, drains pending input first.
    Result<std::span<const std::uint8_t>> transact(std::uint16_t key, btm::MessageBuffer buffer, std::size_t length);
    // Reads `key` into the first words of `words`; gives how many were read.
    Result<std::size_t> read_pskey(std::uint16_t key, std::span<std::uint16_t> words);
    Result<void> write_pskey(std::uint16_t key, std::span<const std::uint16_t> words);
    // Whether the mode PS key reads as a BTM device's must: one word, 0 or 3.
    bool probe();
    // Restarts the device; whether it took the message is not known.
    Result<void> send_reset();
    // Sends the device into DFU mode.
    Result<void> detach();

    std::uint16_t sequence() const noexcept { return sequence_; }
    const DfuDescriptor& dfu() const noexcept { return dfu_; }
    std::uint8_t vendor_interface() const noexcept { return vendor_interface_; }
    std::uint8_t endpoint() const noexcept { return endpoint_; }

private:
    BtmDevice(UsbHandle handle, const DfuDescriptor& dfu, std::uint8_t vendor_interface,
              std::uint8_t endpoint) noexcept
        : handle_(std::move(handle)), dfu_(dfu), vendor_interface_(vendor_interface), endpoint_(endpoint) {}

    Result<void> drain();
    Result<void> send_request(std::span<const std::uint8_t> request);

    UsbHandle handle_;
    std::uint16_t sequence_ = 0;
    // The last transaction ended without an answer that passed the checks: its
    // own answer may still come (answers carry no sequence number the host
    // compares), and must not be taken for the next request's.
    bool answer_outstanding_ = false;
    DfuDescriptor dfu_;
    std::uint8_t vendor_interface_;
    std::uint8_t endpoint_;
};

}  // namespace qmx::device
