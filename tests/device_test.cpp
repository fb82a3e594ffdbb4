// Opening the Device, telling its mode and switching it, on the moving device.
#include "device.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_bench.hpp"

namespace qmx::device {
namespace {

using std::chrono_literals::operator""s;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vdev::UsbDescription;

// Adds nothing to DeviceBench; it only gives the TEST_F cases below a fixture name of their own.
class DeviceTest : public DeviceBench {};

// Pins the numeric values at both ends of OperationMode and each name, and checks that values
// outside the enumerators, such as 5 and 255, are named "NA" rather than failing.
TEST(OperationMode, NumbersAndNames) {
    EXPECT_EQ(static_cast<int>(OperationMode::NA), 0);
    EXPECT_EQ(static_cast<int>(OperationMode::DSP), 4);
    EXPECT_EQ(name(OperationMode::NA), "NA");
    EXPECT_EQ(name(OperationMode::BTM), "BTM");
    EXPECT_EQ(name(OperationMode::DFU), "DFU");
    EXPECT_EQ(name(OperationMode::SQIF), "SQIF");
    EXPECT_EQ(name(OperationMode::DSP), "DSP");
    EXPECT_EQ(name(static_cast<OperationMode>(5)), "NA");
    EXPECT_EQ(name(static_cast<OperationMode>(255)), "NA");
}

// With nothing plugged, the record's counter starts at zero, so the single attempt reads "0/1". As
// that attempt is also the last, the clock records no sleep before open gives up.
TEST_F(DeviceTest, OpenWithNoDeviceMakesOneAttemptWithoutAPause) {
    auto device = Device::open(context());

    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind(), ErrorKind::EnumerationError);
    EXPECT_EQ(device.error().to_string(), "failed to enumerate devices: exceeded maximum number of retries (1)");
    EXPECT_THAT(records(), ElementsAre("Enumerating devices (0/1)"));
    EXPECT_THAT(clock().sleeps(), IsEmpty());
}

// Two devices make the choice ambiguous. The empty request lists on both ports show that open
// refuses before sending anything to either device.
TEST_F(DeviceTest, OpenWithTwoDevicesOpensNeither) {
    plug(OperationMode::BTM);
    vdev::UsbPort& second = vdev::BtmModel::plug(bus(), std::make_shared<vdev::BtmModel>(), true, 2);

    auto device = Device::open(context());

    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "failed to enumerate devices: more than one Palvex device connected");
    EXPECT_THAT(moving().usb_port().requests(), IsEmpty());
    EXPECT_THAT(second.requests(), IsEmpty());
    EXPECT_THAT(records(), ElementsAre("Enumerating devices (0/1)"));
}

// A device under the chip vendor ID with an unknown product is logged with the reason and counted
// as a failed attempt. The caller sees the same retry error as when no device is plugged.
TEST_F(DeviceTest, OpenWithAnUnsupportedChipDeviceLogsWhyAndGivesUp) {
    bus().plug(UsbDescription{CHIP_VENDOR_ID, 0x1234});

    auto device = Device::open(context());

    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "failed to enumerate devices: exceeded maximum number of retries (1)");
    EXPECT_THAT(records(), ElementsAre("Enumerating devices (0/1)",
                                       "Failed to switch mode: internal error: unsupported device 0xa12:0x1234"));
}

// The product ID chooses the mode; the status probes the open connection.
class DeviceInMode : public DeviceBench, public ::testing::WithParamInterface<OperationMode> {};

// The table is the expected vendor and product pair for each mode, which the bench must present
// before the Device is opened.
TEST_P(DeviceInMode, OpensInTheModeItsProductShowsAndAnswersItsStatus) {
    const std::map<OperationMode, std::pair<std::uint16_t, std::uint16_t>> ids{
        {OperationMode::BTM, {MAKER_VENDOR_ID, 0x0002}},
        {OperationMode::DFU, {MAKER_VENDOR_ID, 0x0003}},
        {OperationMode::SQIF, {CHIP_VENDOR_ID, 0x1012}},
        {OperationMode::DSP, {MAKER_VENDOR_ID, 0x0001}},
    };
    plug(GetParam());
    // SQIF and DSP show up through the HID port, so their description is read from its USB node;
    // the other modes use the plain USB port.
    const bool hid = GetParam() == OperationMode::SQIF || GetParam() == OperationMode::DSP;
    const UsbDescription& shown = hid ? moving().hid_port().usb_node().description() : moving().usb_port().description();
    // Guards the precondition: if the bench shows other IDs, the mode check below would not be
    // testing detection by product ID.
    ASSERT_EQ(std::make_pair(shown.vendor_id, shown.product_id), ids.at(GetParam()));

    Device device = open();

    EXPECT_EQ(device.mode(), GetParam());
    EXPECT_EQ(device.status(), GetParam());
    EXPECT_THAT(records(), ElementsAre("Enumerating devices (0/1)"));

    // After unplugging, status() probes the connection and reports NA, while mode() keeps the last
    // known mode.
    bus().unplug(moving().port());
    EXPECT_EQ(device.status(), OperationMode::NA);
    EXPECT_EQ(device.mode(), GetParam()) << "the connection is closed only by the next enumeration";
}

