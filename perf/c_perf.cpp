// Figures for the C interface: what a locked call (the guard, the handle's
// lock, the poisoned test) adds to the device operation behind it. qmx_status
// against Device::status on the moving device: in BTM mode, where the status
// probes the device (one PS read through the real libusb), and on a handle left
// in NA by a failed restart, where it does no I/O and only the interface's own
// cost remains. Run through tests/vdev/run-on-bench.
//
// The library's context lives until the process ends once qmx_open has made
// it, so the direct calls run first, on a context of their own.

#include <optional>

#include <benchmark/benchmark.h>

#include "bus.hpp"
#include "device.hpp"
#include "moving_device.hpp"
#include "qmx.h"

namespace {

using qmx::device::Device;
using qmx::device::OperationMode;

// One bench for the whole run: the library's context, once made, outlives any
// bus the run could make after it.
struct Bench {
    vdev::Bus bus;
    vdev::MovingDevice device{bus, OperationMode::BTM};
};

// The device on the bus in BTM mode, also after a run that sent it away.
vdev::MovingDevice& device_in_btm() {
    static auto* bench = new Bench;
    vdev::MovingDevice& device = bench->device;
    if (device.mode() == OperationMode::NA) {
        device.never_return(false);
        device.return_now(OperationMode::BTM);
    }
    return device;
}

void run_device_status(benchmark::State& state, bool without_io) {
    vdev::MovingDevice& moving = device_in_btm();
    auto context = qmx::device::Context::create();
    std::optional<Device> device(std::move(*Device::open(*context)));
    if (without_io) {
        moving.never_return(true);
        static_cast<void>(device->reset());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->status());
    }
    device.reset();
}

void run_qmx_status(benchmark::State& state, bool without_io) {
    vdev::MovingDevice& moving = device_in_btm();
    qmx_handle* handle = qmx_open();
    if (without_io) {
        moving.never_return(true);
        qmx_reset(handle);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmx_status(handle));
    }
    qmx_close(handle);
}

void BM_DeviceStatus(benchmark::State& state) { run_device_status(state, false); }
void BM_DeviceStatusInNa(benchmark::State& state) { run_device_status(state, true); }
void BM_QmxStatus(benchmark::State& state) { run_qmx_status(state, false); }
void BM_QmxStatusInNa(benchmark::State& state) { run_qmx_status(state, true); }

BENCHMARK(BM_DeviceStatus);
BENCHMARK(BM_DeviceStatusInNa);
BENCHMARK(BM_QmxStatus);
BENCHMARK(BM_QmxStatusInNa);

}  // namespace

BENCHMARK_MAIN();
