// Loader images from outside: the check must answer for any bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/dsp_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(qmx::device::dsp::check_loader(std::span<const std::uint8_t>(data, size)));
    return 0;
}
