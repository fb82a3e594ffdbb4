/*
 * Wraps libusb: reads a device's first configuration, lists its interfaces' alternate settings,
 * and keeps an open handle. The handle records the interfaces it claimed, so that close releases
 * them before closing the handle. Moves hand over both the handle and that record and leave the
 * source empty.
 */
#include "device/usb.hpp"

#include <utility>

namespace qmx::device {

Result<ConfigDescriptor> first_configuration(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(device, 0, &config); rc < 0) {
        return Error::usb(rc);
    }
    return ConfigDescriptor(config);
}

// The pointers point into `config` and stay valid only as long as it does.
std::vector<const libusb_interface_descriptor*> alt_settings(const libusb_config_descriptor& config) {
    std::vector<const libusb_interface_descriptor*> settings;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int alt = 0; alt < interface.num_altsetting; ++alt) {
            settings.push_back(&interface.altsetting[alt]);
        }
    }
    return settings;
}

Result<UsbHandle> UsbHandle::open(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    if (int rc = libusb_open(device, &handle); rc < 0) {
        return Error::usb(rc);
    }
    return UsbHandle(handle);
}

UsbHandle::UsbHandle(UsbHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), claimed_(std::exchange(other.claimed_, {})) {}

UsbHandle& UsbHandle::operator=(UsbHandle&& other) noexcept {
    if (this != &other) {
        // Releases and closes this handle first, so its claimed interfaces are not lost when the
        // other's are taken over.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        claimed_ = std::exchange(other.claimed_, {});
    }
    return *this;
}

UsbHandle::~UsbHandle() { close(); }

Result<void> UsbHandle::claim(std::uint8_t interface) {
    if (int rc = libusb_claim_interface(handle_, interface); rc < 0) {
        return Error::usb(rc);
    }
    // Recorded only after a successful claim, so close releases only interfaces that were claimed.
    claimed_.set(interface);
    return {};
}

void UsbHandle::close() noexcept {
    // A moved-from or already-closed handle does nothing, so the destructor may run after close or
    // a move.
    if (handle_ == nullptr) {
        return;
    }
    for (std::size_t interface = 0; interface < claimed_.size(); ++interface) {
        if (claimed_.test(interface)) {
            libusb_release_interface(handle_, static_cast<int>(interface));
        }
    }
    claimed_.reset();
    libusb_close(std::exchange(handle_, nullptr));
}

}  // namespace qmx::device
