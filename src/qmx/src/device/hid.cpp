/*
 * Opens the first HID device that hidapi enumerates for a vendor and product, by its IDs and
 * serial number. A unique_ptr deleter frees the enumeration list on each return.
 */
#include "device/hid.hpp"

namespace qmx::device {
namespace {

struct EnumerationFree {
    void operator()(hid_device_info* list) const noexcept { hid_free_enumeration(list); }
};

}  // namespace

Result<HidHandle> open_first_hid(std::uint16_t vendor_id, std::uint16_t product_id, std::string not_found) {
    const std::unique_ptr<hid_device_info, EnumerationFree> list(hid_enumerate(vendor_id, product_id));
    if (!list) {
        return Error(ErrorKind::EnumerationError, std::move(not_found));
    }
    HidHandle handle(hid_open(list->vendor_id, list->product_id, list->serial_number));
    if (!handle) {
        return Error(HidError::NotFound);
    }
    return handle;
}

}  // namespace qmx::device
