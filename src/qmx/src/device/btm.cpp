/*
 * Opens a device that enumeration found in BTM mode and carries PS-key transactions to it. open
 * finds the vendor interface and its interrupt IN endpoint, reads the DFU descriptor, opens a
 * handle, claims both interfaces, drains stale input and probes the mode key; only then does it
 * give back the BtmDevice. Each PS read or write frames a request with btm::build_request, sends
 * it as a class control transfer to the vendor interface, and reads the answer from the interrupt
 * endpoint into the same buffer. answer_outstanding_ links successive transact calls, so that a
 * failed one is followed by a drain before the next request.
 */
#include "device/btm.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.hpp"

namespace qmx::device {
namespace {

constexpr std::uint8_t VENDOR_CLASS = 0xFF;
constexpr std::uint8_t VENDOR_SUBCLASS = 0x01;
// Host to device, class request, to the device: a PS message or the reset message.
constexpr std::uint8_t PS_REQUEST_TYPE = 0x20;
// Host to device, class request, to an interface.
constexpr std::uint8_t DFU_REQUEST_TYPE = 0x21;
constexpr std::uint8_t DFU_DETACH = 0;

struct VendorInterface {
    std::uint8_t number;
    std::uint8_t endpoint;
};

// The low two bits of bmAttributes are the transfer type; the IN bit of the address gives the
// direction.
bool is_interrupt_in(const libusb_endpoint_descriptor& endpoint) {
    return (endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT &&
           (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
}

// The first setting of class 0xFF, subclass 0x01 with an interrupt IN endpoint,
// and the first such endpoint of it.
Result<VendorInterface> find_vendor_interface(libusb_device* device) {
    // Only the first configuration is searched.
    auto config = first_configuration(device);
    if (!config) {
        return std::move(config).error();
    }
    for (const libusb_interface_descriptor* setting : alt_settings(**config)) {
        if (setting->bInterfaceClass != VENDOR_CLASS || setting->bInterfaceSubClass != VENDOR_SUBCLASS) {
            continue;
        }
        const std::span endpoints(setting->endpoint, setting->bNumEndpoints);
        auto found = std::find_if(endpoints.begin(), endpoints.end(), is_interrupt_in);
        if (found != endpoints.end()) {
            // The address is rebuilt from its endpoint number, the low four bits, with the IN bit
            // set; 0x81 stays 0x81.
            return VendorInterface{setting->bInterfaceNumber,
                                   static_cast<std::uint8_t>(LIBUSB_ENDPOINT_IN | (found->bEndpointAddress & 0x0F))};
        }
    }
    return Error(ErrorKind::DeviceError, "missing BTM interface");
}

}  // namespace

Result<BtmDevice> BtmDevice::open(DeviceRef&& device_ref) {
    // Held in a local, the reference is released on every return, whether open succeeds or fails.
    const DeviceRef device = std::move(device_ref);
    auto vendor = find_vendor_interface(device.get());
    if (!vendor) {
        return std::move(vendor).error();
    }
    auto dfu = DfuDescriptor::find(device.get());
    if (!dfu) {
        return std::move(dfu).error();
    }
    auto handle = UsbHandle::open(device.get());
    if (!handle) {
        return std::move(handle).error();
    }
    // The BtmDevice is built before anything is claimed, so a failed claim, drain or probe
    // destroys it, which releases what was claimed and closes the handle.
    BtmDevice btm(std::move(*handle), *dfu, vendor->number, vendor->endpoint);
    for (std::uint8_t interface : {vendor->number, dfu->interface}) {
        if (auto claimed = btm.handle_.claim(interface); !claimed) {
            return std::move(claimed).error();
        }
    }
    // Draining before the probe keeps input left over from an earlier session from being read as
    // the probe's answer.
    if (auto drained = btm.drain(); !drained) {
        return std::move(drained).error();
    }
    if (!btm.probe()) {
        return Error(ErrorKind::DeviceError, "firmware not operational");
    }
    QMX_DEBUG(btm::LOG_TARGET, "Connected to the device in BTM mode");
    return btm;
}

Result<void> BtmDevice::drain() {
    std::array<std::uint8_t, btm::MESSAGE_BUFFER_SIZE> buffer{};
    // Any failed read ends the drain with success, a time-out after TRANSFER_TIMEOUT_MS being the
    // usual case. Each read that succeeds is logged and discarded, and 128 of them in a row is an
    // error.
    for (std::size_t reads = 0; reads < MAX_DRAIN_READS; ++reads) {
        int received = 0;
        if (libusb_interrupt_transfer(handle_.get(), endpoint_, buffer.data(), static_cast<int>(buffer.size()), &received,
                                      TRANSFER_TIMEOUT_MS) < 0) {
            return {};
        }
        QMX_TRACE(btm::LOG_TARGET, "Flushed [{:x}]",
                  fmt::join(std::span(buffer.data(), static_cast<std::size_t>(received)), ", "));
    }
    return Error(ErrorKind::DeviceError,
                 fmt::format("pending input did not end within {} reads", MAX_DRAIN_READS));
}

Result<void> BtmDevice::send_request(std::span<const std::uint8_t> request) {
    // libusb takes the data pointer as non-const for both directions; an OUT
    // transfer only reads it.
    int rc = libusb_control_transfer(handle_.get(), PS_REQUEST_TYPE, 0, 0, vendor_interface_,
                                     const_cast<std::uint8_t*>(request.data()),
                                     static_cast<std::uint16_t>(request.size()), TRANSFER_TIMEOUT_MS);
    if (rc < 0) {
        return Error::usb(rc);
    }
    return {};
}

Result<std::span<const std::uint8_t>> BtmDevice::transact(std::uint16_t key, btm::MessageBuffer buffer,
                                                         std::size_t length) {
    // Only a previous transaction that ended without a checked answer leads to a drain here.
    if (answer_outstanding_) {
        if (auto drained = drain(); !drained) {
            return std::move(drained).error();
        }
    }
    const std::span<const std::uint8_t> request = buffer.first(length);
    QMX_TRACE(btm::LOG_TARGET, "PS request: [{:x}]", fmt::join(request, ", "));
    // The flag is set before sending, so a failed send, a failed read or a bad answer all leave it
    // set for the next call.
    answer_outstanding_ = true;
    if (auto sent = send_request(request); !sent) {
        return std::move(sent).error();
    }
    int received = 0;
    // The answer overwrites the request in the same buffer, and at most `length` bytes, the
    // request's own length, are read.
    if (int rc = libusb_interrupt_transfer(handle_.get(), endpoint_, buffer.data(), static_cast<int>(length), &received,
                                           TRANSFER_TIMEOUT_MS);
        rc < 0) {
        return Error::usb(rc);
    }
    const std::span<const std::uint8_t> answer = buffer.first(static_cast<std::size_t>(received));
    QMX_TRACE(btm::LOG_TARGET, "PS response: [{:x}]", fmt::join(answer, ", "));
    auto value = btm::check_response(answer, key);
    // Only an answer that passed check_response for this key clears the flag.
    answer_outstanding_ = !value;
    // On success the value is a view into the caller's `buffer`, valid as long as that array.
    return value;
}

Result<std::size_t> BtmDevice::read_pskey(std::uint16_t key, std::span<std::uint16_t> words) {
    // No initialiser is needed, because ps_get_payload fills every byte.
    std::array<std::uint8_t, btm::PS_PAYLOAD_SIZE> payload;
    btm::ps_get_payload(key, payload);
    std::array<std::uint8_t, btm::MESSAGE_BUFFER_SIZE> buffer{};
    // build_request advances sequence_ for every request it frames, even one whose transaction
    // later fails.
    auto length = btm::build_request(sequence_, btm::Operation::Get, btm::PS_VARIABLE_ID, payload, buffer);
    if (!length) {
        return std::move(length).error();
    }
    auto value = transact(key, buffer, *length);
    if (!value) {
        return std::move(value).error();
    }
    // Fails when the answered value has more words than `words` can hold.
    return btm::copy_words(*value, words);
}

Result<void> BtmDevice::write_pskey(std::uint16_t key, std::span<const std::uint16_t> words) {
    std::array<std::uint8_t, btm::PS_PAYLOAD_SIZE> payload;
    if (auto formed = btm::ps_set_payload(key, words, payload); !formed) {
        return formed;
    }
    std::array<std::uint8_t, btm::MESSAGE_BUFFER_SIZE> buffer{};
    auto length = btm::build_request(sequence_, btm::Operation::Set, btm::PS_VARIABLE_ID, payload, buffer);
    if (!length) {
        return std::move(length).error();
    }
    if (auto value = transact(key, buffer, *length); !value) {
        return std::move(value).error();
    }
    return {};
}

bool BtmDevice::probe() {
    // A one-word buffer makes a mode key longer than one word fail in copy_words, so the probe is
    // false.
    std::array<std::uint16_t, 1> mode{};
    auto count = read_pskey(btm::MODE_PSKEY, mode);
    return count && *count == 1 && (mode[0] == 0 || mode[0] == 3);
}

Result<void> BtmDevice::send_reset() {
    std::array<std::uint8_t, btm::MESSAGE_BUFFER_SIZE> buffer{};
    // The empty payload is padded to eight zero bytes by build_request.
    auto length = btm::build_request(sequence_, btm::Operation::Set, btm::RESET_VARIABLE_ID, {}, buffer);
    if (!length) {
        return std::move(length).error();
    }
    // The device restarts on this message and may drop off before the status
    // stage completes, so the transfer's outcome says nothing.
    (void)send_request(std::span(buffer).first(*length));
    return {};
}

Result<void> BtmDevice::detach() {
    QMX_DEBUG(btm::LOG_TARGET, "Issuing a DFU_DETACH request");
    // wValue carries the descriptor's detach time-out and wIndex the DFU interface; there is no
    // data stage.
    if (int rc = libusb_control_transfer(handle_.get(), DFU_REQUEST_TYPE, DFU_DETACH, dfu_.detach_timeout, dfu_.interface,
                                         nullptr, 0, TRANSFER_TIMEOUT_MS);
        rc < 0) {
        return Error::usb(rc);
    }
    // A device whose descriptor says it detaches by itself leaves the bus on its own; any other
    // one is made to leave it by a USB reset of the handle.
    if (!dfu_.will_detach) {
        QMX_DEBUG(btm::LOG_TARGET, "Resetting the USB handle");
        // The device leaves the bus on the reset, which libusb may report as a failure.
        (void)libusb_reset_device(handle_.get());
    }
    return {};
}

}  // namespace qmx::device
