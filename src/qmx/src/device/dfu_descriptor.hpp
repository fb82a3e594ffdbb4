#pragma once

#include <cstdint>
#include <span>

#include <libusb.h>

#include "device/error.hpp"

namespace qmx::device {

// The USB DFU 1.1 functional descriptor of the device's DFU interface: in BTM
// mode the run-time interface through which the device detaches, in DFU mode
// the interface every DFU request goes to.
struct DfuDescriptor {
    static constexpr std::uint8_t LENGTH = 9;
    static constexpr std::uint8_t DESCRIPTOR_TYPE = 0x21;

    std::uint16_t detach_timeout = 0;  // milliseconds
    std::uint16_t transfer_size = 0;   // bytes per download or upload block
    std::uint16_t dfu_version = 0;     // BCD
    std::uint8_t interface = 0;
    bool can_download = false;
    bool can_upload = false;
    bool manifestation_tolerant = false;
    bool will_detach = false;

    // Decodes the class-specific bytes that follow the interface descriptor of
    // `interface`: they must be exactly one functional descriptor.
    static Result<DfuDescriptor> decode(std::span<const std::uint8_t> extra, std::uint8_t interface);

    // The descriptor of the first DFU interface in the device's first configuration
    // that carries class-specific bytes. Borrows the device.
    static Result<DfuDescriptor> find(libusb_device* device);

    friend bool operator==(const DfuDescriptor&, const DfuDescriptor&) = default;
};

}  // namespace qmx::device
