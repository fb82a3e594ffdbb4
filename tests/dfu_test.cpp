/*
 * Drives DfuDevice against vdev::DfuModel, a simulated DFU device plugged into the bench's virtual
 * USB bus. Each test checks the requests the device sends, the progress it reports, its log
 * records and the model's state afterward. DfuDeviceTest plugs a model, opens it through
 * DeviceList and keeps the port, whose record of requests the helpers filter; opened() empties
 * that record and the log so a test sees only its own traffic. Faults are injected on the port for
 * matching requests or scripted on the model as status answers. The bench clock records every
 * sleep and the time elapsed, against which the block and manifestation deadlines are checked.
 */
#include "device/dfu.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vdev/bench_test.hpp"
#include "vdev/dfu_model.hpp"

namespace qmx::device {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Model = vdev::DfuModel;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Every record of the DFU mode but the clearing of an error status is a Debug one.
testing::CapturedRecord debug(std::string message) {
    return {log::Level::Debug, std::string(dfu::LOG_TARGET), std::move(message)};
}

Bytes pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Bytes follow i * 7 + 3 modulo 256 (3, 10, 17, ...), so neighbouring blocks differ and a
        // misplaced block shows in the model's firmware.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

class DfuDeviceTest : public vdev::BenchTest {
protected:
    void plug(Model::Config config = {}) {
        // Each call replaces the model; port_ is a plain pointer to the port the bus returns for
        // it.
        model_ = std::make_shared<Model>(config);
        port_ = &bus().plug(model_->description(), model_);
    }

    Result<DfuDevice> open() {
        // A default model is plugged only when no port exists yet, so a test that plugs its own
        // device opens that one.
        if (port_ == nullptr) {
            plug();
        }
        auto list = DeviceList::open(context());
        EXPECT_TRUE(list);
        auto found = list->next_supported();
        EXPECT_TRUE(found);
        return DfuDevice::open(std::move(found->device), found->descriptor);
    }

    // An open device with the record and the log emptied of what opening did.
    DfuDevice opened(Model::Config config = {}) {
        plug(config);
        auto device = open();
        if (!device) {
            throw std::runtime_error(device.error().to_string());
        }
        // Opening already sent a claim and a GetStatus; clearing them keeps each test's counts to
        // what the test itself caused.
        port_->clear_requests();
        log().clear();
        return std::move(*device);
    }

    // A DFU file for the model's device.
    Bytes file_of(const Bytes& payload) const {
        Bytes file = payload;
        // Release 0x0001 is what the download log shows as "Parsing firmware release 1"; the
        // product comes from the model's configuration, so the suffix check passes.
        dfu::append_suffix(file, 0x0001, MAKER_VENDOR_ID, model_->config().product_id);
        return file;
    }

    std::vector<vdev::UsbRequest> sent(std::uint8_t request) const {
        std::vector<vdev::UsbRequest> found;
        for (const vdev::UsbRequest& seen : port_->requests()) {
            // Only control transfers with that request code are kept; claims and releases are left
            // out.
            if (seen.type == vdev::UsbRequest::Type::Control && seen.setup.request == request) {
                found.push_back(seen);
            }
        }
        return found;
    }

    // The wValue and data length of every download request.
    std::vector<std::pair<std::uint16_t, std::size_t>> downloads() const {
        std::vector<std::pair<std::uint16_t, std::size_t>> found;
        for (const vdev::UsbRequest& seen : sent(Model::Dnload)) {
            found.emplace_back(seen.setup.value, seen.data.size());
        }
        return found;
    }

    ProgressCallback recorder() {
        // Appends each (done, total) pair the device reports to progress_, which tests that run
        // several cases on one fixture clear between cases.
        return [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); };
    }

    std::shared_ptr<Model> model_;
    vdev::UsbPort* port_ = nullptr;
    Progress progress_;
};

std::string text_of(const Error& error) { return error.to_string(); }

// Opening and closing.

TEST_F(DfuDeviceTest, OpensClaimsTheDfuInterfaceAndReleasesItOnClose) {
    Model::Config config;
    // A nonzero interface shows that the claim, the status request's wIndex and the release all
    // use the descriptor's interface.
    config.interface = 3;
    plug(config);
    {
        auto device = open();
        ASSERT_TRUE(device) << text_of(device.error());
        EXPECT_EQ(device->dfu().interface, 3);
        EXPECT_EQ(device->descriptor().idProduct, config.product_id);
        EXPECT_THAT(log().records(dfu::LOG_TARGET), ElementsAre(debug("Connected to the device in DFU mode")));
    }
    std::vector<std::string> seen;
    for (const vdev::UsbRequest& request : port_->requests()) {
        seen.push_back(request.to_string());
    }
    // Opening claims the interface and sends one GetStatus, whose answer has state byte 2,
    // DFUIdle; the release comes when the device leaves its scope.
    EXPECT_THAT(seen, ElementsAre("claim 3", "control a1 03 value 0000 index 0003 length 6 data 000000000200",
                                  "release 3"));
}

