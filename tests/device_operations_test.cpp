// Every device operation from every mode, round trips through the one
// persistent device, and a device that vanishes in the middle of its work.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device.hpp"
#include "device/sqif_xuv.hpp"
#include "device_bench.hpp"

namespace qmx::device {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vdev::MovingDevice;

// Every mode an operation can start from or work in. NA is left out because no operation runs
// there.
constexpr OperationMode EVERY_MODE[] = {OperationMode::BTM, OperationMode::DFU, OperationMode::SQIF,
                                        OperationMode::DSP};

constexpr std::uint16_t KEY = 0x0123;
const Bytes FIRMWARE = pattern(1500, 3);
// Three XUV lines at addresses 0, 1 and 3, skipping 2. The flash_sqif check expects the gap as a
// zero word, with each word stored big-endian: 12 34 ab cd 00 00 00 42.
const std::string XUV = "@0000 1234\n@0001 abcd\n@0003 0042\n";
const Bytes DSP_DATA = pattern(100, 5);
constexpr std::uint32_t DSP_ADDRESS = 0x20000;

// The image erases a 0x10000-byte block at DSP_ADDRESS and then writes DSP_DATA there, so a check
// can read back just the data.
Bytes ff_image() {
    Bytes image;
    add_erase(image, DSP_ADDRESS, 0x10000);
    add_data(image, DSP_ADDRESS, DSP_DATA);
    return image;
}

// One operation of the table: the mode it works in, whether success restarts
// the device, and the work itself with the checks of what it did.
struct Operation {
    std::string name;
    // The mode the work needs. switch_path builds the expected way into it.
    OperationMode mode;
    // When true, success ends with the restart_from(mode) requests, and the last progress report
    // has done equal to total. When false, no progress is reported at all.
    bool restarts;
    // Sets up the moving device, runs the operation, checks its effect with EXPECTs and returns
    // its result with any value dropped.
    std::function<Result<void>(Device&, MovingDevice&, const ProgressCallback&)> run;
};

template <typename T>
Result<void> without_value(const Result<T>& result) {
    // Keeps only success or the error, so operations that return a value still fit Operation::run.
    return result ? Result<void>() : result.error();
}

const std::vector<Operation>& operations() {
    // A function-local static, so the test name generator and the tests index the same table. Its
    // eight entries match Range(0, 8) below.
    static const std::vector<Operation> table{
        {"read_pskey", OperationMode::BTM, false,
         [](Device& device, MovingDevice& moving, const ProgressCallback&) {
             // Two words are stored and a four-word buffer is read. The result is the count of
             // words found, and the rest of the buffer stays zero.
             moving.btm().set_pskey(KEY, {0xBEEF, 0x0042});
             std::array<std::uint16_t, 4> words{};
             auto read = device.read_pskey(KEY, words);
             if (read) {
                 EXPECT_EQ(*read, 2);
                 EXPECT_THAT(words, ElementsAre(0xBEEF, 0x0042, 0, 0));
             }
             return without_value(read);
         }},
        {"write_pskey", OperationMode::BTM, false,
         [](Device& device, MovingDevice& moving, const ProgressCallback&) {
             const std::uint16_t words[] = {0x1111, 0x2222};
             auto written = device.write_pskey(KEY, words);
             // The write is checked in the moving device's BTM store, not by reading it back
             // through the Device.
             EXPECT_EQ(moving.btm().pskey(KEY), (std::vector<std::uint16_t>{0x1111, 0x2222}));
             return written;
         }},
        {"flash_btm", OperationMode::DFU, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             auto flashed = device.flash_btm(dfu_file(FIRMWARE), progress);
             EXPECT_EQ(moving.dfu().firmware(), FIRMWARE);
             return flashed;
         }},
        {"dump_btm", OperationMode::DFU, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             moving.dfu().set_firmware(FIRMWARE);
             auto dumped = device.dump_btm(progress);
             if (dumped) {
                 // The dump is the firmware followed by a DFU suffix of SUFFIX_LENGTH bytes, which
                 // is cut off before comparing.
                 EXPECT_EQ(Bytes(dumped->begin(), dumped->end() - dfu::SUFFIX_LENGTH), FIRMWARE);
             }
             return without_value(dumped);
         }},
        {"flash_sqif", OperationMode::SQIF, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             auto flashed = device.flash_sqif(bytes_of(XUV), progress);
             EXPECT_EQ(moving.sqif().partition(), (Bytes{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x42}));
             return flashed;
         }},
        {"flash_dsp", OperationMode::DSP, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             auto flashed = device.flash_dsp(ff_image(), progress);
             EXPECT_EQ(moving.dsp().memory(DSP_ADDRESS, DSP_DATA.size()), DSP_DATA);
             return flashed;
         }},
        {"write_dsp", OperationMode::DSP, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             auto written = device.write_dsp(DSP_ADDRESS, DSP_DATA, progress);
             EXPECT_EQ(moving.dsp().memory(DSP_ADDRESS, DSP_DATA.size()), DSP_DATA);
             return written;
         }},
        {"read_dsp", OperationMode::DSP, true,
         [](Device& device, MovingDevice& moving, const ProgressCallback& progress) {
             // The DSP memory is loaded first, so the read has known contents to return.
             moving.dsp().load(DSP_ADDRESS, DSP_DATA);
             Bytes buffer(DSP_DATA.size());
             auto read = device.read_dsp(DSP_ADDRESS, buffer, progress);
             EXPECT_EQ(buffer, DSP_DATA);
             return read;
         }},
    };
    return table;
}

