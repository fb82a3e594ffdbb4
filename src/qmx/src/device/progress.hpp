#pragma once

#include <cstdint>
#include <functional>

namespace qmx::device {

// Reports an image operation's progress as byte counts: done so far, and in all.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace qmx::device
