// The cost of one drawing of qmxcli's progress bar: the line formatted alone,
// and formatted and written with one write to /dev/null, as the image commands
// draw it at every progress report. Reports figures; never passes or fails.

#include <chrono>
#include <cstdint>
#include <fstream>

#include <benchmark/benchmark.h>

#include "progress_bar.hpp"

namespace {

constexpr std::uint64_t TOTAL = 16 * 1024 * 1024;
constexpr std::uint64_t BLOCK = 1024;

void draw_line(benchmark::State& state) {
    std::uint64_t position = 0;
    for (auto _ : state) {
        position = (position + BLOCK) % TOTAL;
        benchmark::DoNotOptimize(qmx::cli::draw_progress(position, TOTAL, std::chrono::seconds(3), 80));
    }
}
BENCHMARK(draw_line);

void draw_and_write(benchmark::State& state) {
    std::ofstream null("/dev/null");
    qmx::clock::TimePoint now{};
    qmx::cli::ProgressBar bar(null, 80, [&now] { return now; });
    std::uint64_t position = 0;
    for (auto _ : state) {
        now += std::chrono::milliseconds(7);
        position = (position + BLOCK) % TOTAL;
        bar.update(position, TOTAL);
    }
}
BENCHMARK(draw_and_write);

}  // namespace

BENCHMARK_MAIN();
