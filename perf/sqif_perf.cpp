// Parsing a large XUV text: throughput, and peak memory beside the sizes of the
// text and the image (the process's peak, and how far parsing raised it above
// the text already in memory).
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "device/sqif_xuv.hpp"

namespace {

constexpr std::size_t TEXT_SIZE = 100 * 1000 * 1000;

// One word per line, consecutive addresses.
std::string xuv_text(std::size_t size) {
    std::string text;
    text.reserve(size + 32);
    for (std::uint32_t address = 0; text.size() < size; ++address) {
        fmt::format_to(std::back_inserter(text), "@{:06x} {:04x}\n", address, (address * 0x9E37u) & 0xFFFFu);
    }
    return text;
}

double peak_memory_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss counts KiB
}

void parse_xuv_100mb(benchmark::State& state) {
    const std::string text = xuv_text(TEXT_SIZE);
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    std::size_t image_size = 0;
    const double peak_before = peak_memory_mb();
    for (auto _ : state) {
        auto image = qmx::device::sqif::parse_xuv(bytes);
        if (!image) {
            state.SkipWithError(image.error().to_string().c_str());
            return;
        }
        image_size = image->size();
        benchmark::DoNotOptimize(image->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["image_MB"] = static_cast<double>(image_size) / 1e6;
    state.counters["peak_rss_MB"] = peak_memory_mb();
    state.counters["parse_peak_rise_MB"] = peak_memory_mb() - peak_before;
}

}  // namespace

BENCHMARK(parse_xuv_100mb)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