// The name generator turns each parameter into its mode name, so the instances read as BTM, DFU,
// SQIF and DSP.
INSTANTIATE_TEST_SUITE_P(EveryMode, DeviceInMode,
                         ::testing::Values(OperationMode::BTM, OperationMode::DFU, OperationMode::SQIF,
                                           OperationMode::DSP),
                         [](const auto& test) { return std::string(name(test.param)); });

// Closing must leave mode NA, no open or leaked handle on the port, nothing sent to the device and
// nothing logged.
TEST_F(DeviceTest, CloseReleasesTheConnectionWithoutSendingOrLoggingAnything) {
    plug(OperationMode::BTM);
    Device device = open_clean();

    device.close();

    EXPECT_EQ(device.mode(), OperationMode::NA);
    EXPECT_EQ(moving().port().open_handles(), 0);
    EXPECT_THAT(moving().port().leaks(), IsEmpty());
    EXPECT_THAT(moving().record(), IsEmpty());
    EXPECT_THAT(log().records(), IsEmpty());
}

// The transport of a mode never leaves the Device; a moved-from Device holds
// no connection and refuses what needs one, while the Device it moved into
// carries on with it.
TEST_F(DeviceTest, AMovedFromDeviceHoldsNoConnection) {
    // The key is set to 7 on the model, so a later read returning 7 proves which Device still
    // holds a working connection.
    plug(OperationMode::BTM).btm().set_pskey(0x0123, {7});
    Device first = open_clean();

    Device second = std::move(first);

    EXPECT_EQ(first.mode(), OperationMode::NA);
    EXPECT_EQ(first.status(), OperationMode::NA);
    std::array<std::uint16_t, 1> words{};
    // The moved-from Device refuses with the same InternalError that a Device left in NA gives.
    auto refused = first.read_pskey(0x0123, words);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorKind::InternalError, "operation mode is NA"));
    auto read = second.read_pskey(0x0123, words);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(words[0], 7);

    // Move assignment transfers the connection the same way as move construction and empties the
    // source.
    first = std::move(second);
    EXPECT_EQ(first.mode(), OperationMode::BTM);
    EXPECT_EQ(second.mode(), OperationMode::NA);
}

// With the old handle never going away, each of the 60 attempts logs "Old device handle still
// valid" plus its own "Enumerating" record: 60 + 60 = 120 records. There are 59 pauses, one
// between each pair of attempts. The Device stays in BTM on the connection it had.
TEST_F(DeviceTest, ARestartAfterWhichTheDeviceNeverLeavesKeepsTheOldConnection) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    moving().never_leave(true);

    auto reset = device.reset();

    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().to_string(), "failed to enumerate devices: exceeded maximum number of retries (60)");
    EXPECT_EQ(count_records("Old device handle still valid"), 60);
    EXPECT_EQ(count_records("Enumerating devices (0/60)"), 1);
    EXPECT_EQ(count_records("Enumerating devices (59/60)"), 1);
    EXPECT_EQ(records().size(), 120);
    EXPECT_EQ(pauses(), 59);
    EXPECT_EQ(device.mode(), OperationMode::BTM);
    EXPECT_EQ(device.status(), OperationMode::BTM);
}

// The device comes back only after a 10 s delay. The reset succeeds on the attempt logged as
// 20/60, after 20 pauses.
TEST_F(DeviceTest, AReturnDelayCostsItsPausesOnTheVirtualClockOnly) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    moving().set_return_delay(10s);
    const auto started = std::chrono::steady_clock::now();

    auto reset = device.reset();

    ASSERT_TRUE(reset) << reset.error().to_string();
    EXPECT_EQ(pauses(), 20);
    EXPECT_EQ(records().back(), "Enumerating devices (20/60)");
    // Only the reset message and the return to BTM count as switches; no other mode is passed
    // through.
    EXPECT_THAT(switches(), ElementsAre("reset message", "BTM up"));
    // Finishing in under 10 s of real time shows the pauses ran on the bench clock, not as real
    // sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A PS key read needs BTM and the Device is already there, so only the read reaches the device and
