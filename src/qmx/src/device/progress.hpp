#pragma once

#include <cstdint>
#include <functional>

namespace qmx::device {

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace qmx::device
