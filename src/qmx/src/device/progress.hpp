#pragma once

#include <cstdint>
#include <functional>

namespace qmx::device {

// Reports an image operation's progress as byte counts: done so far, and in all.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Calls `progress` unless it is empty: an operation may be run without anyone
// to report to.
inline void report(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total) {
    if (progress) {
        progress(done, total);
    }
}

}  // namespace qmx::device
