/*
 * Tests SqifDevice against a bench: the fixture plugs a scripted SqifModel HID device into the
 * bench bus, opens the device through the bench context, then checks the port's recorded requests,
 * the module's log records and the bench clock's sleeps. The model's replies are scripted with
 * answer_next, stay_busy and on_command, and port faults are injected with inject. The cases cover
 * opening, the exact bytes and size limit of command reports, the status wait (reports for others,
 * busy pauses, failing final statuses, read time-outs and the overall limit), failed transfers,
 * and flash's erase, chunked write and manifest sequence with its progress calls.
 */
#include "device/sqif.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vdev/bench_test.hpp"
#include "vdev/sqif_model.hpp"

namespace qmx::device {
namespace {

using std::chrono_literals::operator""ms;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using Prefix = SqifDevice::LengthPrefix;
using Wait = SqifDevice::WaitForStatus;
using Type = vdev::HidRequest::Type;

class SqifTest : public vdev::BenchTest {
protected:
    // Each call plugs a fresh model; it throws on failure so that tests can use the returned
    // reference directly.
    SqifDevice& open() {
        model_ = std::make_shared<vdev::SqifModel>();
        port_ = &bus().plug_hid(vdev::SqifModel::description(), model_);
        auto device = SqifDevice::open(context());
        if (!device) {
            throw std::runtime_error(device.error().to_string());
        }
        device_.emplace(std::move(*device));
        return *device_;
    }

    void TearDown() override {
        // The device is destroyed before BenchTest::TearDown runs.
        device_.reset();
        BenchTest::TearDown();
    }

    vdev::SqifModel& model() { return *model_; }
    vdev::HidPort& port() { return *port_; }

    // Keeps the port's recorded requests of one type, in the order they were made.
    std::vector<vdev::HidRequest> requests(Type type) const {
        std::vector<vdev::HidRequest> found;
        for (auto& request : port_->requests()) {
            if (request.type == type) {
                found.push_back(request);
            }
        }
        return found;
    }

    // This module's log records; every one of them is a Debug record.
    std::vector<std::string> debug_records() {
        std::vector<std::string> found;
        // A non-Debug record fails the test, but its message is still returned so that the element
        // match reports it too.
        for (const auto& record : log().records(sqif::LOG_TARGET)) {
            EXPECT_EQ(record.level, log::Level::Debug) << record.message;
            found.push_back(record.message);
        }
        return found;
    }

    // The data of each write request, in the order sent.
    std::vector<Bytes> writes() const {
        std::vector<Bytes> found;
        for (auto& request : requests(Type::Write)) {
            found.push_back(request.data);
        }
        return found;
    }

private:
    std::shared_ptr<vdev::SqifModel> model_;
    vdev::HidPort* port_ = nullptr;
    std::optional<SqifDevice> device_;
};

TEST_F(SqifTest, OpenWithoutTheDeviceFindsNothing) {
    auto other = vdev::SqifModel::description();
    // Only the product id differs, and that is enough for open to report EnumerationError rather
    // than pick this device.
    other.product_id = 0x1013;
    bus().plug_hid(other);

    auto device = SqifDevice::open(context());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind(), ErrorKind::EnumerationError);
    EXPECT_EQ(device.error().to_string(), "failed to enumerate devices: SQIF device not found");
}

TEST_F(SqifTest, OpenConnectsWithoutSendingAnything) {
    open();
    EXPECT_THAT(debug_records(), ElementsAre("Connected to the device in SQIF mode"));
    EXPECT_THAT(port().requests(), ElementsAre());
}

TEST_F(SqifTest, ProbeAndResetAsTheirExactBytes) {
    SqifDevice& device = open();
    auto probed = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_TRUE(probed) << probed.error().to_string();
    // A command report is a leading 0x01, the command byte, then the payload; the probe has no
    // payload, so it is two bytes.
    EXPECT_THAT(writes(), ElementsAre(Bytes{0x01, 0x00}));
    // Wait::Yes makes exactly one read here, because the model's first reply is the final status.
    EXPECT_EQ(requests(Type::Read).size(), 1u);

    port().clear_requests();
    const Bytes reset{0x01};
    // Wait::No sends only the report and reads nothing; after the reset the model drops off the
    // bus.
    auto sent = device.command(sqif::COMMAND_RESET, reset, Prefix::No, Wait::No);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_THAT(writes(), ElementsAre(Bytes{0x01, 0x01, 0x01}));
    EXPECT_THAT(requests(Type::Read), ElementsAre());
    EXPECT_FALSE(port().on_bus());
}

TEST_F(SqifTest, ReportsStayBelow1024Bytes) {
    SqifDevice& device = open();
    // With a prefix a report is 0x01, the command, a two-byte length and the payload: 1019 bytes
    // gives 1023 in all, and 1020 would give 1024, which is refused.
    const Bytes data(1021, 0xA5);

    auto with_prefix = device.command(4, std::span(data).first(1019), Prefix::Yes, Wait::No);
    ASSERT_TRUE(with_prefix) << with_prefix.error().to_string();
    auto too_large = device.command(4, std::span(data).first(1020), Prefix::Yes, Wait::No);
    // The refused command sends nothing, which is why only two writes are recorded.
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "internal error: payload too large");
    auto without_prefix = device.command(4, data, Prefix::No, Wait::No);
    ASSERT_TRUE(without_prefix) << without_prefix.error().to_string();

