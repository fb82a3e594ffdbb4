/*
 * Checks vdev::VirtualClock. Once installed into qmx::clock, it turns every sleep_for into an
 * instant jump of its own time and keeps a list of the sleeps. Timers registered with after() fire
 * in due order while a sleep carries the clock past them.
 */
#include "clock.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "vdev/virtual_clock.hpp"

namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(VirtualClock, SleepingAdvancesTimeWithoutWaiting) {
    vdev::VirtualClock clock;
    qmx::clock::install(clock);
    const auto start = qmx::clock::now();
    const auto real_start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 60; ++attempt) {
        qmx::clock::sleep_for(500ms);
    }
    // The real clock is restored before the checks, so later tests in the process do not run on
    // this virtual clock.
    qmx::clock::install_real();
    EXPECT_EQ(clock.now() - start, 30s);
    EXPECT_EQ(clock.sleeps().size(), 60u);
    // Sleeping for real would have taken the whole 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
}

// After 500 ms only the 200 ms timer is due. The 700 ms timer fires during the second sleep, and
// the 2 s timer never fires, because elapsed stops at the 1 s slept.
TEST(VirtualClock, TimersRunInDueOrderWhenTheClockPassesThem) {
    vdev::VirtualClock clock;
    std::vector<int> order;
    clock.after(700ms, [&] { order.push_back(2); });
    clock.after(200ms, [&] { order.push_back(1); });
    clock.after(2s, [&] { order.push_back(3); });
    clock.sleep_for(500ms);
    EXPECT_EQ(order, std::vector<int>{1});
    clock.sleep_for(500ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.elapsed(), 1s);
}

TEST(VirtualClock, ATimerSeesTheTimeItWasDueAt) {
    vdev::VirtualClock clock;
    qmx::clock::TimePoint seen{};
    // The timer sees 300 ms even though the sleep carries the clock on to 1 s.
    clock.after(300ms, [&] { seen = clock.now(); });
    clock.sleep_for(1s);
    EXPECT_EQ(seen - qmx::clock::TimePoint{}, 300ms);
    EXPECT_EQ(clock.elapsed(), 1s);
}

}  // namespace