// The requests that restart the device from `mode` and its return in BTM.
std::vector<std::string> restart_from(OperationMode mode) {
    // Each mode has its own restart request, and every one ends with the device back up in BTM.
    switch (mode) {
    case OperationMode::BTM:
        return {"reset message", "BTM up"};
    case OperationMode::DFU:
        return {"USB reset", "BTM up"};
    case OperationMode::SQIF:
        return {"SQIF command 1", "BTM up"};
    case OperationMode::DSP:
        return {"DSP command 6", "BTM up"};
    // NA has no restart path and gives an empty list.
    case OperationMode::NA:
        break;
    }
    return {};
}

// The way from `from` into `to`, through BTM.
std::vector<std::string> switch_path(OperationMode from, OperationMode to) {
    // No switch is needed when the device is already in the target mode; the work runs at once.
    if (from == to) {
        return {};
    }
    // Leaving any mode other than BTM first restarts the device into BTM. Entering DFU, SQIF or
    // DSP then goes from BTM by that mode's own request.
    std::vector<std::string> path = from == OperationMode::BTM ? std::vector<std::string>{} : restart_from(from);
    switch (to) {
    case OperationMode::DFU:
        path.insert(path.end(), {"DFU detach", "DFU up"});
        break;
    case OperationMode::SQIF:
        // Writing 0005 to PS key 02ad brings the device up in SQIF, and 0001 below brings it up in
        // DSP. Switching into BTM needs nothing beyond the restart, so the default case adds no
        // step.
        path.insert(path.end(), {"PS set 02ad [0005]", "SQIF up"});
        break;
    case OperationMode::DSP:
        path.insert(path.end(), {"PS set 02ad [0001]", "DSP up"});
        break;
    default:
        break;
    }
    return path;
}

// Each parameter pairs an index into operations() with the starting mode, which gives 8 × 4 = 32
// cases.
class EveryOperation : public DeviceBench,
                       public ::testing::WithParamInterface<std::tuple<std::size_t, OperationMode>> {};

TEST_P(EveryOperation, SwitchesWorksAndRestartsAsTheModeTableSays) {
    const Operation& operation = operations()[std::get<0>(GetParam())];
    const OperationMode start = std::get<1>(GetParam());
    plug(start);
    // open_clean drops what opening recorded, so switches() shows only this operation.
    Device device = open_clean();
    Progress progress;

    auto result = operation.run(device, moving(), collect(progress));

    ASSERT_TRUE(result) << result.error().to_string();
    // The expected record is the way in, one run of work, then the restart if the operation has
    // one. For example, flash_sqif from DSP gives DSP command 6, BTM up, PS set 02ad [0005], SQIF
    // up, work, SQIF command 1, BTM up.
    std::vector<std::string> expected = switch_path(start, operation.mode);
    expected.push_back("work");
    if (operation.restarts) {
        const auto restart = restart_from(operation.mode);
        expected.insert(expected.end(), restart.begin(), restart.end());
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().first, progress.back().second);
    } else {
        EXPECT_THAT(progress, IsEmpty());
    }
    EXPECT_THAT(switches(), ElementsAreArray(expected));
    // A restarting operation leaves both the Device and the moving device in BTM. The others stay
    // in the operation's mode.
    const OperationMode end = operation.restarts ? OperationMode::BTM : operation.mode;
    EXPECT_EQ(device.mode(), end);
    EXPECT_EQ(moving().mode(), end);
}

