#pragma once

#include <cstdint>
#include <functional>

namespace qmx::device {

// Called by an image operation on the caller's thread with the bytes done so far
// and the bytes the operation will handle in all.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace qmx::device
