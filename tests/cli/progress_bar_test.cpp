#include "progress_bar.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The bar's cells: `done` of "=" with the last one an arrow when `arrow`, then `undone` of "-".
std::string cells(std::size_t done, bool arrow, std::size_t undone) {
    return '[' + std::string(done, '=') + (arrow ? ">" : "") + std::string(undone, '-') + ']';
}

TEST(ProgressBar, DrawsOneLinePaddedToTheWidth) {
    struct Case {
        std::uint64_t position;
        std::uint64_t total;
        clock::Duration elapsed;
        std::size_t width;
        std::string line;
    };
    const Case cases[] = {
        // The first report: nothing done, no time left shown at position 0.
        {0, 8192, seconds(1), 80, "\r0 / 8192 " + cells(0, false, 53) + " 0.00 % 0.00/s  "},
        // Half way: 44 cells, half of them done, the last done one an arrow.
        {4096, 8192, seconds(2), 80, "\r4096 / 8192 " + cells(21, true, 22) + " 50.00 % 2048.00/s 2s "},
        // The done cells are rounded up, and a long wait is told in whole minutes.
        {1, 8192, seconds(1), 80, "\r1 / 8192 " + cells(0, true, 48) + " 0.01 % 1.00/s 136m "},
        // Seconds are rounded before a minute is counted: 59.4 s and 59.5 s.
        {100, 6040, seconds(1), 60, "\r100 / 6040 " + cells(0, true, 25) + " 1.66 % 100.00/s 59s "},
        {100, 6050, seconds(1), 60, "\r100 / 6050 " + cells(0, true, 26) + " 1.65 % 100.00/s 1m "},
        // Done: every cell, no time left; the rate counts the whole time.
        {8192, 8192, seconds(4), 80, "\r8192 / 8192 " + cells(45, false, 0) + " 100.00 % 2048.00/s  "},
        // The dump's total grows with its position: always full.
        {1024, 1024, milliseconds(500), 40, "\r1024 / 1024 " + cells(5, false, 0) + " 100.00 % 2048.00/s  "},
        // A total of 0: 0.00 % and no cell done.
        {0, 0, seconds(1), 40, "\r0 / 0 " + cells(0, false, 16) + " 0.00 % 0.00/s  "},
        // Before any time has passed there is no rate, and no time left.
        {10, 100, clock::Duration(0), 40, "\r10 / 100 " + cells(1, true, 10) + " 10.00 % 0.00/s  "},
        // Too narrow for the bar: it is left out, the blanks around it stay, and the line is not cut.
        {4096, 8192, seconds(2), 20, "\r4096 / 8192  50.00 % 2048.00/s 2s"},
        // Room for no cell: the same.
        {4096, 8192, seconds(2), 36, "\r4096 / 8192  50.00 % 2048.00/s 2s   "},
        // Full 64-bit counts.
        {UINT64_MAX / 2, UINT64_MAX, seconds(1), 120,
         "\r9223372036854775807 / 18446744073709551615 " + cells(18, true, 19) +
             " 50.00 % 9223372036854775808.00/s 1s "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " / " << c.total << " in " << c.width);
        const std::string line = draw_progress(c.position, c.total, c.elapsed, c.width);
        EXPECT_EQ(line, c.line);
        if (c.width > 20) {
            EXPECT_EQ(line.size(), c.width + 1);
        }
    }
}

TEST(ProgressBar, APositionPastTheTotalDrawsNothing) {
    EXPECT_EQ(draw_progress(8193, 8192, seconds(1), 80), "");
    EXPECT_EQ(draw_progress(1, 0, seconds(1), 80), "");
}

TEST(ProgressBar, EachReportIsOneDrawingAndNothingEndsTheLine) {
    clock::TimePoint now{};
    std::ostringstream out;
    std::size_t drawn = 0;
    {
        ProgressBar bar(out, 40, [&now] { return now; });
        EXPECT_EQ(out.str(), "");  // making it draws nothing

        // The rate counts from the bar's making, not from its first report.
        now += seconds(2);
        bar.update(0, 4096);
        now += seconds(2);
        bar.update(4096, 4096);
        bar.update(5000, 4096);
        drawn = out.str().size();
    }
    EXPECT_EQ(out.str(), draw_progress(0, 4096, seconds(2), 40) + draw_progress(4096, 4096, seconds(4), 40));
    EXPECT_EQ(out.str().find('\n'), std::string::npos);
    EXPECT_EQ(out.str().size(), drawn);  // dropping the bar draws nothing more
}

TEST(ProgressBar, TheWidthIsTheConsolesLessOneOr80) {
    int terminal = -1;
    int console = -1;
    winsize window{};
    window.ws_col = 100;
    window.ws_row = 30;
    ASSERT_EQ(openpty(&terminal, &console, nullptr, nullptr, &window), 0);
    EXPECT_EQ(console_width(console), 99U);
    close(console);
    close(terminal);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(console_width(pipe_ends[1]), NOT_A_CONSOLE_WIDTH);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_EQ(console_width(-1), NOT_A_CONSOLE_WIDTH);
}

}  // namespace
}  // namespace qmx::cli
