// Figures for the DFU mode: CRC-32 throughput, and the host's CPU time per MiB
// for a 16 MiB download and upload against the bench's DFU model with a zero
// poll time-out. Run through tests/vdev/run-on-bench.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bus.hpp"
#include "device/context.hpp"
#include "device/dfu.hpp"
#include "dfu_model.hpp"
#include "perf_support.hpp"

namespace {

using qmx::device::DfuDevice;

constexpr std::size_t MEBIBYTE = 1024 * 1024;
constexpr std::size_t IMAGE_SIZE = 16 * MEBIBYTE;
// The model reports this transfer size in its description, and the library reads it from the
// descriptor handed to DfuDevice::open.
constexpr std::uint16_t TRANSFER_SIZE = 4096;

using qmx::perf::pattern;
using qmx::perf::thread_cpu_seconds;

void BM_Crc32(benchmark::State& state) {
    const auto bytes = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmx::device::dfu::crc32(bytes));
    }
    // Bytes processed are iterations times the input length, so the report shows CRC-32 throughput
    // for both the 4096-byte and the 16 MiB input.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(4096)->Arg(static_cast<std::int64_t>(IMAGE_SIZE));

// One DFU device on a fresh bus, opened through the library.
struct Bench {
    vdev::Bus bus;
    std::shared_ptr<vdev::DfuModel> model;
    std::optional<qmx::device::Context> context;
    std::optional<DfuDevice> device;

    // The model is plugged onto the bus before the context is created and the device list opened,
    // so the list sees it; the first supported device found is the one opened.
    Bench() {
        vdev::DfuModel::Config config;
        config.transfer_size = TRANSFER_SIZE;
        model = std::make_shared<vdev::DfuModel>(config);
        bus.plug(model->description(), model);
        context.emplace(std::move(*qmx::device::Context::create()));
        auto list = qmx::device::DeviceList::open(*context);
        auto found = list->next_supported();
        device.emplace(std::move(*DfuDevice::open(std::move(found->device), found->descriptor)));
    }
    // The device goes first, while the context it was opened through still exists.
    ~Bench() {
        device.reset();
        context.reset();
    }
};

// Dividing by MiB and by iterations gives a per-MiB figure: for example, 0.5 s of CPU for one 16
// MiB run gives 500 / 16 = 31.25 ms per MiB.
void report_cpu(benchmark::State& state, double cpu_seconds) {
    state.counters["host_cpu_ms_per_MiB"] =
        benchmark::Counter(cpu_seconds * 1000.0 / static_cast<double>(IMAGE_SIZE / MEBIBYTE) /
                           static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

void BM_Download(benchmark::State& state) {
    Bench bench;
    auto file = pattern(IMAGE_SIZE);
    // The suffix is appended once, outside the loop, so only the download itself is timed.
    bench.device->append_suffix(file, 0x0001);
    double cpu = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto result = bench.device->download(file, {});
        cpu += thread_cpu_seconds() - start;
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
    }
    report_cpu(state, cpu);
}
// One timed run, wall-clock, while host CPU time is measured separately on the calling thread.
BENCHMARK(BM_Download)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
    Bench bench;
    // The upload then has 16 MiB of known content to read back.
    bench.model->set_firmware(pattern(IMAGE_SIZE));
    double cpu = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto image = bench.device->upload({});
        cpu += thread_cpu_seconds() - start;
        if (!image) {
            state.SkipWithError(image.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->data());
    }
    report_cpu(state, cpu);
}
BENCHMARK(BM_Upload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
