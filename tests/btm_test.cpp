/*
 * Tests BtmDevice against a simulated BTM device on the bench. Each test plugs a BtmModel onto the
 * bench's bus, opens it through DeviceList, and checks two things: the USB requests the port
 * recorded and the log records with the BTM target. The fixture keeps the model and its port so
 * its helpers can filter recorded requests by type, read the sequence numbers of PS control
 * transfers and inject faults. Every helper that touches port_ needs plug to have run first. Tests
 * that plug more than once unplug the previous port before the next plug.
 */
#include "device/btm.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vdev/bench_test.hpp"
#include "vdev/btm_model.hpp"

namespace qmx::device {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vdev::UsbRequest;

// Bench fixture whose helpers all read the port of the most recent plug.
class BtmTest : public vdev::BenchTest {
protected:
    // Replaces model_ and port_ on each call, so after a re-plug the helpers see only the new
    // port's requests.
    vdev::UsbPort& plug(std::shared_ptr<vdev::BtmModel> model, bool stall_when_idle = true) {
        model_ = std::move(model);
        port_ = &vdev::BtmModel::plug(bus(), model_, stall_when_idle);
        return *port_;
    }
    vdev::UsbPort& plug(vdev::BtmLayout layout = {}) { return plug(std::make_shared<vdev::BtmModel>(layout)); }

    // Takes the first supported device the list yields and returns the open Result unchecked, so
    // tests can inspect a failed open.
    Result<BtmDevice> open() {
        auto list = DeviceList::open(context());
        EXPECT_TRUE(list);
        auto found = list->next_supported();
        EXPECT_TRUE(found);
        return BtmDevice::open(std::move(found->device));
    }

    // Opens the plugged device and forgets what the opening did.
    BtmDevice open_clean() {
        // Throws instead of returning the Result, so tests can hold a BtmDevice by value.
        auto device = open();
        if (!device) {
            throw std::runtime_error(device.error().to_string());
        }
        // Clearing the probe's request and the open's records means later checks see only the
        // test's own traffic; the probe already used sequence 0, so the test's first request shows
        // as 1.
        port_->clear_requests();
        log().clear();
        return std::move(device).value();
    }

    // Keeps the recorded requests of one type, in the order the port saw them.
    std::vector<UsbRequest> requests_of(UsbRequest::Type type) const {
        std::vector<UsbRequest> out;
        for (UsbRequest& request : port_->requests()) {
            if (request.type == type) {
                out.push_back(std::move(request));
            }
        }
        return out;
    }

    // The claims and releases, as "claim 0", "release 1", ...
    std::vector<std::string> interface_requests() const {
        std::vector<std::string> out;
        for (const UsbRequest& request : port_->requests()) {
            if (request.type == UsbRequest::Type::Claim || request.type == UsbRequest::Type::Release) {
                out.push_back(request.to_string());
            }
        }
        return out;
    }

    // The sequence numbers of the PS messages the device was sent.
    std::vector<std::uint16_t> sequences() const {
        std::vector<std::uint16_t> out;
        for (const UsbRequest& request : requests_of(UsbRequest::Type::Control)) {
            // Only host-to-device class requests (0x20) of at least 10 bytes count. The DFU detach
            // (0x21) and short transfers are skipped.
            if (request.setup.request_type == 0x20 && request.data.size() >= 10) {
                // Little-endian word at bytes 8 and 9, e.g. data[8] = 0x02 and data[9] = 0x00 give
                // 2.
                out.push_back(static_cast<std::uint16_t>(request.data[8] | request.data[9] << 8));
            }
        }
        return out;
    }

    std::vector<std::string> records() { return log().messages(btm::LOG_TARGET); }

    // Holds the answer to the next request back past the host's time-out: the
    // read that waits for it gets nothing, and the answer stays queued for
    // whatever the host reads next.
    void hold_back_next_answer() {
        // A Silence fault on the model's interrupt-in endpoint makes the host's read time out
        // while the model keeps the answer queued.
        port_->inject(
            vdev::UsbFault{vdev::interrupt_in_on(model_->layout().endpoint), vdev::UsbFault::Action::Silence});
    }

