/*
 * Builds the byte forms of a UsbDescription: the 18-byte device descriptor, each configuration
 * descriptor followed by its interface, class-specific and endpoint descriptors, their
 * concatenation as sysfs serves it, and the upper-case hexadecimal text umockdev reads. Every
 * 16-bit field goes through put16.
 */
#include "descriptors.hpp"

#include <iterator>

#include <fmt/format.h>

namespace vdev {
namespace {

// Low byte first, as USB descriptors require: 0x0200 becomes 00 02.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

const std::string* described_string(const UsbDescription& description, std::uint8_t index) {
    // Indexed from 1, so index 2 reads texts[1], the product.
    const std::string* texts[] = {&description.manufacturer, &description.product, &description.serial};
    if (index < 1 || index > std::size(texts) || texts[index - 1]->empty()) {
        return nullptr;
    }
    return texts[index - 1];
}

Bytes device_descriptor(const UsbDescription& d) {
    // Length 18 and descriptor type 1. The fields pushed below add up to exactly 18 bytes, with 64
    // as the control endpoint's maximum packet size.
    Bytes out{18, 1};
    put16(out, 0x0200);
    out.insert(out.end(), {d.device_class, d.device_subclass, d.device_protocol, 64});
    put16(out, d.vendor_id);
    put16(out, d.product_id);
    put16(out, d.bcd_device);
    for (std::uint8_t index : {1, 2, 3}) {
        out.push_back(described_string(d, index) != nullptr ? index : 0);
    }
    out.push_back(static_cast<std::uint8_t>(d.configurations.size()));
    return out;
}

Bytes configuration_descriptor(const Configuration& configuration, std::uint8_t value) {
    // The total length at bytes 2 and 3 is filled in once everything is appended. The interface
    // count counts Interface entries, not alternate settings.
    Bytes out{9, 2, 0, 0, static_cast<std::uint8_t>(configuration.interfaces.size()), value, 0, 0x80, 50};
    for (const Interface& interface : configuration.interfaces) {
        for (std::size_t alt = 0; alt < interface.alt_settings.size(); ++alt) {
            const AltSetting& setting = interface.alt_settings[alt];
            // Each alternate setting gets its own interface descriptor, numbered by its place in
            // alt_settings, and its extra bytes sit between that descriptor and its endpoints.
            out.insert(out.end(), {9, 4, interface.number, static_cast<std::uint8_t>(alt),
                                   static_cast<std::uint8_t>(setting.endpoints.size()), setting.interface_class,
                                   setting.interface_subclass, setting.interface_protocol, 0});
            out.insert(out.end(), setting.extra.begin(), setting.extra.end());
            for (const Endpoint& endpoint : setting.endpoints) {
                out.insert(out.end(), {7, 5, endpoint.address, endpoint.attributes});
                put16(out, endpoint.max_packet_size);
                out.push_back(endpoint.interval);
            }
        }
    }
    // One interface with one setting, one endpoint and no extra bytes gives 9 + 9 + 7 = 25, so
    // bytes 2 and 3 become 25 and 0.
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

Bytes sysfs_descriptors(const UsbDescription& description) {
    Bytes out = device_descriptor(description);
    for (std::size_t i = 0; i < description.configurations.size(); ++i) {
        // Configuration values count from 1, in the order of configurations.
        Bytes configuration = configuration_descriptor(description.configurations[i], static_cast<std::uint8_t>(i + 1));
        out.insert(out.end(), configuration.begin(), configuration.end());
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // {0x12, 0xAB} becomes "12AB".
        fmt::format_to(std::back_inserter(out), "{:02X}", byte);
    }
    return out;
}

}  // namespace vdev