INSTANTIATE_TEST_SUITE_P(FromEveryMode, EveryOperation,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 8), ::testing::ValuesIn(EVERY_MODE)),
                         [](const auto& test) {
                             // Names each case after the operation and the starting mode, for
                             // example flash_dsp_from_DFU.
                             return operations()[std::get<0>(test.param)].name + "_from_" +
                                    std::string(name(std::get<1>(test.param)));
                         });

class DeviceOperations : public DeviceBench {};

TEST_F(DeviceOperations, FlashBtmWithAFileForAnotherDeviceStaysInDfuUntilTheNextOperation) {
    plug(OperationMode::BTM).btm().set_pskey(KEY, {7});
    Device device = open_clean();
    Progress progress;

    // The image is refused only after the switch into DFU. There is no progress and no restart, so
    // the Device stays in DFU.
    auto flashed = device.flash_btm(dfu_file(FIRMWARE, 0x0004), collect(progress));

    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error().kind(), ErrorKind::InvalidImage);
    EXPECT_EQ(flashed.error().message(), "firmware image does not match the device's ID: 0x3a51/0x5 != 0x3a51/0x3");
    EXPECT_THAT(progress, IsEmpty());
    EXPECT_EQ(device.mode(), OperationMode::DFU);
    EXPECT_THAT(switches(), ElementsAre("DFU detach", "DFU up"));

    std::array<std::uint16_t, 1> words{};
    // The next operation that needs BTM restarts the device from DFU with a USB reset before its
    // work.
    auto read = device.read_pskey(KEY, words);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(words[0], 7);
    EXPECT_THAT(switches(), ElementsAre("DFU detach", "DFU up", "USB reset", "BTM up", "work"));
}

TEST_F(DeviceOperations, FlashBtmReportsTheWholeImageBeforeItRestarts) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    const Bytes firmware = pattern(2560, 4);
    std::vector<std::string> seen;

    // Progress comes in 1024-byte steps from 0 to the full 2560, all while the device is still in
    // DFU. The last report comes before the restart.
    auto flashed = device.flash_btm(dfu_file(firmware), [&](std::uint64_t done, std::uint64_t total) {
        seen.push_back(fmt::format("{}/{} in {}", done, total, name(moving().mode())));
    });

    ASSERT_TRUE(flashed) << flashed.error().to_string();
    EXPECT_THAT(seen, ElementsAre("0/2560 in DFU", "1024/2560 in DFU", "2048/2560 in DFU", "2560/2560 in DFU"));
    EXPECT_EQ(device.mode(), OperationMode::BTM);
    EXPECT_EQ(moving().dfu().firmware(), firmware);
}

TEST_F(DeviceOperations, DumpBtmWhoseUploadFailsStillRestartsAndGivesTheUploadsError) {
    plug(OperationMode::DFU).dfu().set_firmware(FIRMWARE);
    Device device = open_clean();
    // The stalled class-in request 2 is the upload. The dump fails with a pipe error, yet the
    // restart still runs and the Device ends in BTM.
    moving().usb_port().inject(vdev::UsbFault{vdev::control_request(0xA1, 2), vdev::UsbFault::Action::Stall});

    auto dumped = device.dump_btm({});

    ASSERT_FALSE(dumped);
    EXPECT_EQ(dumped.error(), Error(UsbErrorCode::Pipe));
    EXPECT_EQ(device.mode(), OperationMode::BTM);
    EXPECT_THAT(switches(), ElementsAre("work", "USB reset", "BTM up"));
}

