// The class-specific bytes of a device's DFU interface, as the device describes them:
// only exactly one functional descriptor is accepted, and its fields come from its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/dfu_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> extra(data, size);
    auto descriptor = qmx::device::DfuDescriptor::decode(extra, 0);
    if (!descriptor) {
        return 0;
    }
    if (size != 9 || data[0] != 9 || data[1] != 0x21) {
        std::abort();
    }
    const bool fields_match = descriptor->detach_timeout == (data[3] | data[4] << 8) &&
                              descriptor->transfer_size == (data[5] | data[6] << 8) &&
                              descriptor->dfu_version == (data[7] | data[8] << 8) &&
                              descriptor->will_detach == ((data[2] & 0x08) != 0);
    if (!fields_match) {
        std::abort();
    }
    return 0;
}
