/*
 * Formats each log record as one line on a file descriptor: the time, level, target and
 * source-location parts, each only when the record's level reaches that part's threshold, then the
 * message. install is the way in. It sets the facade's level and offers a new logger to the
 * facade, giving up ownership only when the facade accepts it. One mutex per logger keeps the
 * parts of a record together when threads log at once.
 */
#include "c/file_logger.hpp"

#include <array>
#include <ctime>
#include <memory>
#include <span>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "file_io.hpp"

namespace qmx::c {
namespace {

bool write_part(int fd, std::string_view text) {
    // write_all gives a value that is false when every byte was written, so this returns true on
    // success.
    return !file_io::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

bool FileLogger::install(log::Level level, int fd) {
    log::set_max_level(level);
    auto logger = std::make_unique<FileLogger>(level, FILE_LOGGER_CONFIG, fd);
    if (!log::set_sink(*logger)) {
        return false;
    }
    // The facade keeps the logger for the rest of the process.
    static_cast<void>(logger.release());
    return true;
}

FileLogger::FileLogger(log::Level level, LoggerConfig config, int fd, WallClock now)
    : level_(level), config_(std::move(config)), fd_(fd), now_(std::move(now)) {}

FileLogger::~FileLogger() { ::close(fd_); }

bool FileLogger::enabled(log::Level level) const noexcept {
    // Higher numbers are the more verbose levels: a record passes when its number is no greater
    // than the installed level, and a record at Off never passes.
    return level != log::Level::Off && static_cast<int>(level) <= static_cast<int>(level_);
}

bool FileLogger::admits(const std::optional<log::Level>& threshold, log::Level level) const noexcept {
    return threshold && static_cast<int>(level) >= static_cast<int>(*threshold);
}

std::string FileLogger::time_of_day() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now_());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    const std::string format(config_.time_format.value_or(std::string(DEFAULT_TIME_FORMAT)));
    std::array<char, 128> text{};
    // strftime returns 0 when the formatted text would not fit in 128 bytes, so such a time part
    // comes out empty.
    const std::size_t length = std::strftime(text.data(), text.size(), format.c_str(), &utc);
    return {text.data(), length};
}

void FileLogger::log(const log::Record& record) {
    if (!enabled(record.level)) {
        return;
    }
    std::lock_guard guard(lock_);
    // Each part goes to the file as soon as it is formed; the first failed write
    // ends the line.
    if (admits(config_.time, record.level) && !write_part(fd_, fmt::format("{} ", time_of_day()))) {
        return;
    }
    if (admits(config_.level, record.level) && !write_part(fd_, fmt::format("[{}] ", log::name(record.level)))) {
        return;
    }
    if (admits(config_.target, record.level) && !write_part(fd_, fmt::format("{}: ", record.target))) {
        return;
    }
    if (admits(config_.location, record.level)) {
        const std::string_view file = record.file.empty() ? UNKNOWN_LOCATION : record.file;
        const std::string line = record.line == 0 ? std::string(UNKNOWN_LOCATION) : std::to_string(record.line);
        if (!write_part(fd_, fmt::format("[{}:{}] ", file, line))) {
            return;
        }
    }
    write_part(fd_, fmt::format("{}\n", record.message));
}

}  // namespace qmx::c
