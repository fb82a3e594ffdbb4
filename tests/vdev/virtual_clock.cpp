/*
 * Keeps a simulated time that moves only inside sleep_for, with every member guarded by one mutex.
 * after queues a timer due at now plus its delay. sleep_for records the duration, then runs,
 * outside the lock, each timer due by the sleep's end in due order, setting now to each one's due
 * time and finally to the end.
 */
#include "virtual_clock.hpp"

#include <algorithm>

namespace vdev {

VirtualClock::TimePoint VirtualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::sleep_for(Duration duration) {
    TimePoint until;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        until = now_ + duration;
    }
    // Timers may schedule further timers or touch the bus, so they run unlocked.
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const Timer& a, const Timer& b) { return a.due < b.due; });
            // Searching again on each pass picks up timers that earlier actions queued, provided
            // they fall due by until.
            if (next == timers_.end() || next->due > until) {
                now_ = until;
                return;
            }
            // The max keeps time from moving back when a timer's due time is already past.
            now_ = std::max(now_, next->due);
            action = std::move(next->action);
            timers_.erase(next);
        }
        action();
    }
}

void VirtualClock::after(Duration delay, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    timers_.push_back(Timer{now_ + delay, std::move(action)});
}

std::vector<VirtualClock::Duration> VirtualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

VirtualClock::Duration VirtualClock::elapsed() const {
    std::lock_guard lock(mutex_);
    return now_ - TimePoint{};
}

}  // namespace vdev