    const auto sent = writes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 1023u);
    // The length prefix is big-endian: 0x03, 0xFB is 1019.
    EXPECT_THAT(Bytes(sent[0].begin(), sent[0].begin() + 5), ElementsAre(0x01, 0x04, 0x03, 0xFB, 0xA5));
    EXPECT_EQ(sent[1].size(), 1023u);
    // Without a prefix, 1 + 1 + 1021 bytes also makes 1023.
    EXPECT_THAT(Bytes(sent[1].begin(), sent[1].begin() + 3), ElementsAre(0x01, 0x04, 0xA5));
}

TEST_F(SqifTest, StatusWaitPassesOverReportsForOthers) {
    SqifDevice& device = open();
    // The first two replies are not this command's status, so they are read and passed over; only
    // the third ends the wait.
    model().answer_next(sqif::COMMAND_MANIFEST, {{0x02, 0x03, 0x00}, {0x05, 0x05, 0x00}, {0x02, 0x05, 0x00}});
    const Bytes manifest{0x03};
    auto done = device.command(sqif::COMMAND_MANIFEST, manifest, Prefix::No, Wait::Yes);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(requests(Type::Read).size(), 3u);
    // Passing over a report does not pause, unlike a busy status.
    EXPECT_THAT(clock().sleeps(), ElementsAre());
}

TEST_F(SqifTest, BusyStatusesPauseFiveMillisecondsEach) {
    SqifDevice& device = open();
    // Two busy statuses followed by done give two 5 ms pauses on the bench clock.
    model().answer_next(sqif::COMMAND_PROBE, {vdev::SqifModel::status(0, 1), vdev::SqifModel::status(0, 1),
                                              vdev::SqifModel::status(0, 0)});
    auto done = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_THAT(clock().sleeps(), ElementsAre(5ms, 5ms));
}

TEST_F(SqifTest, FinalStatusesOtherThanDone) {
    SqifDevice& device = open();
    // Status 2 is a failed command; other unrecognised status bytes are reported as invalid, with
    // their value in hex.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{0x02, 0x00, 0x02}, "device error: failed command status"},
        {{0x02, 0x00, 0x07}, "device error: invalid status: 0x7"},
        {{0x02, 0x00, 0xFF}, "device error: invalid status: 0xff"},
    };
    for (const auto& [report, text] : cases) {
        model().answer_next(sqif::COMMAND_PROBE, {report});
        auto result = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().to_string(), text);
    }
}

// After a busy report, so that a status byte left over from the read before
// would keep the command busy.
TEST_F(SqifTest, TwoByteReportCountsAsDone) {
    SqifDevice& device = open();
    model().answer_next(sqif::COMMAND_PROBE, {vdev::SqifModel::status(sqif::COMMAND_PROBE, 1), {0x02, 0x00}});
    auto done = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_TRUE(done) << done.error().to_string();
    // The two-byte report has no status byte and is taken as done, so the wait ends after one busy
    // pause and two reads.
    EXPECT_EQ(requests(Type::Read).size(), 2u);
    EXPECT_THAT(clock().sleeps(), ElementsAre(5ms));
}