    // Counts the host's reads on the interrupt endpoint, also those that get
    // nothing, which the record leaves out. A read that stalls because the
    // device is idle is not counted: plug with `stall_when_idle` false.
    std::shared_ptr<std::atomic<int>> count_interrupt_reads() {
        // Shared so the fault's copy and the test's pointer count the same reads.
        auto reads = std::make_shared<std::atomic<int>>(0);
        port_->inject(vdev::UsbFault{[reads](const UsbRequest& request) {
                                         if (request.type == UsbRequest::Type::InterruptIn) {
                                             ++*reads;
                                         }
                                         // The predicate never matches, so the Fail action never
                                         // fires; the fault only observes each request.
                                         return false;
                                     },
                                     vdev::UsbFault::Action::Fail});
        return reads;
    }

    // The levels of the records with the BTM target, in order.
    std::vector<log::Level> levels() {
        std::vector<log::Level> out;
        for (const testing::CapturedRecord& record : log().records(btm::LOG_TARGET)) {
            out.push_back(record.level);
        }
        return out;
    }

    // Kept alive here so tests can reconfigure the model after plugging.
    std::shared_ptr<vdev::BtmModel> model_;
    // Not owned; points into the bench's bus and is valid until that port is unplugged.
    vdev::UsbPort* port_ = nullptr;
};

// Three queued packets, including an empty one, must be flushed and logged before the probe goes
// out.
TEST_F(BtmTest, OpenDrainsPendingInputClaimsBothInterfacesAndProbes) {
    auto model = std::make_shared<vdev::BtmModel>();
    model->queue_input({0x01, 0x02, 0xAB});
    model->queue_input({});
    model->queue_input({0x00});
    // The drain ends on a real time-out here, as with a device that has nothing more to say.
    plug(model, false);

    // Open drains, claims interface 0 then 1, and probes with sequence 0, which leaves the
    // device's next sequence at 1.
    auto device = open();

    ASSERT_TRUE(device) << device.error().to_string();
    const auto messages = records();
    ASSERT_EQ(messages.size(), 6);
    EXPECT_EQ(messages[0], "Flushed [1, 2, ab]");
    EXPECT_EQ(messages[1], "Flushed []");
    EXPECT_EQ(messages[2], "Flushed [0]");
    EXPECT_THAT(messages[3], StartsWith("PS request: [0, fc, fd, c2, 0, 0, 7e, 0, 0, 0, 3, 70, 0, 0, ad, 2, 76, 0, 0"));
    EXPECT_THAT(messages[4], StartsWith("PS response: [ff, fd, c2, 1, 0, 7e, 0, 0, 0, 3, 70, 0, 0, ad, 2, 1, 0, 0, 0, 0"));
    EXPECT_EQ(messages[5], "Connected to the device in BTM mode");
    using log::Level;
    EXPECT_THAT(levels(),
                ElementsAre(Level::Trace, Level::Trace, Level::Trace, Level::Trace, Level::Trace, Level::Debug));
    EXPECT_THAT(interface_requests(), ElementsAre("claim 0", "claim 1"));
    EXPECT_EQ(device->vendor_interface(), 0);
    EXPECT_EQ(device->endpoint(), 0x81);
    EXPECT_EQ(device->dfu().interface, 1);
    EXPECT_EQ(device->sequence(), 1);
    EXPECT_THAT(sequences(), ElementsAre(0));
}

TEST_F(BtmTest, TheFirstRequestOfTheCallerCarriesSequenceOne) {
    plug();
    BtmDevice device = open_clean();

    const std::uint16_t written[] = {0x1234, 0x0000, 0xFFFF};
    // The write uses sequence 1 and the read uses sequence 2, as sequences() confirms below.
    ASSERT_TRUE(device.write_pskey(0x028D, written));
    std::array<std::uint16_t, 4> read{0, 0, 0, 0x5555};
    auto count = device.read_pskey(0x028D, read);

    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, 3);
    // The read fills only the three words the key holds; the fourth keeps 0x5555 and the count is
    // 3.
    EXPECT_THAT(read, ElementsAre(0x1234, 0x0000, 0xFFFF, 0x5555));
    EXPECT_EQ(model_->pskey(0x028D), (std::vector<std::uint16_t>{0x1234, 0x0000, 0xFFFF}));
    EXPECT_THAT(sequences(), ElementsAre(1, 2));
    const auto control = requests_of(UsbRequest::Type::Control);
    ASSERT_EQ(control.size(), 2);
    // The write of three words still goes out as a 256-byte class control transfer.
    EXPECT_EQ(control[0].setup, (vdev::ControlSetup{0x20, 0, 0, 0, 256}));
}

