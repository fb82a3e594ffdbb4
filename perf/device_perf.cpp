// Figures for the Device's image operations on the moving device: a whole
// flash_btm of 1 MiB and a dump_btm, each from BTM mode with zero poll
// time-outs and a device that returns at once after each restart. Reported: the
// host's CPU time (the calling thread, which runs the library and libusb's
// event handling), the USB requests per block, and what the mode switches cost
// in pauses on the virtual clock against the real time the whole operation took.
// Run through tests/vdev/run-on-bench.

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bus.hpp"
#include "device.hpp"
#include "device/dfu_suffix.hpp"
#include "moving_device.hpp"
#include "perf_support.hpp"

namespace {

using qmx::device::Device;
using qmx::device::OperationMode;

constexpr std::size_t IMAGE_SIZE = 1024 * 1024;

using qmx::perf::pattern;
using qmx::perf::thread_cpu_seconds;

// The moving device in BTM mode on a fresh bus, and a Device opened on it.
struct Bench {
    vdev::Bus bus;
    vdev::MovingDevice moving{bus, OperationMode::BTM};
    std::optional<qmx::device::Context> context;
    std::optional<Device> device;

    Bench() {
        moving.set_return_delay({});
        context.emplace(std::move(*qmx::device::Context::create()));
        device.emplace(std::move(*Device::open(*context)));
        moving.clear_record();
    }
    ~Bench() {
        device.reset();
        context.reset();
    }

    // Requests of the record per block: blocks are the lines starting with `block_line`
    // that carry data; status requests are counted when they follow a block.
    void report(benchmark::State& state, const std::string& block_line, double cpu_seconds) {
        double blocks = 0;
        double block_requests = 0;
        double statuses = 0;
        bool after_block = false;
        for (const std::string& line : moving.record()) {
            if (line.starts_with(block_line)) {
                ++block_requests;
                const bool carries_data = !line.ends_with("(0)");
                blocks += carries_data ? 1 : 0;
                after_block = carries_data;
            } else if (line == "DFU getstatus") {
                statuses += after_block ? 1 : 0;
            } else {
                after_block = false;
            }
        }
        std::size_t pauses = 0;
        for (auto sleep : bus.clock().sleeps()) {
            pauses += sleep == qmx::device::ENUMERATION_PAUSE ? 1 : 0;
        }
        state.counters["host_cpu_ms"] = cpu_seconds * 1000.0;
        state.counters["blocks"] = blocks;
        state.counters["block_requests_per_block"] = blocks > 0 ? block_requests / blocks : 0;
        state.counters["getstatus_per_block"] = blocks > 0 ? statuses / blocks : 0;
        state.counters["enumeration_pauses"] = static_cast<double>(pauses);
        state.counters["virtual_s"] = std::chrono::duration<double>(bus.clock().elapsed()).count();
    }
};

void BM_FlashBtm(benchmark::State& state) {
    Bench bench;
    auto file = pattern(IMAGE_SIZE);
    qmx::device::dfu::append_suffix(file, 0x0100, qmx::device::MAKER_VENDOR_ID, vdev::MovingDevice::BTM_PRODUCT_ID);
    double cpu = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto result = bench.device->flash_btm(file, {});
        cpu += thread_cpu_seconds() - start;
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
    }
    bench.report(state, "DFU dnload", cpu);
}
BENCHMARK(BM_FlashBtm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DumpBtm(benchmark::State& state) {
    Bench bench;
    bench.moving.dfu().set_firmware(pattern(IMAGE_SIZE));
    double cpu = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto image = bench.device->dump_btm({});
        cpu += thread_cpu_seconds() - start;
        if (!image) {
            state.SkipWithError(image.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->data());
    }
    bench.report(state, "DFU upload", cpu);
}
BENCHMARK(BM_DumpBtm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
