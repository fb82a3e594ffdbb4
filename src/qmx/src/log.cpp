/*
 * Keeps the process-wide sink and the maximum level in two atomics. set_sink installs a sink once,
 * by compare-and-swap from null, and write loads it with acquire ordering, so a sink installed on
 * another thread is seen whole. The level is read relaxed on its own, and until set_max_level is
 * called it is Off, so nothing is enabled.
 */
#include "log.hpp"

#include <array>
#include <atomic>

namespace qmx::log {
namespace {

std::atomic<Sink*> installed_sink{nullptr};
std::atomic<Level> maximum{Level::Off};

}  // namespace

std::string_view name(Level level) noexcept {
    static constexpr std::array<std::string_view, 6> NAMES{"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    // Indexed by the enum's value, 0 to 5: Info (3) gives "INFO".
    return NAMES[static_cast<std::size_t>(level)];
}

bool set_sink(Sink& sink) noexcept {
    Sink* expected = nullptr;
    return installed_sink.compare_exchange_strong(expected, &sink, std::memory_order_acq_rel);
}

void set_max_level(Level level) noexcept { maximum.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return maximum.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message) {
    if (Sink* sink = installed_sink.load(std::memory_order_acquire)) {
        sink->write(Record{level, target, file, line, message});
    }
}

}  // namespace qmx::log