TEST_F(BtmTest, TheVendorInterfaceIsTheFirstSettingWithAnInterruptInEndpoint) {
    const vdev::BtmLayout layout{.vendor_interface = 4, .endpoint = 0x85};
    vdev::UsbDescription description = vdev::btm_description(layout);
    auto& interfaces = description.configurations[0].interfaces;
    // A setting with a bulk-in 0x81 and an OUT endpoint but no interrupt-in, placed as interface 0
    // ahead of the real one.
    const vdev::AltSetting no_interrupt_in{
        0xFF, 0x01, 0, {}, {vdev::Endpoint{0x81, vdev::transfer_type::Bulk}, vdev::Endpoint{0x02}}};
    interfaces.insert(interfaces.begin(), vdev::Interface{0, {no_interrupt_in}});
    plug(std::make_shared<vdev::BtmModel>(layout, description));

    auto device = open();

    ASSERT_TRUE(device) << device.error().to_string();
    EXPECT_EQ(device->vendor_interface(), 4);
    EXPECT_EQ(device->endpoint(), 0x85);
    // Interface 0 is skipped; interface 4 is claimed first as the vendor interface, and then the
    // DFU interface 1.
    EXPECT_THAT(interface_requests(), ElementsAre("claim 4", "claim 1"));
    const auto probe = requests_of(UsbRequest::Type::Control);
    ASSERT_EQ(probe.size(), 1);
    // The probe's setup index shows it is addressed to the chosen vendor interface.
    EXPECT_EQ(probe[0].setup.index, 4);
}

TEST_F(BtmTest, TheEndpointAddressIsTakenAsTheDeviceGivesIt) {
    for (std::uint8_t address : {0x83, 0x8A}) {
        plug(vdev::BtmLayout{.endpoint = address});
        {
            auto device = open();
            ASSERT_TRUE(device) << device.error().to_string();
            EXPECT_EQ(device->endpoint(), address);
        }
        bus().unplug(*port_);
    }
}

TEST_F(BtmTest, ADeviceWithoutItsInterfacesIsNotOpened) {
    vdev::UsbDescription no_vendor = vdev::btm_description();
    no_vendor.configurations[0].interfaces[0].alt_settings[0].endpoints = {vdev::Endpoint{0x01}};
    vdev::UsbDescription bad_dfu = vdev::btm_description();
    // Alters one byte of the DFU setting's extra descriptor so it no longer parses.
    bad_dfu.configurations[0].interfaces[1].alt_settings[0].extra[1] = 0x24;
    vdev::UsbDescription no_configuration = vdev::btm_description();
    no_configuration.configurations.clear();
    const std::pair<vdev::UsbDescription, const char*> cases[] = {
        {no_configuration, "libusb error: Entity not found"},
        {no_vendor, "device error: missing BTM interface"},
        {bad_dfu, "device error: invalid DFU descriptor"},
    };
    for (const auto& [description, message] : cases) {
        plug(std::make_shared<vdev::BtmModel>(vdev::BtmLayout{}, description));
        auto device = open();
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().to_string(), message);
        // Each case fails while reading descriptors, before any claim or transfer reaches the
        // port.
        EXPECT_THAT(port_->requests(), IsEmpty());
        bus().unplug(*port_);
    }
}