TEST_F(DeviceOperations, DumpBtmWhoseRestartFailsGivesTheRestartsErrorAndNoImage) {
    plug(OperationMode::DFU).dfu().set_firmware(FIRMWARE);
    Device device = open_clean();
    // The device never reappears after its reset, so the enumeration retries run out. That error
    // replaces the finished upload, whose progress had reached 1500/1500, and the Device's mode
    // becomes NA.
    moving().never_return(true);
    Progress progress;

    auto dumped = device.dump_btm(collect(progress));

    ASSERT_FALSE(dumped);
    EXPECT_EQ(dumped.error().to_string(), "failed to enumerate devices: exceeded maximum number of retries (60)");
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1500}, std::uint64_t{1500}));
    EXPECT_EQ(device.mode(), OperationMode::NA);
}

// A download that failed part way leaves the device in dfuDNLOAD-IDLE, where
// a next block would continue it: the next download aborts it first.
TEST_F(DeviceOperations, ADownloadThatFailedPartWayIsNotContinuedByTheNext) {
    plug(OperationMode::DFU);
    Device device = open_clean();
    // Every download request with value 1, the second block, goes silent. The first flash sends
    // block 0, then times out, leaving the device part way through a download.
    moving().usb_port().inject(vdev::UsbFault{
        [](const vdev::UsbRequest& r) { return r.setup.request == 1 && r.setup.value == 1; },
        vdev::UsbFault::Action::Silence});
    auto failed = device.flash_btm(dfu_file(pattern(3000, 5)), {});
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error(), Error(UsbErrorCode::Timeout));
    ASSERT_EQ(device.mode(), OperationMode::DFU);
    // Clears the record so the checks below see only the second flash.
    forget();

    auto flashed = device.flash_btm(dfu_file(FIRMWARE), {});

    ASSERT_TRUE(flashed) << flashed.error().to_string();
    EXPECT_EQ(moving().dfu().firmware(), FIRMWARE);
    const auto record = moving().record();
    ASSERT_GE(record.size(), 4U);
    // The second flash reads the status, aborts, reads the status again, and only then sends block
    // 0 anew.
    EXPECT_THAT(std::vector<std::string>(record.begin(), record.begin() + 4),
                ElementsAre("DFU getstatus", "DFU abort", "DFU getstatus", "DFU dnload 0 (1024)"));
}

// A device that waits for the reset that ends its manifestation takes no
// transfer: it is restarted and entered afresh.
TEST_F(DeviceOperations, ADeviceAwaitingItsResetIsRestartedBeforeATransfer) {
    // The scripted status reply is the first one the device gives, and it makes the device appear
    // to wait for its reset.
    plug(OperationMode::DFU).dfu().script_status({0, 0, 0, 0, 8, 0});
    Device device = open_clean();
    moving().dfu().set_firmware(FIRMWARE);

    auto dumped = device.dump_btm({});

    ASSERT_TRUE(dumped) << dumped.error().to_string();
    EXPECT_EQ(Bytes(dumped->begin(), dumped->end() - dfu::SUFFIX_LENGTH), FIRMWARE);
    // A USB reset and a fresh DFU detach come before the work, followed by the usual restart.
    EXPECT_THAT(switches(),
                ElementsAre("USB reset", "BTM up", "DFU detach", "DFU up", "work", "USB reset", "BTM up"));
}

// Once only: a device that comes back waiting again is refused.
TEST_F(DeviceOperations, ADeviceStillAwaitingItsResetAfterTheRestartIsRefused) {
    plug(OperationMode::DFU).dfu().script_status({0, 0, 0, 0, 8, 0});
    // A second scripted reply makes the device come back still waiting after the restart. The
    // check then refuses, no work is done, and the Device stays in DFU.
    moving().dfu().script_status({0, 0, 0, 0, 8, 0});
    Device device = open_clean();

    auto flashed = device.flash_btm(dfu_file(FIRMWARE), {});

    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error().to_string(), "device error: DFU device not idle after a restart");
    EXPECT_THAT(switches(), ElementsAre("USB reset", "BTM up", "DFU detach", "DFU up"));
    EXPECT_EQ(device.mode(), OperationMode::DFU);
}

