#pragma once

#include <cstdint>
#include <span>

namespace qmx::device::dsp {

// Whether `image` is a loader image, the only data allowed into protected
// memory. Each reason for a no is logged at Error level.
bool check_loader(std::span<const std::uint8_t> image);

}  // namespace qmx::device::dsp
