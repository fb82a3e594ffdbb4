#pragma once

// What the benchmarks share: test images, and the CPU time of the calling
// thread, which runs the library and libusb's event handling.

#include <cstdint>
#include <ctime>
#include <vector>

namespace qmx::perf {

// Bytes that do not repeat within a block.
inline std::vector<std::uint8_t> pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    }
    return bytes;
}

inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace qmx::perf