TEST_F(DeviceOperations, ReadDspIntoAnEmptyBufferSwitchesReportsNothingReadAndRestarts) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    Progress progress;

    // An empty buffer still switches into DSP, checks the status and restarts, and progress gets
    // the single report 0/0. The raw record also shows the probes: the DSP status check and the PS
    // get 02ad after BTM is back.
    auto read = device.read_dsp(DSP_ADDRESS, {}, collect(progress));

    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_THAT(progress, ElementsAre(std::make_pair(0, 0)));
    EXPECT_THAT(moving().record(), ElementsAre("PS set 02ad [0001]", "DSP up", "DSP status", "DSP command 6",
                                               "BTM up", "PS get 02ad"));
    EXPECT_EQ(device.mode(), OperationMode::BTM);
}

TEST_F(DeviceOperations, FlashDspTwiceInARowSwitchesEachTime) {
    plug(OperationMode::BTM);
    Device device = open_clean();

    // Each flash restarts the device into BTM, so the second flash has to switch into DSP again.
    for (int round = 0; round < 2; ++round) {
        auto flashed = device.flash_dsp(ff_image(), {});
        ASSERT_TRUE(flashed) << flashed.error().to_string();
    }

    EXPECT_THAT(switches(), ElementsAre("PS set 02ad [0001]", "DSP up", "work", "DSP command 6", "BTM up",
                                        "PS set 02ad [0001]", "DSP up", "work", "DSP command 6", "BTM up"));
}

TEST_F(DeviceOperations, FlashedFirmwareDumpsBackWithTheUploadSuffix) {
    plug(OperationMode::BTM);
    Device device = open_clean();

    auto flashed = device.flash_btm(dfu_file(FIRMWARE), {});
    ASSERT_TRUE(flashed) << flashed.error().to_string();
    auto dumped = device.dump_btm({});
    ASSERT_TRUE(dumped) << dumped.error().to_string();

    // The dump is the flashed firmware plus exactly SUFFIX_LENGTH bytes of suffix.
    ASSERT_EQ(dumped->size(), FIRMWARE.size() + dfu::SUFFIX_LENGTH);
    EXPECT_EQ(Bytes(dumped->begin(), dumped->begin() + static_cast<std::ptrdiff_t>(FIRMWARE.size())), FIRMWARE);
    // bcdDevice 0xFFFF, the BTM product ID 0x0002 and the maker's vendor ID, little-endian.
    EXPECT_THAT(Bytes(dumped->end() - 16, dumped->end() - 10), ElementsAre(0xFF, 0xFF, 0x02, 0x00, 0x51, 0x3A));
    EXPECT_TRUE(dfu::check_suffix(*dumped, MAKER_VENDOR_ID, MovingDevice::DFU_PRODUCT_ID));
    EXPECT_EQ(device.mode(), OperationMode::BTM);
}

TEST_F(DeviceOperations, DspMemoryWrittenReadsBack) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    const Bytes data = pattern(5000, 6);

    // 5000 bytes at 0x12346 are written and then read back, each operation switching into DSP and
    // restarting on its own.
    auto written = device.write_dsp(0x12346, data, {});
    ASSERT_TRUE(written) << written.error().to_string();
    Bytes buffer(data.size());
    auto read = device.read_dsp(0x12346, buffer, {});
    ASSERT_TRUE(read) << read.error().to_string();

    EXPECT_EQ(buffer, data);
}

TEST_F(DeviceOperations, FlashSqifLeavesTheParsedImageInTheExternalFlash) {
    plug(OperationMode::DSP);
    Device device = open_clean();
    std::string xuv;
    // Every third address from 0 to 2997 gets seven times its address as its word, leaving gaps.
    // The partition must equal what parse_xuv makes of the same text, and the device must have
    // manifested it.
    for (std::uint32_t address = 0; address < 3000; address += 3) {
        xuv += fmt::format("@{:06x} {:04x}\n", address, (address * 7) & 0xFFFF);
    }

    auto flashed = device.flash_sqif(bytes_of(xuv), {});

    ASSERT_TRUE(flashed) << flashed.error().to_string();
    auto image = sqif::parse_xuv(bytes_of(xuv));
    ASSERT_TRUE(image);
    EXPECT_EQ(moving().sqif().partition(), *image);
    EXPECT_TRUE(moving().sqif().manifested());
}

