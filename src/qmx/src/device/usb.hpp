#pragma once

// What the two libusb transports (BTM and DFU mode) share: the first
// configuration descriptor of a device, and an open handle that owns its
// claimed interfaces.

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include <libusb.h>

#include "device/error.hpp"

namespace qmx::device {

struct ConfigDescriptorFree {
    void operator()(libusb_config_descriptor* config) const noexcept { libusb_free_config_descriptor(config); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;

// The descriptor of the device's first configuration, whichever is active.
Result<ConfigDescriptor> first_configuration(libusb_device* device);

// Every alternate setting of a configuration: the interfaces in their order, and
// within each interface its settings in theirs.
std::vector<const libusb_interface_descriptor*> alt_settings(const libusb_config_descriptor& config);

// An open libusb handle and the interfaces claimed on it. Destroying it releases
// the claimed interfaces in ascending order (their results ignored) and closes
// the handle.
class UsbHandle {
public:
    static Result<UsbHandle> open(libusb_device* device);

    UsbHandle(UsbHandle&& other) noexcept;
    UsbHandle& operator=(UsbHandle&& other) noexcept;
    UsbHandle(const UsbHandle&) = delete;
    UsbHandle& operator=(const UsbHandle&) = delete;
    ~UsbHandle();

    libusb_device_handle* get() const noexcept { return handle_; }
    Result<void> claim(std::uint8_t interface);

private:
    explicit UsbHandle(libusb_device_handle* handle) noexcept : handle_(handle) {}
    void close() noexcept;

    libusb_device_handle* handle_;
    std::bitset<256> claimed_;
};

}  // namespace qmx::device
