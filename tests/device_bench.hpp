#pragma once

// What the Device tests share: the moving device on the bench, the Device
// opened on it, and views of what happened that read like the mode table.
// Test data (patterns, FF images) comes from the DSP tests' helpers.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device.hpp"
#include "device/dfu_suffix.hpp"
#include "dsp_bench.hpp"
#include "support/log_capture.hpp"
#include "vdev/bench_test.hpp"
#include "vdev/moving_device.hpp"

namespace qmx::device {

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A DFU file of `firmware` for the device whose BTM product ID is `product`.
inline Bytes dfu_file(const Bytes& firmware, std::uint16_t product = vdev::MovingDevice::BTM_PRODUCT_ID) {
    Bytes file = firmware;
    dfu::append_suffix(file, 0x0100, MAKER_VENDOR_ID, product);
    return file;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class DeviceBench : public vdev::BenchTest {
protected:
    vdev::MovingDevice& plug(OperationMode start, vdev::MovingDevice::Config config = {}) {
        moving_ = std::make_unique<vdev::MovingDevice>(bus(), start, config);
        return *moving_;
    }
    vdev::MovingDevice& moving() { return *moving_; }

    Device open() {
        auto device = Device::open(context());
        if (!device) {
            throw std::runtime_error(device.error().to_string());
        }
        return std::move(*device);
    }

    // Opens the device, then forgets what opening it did: its requests, records and pauses.
    Device open_clean() {
        Device device = open();
        forget();
        return device;
    }

    void forget() {
        moving_->clear_record();
        log().clear();
        sleeps_seen_ = clock().sleeps().size();
    }

    // The records of the Device itself (target qmx::device), all at Debug level.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const testing::CapturedRecord& record : log().records()) {
            if (record.target == LOG_TARGET) {
                EXPECT_EQ(record.level, log::Level::Debug) << record.message;
                out.push_back(record.message);
            }
        }
        return out;
    }

    std::size_t count_records(const std::string& message) {
        const auto all = records();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    // The pauses between enumeration attempts since the last forget().
    std::size_t pauses() {
        const auto sleeps = clock().sleeps();
        return static_cast<std::size_t>(
            std::count(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_seen_), sleeps.end(), ENUMERATION_PAUSE));
    }

    // The moving device's record with the probes left out and every run of work
    // requests shown as one "work": what remains are its appearances, the
    // requests that restart it, and where the work fell between them.
    std::vector<std::string> switches() {
        static const std::vector<std::string> probes{"PS get 02ad", "DFU getstatus", "DSP status", "SQIF command 0"};
        static const std::vector<std::string> restarts{"reset message",      "DFU detach",         "USB reset",
                                                       "PS set 02ad [0005]", "PS set 02ad [0001]", "SQIF command 1",
                                                       "DSP command 6"};
        std::vector<std::string> out;
        for (const std::string& line : moving_->record()) {
            if (std::find(probes.begin(), probes.end(), line) != probes.end()) {
                continue;
            }
            const bool restart = std::find(restarts.begin(), restarts.end(), line) != restarts.end();
            const bool up = line.ends_with(" up");
            if (restart || up) {
                out.push_back(line);
            } else if (out.empty() || out.back() != "work") {
                out.push_back("work");
            }
        }
        return out;
    }

    static ProgressCallback collect(Progress& progress) {
        return [&progress](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    }

private:
    std::unique_ptr<vdev::MovingDevice> moving_;
    std::size_t sleeps_seen_ = 0;
};

}  // namespace qmx::device
