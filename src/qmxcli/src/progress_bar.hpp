#pragma once

// The console progress bar of the image commands: one line on standard output,
// redrawn in place at every progress report of the device operation; on
// standard error when standard output carries the data.
//
//   <CR>4096 / 8192 [=========>---------] 50.00 % 2048.00/s 2s<blanks>
//
// The clock and the width are given to it, so that its drawing does not depend
// on the terminal or the time of day.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "clock.hpp"

namespace qmx::cli {

// The width a drawing is padded to when standard output is not a console.
inline constexpr std::size_t NOT_A_CONSOLE_WIDTH = 80;

// Where the bar goes when standard output carries the data (`qmxcli dumpbtm
// /dev/stdout | sha256sum`): standard error, where the person who runs the
// pipeline sees it, as programs that write their data on standard output draw
// their progress.
inline constexpr int BAR_BESIDE_THE_DATA = STDERR_FILENO;

// The standard descriptor that the bar of a run whose output file is `output`
// is drawn on: standard output, unless `output` leads to the file, pipe or
// socket that standard output writes into (file_io::leads_to), then
// BAR_BESIDE_THE_DATA, unless that writes there too; none then. The bar never
// goes into the data. A run without an output file (null) draws on standard
// output.
std::optional<int> bar_descriptor(const std::filesystem::path* output);

// The width the bar fills on `fd`: the console window's visible columns less
// one, or NOT_A_CONSOLE_WIDTH when `fd` is not a console.
std::size_t console_width(int fd);

// The line that shows `position` of `total` after `elapsed`, padded to `width`
// columns and led by a carriage return; empty when position is past total,
// which draws nothing.
std::string draw_progress(std::uint64_t position, std::uint64_t total, clock::Duration elapsed, std::size_t width);

class ProgressBar {
public:
    using Now = std::function<clock::TimePoint()>;

    // Made with position 0 and total 0; making it draws nothing, and the rate
    // counts from here.
    ProgressBar(std::ostream& out, std::size_t width, Now now);

    // Sets the total, then the position, and draws: one write of one line. The
    // bar is never finished: no line feed follows the last drawing. A drawing
    // that cannot be written is lost: the bar never fails the run.
    void update(std::uint64_t position, std::uint64_t total);

private:
    std::ostream& out_;
    std::size_t width_;
    Now now_;
    clock::TimePoint start_;
};

}  // namespace qmx::cli
