#pragma once

// The fixture of every bench test: a fresh bus on virtual time, the library's
// log captured, and a check after the test that nothing was left open.

#include <optional>

#include <gtest/gtest.h>

#include "bus.hpp"
#include "device/context.hpp"
#include "support/log_capture.hpp"

namespace vdev {

class BenchTest : public ::testing::Test {
protected:
    void SetUp() override { log_ = &qmx::testing::LogCapture::start(); }

    void TearDown() override {
        context_.reset();
        for (const std::string& leak : bus_.leaks()) {
            ADD_FAILURE() << "left behind: " << leak;
        }
    }

    // The library context of the test, made on first use and ended before the leak check.
    qmx::device::Context& context() {
        if (!context_) {
            auto made = qmx::device::Context::create();
            if (!made) {
                throw std::runtime_error(made.error().to_string());
            }
            context_.emplace(std::move(*made));
        }
        return *context_;
    }

    Bus& bus() { return bus_; }
    VirtualClock& clock() { return bus_.clock(); }
    qmx::testing::LogCapture& log() { return *log_; }

private:
    Bus bus_;
    std::optional<qmx::device::Context> context_;
    qmx::testing::LogCapture* log_ = nullptr;
};

}  // namespace vdev