// no enumeration is logged.
TEST_F(DeviceTest, EnterBtmInBtmSendsNothingAndDoesNotEnumerate) {
    plug(OperationMode::BTM).btm().set_pskey(0x0123, {7});
    Device device = open_clean();

    std::array<std::uint16_t, 4> words{};
    auto read = device.read_pskey(0x0123, words);

    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_THAT(moving().record(), ElementsAre("PS get 0123"));
    EXPECT_THAT(records(), IsEmpty());
}

// Reading DSP memory from SQIF needs two switches: first out of SQIF into BTM, then from BTM into
// DSP by setting the mode key.
TEST_F(DeviceTest, EnterDspFromSqifResetsEnumeratesThenWritesTheModeKey) {
    plug(OperationMode::SQIF);
    Device device = open_clean();

    auto read = device.read_dsp(0x10000, {}, {});

    ASSERT_TRUE(read) << read.error().to_string();
    // The recorded order shows the SQIF reset returning in BTM. The mode key 02ad is then read and
    // set to 0001, DSP comes up and reports its status, and the read runs. The DSP command and the
    // return to BTM with another key read close the sequence.
    EXPECT_THAT(moving().record(),
                ElementsAre("SQIF command 1", "BTM up", "PS get 02ad", "PS set 02ad [0001]", "DSP up", "DSP status",
                            "DSP command 6", "BTM up", "PS get 02ad"));
    std::vector<std::string> steps;
    // Only the enumeration and switch messages are collected, each with its log target, and every
    // one must be logged at Debug.
    for (const testing::CapturedRecord& record : log().records()) {
        if (record.message == "Enumerating devices (0/60)" || record.message == "Switching to DSP") {
            steps.push_back(record.target + ": " + record.message);
            EXPECT_EQ(record.level, log::Level::Debug);
        }
    }
    // Each enumeration starts its counter at 0 of a 60-attempt budget. The switch message comes
    // from the btm target, between the first two enumerations.
    EXPECT_THAT(steps, ElementsAre("qmx::device: Enumerating devices (0/60)", "qmx::device::btm: Switching to DSP",
                                   "qmx::device: Enumerating devices (0/60)",
                                   "qmx::device: Enumerating devices (0/60)"));
}

// The device never returns after the reset, so the Device ends in NA. The loop below then checks
// how it behaves in that state.
TEST_F(DeviceTest, ADeviceLeftInNaRefusesEveryOperationWithoutEnumerating) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    moving().never_return(true);
    auto lost = device.reset();
    ASSERT_FALSE(lost);
    ASSERT_EQ(device.mode(), OperationMode::NA);
    forget();

    std::array<std::uint16_t, 1> words{};
    std::array<std::uint8_t, 4> bytes{};
    const std::uint16_t value[] = {1};
    // Every public operation is listed, so each one must refuse the same way in NA.
    const std::vector<std::pair<std::string, std::function<Result<void>()>>> operations{
        {"reset", [&] { return device.reset(); }},
        {"read_pskey", [&]() -> Result<void> {
             auto read = device.read_pskey(0x0123, words);
             // Operations that return a value are folded into Result<void>, so all entries share
             // one callable type.
             return read ? Result<void>() : read.error();
         }},
        {"write_pskey", [&] { return device.write_pskey(0x0123, value); }},
        {"flash_btm", [&] { return device.flash_btm(bytes, {}); }},
        {"dump_btm", [&]() -> Result<void> {
             auto dumped = device.dump_btm({});
             return dumped ? Result<void>() : dumped.error();
         }},
        {"flash_sqif", [&] { return device.flash_sqif(bytes, {}); }},
        {"flash_dsp", [&] { return device.flash_dsp(bytes, {}); }},
        {"write_dsp", [&] { return device.write_dsp(0x10000, bytes, {}); }},
        {"read_dsp", [&] { return device.read_dsp(0x10000, bytes, {}); }},
    };
    // An operation in NA must neither enumerate nor pause, which the checks after the loop
    // confirm.
    for (const auto& [operation, run] : operations) {
        auto result = run();
        ASSERT_FALSE(result) << operation;
        EXPECT_EQ(result.error(), Error(ErrorKind::InternalError, "operation mode is NA")) << operation;
    }
    EXPECT_EQ(device.status(), OperationMode::NA);
    EXPECT_THAT(records(), IsEmpty());
    EXPECT_EQ(pauses(), 0);
}

