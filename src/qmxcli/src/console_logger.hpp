#pragma once

// The program's log sink: one line per record on standard error, filtered as
// QMX_LOG says and coloured as QMX_LOG_STYLE and the terminal allow.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "log.hpp"
#include "log_filter.hpp"

namespace qmx::cli {

enum class ColourStyle { Auto, Always, Never };

// "always" and "never" exactly; anything else is automatic.
ColourStyle colour_style(std::string_view value) noexcept;

// The UTC time to whole seconds, as in 2024-05-01T12:34:56Z.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// One whole line: level field, timestamp, module path, message and line feed.
std::string format_line(log::Level level, std::string_view timestamp, std::string_view module_path,
                        std::string_view message, bool colour);

class ConsoleLogger final : public log::Sink {
public:
    // Writes to `fd`; whether it is a terminal is asked here, once.
    ConsoleLogger(LogFilter filter, ColourStyle style, int fd);

    const LogFilter& filter() const noexcept { return filter_; }
    void write(const log::Record& record) override;

private:
    bool colour();

    LogFilter filter_;
    ColourStyle style_;
    bool terminal_;
    int fd_;
    std::once_flag colour_decided_;
    bool colour_ = false;
};

// Sets the console logger up from QMX_LOG and QMX_LOG_STYLE: prints the filter's
// warnings on standard output, then installs the logger as the process's one
// sink on standard error, with the facade's maximum level set to the filter's.
void install_console_logger();

}  // namespace qmx::cli