// A transport step of a switch fails: the operation gives the step's error as
// the transport gave it, nothing is enumerated, and the Device keeps its mode.
struct FailedStep {
    std::string name;
    OperationMode start;
    // Places the fault on the moving device before the operation starts.
    std::function<void(MovingDevice&)> fail;
    // An operation that needs another mode than `start`.
    std::function<Result<void>(Device&)> operation;
    // The transport's error, which the operation is expected to pass on unchanged.
    Error error;
    std::string step;  // the request in the device's record
};

// Makes gtest print the parameter by its name instead of its raw bytes.
void PrintTo(const FailedStep& step, std::ostream* out) { *out << step.name; }

void stall_next(MovingDevice& moving, std::uint8_t request_type, std::uint8_t request) {
    // Stalls the next control transfer with this request type and request.
    moving.usb_port().inject(vdev::UsbFault{vdev::control_request(request_type, request), vdev::UsbFault::Action::Stall});
}

void fail_next(MovingDevice& moving, vdev::HidRequest::Type type) {
    moving.hid_port().inject(vdev::HidFault{vdev::hid_request(type), vdev::HidFault::Action::Fail});
}

Result<void> read_a_pskey(Device& device) {
    std::array<std::uint16_t, 1> words{};
    return without_value(device.read_pskey(KEY, words));
}

// Each fault hits the step named last in its case: 0x21 request 0 is the DFU detach, and 0x20
// request 0 is the PS write that selects SQIF or DSP. The HID write and feature report carry the
// reset commands.
const FailedStep FAILED_STEPS[] = {
    {"StalledDfuDetach", OperationMode::BTM, [](MovingDevice& moving) { stall_next(moving, 0x21, 0); },
     [](Device& device) { return without_value(device.dump_btm({})); }, Error(UsbErrorCode::Pipe), "DFU detach"},
    {"FailedSqifModeKeyWrite", OperationMode::BTM, [](MovingDevice& moving) { stall_next(moving, 0x20, 0); },
     [](Device& device) { return device.flash_sqif(bytes_of(XUV), {}); }, Error(UsbErrorCode::Pipe),
     "PS set 02ad [0005]"},
    {"FailedDspModeKeyWrite", OperationMode::BTM, [](MovingDevice& moving) { stall_next(moving, 0x20, 0); },
     [](Device& device) { return device.write_dsp(DSP_ADDRESS, DSP_DATA, {}); }, Error(UsbErrorCode::Pipe),
     "PS set 02ad [0001]"},
    {"FailedSqifResetCommand", OperationMode::SQIF,
     [](MovingDevice& moving) { fail_next(moving, vdev::HidRequest::Type::Write); }, read_a_pskey,
     Error(HidError::Write), "SQIF command 1"},
    {"FailedDspResetCommand", OperationMode::DSP,
     [](MovingDevice& moving) { fail_next(moving, vdev::HidRequest::Type::SendFeature); }, read_a_pskey,
     Error(HidError::Write), "DSP command 6"},
};

class FailedSwitchStep : public DeviceBench, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedSwitchStep, GivesTheStepsErrorWithoutEnumeratingAndKeepsTheMode) {
    const FailedStep& c = GetParam();
    plug(c.start);
    Device device = open_clean();
    c.fail(moving());

    auto result = c.operation(device);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
    // The failed step is the only entry in switches(), with no records and no pauses. The Device,
    // the moving device and status() all still report the starting mode.
    EXPECT_EQ(device.mode(), c.start);
    EXPECT_THAT(records(), IsEmpty());
    EXPECT_EQ(pauses(), 0u);
    EXPECT_THAT(switches(), ElementsAre(c.step));
    EXPECT_EQ(moving().mode(), c.start);
    EXPECT_EQ(device.status(), c.start);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailedSwitchStep, ::testing::ValuesIn(FAILED_STEPS),
                         [](const auto& test) { return test.param.name; });

