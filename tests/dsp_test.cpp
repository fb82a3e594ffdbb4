// The DSP transport against the DSP model, through the real hidapi.

#include "device/dsp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dsp_protocol.hpp"
#include "dsp_bench.hpp"

namespace qmx::device {
namespace {

using ::testing::ElementsAre;
using std::chrono_literals::operator""ms;

// Each DspTransport test starts from its own DspBench, whose bus, model, clock and request log the
// tests below drive.
class DspTransport : public DspBench {};

TEST_F(DspTransport, OpensTheFirstDeviceThatHidapiLists) {
    auto second_model = std::make_shared<vdev::DspModel>();
    vdev::HidPort& one = bus().plug_hid(vdev::dsp_description("DSPONE"), model);
    vdev::HidPort& two = bus().plug_hid(vdev::dsp_description("DSPTWO"), second_model);
    // The test does not assume hidapi's listing order; it asks hidapi which serial comes first and
    // expects open to take exactly that device.
    std::wstring first_listed;
    {
        hid_device_info* list = hid_enumerate(MAKER_VENDOR_ID, dsp::PRODUCT_ID);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->next, nullptr);
        first_listed = list->serial_number;
        hid_free_enumeration(list);
    }
    vdev::HidPort& opened = first_listed == L"DSPONE" ? one : two;
    vdev::HidPort& ignored = first_listed == L"DSPONE" ? two : one;

    auto device = DspDevice::open(context());
    ASSERT_TRUE(device) << device.error().to_string();
    // Opening reads one status report from the chosen device and keeps its handle; the other
    // device is never touched.
    EXPECT_THAT(requests(opened), ElementsAre("status"));
    EXPECT_THAT(requests(ignored), ElementsAre());
    EXPECT_EQ(opened.open_handles(), 1);
    EXPECT_EQ(ignored.open_handles(), 0);
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Connected to the device in DSP mode")));
}

TEST_F(DspTransport, OpenWithoutADevice) {
    // The only device on the bus has the maker's vendor ID but product ID 0x0003, which
    // enumeration for dsp::PRODUCT_ID does not find.
    bus().plug_hid(vdev::HidDescription{MAKER_VENDOR_ID, 0x0003});
    auto device = DspDevice::open(context());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), Error(ErrorKind::EnumerationError, "DSP device not found"));
}

TEST_F(DspTransport, OpenOfADeviceThatIsNotReadyClosesItAgain) {
    vdev::HidPort& port = plug();
    // Status 10 at open means not ready, although after a command the same value is reported as a
    // CRC error (see the CrcError case).
    model->script_statuses({10});
    auto not_ready = DspDevice::open(context());
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error(), Error(ErrorKind::DeviceError, "device not ready"));
    EXPECT_EQ(port.open_handles(), 0);

    // A failed status read at open is also reported as not ready rather than as HidError::Read. In
    // both cases the handle is closed again and nothing is logged.
    port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::GetFeature), vdev::HidFault::Action::Fail});
    auto unreadable = DspDevice::open(context());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), Error(ErrorKind::DeviceError, "device not ready"));
    EXPECT_EQ(port.open_handles(), 0);
    EXPECT_THAT(dsp_log(), ElementsAre());
}

TEST_F(DspTransport, StatusAnswersAreCheckedHeaderFirst) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    const auto short_status = [&](std::size_t length) {
        port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::GetFeature),
                                   vdev::HidFault::Action::Short, length});
    };

    // An answer with report ID 2, cut to 10 bytes, is rejected for its header, which shows the ID
    // is checked before the length.
    model->answer_status_with_id(2);
    short_status(10);
    EXPECT_EQ(device.read_status().error(), Error(ErrorKind::DeviceError, "status header error: 0x2"));

    model->answer_status_with_id(1);
    // With the right ID, 17 bytes fall one short of the 0x12-byte status report.
    short_status(17);
    EXPECT_EQ(device.read_status().error(), Error(ErrorKind::DeviceError, "partial status read: 0x11 < 0x12"));

    port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::GetFeature), vdev::HidFault::Action::Fail});
    EXPECT_EQ(device.read_status().error(), Error(HidError::Read));

    model->script_statuses({0x12345678});
    auto status = device.read_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0x12345678U);
}

