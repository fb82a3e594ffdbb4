#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "clock.hpp"

namespace vdev {

// Time that moves only when the library sleeps. Timers due by then run on the
// sleeping thread, in due order, before the sleep returns.
class VirtualClock final : public qmx::clock::Clock {
public:
    using Duration = qmx::clock::Duration;
    using TimePoint = qmx::clock::TimePoint;

    TimePoint now() override;
    void sleep_for(Duration duration) override;

    // Runs `action` once the clock has passed `delay` from now. Callable from any thread.
    void after(Duration delay, std::function<void()> action);

    // Every sleep the library asked for, in order.
    std::vector<Duration> sleeps() const;
    Duration elapsed() const;

private:
    struct Timer {
        TimePoint due;
        std::function<void()> action;
    };

    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
    std::vector<Timer> timers_;
};

}  // namespace vdev
