// The class-specific bytes of a device's DFU interface, as the device describes them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/dfu_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qmx::device::DfuDescriptor::decode(std::span(data, size), 0);
    return 0;
}