TEST_F(BtmTest, ARefusedClaimReleasesWhatWasClaimed) {
    plug();
    // Claiming interface 1 fails with EBUSY, which must surface as UsbErrorCode::Busy.
    port_->inject(vdev::UsbFault{vdev::claim_of(1), vdev::UsbFault::Action::Fail, EBUSY});

    auto device = open();

    ASSERT_FALSE(device);
    ASSERT_NE(device.error().usb_code(), nullptr);
    EXPECT_EQ(*device.error().usb_code(), UsbErrorCode::Busy);
    // Interface 0, already claimed, is released, and no probe is sent.
    EXPECT_THAT(interface_requests(), ElementsAre("claim 0", "claim 1", "release 0"));
    EXPECT_THAT(requests_of(UsbRequest::Type::Control), IsEmpty());
}

TEST_F(BtmTest, TheProbePassesOnlyForOneWordOfZeroOrThree) {
    const std::pair<std::vector<std::uint16_t>, bool> cases[] = {
        {{0}, true}, {{3}, true}, {{1}, false}, {{5}, false}, {{}, false}, {{0, 0}, false},
    };
    for (const auto& [mode, passes] : cases) {
        SCOPED_TRACE(::testing::PrintToString(mode));
        auto model = std::make_shared<vdev::BtmModel>();
        model->set_pskey(0x02AD, mode);
        plug(model);
        {
            auto device = open();
            EXPECT_EQ(device.has_value(), passes);
            if (!passes) {
                EXPECT_EQ(device.error().to_string(), "device error: firmware not operational");
                // On a failed probe both interfaces are released in claim order, and only the
                // probe's request and response are logged.
                EXPECT_THAT(interface_requests(), ElementsAre("claim 0", "claim 1", "release 0", "release 1"));
                EXPECT_THAT(records(), ElementsAre(StartsWith("PS request: "), StartsWith("PS response: ")));
            }
        }
        bus().unplug(*port_);
        // Clearing the log keeps each case's record checks to its own open.
        log().clear();
    }
}

TEST_F(BtmTest, AMalformedProbeAnswerFailsTheOpen) {
    auto model = std::make_shared<vdev::BtmModel>();
    // Even a specific check failure during the probe is reported as the firmware not being
    // operational.
    model->malform_answers(vdev::BtmModel::Malformation::VariableId);
    plug(model);

    auto device = open();

    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "device error: firmware not operational");
}

TEST_F(BtmTest, InputThatNeverEndsStopsTheOpenAtTheDrainBound) {
    auto model = std::make_shared<vdev::BtmModel>();
    // The model keeps sending, so the drain never sees a time-out.
    model->send_endlessly();
    plug(model);

    auto device = open();

    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "device error: pending input did not end within 128 reads");
    // One Flushed record and one interrupt read per drain read, stopping exactly at
    // MAX_DRAIN_READS (128).
    EXPECT_EQ(records().size(), BtmDevice::MAX_DRAIN_READS);
    EXPECT_EQ(requests_of(UsbRequest::Type::InterruptIn).size(), BtmDevice::MAX_DRAIN_READS);
    // The open gives up before the probe, then releases both claimed interfaces.
    EXPECT_THAT(requests_of(UsbRequest::Type::Control), IsEmpty());
    EXPECT_THAT(interface_requests(), ElementsAre("claim 0", "claim 1", "release 0", "release 1"));
}

