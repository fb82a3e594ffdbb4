#pragma once

// The library's log facade: leveled records with a target (a module path),
// the source position and a message, handed to one process-wide sink.
// Messages are formatted only when their level is enabled, so a disabled
// record costs one atomic load.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qmx::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view name(Level level) noexcept;

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;
    std::uint32_t line;
    std::string_view message;
};

// Receives every record at or below the maximum level. May be called from any
// thread; a sink that keeps state guards it itself.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink. Only the first call takes effect; later ones
// return false and leave the first sink in place. The sink must live for the
// rest of the process.
bool set_sink(Sink& sink) noexcept;

void set_max_level(Level level) noexcept;
Level max_level() noexcept;

inline bool enabled(Level level) noexcept {
    return level != Level::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max_level());
}

void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message);

}  // namespace qmx::log

#define QMX_LOG(level, target, ...)                                                               \
    do {                                                                                          \
        if (::qmx::log::enabled(level)) {                                                         \
            ::qmx::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));     \
        }                                                                                         \
    } while (false)

#define QMX_ERROR(target, ...) QMX_LOG(::qmx::log::Level::Error, target, __VA_ARGS__)
#define QMX_WARN(target, ...) QMX_LOG(::qmx::log::Level::Warn, target, __VA_ARGS__)
#define QMX_INFO(target, ...) QMX_LOG(::qmx::log::Level::Info, target, __VA_ARGS__)
#define QMX_DEBUG(target, ...) QMX_LOG(::qmx::log::Level::Debug, target, __VA_ARGS__)
#define QMX_TRACE(target, ...) QMX_LOG(::qmx::log::Level::Trace, target, __VA_ARGS__)
