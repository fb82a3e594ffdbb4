#pragma once

// The shared library's log sink: one text file that every record of the
// library reaches as one line, once a host has named the file.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"

namespace qmx::c {

// Which parts a line carries. A part is written for a record whose level is at
// least as verbose as the part's threshold; a part without a threshold never is.
struct LoggerConfig {
    std::optional<log::Level> time;
    std::optional<log::Level> level;
    std::optional<log::Level> target;
    std::optional<log::Level> location;
    // A strftime pattern for the time part; without one, DEFAULT_TIME_FORMAT.
    std::optional<std::string> time_format;
};

inline constexpr std::string_view DEFAULT_TIME_FORMAT = "%H:%M:%S";

// The parts every line of the log file carries: time and level always, the
// target from Debug on, the source location on Trace lines.
inline const LoggerConfig FILE_LOGGER_CONFIG{log::Level::Error, log::Level::Error, log::Level::Debug,
                                             log::Level::Trace, std::nullopt};

// Stands for an absent source file or line in the location part.
inline constexpr std::string_view UNKNOWN_LOCATION = "<unknown>";

class FileLogger final : public log::Sink {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Sets the facade's maximum level to `level`, then registers a logger that
    // writes into `fd` (opened for appending; the logger owns it). Only the
    // first registration of the process succeeds: a later one is refused, its
    // logger destroyed and `fd` closed, and the maximum level stays as set.
    static bool install(log::Level level, int fd);

    FileLogger(log::Level level, LoggerConfig config, int fd, WallClock now = std::chrono::system_clock::now);
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;
    ~FileLogger() override;

    bool enabled(log::Level level) const noexcept;
    // Writes the record as one line, part by part. A failed write ends the line
    // there and is not reported: nobody could be told.
    void log(const log::Record& record);
    void write(const log::Record& record) override { log(record); }

private:
    std::string time_of_day() const;
    bool admits(const std::optional<log::Level>& threshold, log::Level level) const noexcept;

    const log::Level level_;
    const LoggerConfig config_;
    std::mutex lock_;
    const int fd_;
    const WallClock now_;
};

}  // namespace qmx::c