TEST_F(BtmTest, AReadWithoutAnAnswerTimesOutAndTheDeviceStaysUsable) {
    plug();
    BtmDevice device = open_clean();
    // With stall_when_idle off, the missing answer ends in a real time-out rather than a stall.
    model_->stall_when_idle(false);
    model_->drop_answers(1);

    std::array<std::uint16_t, 1> mode{0x5555};
    auto missed = device.read_pskey(0x02AD, mode);
    ASSERT_FALSE(missed);
    ASSERT_NE(missed.error().usb_code(), nullptr);
    EXPECT_EQ(*missed.error().usb_code(), UsbErrorCode::Timeout);
    // A failed read leaves the caller's buffer untouched.
    EXPECT_EQ(mode[0], 0x5555);
    EXPECT_THAT(records(), ElementsAre(StartsWith("PS request: ")));

    auto count = device.read_pskey(0x02AD, mode);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(mode[0], 0);
    // The timed-out read still consumed sequence 1; the retry uses 2.
    EXPECT_THAT(sequences(), ElementsAre(1, 2));
}

TEST_F(BtmTest, AnAnswerThatCameLateIsNotTakenForTheNextRequests) {
    plug();
    BtmDevice device = open_clean();
    model_->set_pskey(0x028D, {0x0001, 0x00AB});
    std::array<std::uint16_t, 2> words{0x5555, 0x5555};

    hold_back_next_answer();
    auto late = device.read_pskey(0x028D, words);
    ASSERT_FALSE(late);
    ASSERT_NE(late.error().usb_code(), nullptr);
    EXPECT_EQ(*late.error().usb_code(), UsbErrorCode::Timeout);

    // The write's own answer carries a bad status, so its error proves which answer it checked.
    model_->malform_answers(vdev::BtmModel::Malformation::Status);
    const std::uint16_t refused[] = {0x0001, 0xABCD};
    auto written = device.write_pskey(0x028D, refused);
    // Had the write taken the late answer to sequence 1, it would have passed the status check.
    ASSERT_FALSE(written) << "the refused write took the read's late answer for its own";
    EXPECT_EQ(written.error().to_string(), "device error: invalid status: 0x1");

    auto count = device.read_pskey(0x028D, words);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, 2);
    EXPECT_THAT(words, ElementsAre(0x0001, 0x00AB));
    // The key keeps the read's values after the refused write.
    EXPECT_EQ(model_->pskey(0x028D), (std::vector<std::uint16_t>{0x0001, 0x00AB}));
    // The late answer, to the request numbered 1, went to the drain before the write.
    EXPECT_THAT(records(),
                ElementsAre(StartsWith("PS request: "),
                            StartsWith("Flushed [ff, fd, c2, 1, 0, 7e, 0, 1, 0, 3, 70, 0, 0, 8d, 2, 2, 0, 0, 0, 1, 0, "
                                       "ab, 0, 0, 0"),
                            StartsWith("PS request: "), StartsWith("PS response: "), StartsWith("PS request: "),
                            StartsWith("PS response: ")));
    // Each request, including the failed ones, takes its own sequence number.
    EXPECT_THAT(sequences(), ElementsAre(1, 2, 3));
}

TEST_F(BtmTest, AnAnswerTheChecksRefusedLeavesTheRequestsOwnToBeDrained) {
    plug();
    BtmDevice device = open_clean();
    model_->set_pskey(0x0100, {0x1111});
    // The late answer of another request, arriving just before this one's.
    const std::uint16_t other[] = {0x2222};
    // An answer for sequence 7 and key 0x0200 is queued ahead of the read's own answer.
    model_->queue_input(vdev::ps_answer(7, 0x0200, other));
    std::array<std::uint16_t, 1> word{0x5555};

    auto stray = device.read_pskey(0x0100, word);
    ASSERT_FALSE(stray);
    // The read takes the stray answer and fails the key check, leaving its own answer queued.
    EXPECT_EQ(stray.error().to_string(), "device error: invalid PSKey ID: 0x200 != 0x100");

    // This read must first drain the leftover answer, then get its own answer: 0 from 0x02AD.
    auto count = device.read_pskey(0x02AD, word);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(word[0], 0);
    EXPECT_EQ(*count, 1);
}