// The device vanishes in the middle of an operation in each mode: the operation
// fails, the Device keeps the mode it was working in, nothing is left open
// (the bench's leak check), and once the device is back a new Device finds it.
class VanishingDevice : public DeviceBench, public ::testing::WithParamInterface<OperationMode> {
protected:
    // Starts the work of the mode on `device` with the device set to vanish in its middle.
    Result<void> vanish_during_work(Device& device) {
        // Each Vanish fault targets a request that only occurs during the mode's work: the PS
        // request in BTM, the second download block in DFU, a HID write whose second byte is 3 in
        // SQIF, and feature report 2 in DSP.
        switch (GetParam()) {
        case OperationMode::BTM: {
            moving().usb_port().inject(vdev::UsbFault{vdev::control_request(0x20, 0), vdev::UsbFault::Action::Vanish});
            std::array<std::uint16_t, 1> words{};
            return without_value(device.read_pskey(KEY, words));
        }
        case OperationMode::DFU:
            moving().usb_port().inject(vdev::UsbFault{
                [](const vdev::UsbRequest& r) { return r.setup.request == 1 && r.setup.value == 1; },
                vdev::UsbFault::Action::Vanish});
            return device.flash_btm(dfu_file(FIRMWARE), {});
        case OperationMode::SQIF:
            moving().hid_port().inject(vdev::HidFault{
                [](const vdev::HidRequest& r) {
                    return r.type == vdev::HidRequest::Type::Write && r.data.size() > 1 && r.data[1] == 3;
                },
                vdev::HidFault::Action::Vanish});
            return device.flash_sqif(bytes_of(XUV), {});
        case OperationMode::DSP:
            moving().hid_port().inject(vdev::HidFault{
                [](const vdev::HidRequest& r) {
                    return r.type == vdev::HidRequest::Type::SendFeature && r.report_id == 2;
                },
                vdev::HidFault::Action::Vanish});
            return device.write_dsp(DSP_ADDRESS, pattern(5000, 8), {});
        case OperationMode::NA:
            break;
        }
        // NA is never a parameter, so this error only keeps the switch complete.
        return Error(ErrorKind::InternalError, "no work in NA");
    }
};

TEST_P(VanishingDevice, FailsKeepsItsModeAndIsFoundAgainOnceBack) {
    // USB transports report libusb's no-device error, and HID transports report hidapi's write
    // error.
    const std::map<OperationMode, std::string> errors{
        {OperationMode::BTM, "libusb error: No such device (it may have been disconnected)"},
        {OperationMode::DFU, "libusb error: No such device (it may have been disconnected)"},
        {OperationMode::SQIF, "hidapi error: Write error."},
        {OperationMode::DSP, "hidapi error: Write error."},
    };
    plug(GetParam());
    Device device = open_clean();

    auto result = vanish_during_work(device);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), errors.at(GetParam()));
    EXPECT_EQ(device.mode(), GetParam());
    // status() asks the device and finds nothing, while mode() keeps the mode the Device was
    // working in.
    EXPECT_EQ(device.status(), OperationMode::NA);

    // The device returns in BTM, and the old Device is closed before a new one is opened on the
    // same bench.
    moving().return_now(OperationMode::BTM);
    device.close();
    Device again = open();
    EXPECT_EQ(again.mode(), OperationMode::BTM);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, VanishingDevice, ::testing::ValuesIn(EVERY_MODE),
                         [](const auto& test) { return std::string(name(test.param)); });

// A Device left in DFU by a vanished download restarts the device on its next
// operation that needs another mode, and so finds it again.
TEST_F(DeviceOperations, ADeviceThatVanishedInDfuIsFoundByTheNextOperation) {
    plug(OperationMode::DFU).btm().set_pskey(KEY, {9});
    Device device = open_clean();
    // Class request 1 is the DFU download, and the device vanishes on its first block.
    moving().usb_port().inject(vdev::UsbFault{vdev::control_request(0x21, 1), vdev::UsbFault::Action::Vanish});
    ASSERT_FALSE(device.flash_btm(dfu_file(FIRMWARE), {}));
    moving().return_now(OperationMode::BTM);

    std::array<std::uint16_t, 1> words{};
    // The Device still believes it is in DFU, so this read restarts the device first and finds the
    // returned device in BTM.
    auto read = device.read_pskey(KEY, words);

    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(words[0], 9);
}

}  // namespace
}  // namespace qmx::device
