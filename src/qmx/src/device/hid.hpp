#pragma once

// What the two HID transports (SQIF and DSP mode) share: finding and opening
// the first HID device of a vendor and product, and a handle that closes itself.

#include <cstdint>
#include <memory>
#include <string>

#include <hidapi.h>

#include "device/error.hpp"

namespace qmx::device {

struct HidClose {
    void operator()(hid_device* device) const noexcept { hid_close(device); }
};
using HidHandle = std::unique_ptr<hid_device, HidClose>;

// Opens the first entry of hidapi's enumeration of `vendor_id`/`product_id`, by
// its vendor, product and serial number. No entry gives an EnumerationError
// with `not_found`; an entry that does not open gives HIDAPIError NotFound.
Result<HidHandle> open_first_hid(std::uint16_t vendor_id, std::uint16_t product_id, std::string not_found);

}  // namespace qmx::device
