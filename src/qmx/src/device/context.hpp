#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <libusb.h>

#include "device/error.hpp"

namespace qmx::device {

// The device layer's own records; each mode logs under a target of its own below it.
inline constexpr std::string_view LOG_TARGET = "qmx::device";

// The maker's USB vendor ID: its devices are supported whatever their class.
inline constexpr std::uint16_t MAKER_VENDOR_ID = 0x3A51;
// The chip vendor whose class-0 devices (the SQIF loader among them) are supported too.
inline constexpr std::uint16_t CHIP_VENDOR_ID = 0x0A12;

// The process's access to both USB stacks: a libusb context of its own and the
// process-wide HID initialisation. At most one exists at a time; it must
// outlive every device opened through it.
class Context {
public:
    static Result<Context> create();

    Context(Context&& other) noexcept;
    Context& operator=(Context&& other) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    libusb_context* usb() const noexcept { return usb_; }

private:
    explicit Context(libusb_context* usb) noexcept : usb_(usb) {}
    void destroy() noexcept;

    libusb_context* usb_ = nullptr;
};

// One reference to a libusb device, released on destruction unless handed on
// with release().
class DeviceRef {
public:
    DeviceRef() = default;
    // Takes over a reference the caller already holds.
    explicit DeviceRef(libusb_device* device) noexcept : device_(device) {}
    DeviceRef(DeviceRef&& other) noexcept : device_(other.release()) {}
    DeviceRef& operator=(DeviceRef&& other) noexcept;
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
    ~DeviceRef() { reset(); }

    libusb_device* get() const noexcept { return device_; }
    libusb_device* release() noexcept;
    void reset() noexcept;

private:
    libusb_device* device_ = nullptr;
};

struct SupportedDevice {
    DeviceRef device;
    libusb_device_descriptor descriptor;
};

bool is_supported(const libusb_device_descriptor& descriptor) noexcept;

// The bus as libusb listed it for one enumeration attempt.
class DeviceList {
public:
    static Result<DeviceList> open(const Context& context);

    DeviceList(DeviceList&& other) noexcept;
    DeviceList& operator=(DeviceList&&) = delete;
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ~DeviceList();

    // The next device after the current position that passes the supported-device
    // filter, with a reference of its own; nothing at the end of the list.
    std::optional<SupportedDevice> next_supported();

private:
    DeviceList(libusb_device** devices, std::size_t count) noexcept : devices_(devices), count_(count) {}

    libusb_device** devices_;
    std::size_t count_;
    std::size_t position_ = 0;
};

}  // namespace qmx::device