TEST_F(BtmTest, InputThatNeverEndsAfterAnUnansweredRequestStopsTheNextAtTheDrainBound) {
    plug();
    BtmDevice device = open_clean();
    hold_back_next_answer();
    std::array<std::uint16_t, 1> mode{};
    // The held-back answer makes the next request start with a drain.
    ASSERT_FALSE(device.read_pskey(0x02AD, mode));
    model_->send_endlessly();
    // Clearing now keeps only the second read's transfers for the count below.
    port_->clear_requests();

    auto read = device.read_pskey(0x02AD, mode);

    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "device error: pending input did not end within 128 reads");
    // The drain hits its bound before the second request is sent, so no control transfer follows
    // the clear.
    EXPECT_EQ(requests_of(UsbRequest::Type::InterruptIn).size(), BtmDevice::MAX_DRAIN_READS);
    EXPECT_THAT(requests_of(UsbRequest::Type::Control), IsEmpty());
}

TEST_F(BtmTest, RequestsThatGetTheirOwnAnswersReadNothingMore) {
    auto model = std::make_shared<vdev::BtmModel>();
    model->set_pskey(0x0100, {1, 2});
    // Idle reads time out instead of stalling, so each read shows up in the count.
    plug(model, false);
    BtmDevice device = open_clean();
    const auto reads = count_interrupt_reads();

    ASSERT_TRUE(device.write_pskey(0x0101, std::vector<std::uint16_t>{3}));
    std::array<std::uint16_t, 2> two{};
    ASSERT_TRUE(device.read_pskey(0x0100, two));
    // Errors of the caller's own making, after an answer or before any request.
    std::array<std::uint16_t, 1> one{};
    // The request is sent and answered, then refused because the key's two words do not fit one.
    EXPECT_EQ(device.read_pskey(0x0100, one).error().kind(), ErrorKind::InvalidArgument);
    // 119 words is refused before any request and takes no sequence.
    EXPECT_EQ(device.write_pskey(0x0100, std::vector<std::uint16_t>(119, 7)).error().kind(),
              ErrorKind::InvalidArgument);
    EXPECT_TRUE(device.probe());

    // Four answered requests (write, read, too-small read, probe) each took exactly one interrupt
    // read, with no drain between them.
    EXPECT_EQ(*reads, 4);
    EXPECT_EQ(requests_of(UsbRequest::Type::Control).size(), 4);
    EXPECT_THAT(sequences(), ElementsAre(1, 2, 3, 4));
    for (const std::string& record : records()) {
        EXPECT_THAT(record, ::testing::Not(StartsWith("Flushed")));
    }
}

TEST_F(BtmTest, FailedOperationsLeaveTheDeviceUsable) {
    plug();
    BtmDevice device = open_clean();
    model_->set_pskey(0x0100, {1, 2});
    std::array<std::uint16_t, 1> one{0x5555};

    // Stalls the next PS control transfer; the read fails with Pipe but has used sequence 1.
    port_->inject(vdev::UsbFault{vdev::control_request(0x20, 0), vdev::UsbFault::Action::Stall});
    auto stalled = device.read_pskey(0x0100, one);
    ASSERT_FALSE(stalled);
    ASSERT_NE(stalled.error().usb_code(), nullptr);
    EXPECT_EQ(*stalled.error().usb_code(), UsbErrorCode::Pipe);

    auto too_small = device.read_pskey(0x0100, one);
    ASSERT_FALSE(too_small);
    // The too-small read is answered (sequence 2) and then refused, so one[0] keeps 0x5555.
    EXPECT_EQ(too_small.error().to_string(), "invalid argument: supplied buffer too small: 0x2 > 0x1");
    EXPECT_EQ(one[0], 0x5555);

    const std::vector<std::uint16_t> too_many(119, 7);
    auto too_large = device.write_pskey(0x0100, too_many);
    ASSERT_FALSE(too_large);
    // 119 words is 0xee bytes against a limit of 0xec (118 words), refused before sending.
    EXPECT_EQ(too_large.error().to_string(), "invalid argument: supplied buffer too large: 0xee > 0xec");

    // Only the stalled and the too-small reads took sequences, so the next is 3.
    EXPECT_EQ(device.sequence(), 3);
    // An empty write is allowed and stores an empty key.
    ASSERT_TRUE(device.write_pskey(0x0100, {}));
    EXPECT_EQ(model_->pskey(0x0100), std::vector<std::uint16_t>{});
    // The stalled transfer is still recorded by the port, so its sequence 1 appears.
    EXPECT_THAT(sequences(), ElementsAre(1, 2, 3));
}

