/*
 * Routes the library's time through one replaceable clock pointer that starts at a steady-clock
 * implementation. install and install_real swap it with release ordering, and now and sleep_for
 * load it with acquire, so a clock installed on one thread is seen fully built on others.
 */
#include "clock.hpp"

#include <atomic>
#include <thread>

namespace qmx::clock {
namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

SteadyClock steady;
std::atomic<Clock*> current{&steady};

}  // namespace

void install(Clock& clock) noexcept { current.store(&clock, std::memory_order_release); }
void install_real() noexcept { current.store(&steady, std::memory_order_release); }

TimePoint now() { return current.load(std::memory_order_acquire)->now(); }
void sleep_for(Duration duration) { current.load(std::memory_order_acquire)->sleep_for(duration); }

}  // namespace qmx::clock
