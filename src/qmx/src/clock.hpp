#pragma once

// The library's own waits (pauses between enumeration attempts, status polls,
// DFU poll time-outs, deadlines) go through this clock, so that tests can run
// them on virtual time. Transfer time-outs stay with libusb and hidapi.

#include <chrono>

namespace qmx::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_for(Duration duration) = 0;
};

// Replaces the process's clock; the clock must outlive its use. install_real()
// puts the steady system clock back.
void install(Clock& clock) noexcept;
void install_real() noexcept;

TimePoint now();
void sleep_for(Duration duration);

}  // namespace qmx::clock