// Waits on two real status read time-outs (1 s each).
TEST_F(SqifTest, StatusReadTimeOutsKeepTheCommandWaiting) {
    SqifDevice& device = open();
    // An empty reply list leaves the model silent, so the only status comes from the thread below.
    model().answer_next(sqif::COMMAND_PROBE, {});
    // Taken before the status's delay begins, so that the wait measured covers it
    // however the two threads are scheduled.
    const auto started = std::chrono::steady_clock::now();
    // 2200 ms outlasts two 1 s read time-outs, so the command must keep reading after them for the
    // status to arrive.
    std::thread late_status([this] {
        std::this_thread::sleep_for(2200ms);
        port().push_input(vdev::SqifModel::status(sqif::COMMAND_PROBE, 0));
    });
    auto done = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    const auto waited = std::chrono::steady_clock::now() - started;
    late_status.join();
    ASSERT_TRUE(done) << done.error().to_string();
    // Success after at least 2200 ms shows that the time-outs did not end the wait.
    EXPECT_GE(waited, 2200ms);
}

TEST_F(SqifTest, StatusWaitEndsAtItsLimitWhileBusy) {
    SqifDevice& device = open();
    model().stay_busy(sqif::COMMAND_ERASE_PARTITION);
    // Bench time runs on to 50 ms before the limit as the command arrives; the
    // busy pauses then cover the rest.
    model().on_command([this](std::uint8_t) { clock().sleep_for(sqif::STATUS_WAIT_LIMIT - 50ms); });
    const Bytes partition_0{0x00};
    auto result = device.command(sqif::COMMAND_ERASE_PARTITION, partition_0, Prefix::No, Wait::Yes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
    // The message names the command byte (2 for partition erase) and the 300 s limit.
    EXPECT_EQ(result.error().to_string(), "timeout: no final status for SQIF command 2 within 300 s");
    // The 50 ms left are covered by ten 5 ms busy pauses, so the sleeps are the one on_command
    // sleep plus 10, and the clock lands exactly on the limit.
    EXPECT_EQ(clock().elapsed(), sqif::STATUS_WAIT_LIMIT);
    EXPECT_EQ(clock().sleeps().size(), 1u + 10u);
}

// Waits on one real status read time-out (1 s).
TEST_F(SqifTest, StatusWaitEndsAtItsLimitWhenSilent) {
    SqifDevice& device = open();
    model().answer_next(sqif::COMMAND_PROBE, {});
    // The clock is already at the limit when the command arrives, so the wait ends in a time-out
    // with no read request recorded.
    model().on_command([this](std::uint8_t) { clock().sleep_for(sqif::STATUS_WAIT_LIMIT); });
    auto result = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "timeout: no final status for SQIF command 0 within 300 s");
    EXPECT_EQ(requests(Type::Read).size(), 0u);
}

TEST_F(SqifTest, TransferFailures) {
    SqifDevice& device = open();
    const Bytes chunk(1018, 0x11);

    // The write is cut to 64 bytes; a 1018-byte chunk with a prefix makes a 1022-byte report,
    // hence "0x40 != 0x3fe", and no status is read after the failed write.
    port().inject({vdev::hid_request(Type::Write), vdev::HidFault::Action::Short, 64});
    auto partial = device.command(sqif::COMMAND_WRITE, chunk, Prefix::Yes, Wait::Yes);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().to_string(), "device error: partial HID report write: 0x40 != 0x3fe");
    EXPECT_THAT(requests(Type::Read), ElementsAre());

    // A failed hidapi call ends the command with hidapi's own message.
    port().inject({vdev::hid_request(Type::Write), vdev::HidFault::Action::Fail});
    auto unwritten = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().to_string(), "hidapi error: Write error.");

    // A failed status read also ends the command; the read is not retried.
    port().inject({vdev::hid_request(Type::Read), vdev::HidFault::Action::Fail});
    auto unread = device.command(sqif::COMMAND_PROBE, {}, Prefix::No, Wait::Yes);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().to_string(), "hidapi error: Read error.");
}

