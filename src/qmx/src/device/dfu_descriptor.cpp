/*
 * Locates and decodes the DFU functional descriptor. find scans the alternate settings of the
 * first configuration for an interface of the application-specific class with the firmware-upgrade
 * subclass and class-specific bytes. It hands those bytes to decode, which checks them and unpacks
 * the timings, the transfer size and the attribute bits.
 */
#include "device/dfu_descriptor.hpp"

#include "bytes.hpp"
#include "device/usb.hpp"

namespace qmx::device {
namespace {

constexpr std::uint8_t APPLICATION_SPECIFIC_CLASS = 0xFE;
constexpr std::uint8_t FIRMWARE_UPGRADE_SUBCLASS = 0x01;

}  // namespace

Result<DfuDescriptor> DfuDescriptor::decode(std::span<const std::uint8_t> extra, std::uint8_t interface) {
    // Extra bytes holding anything beyond the one 9-byte descriptor of type 0x21 are refused, even
    // if a DFU descriptor is among them.
    if (extra.size() != LENGTH || extra[0] != LENGTH || extra[1] != DESCRIPTOR_TYPE) {
        return Error(ErrorKind::DeviceError, "invalid DFU descriptor");
    }
    // bmAttributes: bit 0 download, bit 1 upload, bit 2 manifestation tolerant, bit 3 will detach.
    const std::uint8_t attributes = extra[2];
    DfuDescriptor descriptor;
    // Little-endian fields at offsets 3, 5 and 7; for example, bytes 0x00 0x01 at offset 5 give a
    // transfer size of 256.
    descriptor.detach_timeout = bytes::load_le16(extra, 3);
    descriptor.transfer_size = bytes::load_le16(extra, 5);
    descriptor.dfu_version = bytes::load_le16(extra, 7);
    descriptor.interface = interface;
    descriptor.can_download = (attributes & 0x01) != 0;
    descriptor.can_upload = (attributes & 0x02) != 0;
    descriptor.manifestation_tolerant = (attributes & 0x04) != 0;
    descriptor.will_detach = (attributes & 0x08) != 0;
    return descriptor;
}

Result<DfuDescriptor> DfuDescriptor::find(libusb_device* device) {
    auto config = first_configuration(device);
    if (!config) {
        return std::move(config).error();
    }
    for (const libusb_interface_descriptor* setting : alt_settings(**config)) {
        // Only the first matching setting is decoded; if that fails, later settings are never
        // tried.
        if (setting->bInterfaceClass != APPLICATION_SPECIFIC_CLASS ||
            setting->bInterfaceSubClass != FIRMWARE_UPGRADE_SUBCLASS || setting->extra == nullptr ||
            setting->extra_length <= 0) {
            continue;
        }
        return decode(std::span(setting->extra, static_cast<std::size_t>(setting->extra_length)),
                      setting->bInterfaceNumber);
    }
    return Error(ErrorKind::DeviceError, "missing DFU descriptor");
}

}  // namespace qmx::device