TEST_F(DfuDeviceTest, AStatusThatFailsMakesTheDeviceNotOperationalAndLeavesItFree) {
    plug();
    // The stalled status makes opening fail with "DFU not operational" instead of the libusb
    // error.
    port_->inject({vdev::control_request(0xA1, Model::GetStatus), vdev::UsbFault::Action::Stall});
    auto device = open();
    ASSERT_FALSE(device);
    EXPECT_EQ(text_of(device.error()), "device error: DFU not operational");
    // The interface was given back: a second open claims it again.
    auto again = open();
    EXPECT_TRUE(again) << text_of(again.error());
}

TEST_F(DfuDeviceTest, ADeviceWithoutItsDfuDescriptorIsNotOpened) {
    // A bare description carries no DFU functional descriptor, so opening fails before any
    // request, even the claim.
    port_ = &bus().plug(vdev::UsbDescription{MAKER_VENDOR_ID, 0x0011});
    auto device = open();
    ASSERT_FALSE(device);
    EXPECT_EQ(text_of(device.error()), "device error: missing DFU descriptor");
    EXPECT_TRUE(port_->requests().empty());
}

TEST_F(DfuDeviceTest, ARefusedClaimGivesTheClaimsError) {
    plug();
    // The claim fails with EBUSY, whose text is "Resource busy"; no status request follows a
    // failed claim.
    port_->inject({vdev::claim_of(0), vdev::UsbFault::Action::Fail, EBUSY});
    auto device = open();
    ASSERT_FALSE(device);
    EXPECT_EQ(text_of(device.error()), "libusb error: Resource busy");
    EXPECT_TRUE(sent(Model::GetStatus).empty());
}

TEST_F(DfuDeviceTest, AUsbResetMakesTheDeviceLeaveTheBus) {
    auto device = opened();
    device.usb_reset();
    EXPECT_FALSE(port_->on_bus());
}

TEST_F(DfuDeviceTest, AfterAUsbResetTheDeviceComesBackAsTheHookSays) {
    auto device = opened();
    // The hook runs 50 ms after the reset and plugs a device with product 0x0010, which the next
    // listing finds in place of the DFU one.
    model_->return_after_reset(50ms, [](vdev::Bus& bus) { bus.plug(vdev::UsbDescription{MAKER_VENDOR_ID, 0x0010}); });
    device.usb_reset();
    qmx::clock::sleep_for(50ms);
    auto list = DeviceList::open(context());
    ASSERT_TRUE(list);
    auto found = list->next_supported();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->descriptor.idProduct, 0x0010);
}

