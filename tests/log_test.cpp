/*
 * Tests the logging front end: each module's declared target text, the level macros producing
 * records that LogCapture collects, formatting that happens only for enabled levels, the ordering
 * of levels seen through set_max_level and enabled, and set_sink refusing a second sink. The
 * maximum level is global, so any test that lowers it sets it back to Trace before returning.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include "device/btm_message.hpp"
#include "device/context.hpp"
#include "device/dfu_suffix.hpp"
#include "device/dsp_protocol.hpp"
#include "device/sqif.hpp"
#include "support/log_capture.hpp"

namespace {

// Counts how often it is formatted.
struct Expensive {
    // Points at a counter that the formatter below increments every time this value is formatted.
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<int> {
    // Bumps the counter first and then prints its new value, so the counter equals the number of
    // format calls.
    auto format(const Expensive& e, format_context& ctx) const {
        ++*e.formatted;
        return fmt::formatter<int>::format(*e.formatted, ctx);
    }
};

namespace qmx::log {
namespace {

// Each target is declared once, beside its module; the tests use those
// declarations, so their texts are pinned here.
TEST(Log, TargetsAreTheModulePaths) {
    EXPECT_EQ(device::LOG_TARGET, "qmx::device");
    EXPECT_EQ(device::btm::LOG_TARGET, "qmx::device::btm");
    EXPECT_EQ(device::dfu::LOG_TARGET, "qmx::device::dfu");
    EXPECT_EQ(device::dsp::LOG_TARGET, "qmx::device::dsp");
    EXPECT_EQ(device::sqif::LOG_TARGET, "qmx::device::sqif");
}

TEST(Log, RecordsCarryLevelTargetAndFormattedMessage) {
    auto& capture = testing::LogCapture::start();
    QMX_DEBUG("qmx::device", "Enumerating devices ({}/{})", 0, 60);
    // "{:#x}" renders 0xE as "0xe", and "{:04x}" pads 0x2AD to "02ad".
    QMX_WARN("qmx::device::dfu", "{:#x} {:04x}", 0xE, 0x2AD);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0], (testing::CapturedRecord{Level::Debug, "qmx::device", "Enumerating devices (0/60)"}));
    EXPECT_EQ(capture.records()[1], (testing::CapturedRecord{Level::Warn, "qmx::device::dfu", "0xe 02ad"}));
}

TEST(Log, MessagesAreFormattedOnlyWhenTheirLevelIsEnabled) {
    auto& capture = testing::LogCapture::start();
    int formatted = 0;
    set_max_level(Level::Debug);
    // Trace is above the Debug maximum, so the record is dropped before its arguments are
    // formatted and the counter stays 0.
    QMX_TRACE("qmx::device::btm", "{}", Expensive{&formatted});
    EXPECT_EQ(formatted, 0);
    QMX_DEBUG("qmx::device::btm", "{}", Expensive{&formatted});
    EXPECT_EQ(formatted, 1);
    // Off disables even Error, so the counter stays at 1 and only the Debug record is captured.
    set_max_level(Level::Off);
    QMX_ERROR("qmx::device::btm", "{}", Expensive{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(capture.records().size(), 1u);
    // Restores the global maximum so that later tests see every level.
    set_max_level(Level::Trace);
}

TEST(Log, LevelsAreOrderedFromErrorToTrace) {
    set_max_level(Level::Info);
    EXPECT_TRUE(enabled(Level::Error));
    EXPECT_TRUE(enabled(Level::Warn));
    EXPECT_TRUE(enabled(Level::Info));
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_FALSE(enabled(Level::Trace));
    // Off is never enabled as the level of a record, even though it is the value used to switch
    // logging off.
    EXPECT_FALSE(enabled(Level::Off));
    set_max_level(Level::Trace);
}

TEST(Log, OnlyTheFirstSinkIsInstalled) {
    auto& capture = testing::LogCapture::start();
    struct Other final : Sink {
        void write(const Record&) override { ++written; }
        int written = 0;
    } other;
    // LogCapture::start has already installed its sink, so this call returns false and records
    // keep going to the capture.
    EXPECT_FALSE(set_sink(other));
    QMX_INFO("qmxcli", "still captured");
    EXPECT_EQ(other.written, 0);
    EXPECT_EQ(capture.messages("qmxcli"), std::vector<std::string>{"still captured"});
}

}  // namespace
}  // namespace qmx::log