// A reset that comes back in DFU still succeeds, because any mode is accepted after a reset. The
// following PS key read then needs BTM, so it USB-resets out of DFU first.
TEST_F(DeviceTest, AResetThatComesBackInDfuSucceedsAndTheNextBtmEntryRestartsAgain) {
    plug(OperationMode::BTM).btm().set_pskey(0x0123, {7});
    Device device = open_clean();
    moving().return_next_in(OperationMode::DFU);

    auto reset = device.reset();
    ASSERT_TRUE(reset) << reset.error().to_string();
    EXPECT_EQ(device.mode(), OperationMode::DFU);

    std::array<std::uint16_t, 1> words{};
    auto read = device.read_pskey(0x0123, words);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(device.mode(), OperationMode::BTM);
    EXPECT_THAT(switches(), ElementsAre("reset message", "DFU up", "USB reset", "BTM up", "work"));
}

// Each switch whose device comes back in another mode fails, and leaves the
// Device in the mode it found, with that connection open.
TEST_F(DeviceTest, ASwitchThatComesBackInAnotherModeLeavesTheDeviceThere) {
    plug(OperationMode::BTM);
    Device device = open_clean();
    const Bytes firmware = dfu_file(pattern(16, 1));
    std::array<std::uint16_t, 1> words{};
    // An empty error means the case must succeed; otherwise it must fail with a DeviceError
    // carrying that message.
    struct Case {
        std::string operation;
        OperationMode returns_in;
        std::function<Result<void>()> run;
        std::string error;
    };
    // The cases run in order, each starting in the mode the previous one left. flash_btm from BTM
    // comes back in BTM, flash_sqif then leaves DSP, read_pskey from DSP leaves SQIF, the
    // successful read returns to BTM, and flash_dsp from BTM ends in DFU.
    const Case cases[] = {
        {"flash_btm", OperationMode::BTM, [&] { return device.flash_btm(firmware, {}); },
         "device did not re-enumerate in DFU mode"},
        {"flash_sqif", OperationMode::DSP, [&] { return device.flash_sqif({}, {}); },
         "device did not re-enumerate in SQIF mode"},
        {"read_pskey", OperationMode::SQIF,
         [&]() -> Result<void> {
             auto read = device.read_pskey(0x0123, words);
             return read ? Result<void>() : read.error();
         },
         "device did not re-enumerate in BTM mode"},
        // From SQIF the BTM entry takes the next return, so the DSP switch starts in BTM.
        {"read_pskey", OperationMode::BTM,
         [&]() -> Result<void> {
             auto read = device.read_pskey(0x0123, words);
             return read ? Result<void>() : read.error();
         },
         ""},
        {"flash_dsp", OperationMode::DFU, [&] { return device.flash_dsp({}, {}); },
         "device did not re-enumerate in DSP mode"},
    };
    // The trace labels failures by operation, though the two read_pskey cases share a label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Chooses the mode the device comes back in after the next switch the case triggers.
        moving().return_next_in(c.returns_in);
        auto result = c.run();
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), Error(ErrorKind::DeviceError, c.error));
        }
        // Both the cached mode and the live status must follow the mode the device actually
        // returned in.
        EXPECT_EQ(device.mode(), c.returns_in);
        EXPECT_EQ(device.status(), c.returns_in);
    }
}

// Each mode's opener fails while the device is not ready, and a later attempt opens it.
TEST_P(DeviceInMode, OpensThatFailAfterARestartAreLoggedAndRetried) {
    // The message each mode's opener gives while the device is not ready; each failure is logged
    // with the "Failed to switch mode" prefix.
    const std::map<OperationMode, std::string> failures{
        {OperationMode::BTM, "libusb error: Resource busy"},
        {OperationMode::DFU, "libusb error: Resource busy"},
        {OperationMode::SQIF, "failed to enumerate devices: SQIF device not found"},
        {OperationMode::DSP, "device error: device not ready"},
    };
    plug(OperationMode::BTM);
    Device device = open_clean();
    moving().return_next_in(GetParam());
    // Two failed opens are logged and retried; the third attempt opens the device within the
    // reset's retry budget.
    moving().fail_next_opens(2);

    auto reset = device.reset();

    ASSERT_TRUE(reset) << reset.error().to_string();
    EXPECT_EQ(device.mode(), GetParam());
    EXPECT_EQ(count_records("Failed to switch mode: " + failures.at(GetParam())), 2);
}

}  // namespace
}  // namespace qmx::device