// One scripted status per poll, the number of 5 ms sleeps expected between the polls, and the
// error the command should end with, if any.
struct WaitCase {
    const char* name;
    std::vector<std::uint32_t> statuses;
    std::size_t sleeps;
    std::optional<Error> error;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class DspStatusWait : public DspBench, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DspStatusWait, PollsEvery5msUntilReady) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    // Drops the status read done by open, so only the command's requests are compared.
    port.clear_requests();
    model->script_statuses(GetParam().statuses);

    // The final true makes command wait for the device's status: status 0 keeps it polling, 9 ends
    // the wait, and 10 ends it with a CRC error.
    auto done = device.command(dsp::ERASE_COMMAND, 0x10000, 0x10000, 0, true);
    if (GetParam().error) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), *GetParam().error);
    } else {
        EXPECT_TRUE(done) << done.error().to_string();
    }
    // Sleeps are taken on the bench clock and number one fewer than the status reads, because the
    // first read follows the command at once; BusyTwice reads 0, 0, 9 and sleeps twice.
    EXPECT_EQ(clock().sleeps(), std::vector<qmx::clock::Duration>(GetParam().sleeps, 5ms));
    std::vector<std::string> expected{"command 1 0x10000 0x10000 0x0"};
    expected.insert(expected.end(), GetParam().statuses.size(), "status");
    EXPECT_EQ(requests(port), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DspStatusWait,
    ::testing::Values(WaitCase{"ReadyAtOnce", {9}, 0, std::nullopt},
                      WaitCase{"BusyTwice", {0, 0, 9}, 2, std::nullopt},
                      WaitCase{"CrcError", {0, 10}, 1, Error(ErrorKind::DeviceError, "command CRC error")}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(DspTransport, StatusWaitGivesUpOnADeviceThatStaysBusy) {
    plug();
    DspDevice device = open();
    model->stay_busy(true);
    const auto start = clock().elapsed();

    // A device that never gets ready ends the wait after exactly STATUS_WAIT_LIMIT of bench-clock
    // time, and the error quotes the last status read.
    auto done = device.command(dsp::ERASE_COMMAND, 0x10000, 0x10000, 0, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), Error(ErrorKind::Timeout, "device still busy after 30 s (status 0x0)"));
    EXPECT_EQ(clock().elapsed() - start, dsp::STATUS_WAIT_LIMIT);
}

TEST_F(DspTransport, StatusWaitEndsWithAFailedRead) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    model->script_statuses({0});
    port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::GetFeature), vdev::HidFault::Action::Fail,
                               0, 1});
    // A failed status read during the wait ends it with HidError::Read instead of another poll.
    EXPECT_EQ(device.command(dsp::ERASE_COMMAND, 0x10000, 0x10000, 0, true).error(), Error(HidError::Read));
}

TEST_F(DspTransport, CommandTransferFailures) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    // A command report is 0x12 bytes, so a 16-byte send counts as partial; a failed send gives
    // HidError::Write.
    port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::SendFeature), vdev::HidFault::Action::Short, 16});
    EXPECT_EQ(device.command(dsp::RESET_COMMAND, 0, 0, 0, false).error(),
              Error(ErrorKind::DeviceError, "partial command write: 0x10 != 0x12"));
    port.inject(vdev::HidFault{vdev::hid_request(vdev::HidRequest::Type::SendFeature), vdev::HidFault::Action::Fail});
    EXPECT_EQ(device.command(dsp::RESET_COMMAND, 0, 0, 0, false).error(), Error(HidError::Write));
}

TEST_F(DspTransport, SectorWriteOfFourReportsIsCheckedByTheDevice) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    port.clear_requests();
    const Bytes data = pattern(0x2000, 3);

    // The 0x2000 bytes go out as four sector reports of 0x800 data bytes each. They are framed by
    // command 3 and command 11, which carry the same address, length and CRC, and only command 11
    // is followed by a status read.
    auto written = device.write_sector(0x20000, data);
    ASSERT_TRUE(written) << written.error().to_string();
    const std::string crc = "0x1be4";  // of `data` in pair order, by an independent CRC-16/UMTS
    EXPECT_THAT(requests(port), ElementsAre("command 3 0x20000 0x2000 " + crc, "sector out", "sector out", "sector out",
                                            "sector out", "command 11 0x20000 0x2000 " + crc, "status"));
    // The model's memory holds the data in host order again.
    EXPECT_EQ(model->memory(0x20000, data.size()), data);
}

TEST_F(DspTransport, ShortLastPartIsSentAsAWholeReportPaddedWithZeros) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    port.clear_requests();
    // 3000 bytes are 2048 + 952, so they need two sector reports, the second only partly filled.
    const Bytes data = pattern(3000, 5);

    ASSERT_TRUE(device.write_sector(0x10000, data));
    const auto sent = port.requests();
    ASSERT_EQ(sent.size(), 5U);
    // The requests are command, sector, sector, command, status, so index 2 is the second sector
    // report.
    const Bytes& last = sent[2].data;
    // It is still 0x802 bytes: the two bytes 2 and 0, then 0x800 data bytes made of the 952
    // pair-swapped bytes followed by zeros.
    ASSERT_EQ(last.size(), 0x802U);
    EXPECT_EQ(last[0], 2);
    EXPECT_EQ(last[1], 0);
    Bytes expected(0x800, 0);
    dsp::swap_pairs(expected, std::span(data).subspan(2048));
    EXPECT_EQ(Bytes(last.begin() + 2, last.end()), expected);
    EXPECT_EQ(model->memory(0x10000, data.size()), data);
}

