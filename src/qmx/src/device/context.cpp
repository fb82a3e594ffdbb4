/*
 * Sets up and tears down the process's access to libusb and hidapi, and walks the USB bus for
 * supported devices. Context::create makes a libusb context of its own, then initialises hidapi
 * once per process, with an atomic flag marking a live Context. Destroying or moving a Context
 * hands both back only once, because a moved-from Context holds a null libusb pointer. DeviceList
 * keeps libusb's list for one enumeration and advances through it. Each device it returns is
 * wrapped in a DeviceRef with its own reference, so it outlives the list.
 */
#include "device/context.hpp"

#include <atomic>

#include <hidapi.h>

#include "log.hpp"

namespace qmx::device {
namespace {

// True exactly while a Context exists: hidapi's initialisation is process-wide.
std::atomic<bool> hid_initialized{false};

}  // namespace

Result<Context> Context::create() {
    libusb_context* usb = nullptr;
    // libusb is set up first and fails with its negative code before hidapi is touched.
    if (int rc = libusb_init(&usb); rc < 0) {
        return Error::usb(rc);
    }
    // A second Context is refused only after its libusb context exists, so that context is exited
    // again and nothing is left behind.
    if (hid_initialized.load()) {
        libusb_exit(usb);
        return Error(HidError::Initialized);
    }
    if (hid_init() != 0) {
        libusb_exit(usb);
        return Error(HidError::General);
    }
    // The flag is set only after hid_init succeeds, so a failed init leaves a later create free to
    // try again.
    hid_initialized.store(true);
    return Context(usb);
}

// The moved-from Context keeps a null pointer, so its destructor's destroy returns early and
// hid_exit runs once.
Context::Context(Context&& other) noexcept : usb_(other.usb_) { other.usb_ = nullptr; }

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        destroy();
        usb_ = other.usb_;
        other.usb_ = nullptr;
    }
    return *this;
}

Context::~Context() { destroy(); }

void Context::destroy() noexcept {
    if (usb_ == nullptr) {
        return;
    }
    libusb_exit(usb_);
    usb_ = nullptr;
    // hidapi's hid_exit cannot fail today; should one ever fail, the HID layer is in
    // an unknown state, so no further Context may be made on top of it.
    if (hid_exit() != 0) {
        QMX_ERROR(LOG_TARGET, "hid_exit failed; the HID layer stays marked as initialised");
        return;
    }
    hid_initialized.store(false);
}

DeviceRef& DeviceRef::operator=(DeviceRef&& other) noexcept {
    if (this != &other) {
        reset();
        // release() empties `other`, so only this object unreferences the device.
        device_ = other.release();
    }
    return *this;
}

libusb_device* DeviceRef::release() noexcept {
    libusb_device* device = device_;
    device_ = nullptr;
    return device;
}

void DeviceRef::reset() noexcept {
    if (device_ != nullptr) {
        libusb_unref_device(device_);
        device_ = nullptr;
    }
}

// A chip-vendor device passes only with class, subclass and protocol all 0; one reporting class
// 0xE0 is rejected, while any class passes for the maker's vendor ID.
bool is_supported(const libusb_device_descriptor& descriptor) noexcept {
    if (descriptor.idVendor == MAKER_VENDOR_ID) {
        return true;
    }
    return descriptor.idVendor == CHIP_VENDOR_ID && descriptor.bDeviceClass == 0 &&
           descriptor.bDeviceSubClass == 0 && descriptor.bDeviceProtocol == 0;
}

Result<DeviceList> DeviceList::open(const Context& context) {
    libusb_device** devices = nullptr;
    // A negative count is a libusb error code, returned in place of a list.
    ssize_t count = libusb_get_device_list(context.usb(), &devices);
    if (count < 0) {
        return Error::usb(static_cast<int>(count));
    }
    return DeviceList(devices, static_cast<std::size_t>(count));
}

DeviceList::DeviceList(DeviceList&& other) noexcept
    : devices_(other.devices_), count_(other.count_), position_(other.position_) {
    // Only devices_ is cleared; the destructor tests that pointer, so the list is freed once.
    other.devices_ = nullptr;
}

DeviceList::~DeviceList() {
    if (devices_ != nullptr) {
        // The 1 drops the list's own reference to each device; references taken by next_supported
        // keep their devices alive after this.
        libusb_free_device_list(devices_, 1);
    }
}

std::optional<SupportedDevice> DeviceList::next_supported() {
    while (position_ < count_) {
        // The position advances before any check, so a device whose descriptor cannot be read, or
        // is unsupported, is skipped for good. Its reference is dropped when `device` goes out of
        // scope.
        DeviceRef device(libusb_ref_device(devices_[position_++]));
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device.get(), &descriptor) != 0) {
            continue;
        }
        if (is_supported(descriptor)) {
            return SupportedDevice{std::move(device), descriptor};
        }
    }
    return std::nullopt;
}

}  // namespace qmx::device