// An XUV text of `words` consecutive words from address 0, and the image it describes.
std::pair<std::string, Bytes> xuv_of_words(std::size_t words) {
    // Word i has the value i * 7 + 1; for example, i = 2 gives the line "@0002 000f" and the image
    // bytes 0x00, 0x0F, high byte first.
    std::string text;
    Bytes image;
    for (std::size_t i = 0; i < words; ++i) {
        const auto value = static_cast<std::uint16_t>(i * 7 + 1);
        text += fmt::format("@{:04x} {:04x}\r\n", i, value);
        image.push_back(static_cast<std::uint8_t>(value >> 8));
        image.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return {text, image};
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    // Views the string's characters as bytes without copying; the span is valid only while `text`
    // is alive and unchanged.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One flash run: the image size in words, the expected payload size of each write chunk, and the
// expected progress calls as (done, total) byte pairs.
struct FlashCase {
    std::size_t words;
    std::vector<std::size_t> chunks;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(SqifTest, FlashWritesTheImageInChunks) {
    // 1018 words is 2036 bytes, sent as 1018 + 1018; 1000 words is 2000 bytes, sent as 1018 + 982;
    // an empty image sends no chunk but still reports (0, 0). Progress is reported once before the
    // first chunk and once after each chunk.
    const std::vector<FlashCase> cases = {
        {1018, {1018, 1018}, {{0, 2036}, {1018, 2036}, {2036, 2036}}},
        {1000, {1018, 982}, {{0, 2000}, {1018, 2000}, {2000, 2000}}},
        {0, {}, {{0, 0}}},
    };
    SqifDevice& device = open();
    for (const auto& c : cases) {
        port().clear_requests();
        log().clear();
        const auto [text, image] = xuv_of_words(c.words);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        auto flashed = device.flash(bytes_of(text), [&](std::uint64_t done, std::uint64_t total) {
            progress.emplace_back(done, total);
        });
        ASSERT_TRUE(flashed) << flashed.error().to_string();

        EXPECT_EQ(progress, c.progress) << c.words;
        const auto sent = writes();
        ASSERT_EQ(sent.size(), c.chunks.size() + 2) << c.words;
        // flash always starts by erasing partition 0 and always ends with the manifest report,
        // even for an empty image.
        EXPECT_EQ(sent.front(), (Bytes{0x01, 0x02, 0x00}));
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Bytes& report = sent[i + 1];
            // Each chunk report is its payload plus 4 bytes: 0x01, the write command and a
            // big-endian length; for example, 982 becomes 0x03, 0xD6.
            ASSERT_EQ(report.size(), c.chunks[i] + 4);
            EXPECT_THAT(Bytes(report.begin(), report.begin() + 4),
                        ElementsAre(0x01, 0x03, c.chunks[i] >> 8, c.chunks[i] & 0xFF));
        }
        EXPECT_EQ(sent.back(), (Bytes{0x01, 0x05, 0x03}));
        EXPECT_EQ(model().partition(), image);
        EXPECT_TRUE(model().manifested());
        EXPECT_THAT(debug_records(), ElementsAre("Erasing partition 0", "Writing firmware", "Manifesting firmware"));
    }
}

TEST_F(SqifTest, FlashOfABadTextSendsNothing) {
    SqifDevice& device = open();
    bool progressed = false;
    // The second line's value is too wide for a word, so flash fails while parsing, before any
    // report is sent or any progress is reported.
    const std::string text = "@0000 1234\n@0001 12345\n";
    auto flashed = device.flash(bytes_of(text), [&](std::uint64_t, std::uint64_t) { progressed = true; });
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error().to_string(),
              "invalid firmware image: invalid value 12345: number too large to fit in target type");
    EXPECT_FALSE(progressed);
    EXPECT_THAT(port().requests(), ElementsAre());
}

TEST_F(SqifTest, FlashStopsAtTheFirstFailingCommand) {
    SqifDevice& device = open();
    // The first write's status is 2 (failed), so flash stops after the erase and one write, with
    // only the initial progress call of 0 and no manifest.
    model().answer_next(sqif::COMMAND_WRITE, {vdev::SqifModel::status(sqif::COMMAND_WRITE, 2)});
    const auto [text, image] = xuv_of_words(1018);
    std::vector<std::uint64_t> done_counts;
    auto flashed = device.flash(bytes_of(text), [&](std::uint64_t done, std::uint64_t) { done_counts.push_back(done); });
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error().to_string(), "device error: failed command status");
    EXPECT_THAT(model().commands(), ElementsAre(sqif::COMMAND_ERASE_PARTITION, sqif::COMMAND_WRITE));
    EXPECT_THAT(done_counts, ElementsAre(0u));
    EXPECT_FALSE(model().manifested());
}

}  // namespace
}  // namespace qmx::device