// The model answers the rest of DFU 1.1's requests as well, for any DFU host.
TEST_F(DfuDeviceTest, TheModelAnswersGetStateAndAbort) {
    auto device = opened();
    const std::uint8_t interface = device.dfu().interface;
    const auto state = [&] {
        std::uint8_t answer = 0xFF;
        // GetState answers one byte; the lambda gives that state, or the transfer's own result
        // when it moved anything else.
        const int n = libusb_control_transfer(device.handle(), 0xA1, Model::GetState, 0, interface, &answer, 1, 1000);
        return n == 1 ? int{answer} : n;
    };
    const auto request = [&](std::uint8_t code, std::span<std::uint8_t> data = {}) {
        return libusb_control_transfer(device.handle(), 0x21, code, 0, interface, data.data(),
                                       static_cast<std::uint16_t>(data.size()), 1000);
    };
    const auto upload = [&] {
        Bytes data(16);
        return libusb_control_transfer(device.handle(), 0xA1, Model::Upload, 0, interface, data.data(), 16, 1000);
    };
    EXPECT_EQ(state(), Model::Idle);
    Bytes block = pattern(16);
    ASSERT_EQ(request(Model::Dnload, block), 16);
    EXPECT_EQ(state(), Model::DnloadSync);
    // Only a status request leads out of dfuDNLOAD-SYNC: an abort stalls, into dfuERROR.
    EXPECT_EQ(request(Model::Abort), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(state(), Model::Error);
    EXPECT_EQ(request(Model::ClrStatus), 0);
    ASSERT_EQ(request(Model::Dnload, block), 16);
    // The status request takes the block out of dfuDNLOAD-SYNC into dfuDNLOAD-IDLE.
    ASSERT_TRUE(device.get_status(dfu::REQUEST_TIMEOUT));
    EXPECT_EQ(state(), Model::DnloadIdle);
    // An upload does not cut into a download.
    EXPECT_EQ(upload(), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(state(), Model::Error);
    EXPECT_EQ(request(Model::ClrStatus), 0);
    ASSERT_EQ(request(Model::Dnload, block), 16);
    ASSERT_TRUE(device.get_status(dfu::REQUEST_TIMEOUT));
    // From dfuDNLOAD-IDLE an abort succeeds with no data stage and returns the model to dfuIDLE.
    EXPECT_EQ(request(Model::Abort), 0);
    EXPECT_EQ(state(), Model::Idle);

    // Nor a download into an upload; an abort ends the upload.
    model_->set_firmware(pattern(100));
    ASSERT_EQ(upload(), 16);
    EXPECT_EQ(state(), Model::UploadIdle);
    EXPECT_EQ(request(Model::Dnload, block), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(state(), Model::Error);
    EXPECT_EQ(request(Model::ClrStatus), 0);
    ASSERT_EQ(upload(), 16);
    EXPECT_EQ(request(Model::Abort), 0);
    EXPECT_EQ(state(), Model::Idle);

    // A failed block shows at the status request that ends it. In dfuERROR
    // only a clear leads out: an abort stalls.
    model_->fail_next_block(0x0A);
    ASSERT_EQ(request(Model::Dnload, block), 16);
    EXPECT_EQ(state(), Model::DnloadSync);
    Bytes status(dfu::STATUS_LENGTH);
    ASSERT_EQ(libusb_control_transfer(device.handle(), 0xA1, Model::GetStatus, 0, interface, status.data(),
                                      dfu::STATUS_LENGTH, 1000),
              static_cast<int>(dfu::STATUS_LENGTH));
    // Byte 0 of the status answer carries the failure code, and the model is now in dfuERROR.
    EXPECT_EQ(status[0], 0x0A);
    EXPECT_EQ(state(), Model::Error);
    EXPECT_EQ(request(Model::Abort), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(state(), Model::Error);
    EXPECT_EQ(request(Model::ClrStatus), 0);
    EXPECT_EQ(state(), Model::Idle);
}

// Status.

TEST_F(DfuDeviceTest, AFiveByteStatusIsRefusedWithoutAClear) {
    auto device = opened();
    // The answer is cut to five bytes; get_status refuses it by its length and sends no ClrStatus.
    port_->inject({vdev::control_request(0xA1, Model::GetStatus), vdev::UsbFault::Action::Short, 0, 5});
    auto status = device.get_status(1s);
    ASSERT_FALSE(status);
    EXPECT_EQ(text_of(status.error()), "device error: invalid GetStatus response: 0x5");
    EXPECT_TRUE(sent(Model::ClrStatus).empty());
}

TEST_F(DfuDeviceTest, AnErrorStatusIsClearedOnceAndStillReported) {
    auto device = opened();
    // Status 0x0A, poll timeout 0x002710 = 10000 ms, state DFUError: get_status sends one
    // ClrStatus, logs a warning and then the clear, and still returns the error status it read.
    model_->script_status({0x0A, 0x10, 0x27, 0x00, 0x0A, 0x00});
    auto status = device.get_status(1s);
    ASSERT_TRUE(status) << text_of(status.error());
    EXPECT_EQ(*status, (DfuStatus{10s, 0x0A, DfuState::DFUError}));
    EXPECT_EQ(sent(Model::ClrStatus).size(), 1U);
    EXPECT_THAT(log().records(),
                ElementsAre(testing::CapturedRecord{log::Level::Warn, std::string(dfu::LOG_TARGET), "Status = 0xa, clearing"},
                            debug("Clearing status")));
}

TEST_F(DfuDeviceTest, AStateOutsideTheProtocolIsRefusedAfterAnyClear) {
    struct Case {
        Bytes answer;
        std::size_t clears;
        std::string message;
    };
    // The clear follows the status byte, not the state: status 0 sends none, status 3 sends one,
    // and the state is refused either way after it.
    const Case cases[] = {
        {{0x00, 0, 0, 0, 11, 0}, 0, "device error: invalid state: 0xb"},
        {{0x03, 0, 0, 0, 0xFF, 0}, 1, "device error: invalid state: 0xff"},
    };
    auto device = opened();
    for (const Case& c : cases) {
        // The record is emptied per case so each counts only its own clears.
        port_->clear_requests();
        model_->script_status(c.answer);
        auto status = device.get_status(1s);
        ASSERT_FALSE(status);
        EXPECT_EQ(text_of(status.error()), c.message);
        EXPECT_EQ(sent(Model::ClrStatus).size(), c.clears) << c.message;
    }
}

TEST_F(DfuDeviceTest, AFailedClearIsTheResult) {
    auto device = opened();
    model_->script_status({0x03, 0, 0, 0, 0xFF, 0});
    // With the clear stalled, its libusb error is returned in place of the invalid-state refusal.
    port_->inject({vdev::control_request(0x21, Model::ClrStatus), vdev::UsbFault::Action::Stall});
    auto status = device.get_status(1s);
    ASSERT_FALSE(status);
    EXPECT_EQ(text_of(status.error()), "libusb error: Pipe error");
}

// Download.

TEST_F(DfuDeviceTest, DownloadSendsThePayloadInBlocksAndManifestsWithTheBlockCount) {
    struct Case {
        std::uint16_t transfer_size;
        std::size_t payload;
        std::vector<std::pair<std::uint16_t, std::size_t>> requests;
        Progress progress;
    };
    // At 64 bytes, 160 go as blocks 0 to 2 (64, 64, 32) and a zero-length block 3 that starts
    // manifestation; 128 bytes end with zero-length block 2. Progress is reported before each data
    // block and once when all is sent. An empty payload sends only the zero-length request, with
    // wValue 1, and MIN_TRANSFER_SIZE sends two bytes as one-byte blocks.
    const Case cases[] = {
        {64, 160, {{0, 64}, {1, 64}, {2, 32}, {3, 0}}, {{0, 160}, {64, 160}, {128, 160}, {160, 160}}},
        {64, 128, {{0, 64}, {1, 64}, {2, 0}}, {{0, 128}, {64, 128}, {128, 128}}},
        {64, 0, {{1, 0}}, {{0, 0}}},
        {dfu::MIN_TRANSFER_SIZE, 2, {{0, 1}, {1, 1}, {2, 0}}, {{0, 2}, {1, 2}, {2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Model::Config config;
        config.transfer_size = c.transfer_size;
        // A fresh model and device per case, since opened() plugs anew.
        auto device = opened(config);
        progress_.clear();
        const Bytes payload = pattern(c.payload);
        auto result = device.download(file_of(payload), recorder());
        ASSERT_TRUE(result) << text_of(result.error());
        EXPECT_EQ(downloads(), c.requests);
        EXPECT_EQ(progress_, c.progress);
        // The model's firmware equals the payload, not the file with its suffix.
        EXPECT_EQ(model_->firmware(), payload);
        EXPECT_EQ(model_->state(), Model::ManifestWaitReset);
        EXPECT_THAT(log().records(dfu::LOG_TARGET),
                    ElementsAre(debug("Downloading image"), debug("Parsing firmware release 1"),
                                debug("Downloading image blocks"), debug("Entering manifestation phase"),
                                debug("Device entered manifestation stage, polling")));
    }
}

TEST_F(DfuDeviceTest, ABusyBlockIsPolledAfterThePollTimeout) {
    Model::Config config;
    config.transfer_size = 64;
    auto device = opened(config);
    // Two busy answers to the first block; the device's own answer follows.
    model_->script_status({0, 20, 0, 0, Model::Dnbusy, 0});
    model_->script_status({0, 20, 0, 0, Model::Dnbusy, 0});
    auto result = device.download(file_of(pattern(100)), {});
    ASSERT_TRUE(result) << text_of(result.error());
    EXPECT_THAT(clock().sleeps(), ElementsAre(20ms, 20ms));
    std::vector<std::uint8_t> order;
    for (const vdev::UsbRequest& request : port_->requests()) {
        order.push_back(request.setup.request);
    }
    // 100 bytes at 64 make blocks of 64 and 36, each followed by its status requests, then the
    // zero-length block and one manifestation poll.
    EXPECT_THAT(order, ElementsAre(Model::Dnload, Model::GetStatus, Model::GetStatus, Model::GetStatus, Model::Dnload,
                                  Model::GetStatus, Model::Dnload, Model::GetStatus));
}

TEST_F(DfuDeviceTest, ABlockThatStaysBusyEndsAtTheBlockDeadline) {
    auto device = opened();
    // At a one-second poll timeout and endless busy answers, sixty sleeps fill BLOCK_BUSY_DEADLINE
    // exactly, and the block is not sent again.
    model_->set_poll_timeout(1000);
    model_->set_busy_polls(Model::FOREVER);
    auto result = device.download(file_of(pattern(10)), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "timeout: DFU block download timed out");
    EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(clock().sleeps().size(), 60U);
    EXPECT_EQ(clock().elapsed(), dfu::BLOCK_BUSY_DEADLINE);
    EXPECT_EQ(downloads().size(), 1U);
}

TEST_F(DfuDeviceTest, AnUnexpectedStateAfterABlockEndsTheDownload) {
    // A status answer of dfuDNLOAD-SYNC or dfuERROR after a block is refused by its state's name,
    // and no further block is sent.
    const std::pair<std::uint8_t, std::string> cases[] = {
        {Model::DnloadSync, "device error: invalid state during download: DFUDnloadSync"},
        {Model::Error, "device error: invalid state during download: DFUError"},
    };
    for (const auto& [state, message] : cases) {
        auto device = opened();
        model_->script_status({0, 0, 0, 0, state, 0});
        auto result = device.download(file_of(pattern(10)), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(text_of(result.error()), message);
        EXPECT_EQ(downloads().size(), 1U);
    }
}

TEST_F(DfuDeviceTest, AFailedPollEndsTheDownloadWithItsError) {
    auto device = opened();
    // The poll after the first block stalls; its libusb error ends the download as it is.
    port_->inject({vdev::control_request(0xA1, Model::GetStatus), vdev::UsbFault::Action::Stall});
    auto result = device.download(file_of(pattern(10)), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "libusb error: Pipe error");
}

TEST_F(DfuDeviceTest, AnErrorStatusAfterABlockIsClearedAndReported) {
    auto device = opened();
    // The block fails with 0x0E: the download clears the status once, leaving the model in
    // dfuIDLE, and reports the code.
    model_->fail_next_block(0x0E);
    auto result = device.download(file_of(pattern(10)), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "device error: failed block download: 0xe");
    EXPECT_EQ(sent(Model::ClrStatus).size(), 1U);
    EXPECT_EQ(model_->state(), Model::Idle);
}

TEST_F(DfuDeviceTest, ABlockAcceptedInPartEndsTheDownload) {
    Model::Config config;
    config.transfer_size = 64;
    auto device = opened(config);
    // The first block moves only 10 of its 64 bytes (0xa < 0x40); the download stops there with no
    // status request, after reporting only its first progress.
    port_->inject({vdev::control_request(0x21, Model::Dnload), vdev::UsbFault::Action::Short, 0, 10});
    auto result = device.download(file_of(pattern(100)), recorder());
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "device error: partial FW chunk write: 0xa < 0x40");
    EXPECT_EQ(progress_, (Progress{{0, 100}}));
    EXPECT_TRUE(sent(Model::GetStatus).empty());
}

TEST_F(DfuDeviceTest, DownloadRefusalsComeBeforeAnythingIsSent) {
    // A file whose stored CRC is 0: refused by its suffix check unless the
    // device is refused first, in which case its suffix is never read.
    struct Case {
        std::uint8_t attributes;
        std::uint16_t transfer_size;
        std::string message;
    };
    // 0x0A differs from 0x0B in bit 0, which allows download, and a transfer size of
    // MIN_TRANSFER_SIZE - 1 gets the zero-size message; only the last case reaches the suffix
    // check, whose message names the zeroed stored CRC and the computed one.
    const Case cases[] = {
        {0x0A, 1024, "device error: download operation not supported"},
        {0x0B, dfu::MIN_TRANSFER_SIZE - 1, "device error: DFU transfer size is zero"},
        {0x0B, 1024, "invalid firmware image: invalid DFU CRC: 0x0 != {:#x}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Model::Config config;
        config.attributes = c.attributes;
        config.transfer_size = c.transfer_size;
        auto device = opened(config);
        progress_.clear();
        Bytes file = file_of(pattern(10));
        std::fill(file.end() - 4, file.end(), 0);
        // The CRC-32 register over the file before its CRC, as an independent CRC-32 gives it.
        constexpr std::uint32_t COMPUTED = 0x1592FFE1;
        auto result = device.download(file, recorder());
        ASSERT_FALSE(result);
        // Only the CRC message has a placeholder; fmt leaves the other messages as they are.
        EXPECT_EQ(text_of(result.error()), fmt::format(fmt::runtime(c.message), COMPUTED));
        EXPECT_TRUE(port_->requests().empty());
        EXPECT_TRUE(progress_.empty());
        // Refusals by the device log only "Downloading image"; the image refusal's log is not
        // checked.
        if (result.error().kind() != ErrorKind::InvalidImage) {
            EXPECT_THAT(log().records(dfu::LOG_TARGET), ElementsAre(debug("Downloading image")));
        }
    }
}

// Manifestation.

TEST_F(DfuDeviceTest, ManifestationRepeatsTimedOutPollsAtOnce) {
    auto device = opened();
    // The model lets the first two manifestation polls time out; manifest sends each again at
    // once, with no sleep, and logs one record per repeat.
    model_->set_manifest_silent_polls(2);
    // The zero-length request carries 7 as its wValue.
    auto result = device.manifest(7);
    ASSERT_TRUE(result) << text_of(result.error());
    EXPECT_THAT(downloads(), ElementsAre(std::pair<std::uint16_t, std::size_t>{7, 0}));
    EXPECT_EQ(sent(Model::GetStatus).size(), 3U);
    EXPECT_TRUE(clock().sleeps().empty());
    EXPECT_THAT(log().records(dfu::LOG_TARGET),
                ElementsAre(debug("Entering manifestation phase"), debug("Device entered manifestation stage, polling"),
                            debug("Manifestation still in progress"), debug("Manifestation still in progress")));
}

TEST_F(DfuDeviceTest, ManifestationEndsAtItsDeadline) {
    auto device = opened();
    // At a one-second poll timeout, sixty status requests fill MANIFEST_DEADLINE exactly before
    // manifest gives up.
    model_->set_poll_timeout(1000);
    model_->set_manifest_polls(Model::FOREVER);
    auto result = device.manifest(1);
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "timeout: DFU manifest stage timed out");
    EXPECT_EQ(sent(Model::GetStatus).size(), 60U);
    EXPECT_EQ(clock().elapsed(), dfu::MANIFEST_DEADLINE);
}

TEST_F(DfuDeviceTest, ManifestationEndsOnTheFirstIdleStatus) {
    auto device = opened();
    model_->set_poll_timeout(500);
    // The first poll already answers dfuIDLE, so no sleep follows despite the 500 ms poll timeout.
    model_->set_manifest_end(Model::Idle);
    auto result = device.manifest(1);
    ASSERT_TRUE(result) << text_of(result.error());
    EXPECT_EQ(sent(Model::GetStatus).size(), 1U);
    EXPECT_TRUE(clock().sleeps().empty());
}

TEST_F(DfuDeviceTest, ManifestationRefusesOtherStatesAndErrorStatuses) {
    // dfuDNLOAD-IDLE during manifestation is refused as an invalid state, and dfuERROR with status
    // 4 as a failed manifestation naming that status.
    const std::pair<Bytes, std::string> cases[] = {
        {{0, 0, 0, 0, Model::DnloadIdle, 0}, "device error: invalid state during download: DFUDnloadIdle"},
        {{0x04, 0, 0, 0, Model::Error, 0}, "device error: manifestation failed: 0x4"},
    };
    for (const auto& [answer, message] : cases) {
        auto device = opened();
        model_->script_status(answer);
        auto result = device.manifest(1);
        ASSERT_FALSE(result);
        EXPECT_EQ(text_of(result.error()), message);
    }
}

TEST_F(DfuDeviceTest, ManifestationGivesBackOtherTransferErrors) {
    auto device = opened();
    // Unlike a poll that times out, a stalled poll is not repeated: one status request, then its
    // libusb error.
    port_->inject({vdev::control_request(0xA1, Model::GetStatus), vdev::UsbFault::Action::Stall});
    auto result = device.manifest(1);
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), "libusb error: Pipe error");
    EXPECT_EQ(sent(Model::GetStatus).size(), 1U);
}

// Back to dfuIDLE before a transfer.

// A request sent past the DfuDevice, as another host sends it: the length of
// the data stage it moved, or libusb's error.
int send_raw(DfuDevice& device, std::uint8_t request, std::size_t length = 0) {
    // Upload and GetStatus move data to the host, so they get an empty buffer and request type
    // 0xA1; the rest send the pattern with 0x21.
    const bool in = request == Model::Upload || request == Model::GetStatus;
    Bytes data = in ? Bytes(length) : pattern(length);
    return libusb_control_transfer(device.handle(), in ? 0xA1 : 0x21, request, 0, device.dfu().interface, data.data(),
                                   static_cast<std::uint16_t>(length), 1000);
}

// What an earlier host left on the device, on a handle of its own now closed
// (a run that was killed or failed), and what the next handle does about it.
struct LeftBehind {
    std::string name;
    // Settings applied to the model before the earlier host opens it.
    std::function<void(Model&)> knobs;
    std::vector<std::pair<std::uint8_t, std::size_t>> earlier;  // request and data length
    std::vector<std::uint8_t> sent;                             // by return_to_idle
    // Sleeps return_to_idle takes between its status requests.
    std::vector<qmx::clock::Duration> sleeps;
    DfuDevice::Readiness readiness;
    std::uint8_t state;  // the device's, afterwards
};

// Makes gtest print a case by its name in failure messages.
void PrintTo(const LeftBehind& left, std::ostream* out) { *out << left.name; }

const auto NO_KNOBS = [](Model&) {};

// The open's own status request is removed from the record, so sent holds only what return_to_idle
// adds: a transfer left in dfuDNLOAD-IDLE or dfuUPLOAD-IDLE is aborted and a status request
// confirms dfuIDLE, while a device already idle, or already waiting for its reset, gets nothing.
const LeftBehind LEFT_BEHIND[] = {
    {"Nothing", NO_KNOBS, {}, {}, {}, DfuDevice::Readiness::Idle, Model::Idle},
    {"ADownload", NO_KNOBS, {{Model::Dnload, 64}, {Model::GetStatus, 6}}, {Model::Abort, Model::GetStatus}, {},
     DfuDevice::Readiness::Idle, Model::Idle},
    {"AnUpload", NO_KNOBS, {{Model::Upload, 64}}, {Model::Abort, Model::GetStatus}, {}, DfuDevice::Readiness::Idle,
     Model::Idle},
    // The block is still being written at the open's status request and at the next.
    {"ABlockBeingWritten",
     [](Model& model) {
         // Busy at the open's status and the next: return_to_idle sleeps 20 ms, polls busy, sleeps
         // 20 ms, polls dfuDNLOAD-IDLE, then aborts and polls again.
         model.set_poll_timeout(20);
         model.set_busy_polls(2);
     },
     {{Model::Dnload, 64}},
     {Model::GetStatus, Model::GetStatus, Model::Abort, Model::GetStatus},
     {20ms, 20ms},
     DfuDevice::Readiness::Idle,
     Model::Idle},
    // The open clears the error, which leads to dfuIDLE.
    {"AFailedBlock", [](Model& model) { model.fail_next_block(0x0E); }, {{Model::Dnload, 64}}, {}, {},
     DfuDevice::Readiness::Idle, Model::Idle},
    // The block fails once it has been written: the clear leads to dfuIDLE, and
    // the earlier host's failure is not this one's.
    {"ABlockBeingWrittenThatFails",
     [](Model& model) {
         // Busy once: after a 20 ms sleep the poll shows the block's failure, and the ClrStatus
         // that follows leaves dfuIDLE with no further status request.
         model.set_poll_timeout(20);
         model.set_busy_polls(1);
         model.fail_next_block(0x03);
     },
     {{Model::Dnload, 64}},
     {Model::GetStatus, Model::ClrStatus},
     {20ms},
     DfuDevice::Readiness::Idle,
     Model::Idle},
    {"AManifestation",
     [](Model& model) {
         // The open's status shows manifestation still going; after a 20 ms sleep one poll shows
         // dfuMANIFEST-WAIT-RESET, reported as AwaitsReset.
         model.set_poll_timeout(20);
         model.set_manifest_polls(1);
     },
     {{Model::Dnload, 64}, {Model::GetStatus, 6}, {Model::Dnload, 0}},
     {Model::GetStatus},
     {20ms},
     DfuDevice::Readiness::AwaitsReset,
     Model::ManifestWaitReset},
    {"AManifestationThatEndsInIdle",
     [](Model& model) {
         // The same, but manifestation ends in dfuIDLE, so the device is ready without a reset.
         model.set_poll_timeout(20);
         model.set_manifest_polls(1);
         model.set_manifest_end(Model::Idle);
     },
     {{Model::Dnload, 64}, {Model::GetStatus, 6}, {Model::Dnload, 0}},
     {Model::GetStatus},
     {20ms},
     DfuDevice::Readiness::Idle,
     Model::Idle},
    {"AManifestationThatEnded", NO_KNOBS,
     {{Model::Dnload, 64}, {Model::GetStatus, 6}, {Model::Dnload, 0}, {Model::GetStatus, 6}}, {}, {},
     DfuDevice::Readiness::AwaitsReset, Model::ManifestWaitReset},
};

class DeviceLeftBehind : public DfuDeviceTest, public ::testing::WithParamInterface<LeftBehind> {};

TEST_P(DeviceLeftBehind, IsBroughtBackToIdleOrToldToAwaitItsReset) {
    const LeftBehind& c = GetParam();
    Model::Config config;
    config.transfer_size = 64;
    plug(config);
    model_->set_firmware(pattern(200));
    // Knobs are set before either handle opens, so the earlier host's requests already meet them.
    c.knobs(*model_);
    {
        auto earlier = open();
        ASSERT_TRUE(earlier) << text_of(earlier.error());
        for (const auto& [request, length] : c.earlier) {
            // Each earlier request must move its whole data stage.
            ASSERT_EQ(send_raw(*earlier, request, length), static_cast<int>(length));
        }
    }
    // The earlier handle is closed by now; this open sends its own status request, which the clear
    // below removes.
    auto device = open();
    ASSERT_TRUE(device) << text_of(device.error());
    port_->clear_requests();

    auto readiness = device->return_to_idle();

    ASSERT_TRUE(readiness) << text_of(readiness.error());
    EXPECT_EQ(*readiness, c.readiness);
    std::vector<std::uint8_t> sent;
    for (const vdev::UsbRequest& request : port_->requests()) {
        sent.push_back(request.setup.request);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(clock().sleeps(), c.sleeps);
    EXPECT_EQ(model_->state(), c.state);
}

INSTANTIATE_TEST_SUITE_P(ByAnEarlierHost, DeviceLeftBehind, ::testing::ValuesIn(LEFT_BEHIND),
                         [](const auto& test) { return test.param.name; });

TEST_F(DfuDeviceTest, AFailedTransferIsAbortedBeforeTheNextOnTheSameHandle) {
    Model::Config config;
    config.transfer_size = 64;
    auto device = opened(config);
    // The third block is refused by a stall that the device never sees: it
    // stays in dfuDNLOAD-IDLE after the second.
    port_->inject({[](const vdev::UsbRequest& r) { return r.setup.request == Model::Dnload && r.setup.value == 2; },
                   vdev::UsbFault::Action::Stall});
    ASSERT_FALSE(device.download(file_of(pattern(300)), {}));
    ASSERT_EQ(model_->state(), Model::DnloadIdle);
    port_->clear_requests();
    log().clear();

    // On this handle return_to_idle begins with a status request, unlike the fresh opens above,
    // then aborts and confirms.
    auto readiness = device.return_to_idle();

    ASSERT_TRUE(readiness) << text_of(readiness.error());
    EXPECT_EQ(*readiness, DfuDevice::Readiness::Idle);
    std::vector<std::uint8_t> sent;
    for (const vdev::UsbRequest& request : port_->requests()) {
        sent.push_back(request.setup.request);
    }
    EXPECT_THAT(sent, ElementsAre(Model::GetStatus, Model::Abort, Model::GetStatus));
    EXPECT_THAT(log().records(dfu::LOG_TARGET), ElementsAre(debug("Aborting the transfer left in DFUDnloadIdle")));
    const Bytes second = pattern(150);
    // After the abort the same handle downloads a new file whole.
    ASSERT_TRUE(device.download(file_of(second), {}));
    EXPECT_EQ(model_->firmware(), second);
}

TEST_F(DfuDeviceTest, AnAbortThatFailsOrLeadsElsewhereIsAnError) {
    const std::pair<std::function<void(Model&, vdev::UsbPort&)>, std::string> cases[] = {
        {[](Model&, vdev::UsbPort& port) {
             port.inject({vdev::control_request(0x21, Model::Abort), vdev::UsbFault::Action::Stall});
         },
         "libusb error: Pipe error"},
        {[](Model& model, vdev::UsbPort&) { model.script_status({0, 0, 0, 0, Model::UploadIdle, 0}); },
         "device error: invalid state after abort: DFUUploadIdle"},
    };
    for (const auto& [fault, message] : cases) {
        auto device = opened();
        model_->set_firmware(pattern(2000));
        // A 1024-byte upload out of 2000 leaves the model mid-upload in dfuUPLOAD-IDLE, so
        // return_to_idle has an abort to send.
        ASSERT_EQ(send_raw(device, Model::Upload, 1024), 1024);
        ASSERT_TRUE(device.get_status(dfu::REQUEST_TIMEOUT));
        // Either the abort stalls, or the status after it is scripted to dfuUPLOAD-IDLE; both end
        // as errors, not as a readiness.
        fault(*model_, *port_);
        auto readiness = device.return_to_idle();
        ASSERT_FALSE(readiness);
        EXPECT_EQ(text_of(readiness.error()), message);
    }
}

// Upload.

TEST_F(DfuDeviceTest, UploadEndsOnTheFirstShortBlock) {
    auto device = opened();
    model_->set_firmware(pattern(100));
    // 100 bytes come back in one short block, which ends the upload; the image is those bytes plus
    // a 16-byte suffix.
    auto image = device.upload(recorder());
    ASSERT_TRUE(image) << text_of(image.error());
    ASSERT_EQ(image->size(), 116U);
    EXPECT_TRUE(std::equal(image->begin(), image->begin() + 100, pattern(100).begin()));
    // Each progress report gives the bytes gathered so far as both done and total.
    EXPECT_EQ(progress_, (Progress{{100, 100}}));
    // Neither a status read nor anything else follows the short block.
    EXPECT_EQ(port_->requests().size(), 1U);
}

TEST_F(DfuDeviceTest, UploadOfWholeBlocksEndsWithAnEmptyOneAndCarriesTheSuffix) {
    Model::Config config;
    config.transfer_size = 64;
    auto device = opened(config);
    model_->set_firmware(pattern(192));
    auto image = device.upload(recorder());
    ASSERT_TRUE(image) << text_of(image.error());
    ASSERT_EQ(image->size(), 192U + 16U);
    // 192 bytes at 64 take three full blocks, then an empty block 3 ends the upload and is
    // reported once more as (192, 192).
    EXPECT_EQ(progress_, (Progress{{64, 64}, {128, 128}, {192, 192}, {192, 192}}));
    std::vector<std::uint16_t> blocks;
    for (const vdev::UsbRequest& request : sent(Model::Upload)) {
        blocks.push_back(request.setup.value);
        EXPECT_EQ(request.setup.length, 64);
    }
    EXPECT_THAT(blocks, ElementsAre(0, 1, 2, 3));
    const Bytes suffix(image->end() - 16, image->end() - 4);
    // The appended suffix has the same twelve bytes append_suffix writes for release 0xFFFF,
    // vendor 0x3A51 and product 0x0011 in the suffix tests.
    EXPECT_EQ(suffix, (Bytes{0xFF, 0xFF, 0x10, 0x00, 0x51, 0x3A, 0x00, 0x01, 0x55, 0x46, 0x44, 0x10}));
    EXPECT_TRUE(device.check_suffix(*image));
}

TEST_F(DfuDeviceTest, AFailedUploadBlockDropsWhatWasGathered) {
    Model::Config config;
    config.transfer_size = 64;
    auto device = opened(config);
    model_->set_firmware(pattern(192));
    // The second upload block stalls; the gathered first block is dropped and only its progress
    // was reported.
    port_->inject({[](const vdev::UsbRequest& r) {
                       return r.type == vdev::UsbRequest::Type::Control && r.setup.request == Model::Upload && r.setup.value == 1;
                   },
                   vdev::UsbFault::Action::Stall});
    auto image = device.upload(recorder());
    ASSERT_FALSE(image);
    EXPECT_EQ(text_of(image.error()), "libusb error: Pipe error");
    EXPECT_EQ(progress_, (Progress{{64, 64}}));
}

TEST_F(DfuDeviceTest, UploadRefusalsSendNothing) {
    // 0x09 differs from 0x0B in bit 1, which allows upload; a too small transfer size is refused
    // as in download, and neither refusal sends a request.
    const std::tuple<std::uint8_t, std::uint16_t, std::string> cases[] = {
        {0x09, 1024, "device error: upload operation not supported"},
        {0x0B, dfu::MIN_TRANSFER_SIZE - 1, "device error: DFU transfer size is zero"},
    };
    for (const auto& [attributes, transfer_size, message] : cases) {
        Model::Config config;
        config.attributes = attributes;
        config.transfer_size = transfer_size;
        auto device = opened(config);
        auto image = device.upload(recorder());
        ASSERT_FALSE(image);
        EXPECT_EQ(text_of(image.error()), message);
        EXPECT_TRUE(port_->requests().empty());
        EXPECT_THAT(log().records(dfu::LOG_TARGET), ElementsAre(debug("Uploading image")));
    }
}

}  // namespace
}  // namespace qmx::device