TEST_F(DspTransport, EmptyTransfers) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    port.clear_requests();
    // Empty data still sends both commands, with length 0 and CRC 0, and waits for a status, but
    // sends no sector reports; an empty read sends only its command.
    ASSERT_TRUE(device.write_sector(0x10000, {}));
    EXPECT_THAT(requests(port), ElementsAre("command 3 0x10000 0x0 0x0", "command 11 0x10000 0x0 0x0", "status"));

    port.clear_requests();
    ASSERT_TRUE(device.read_sector(0x10000, {}));
    EXPECT_THAT(requests(port), ElementsAre("command 2 0x10000 0x0 0x0"));
}

TEST_F(DspTransport, SectorReadReassemblesTheHostBytes) {
    vdev::HidPort& port = plug();
    const Bytes data = pattern(0x2000, 7);
    model->load(0x4000, data);
    DspDevice device = open();
    port.clear_requests();

    Bytes buffer(0x2000);
    ASSERT_TRUE(device.read_sector(0x4000, buffer));
    EXPECT_EQ(buffer, data);
    // A read sends command 2 and then fetches sector reports; it reads no status afterwards.
    EXPECT_THAT(requests(port),
                ElementsAre("command 2 0x4000 0x2000 0x0", "sector in", "sector in", "sector in", "sector in"));
}

TEST_F(DspTransport, SectorReadOfAnUnevenLengthUsesTheFrontOfItsLastReport) {
    vdev::HidPort& port = plug();
    const Bytes data = pattern(3000, 9);
    model->load(0x10000, data);
    DspDevice device = open();
    port.clear_requests();

    Bytes buffer(data.size());
    ASSERT_TRUE(device.read_sector(0x10000, buffer));
    EXPECT_EQ(buffer, data);
    // 0xbb8 is 3000; only the first 952 data bytes of the second report land in the buffer.
    EXPECT_THAT(requests(port), ElementsAre("command 2 0x10000 0xbb8 0x0", "sector in", "sector in"));
}

TEST_F(DspTransport, SectorTransferFailures) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    Bytes buffer(0x2000);
    // The predicates match report ID 2 only, so the faults hit sector transfers and leave the
    // command and status reports alone.
    const auto sector_in = [](const vdev::HidRequest& r) {
        return r.type == vdev::HidRequest::Type::GetFeature && r.report_id == 2;
    };
    const auto sector_out = [](const vdev::HidRequest& r) {
        return r.type == vdev::HidRequest::Type::SendFeature && r.report_id == 2;
    };

    // 2049 bytes are one short of 0x802. A short read is reported with <, a short write with !=.
    port.inject(vdev::HidFault{sector_in, vdev::HidFault::Action::Short, 2049});
    EXPECT_EQ(device.read_sector(0x10000, buffer).error(),
              Error(ErrorKind::DeviceError, "partial sector read: 0x801 < 0x802"));
    port.inject(vdev::HidFault{sector_in, vdev::HidFault::Action::Fail});
    EXPECT_EQ(device.read_sector(0x10000, buffer).error(), Error(HidError::Read));

    port.inject(vdev::HidFault{sector_out, vdev::HidFault::Action::Short, 0x800});
    EXPECT_EQ(device.write_sector(0x10000, buffer).error(),
              Error(ErrorKind::DeviceError, "partial sector write: 0x800 != 0x802"));
    port.inject(vdev::HidFault{sector_out, vdev::HidFault::Action::Fail});
    EXPECT_EQ(device.write_sector(0x10000, buffer).error(), Error(HidError::Write));

    // All sector reports go through, but the status read after command 11 reports a CRC error for
    // the corrupted data.
    model->corrupt_received_data(true);
    EXPECT_EQ(device.write_sector(0x10000, buffer).error(), Error(ErrorKind::DeviceError, "command CRC error"));
}

TEST_F(DspTransport, ResetCommandTakesTheDeviceOffTheBus) {
    vdev::HidPort& port = plug();
    DspDevice device = open();
    port.clear_requests();

    // With false the command does not wait for a status, so a reset sends only its report.
    ASSERT_TRUE(device.command(dsp::RESET_COMMAND, 0, 0, 0, false));
    EXPECT_THAT(requests(port), ElementsAre("command 6 0x0 0x0 0x0"));
    EXPECT_FALSE(port.on_bus());
    // Once the device is off the bus, the open handle can no longer read a status.
    EXPECT_EQ(device.read_status().error(), Error(HidError::Read));
}

}  // namespace
}  // namespace qmx::device
