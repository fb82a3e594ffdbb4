#include "progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"

namespace qmx::cli {
namespace {

// Columns the bar leaves free besides its brackets, so that the line before
// its padding never fills the last column.
constexpr std::size_t SPARE_COLUMNS = 1;
constexpr double SECONDS_PER_MINUTE = 60;

// Wide enough for a 64-bit position times any number of cells.
__extension__ using Wide = unsigned __int128;

// The cells of the bar: the done share rounded up, its last cell an arrow
// while undone cells remain. A total of 0 shows no cell done.
std::string cells(std::uint64_t position, std::uint64_t total, std::size_t count) {
    const std::size_t done =
        total == 0 ? 0 : static_cast<std::size_t>((Wide{position} * count + total - 1) / total);
    if (done == 0) {
        return std::string(count, '-');
    }
    if (done >= count) {
        return std::string(count, '=');
    }
    return std::string(done - 1, '=') + '>' + std::string(count - done, '-');
}

// The time left at `rate`, in whole seconds, or in whole minutes from a minute up.
std::string time_left(std::uint64_t remaining, double rate) {
    const double seconds = std::round(static_cast<double>(remaining) / rate);
    if (seconds < SECONDS_PER_MINUTE) {
        return fmt::format("{:.0f}s", seconds);
    }
    return fmt::format("{:.0f}m", std::floor(seconds / SECONDS_PER_MINUTE));
}

}  // namespace

std::size_t console_width(int fd) {
    winsize window{};
    if (isatty(fd) == 1 && ioctl(fd, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
        return window.ws_col - 1U;
    }
    return NOT_A_CONSOLE_WIDTH;
}

std::optional<int> bar_descriptor(const std::filesystem::path* output) {
    if (output == nullptr) {
        return STDOUT_FILENO;
    }
    for (const int fd : {STDOUT_FILENO, BAR_BESIDE_THE_DATA}) {
        if (!file_io::leads_to(*output, fd)) {
            return fd;
        }
    }
    return std::nullopt;
}

std::string draw_progress(std::uint64_t position, std::uint64_t total, clock::Duration elapsed, std::size_t width) {
    if (position > total) {
        return {};
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Before any time has passed there is no rate, and so no time left.
    const double rate = seconds > 0 ? static_cast<double>(position) / seconds : 0;
    const double percent = total == 0 ? 0 : 100.0 * static_cast<double>(position) / static_cast<double>(total);

    const std::string head = fmt::format("{} / {} ", position, total);
    std::string tail = fmt::format(" {:.2f} % {:.2f}/s ", percent, rate);
    if (position > 0 && position < total && rate > 0) {
        tail += time_left(total - position, rate);
    }
    const std::size_t others = head.size() + tail.size() + 2 + SPARE_COLUMNS;
    std::string line = "\r" + head;
    if (width > others) {
        line += '[' + cells(position, total, width - others) + ']';
    }
    line += tail;
    const std::size_t columns = line.size() - 1;
    if (columns < width) {
        line.append(width - columns, ' ');
    }
    return line;
}

ProgressBar::ProgressBar(std::ostream& out, std::size_t width, Now now)
    : out_(out), width_(width), now_(std::move(now)), start_(now_()) {}

void ProgressBar::update(std::uint64_t position, std::uint64_t total) {
    const std::string line = draw_progress(position, total, now_() - start_, width_);
    if (line.empty()) {
        return;
    }
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

}  // namespace qmx::cli