TEST_F(BtmTest, AMalformedAnswerIsReportedByTheCheckItFails) {
    using M = vdev::BtmModel::Malformation;
    const std::pair<M, const char*> cases[] = {
        {M::TooShort, "response too short: 0xc"},
        {M::Header, "invalid header: 0xfe != 0xff"},
        {M::HciLength, "invalid HCI length: 0xfe != 0xff"},
        {M::Marker, "invalid packet marker: 0xc3"},
        {M::Operation, "response operation not GetResp: 0x2"},
        {M::MessageLength, "invalid message length: 0x101 != 0xff"},
        {M::VariableId, "invalid variable ID: 0x4001 != 0x7003"},
        {M::Status, "invalid status: 0x1"},
        {M::PayloadTooSmall, "payload too small: 0x0"},
        {M::Key, "invalid PSKey ID: 0x2ae != 0x2ad"},
        {M::WordCount, "invalid PSKey length: 0xf4 > 0xf2"},
    };
    plug();
    BtmDevice device = open_clean();
    std::array<std::uint16_t, 1> mode{0x5555};
    // Each malformation fails a different check, and the error message names the check that
    // failed.
    for (const auto& [malformation, message] : cases) {
        SCOPED_TRACE(message);
        model_->malform_answers(malformation);
        auto read = device.read_pskey(0x02AD, mode);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::DeviceError);
        EXPECT_EQ(read.error().message(), message);
    }
    // No malformed answer wrote into the buffer.
    EXPECT_EQ(mode[0], 0x5555);
    // After every failed check the device still answers a probe.
    EXPECT_TRUE(device.probe());
}

