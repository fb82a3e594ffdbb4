#pragma once

// USB devices described by value, and their descriptors as the bytes that the
// kernel's sysfs "descriptors" file holds.

#include <cstdint>
#include <string>
#include <vector>

namespace vdev {

using Bytes = std::vector<std::uint8_t>;

namespace transfer_type {
inline constexpr std::uint8_t Bulk = 2;
inline constexpr std::uint8_t Interrupt = 3;
}  // namespace transfer_type

struct Endpoint {
    std::uint8_t address;
    std::uint8_t attributes = transfer_type::Interrupt;
    std::uint16_t max_packet_size = 64;
    std::uint8_t interval = 1;
};

struct AltSetting {
    std::uint8_t interface_class = 0xFF;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    // Class-specific descriptors that follow the interface descriptor.
    Bytes extra;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    std::uint8_t number;
    std::vector<AltSetting> alt_settings;
};

struct Configuration {
    std::vector<Interface> interfaces;
};

struct UsbDescription {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint16_t bcd_device = 0x0100;
    std::vector<Configuration> configurations{Configuration{}};
    std::string manufacturer = "Bench";
    std::string product = "Virtual device";
    std::string serial = "BENCH0001";
};

// The text of string descriptor `index`: 1 the manufacturer, 2 the product, 3
// the serial number. Null for any other index and for an empty text, which the
// device descriptor then names as index 0 (none).
const std::string* described_string(const UsbDescription& description, std::uint8_t index);

Bytes device_descriptor(const UsbDescription& description);
Bytes configuration_descriptor(const Configuration& configuration, std::uint8_t value);
// The device descriptor followed by every configuration, as sysfs serves them.
Bytes sysfs_descriptors(const UsbDescription& description);

// Upper-case hexadecimal digits without separators, as umockdev reads binary attributes.
std::string hex(const Bytes& bytes);

}  // namespace vdev
