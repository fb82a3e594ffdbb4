/*
 * Writes log records to a descriptor as single lines, coloured or plain. install_console_logger
 * takes the filter from QMX_LOG and the style from QMX_LOG_STYLE, prints the filter's warnings on
 * standard output, then installs one static ConsoleLogger on standard error as the sink. write
 * drops records the filter rejects and builds each line with format_line, with colour decided
 * once, on first use.
 */
#include "console_logger.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "file_io.hpp"
#include "text.hpp"

namespace qmx::cli {
namespace {

constexpr std::string_view DEFAULT_FILTER = "info";
constexpr std::string_view DEFAULT_STYLE = "auto";

constexpr std::string_view SGR_RESET = "\x1b[0m";
constexpr std::string_view SGR_BOLD = "\x1b[1m";

// Standard ANSI foreground colours: red for errors, yellow for warnings, green for info, blue for
// debug and white for any other level.
std::string_view level_colour(log::Level level) {
    switch (level) {
    case log::Level::Error:
        return "\x1b[31m";
    case log::Level::Warn:
        return "\x1b[33m";
    case log::Level::Info:
        return "\x1b[32m";
    case log::Level::Debug:
        return "\x1b[34m";
    default:
        return "\x1b[37m";
    }
}

// A variable that is unset or not valid UTF-8 counts as unset.
std::string_view environment(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) {
        return fallback;
    }
    return value;
}

}  // namespace

// Any value other than exactly "always" or "never", including another letter case, chooses Auto.
ColourStyle colour_style(std::string_view value) noexcept {
    if (value == "always") {
        return ColourStyle::Always;
    }
    if (value == "never") {
        return ColourStyle::Never;
    }
    return ColourStyle::Auto;
}

// gmtime_r gives UTC with tm_year counted from 1900 and tm_mon from 0, hence the additions;
// seconds are the finest unit shown.
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string format_line(log::Level level, std::string_view timestamp, std::string_view module_path,
                        std::string_view message, bool colour) {
    std::string line;
    // 32 covers the fixed parts: at most 13 bytes of colour codes before the level, 5 for the
    // level, 4 for the reset and 6 for separators and the line feed, 28 in all.
    line.reserve(32 + timestamp.size() + module_path.size() + message.size());
    // The leading reset clears any style left on the terminal; errors add bold before their
    // colour.
    if (colour) {
        line += SGR_RESET;
        if (level == log::Level::Error) {
            line += SGR_BOLD;
        }
        line += level_colour(level);
    }
    // Right-aligned in five columns, so shorter level names line up with five-letter ones.
    fmt::format_to(std::back_inserter(line), "{:>5}", log::name(level));
    if (colour) {
        line += SGR_RESET;
    }
    line += ' ';
    line += timestamp;
    line += ": ";
    // An empty target leaves out both its text and its separator.
    if (!module_path.empty()) {
        line += module_path;
        line += ": ";
    }
    line += message;
    line += '\n';
    return line;
}

ConsoleLogger::ConsoleLogger(LogFilter filter, ColourStyle style, int fd)
    : filter_(std::move(filter)), style_(style), terminal_(isatty(fd) == 1), fd_(fd) {}

bool ConsoleLogger::colour() {
    // call_once makes the first write decide colour for the logger's lifetime, even with
    // concurrent writers; later changes to TERM are not seen.
    std::call_once(colour_decided_, [this] {
        switch (style_) {
        case ColourStyle::Always:
            colour_ = true;
            break;
        case ColourStyle::Never:
            colour_ = false;
            break;
        case ColourStyle::Auto: {
            const char* term = std::getenv("TERM");
            // Auto colours only a terminal whose TERM is not "dumb"; an unset TERM still counts as
            // colour-capable.
            colour_ = terminal_ && (term == nullptr || std::string_view(term) != "dumb");
            break;
        }
        }
    });
    return colour_;
}

void ConsoleLogger::write(const log::Record& record) {
    if (!filter_.allows(record.level, record.target) || !filter_.matches(record.message)) {
        return;
    }
    // In this program a record's target is the module path of the code that made it.
    const std::string line = format_line(record.level, rfc3339_utc(std::chrono::system_clock::now()), record.target,
                                         record.message, colour());
    // A failed write loses the rest of the line: the log has nowhere to report it.
    file_io::write_all(fd_, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

void install_console_logger() {
    LogFilter filter = LogFilter::parse(environment("QMX_LOG", DEFAULT_FILTER));
    for (const std::string& warning : filter.warnings()) {
        std::fputs(warning.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    // Flushed so that the warnings appear before any record the logger writes straight to its
    // descriptor.
    std::fflush(stdout);
    const ColourStyle style = colour_style(environment("QMX_LOG_STYLE", DEFAULT_STYLE));
    // A function-local static lives for the rest of the program, so the sink set next stays valid
    // after this function returns.
    static ConsoleLogger logger(std::move(filter), style, STDERR_FILENO);
    log::set_sink(logger);
    log::set_max_level(logger.filter().max_level());
}

}  // namespace qmx::cli