TEST_F(BtmTest, TheResetMessageGoesOutAndTheDeviceRestarts) {
    plug();
    BtmDevice device = open_clean();

    ASSERT_TRUE(device.send_reset());

    const auto control = requests_of(UsbRequest::Type::Control);
    ASSERT_EQ(control.size(), 1);
    EXPECT_EQ(control[0].setup, (vdev::ControlSetup{0x20, 0, 0, 0, 22}));
    // The reset PS message is 22 bytes and carries sequence 1.
    EXPECT_EQ(control[0].data, (vdev::Bytes{0x00, 0xFC, 0x13, 0xC2, 0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01,
                                            0x40, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    // No interrupt read follows, so no answer is awaited and no PS record is logged.
    EXPECT_THAT(requests_of(UsbRequest::Type::InterruptIn), IsEmpty());
    EXPECT_THAT(records(), IsEmpty());
    EXPECT_FALSE(port_->on_bus());
    // The reset still consumed sequence 1.
    EXPECT_EQ(device.sequence(), 2);
}

TEST_F(BtmTest, AResetMessageTheDeviceRefusesIsNotAnError) {
    plug();
    BtmDevice device = open_clean();
    port_->inject(vdev::UsbFault{vdev::control_request(0x20, 0), vdev::UsbFault::Action::Stall});

    // A stalled reset message is still reported as success; the device simply stays on the bus.
    EXPECT_TRUE(device.send_reset());
    EXPECT_TRUE(port_->on_bus());
    EXPECT_EQ(device.sequence(), 2);
}

TEST_F(BtmTest, DetachResetsTheDeviceOnlyWhenItWillNotDetachItself) {
    for (std::uint8_t attributes : {0x0B, 0x03}) {
        // The test sets the expectation from bit 0x08 of the DFU attributes: 0x0B has it and 0x03
        // does not.
        const bool will_detach = (attributes & 0x08) != 0;
        SCOPED_TRACE(will_detach);
        plug(vdev::BtmLayout{.dfu_attributes = attributes, .detach_timeout = 0x1388});
        {
            BtmDevice device = open_clean();
            auto detached = device.detach();
            ASSERT_TRUE(detached) << detached.error().to_string();

            const auto control = requests_of(UsbRequest::Type::Control);
            ASSERT_EQ(control.size(), 1);
            // The detach goes to DFU interface 1 with the layout's detach timeout as its value.
            EXPECT_EQ(control[0].setup, (vdev::ControlSetup{0x21, 0, 0x1388, 1, 0}));
            // A USB reset follows the detach only when the attributes lack bit 0x08.
            EXPECT_EQ(requests_of(UsbRequest::Type::Reset).size(), will_detach ? 0 : 1);
            if (will_detach) {
                EXPECT_THAT(records(), ElementsAre("Issuing a DFU_DETACH request"));
                EXPECT_THAT(levels(), ElementsAre(log::Level::Debug));
            } else {
                EXPECT_THAT(records(), ElementsAre("Issuing a DFU_DETACH request", "Resetting the USB handle"));
                EXPECT_THAT(levels(), ElementsAre(log::Level::Debug, log::Level::Debug));
            }
            // In both cases the device leaves the bus.
            EXPECT_FALSE(port_->on_bus());
        }
        bus().unplug(*port_);
    }
}

TEST_F(BtmTest, AFailedDetachDoesNotReset) {
    plug(vdev::BtmLayout{.dfu_attributes = 0x03});
    BtmDevice device = open_clean();
    // A stalled detach must return Pipe and skip the reset, leaving the device on the bus.
    port_->inject(vdev::UsbFault{vdev::control_request(0x21, 0), vdev::UsbFault::Action::Stall});

    auto detached = device.detach();

    ASSERT_FALSE(detached);
    ASSERT_NE(detached.error().usb_code(), nullptr);
    EXPECT_EQ(*detached.error().usb_code(), UsbErrorCode::Pipe);
    EXPECT_THAT(requests_of(UsbRequest::Type::Reset), IsEmpty());
    EXPECT_THAT(records(), ElementsAre("Issuing a DFU_DETACH request"));
    EXPECT_TRUE(port_->on_bus());
}

TEST_F(BtmTest, ClosingReleasesTheInterfacesInAscendingOrder) {
    // The vendor interface's number is above the DFU interface's, so claim order and ascending
    // order differ.
    plug(vdev::BtmLayout{.vendor_interface = 3, .dfu_interface = 2});
    {
        auto device = open();
        ASSERT_TRUE(device) << device.error().to_string();
        EXPECT_THAT(interface_requests(), ElementsAre("claim 3", "claim 2"));
        // Clearing before the scope ends leaves only the releases done by the destructor.
        port_->clear_requests();
    }
    EXPECT_THAT(interface_requests(), ElementsAre("release 2", "release 3"));
}

TEST_F(BtmTest, WritingTheModeKeyAnswersThenLeavesTheBus) {
    auto model = std::make_shared<vdev::BtmModel>();
    // After the device leaves the bus, a device with product 0x1012 appears 500 ms later on the
    // virtual clock.
    model->on_return(std::chrono::milliseconds(500), [](vdev::Bus& bus) {
        bus.plug(vdev::UsbDescription{CHIP_VENDOR_ID, 0x1012});
    });
    plug(model);
    BtmDevice device = open_clean();

    const std::uint16_t sqif[] = {5};
    // Writing the mode key still gets an answer before the device leaves the bus.
    auto written = device.write_pskey(0x02AD, sqif);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_FALSE(port_->on_bus());

    // Advancing the virtual clock brings the new device up for enumeration.
    clock().sleep_for(std::chrono::milliseconds(500));
    auto list = DeviceList::open(context());
    ASSERT_TRUE(list);
    auto back = list->next_supported();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->descriptor.idProduct, 0x1012);
}

}  // namespace
}  // namespace qmx::device
