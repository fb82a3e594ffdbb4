// Flashing FF images, raw writes and reads of DSP memory, against the DSP model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dsp.hpp"
#include "device/dsp_protocol.hpp"
#include "dsp_bench.hpp"
#include "support/reference_crc.hpp"

namespace qmx::device {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Holds one plugged DSP model and an open device. SetUp clears the requests and the log that
// opening produced, so sent(), commands() and dsp_log() see only what a test does itself.
class DspMemory : public DspBench {
protected:
    void SetUp() override {
        DspBench::SetUp();
        port_ = &plug();
        device_.emplace(open());
        port_->clear_requests();
        log().clear();
    }
    void TearDown() override {
        // The device is released before the bench's own teardown, so it is gone before the bench
        // it was opened through is torn down.
        device_.reset();
        DspBench::TearDown();
    }

    DspDevice& device() { return *device_; }
    std::vector<std::string> sent() const { return requests(*port_); }
    // The commands sent, without their status polls and sector reports.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (std::string& request : sent()) {
            if (request.starts_with("command")) {
                out.push_back(std::move(request));
            }
        }
        return out;
    }
    // Each report appends (done, total) to progress. The callback captures this, so it must not
    // outlive the fixture.
    ProgressCallback recorder() {
        return [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    }

    Progress progress;

private:
    vdev::HidPort* port_ = nullptr;
    std::optional<DspDevice> device_;
};

// The CRC a write command carries for `data`: over the data in pair order, as
// the bit-by-bit oracle (not the library) computes it.
std::string crc_of(const Bytes& data) {
    Bytes wire = data;
    // Bytes are swapped pair by pair. With an odd size the last byte stays where it is, because
    // the test i + 1 < size ends the loop before reaching it.
    for (std::size_t i = 0; i + 1 < wire.size(); i += 2) {
        std::swap(wire[i], wire[i + 1]);
    }
    return fmt::format("{:#x}", qmx::testing::reference_crc16_umts(wire));
}

// One erase in an FF image, with the commands, progress and InvalidImage message it must produce;
// an empty error means the erase succeeds.
struct EraseCase {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    std::vector<std::string> commands;
    Progress progress;
    std::string error;
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class DspFlashErase : public DspMemory, public ::testing::WithParamInterface<EraseCase> {};

// The bench formats each request as "command <code> <address> <length> <crc>"; here code 1 appears
// once for each erased sector.
TEST_P(DspFlashErase, ErasesWholeSectorsOnly) {
    const EraseCase& c = GetParam();
    Bytes image;
    add_erase(image, c.address, c.length);

    auto flashed = device().flash(image, recorder());
    if (c.error.empty()) {
        EXPECT_TRUE(flashed) << flashed.error().to_string();
    } else {
        ASSERT_FALSE(flashed);
        EXPECT_EQ(flashed.error(), Error(ErrorKind::InvalidImage, c.error));
    }
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(progress, c.progress);
    // The debug record is expected even when the erase is refused, and every refused case still
    // gets its first progress report, so both come before the range checks.
    EXPECT_THAT(dsp_log(), ElementsAre(debug(fmt::format("Erase: {:#x} {:#x}", c.address, c.length))));
}

// Above 0x10000 a sector is 0x10000 bytes, so 0x10000 + 0x18000 ends inside one and 0x18000 starts
// inside one. 0x8000 lies in protected memory. 0x3F0000 + 0x20000 passes 0x400000 by 0x10000, the
// number shown in its message.
INSTANTIATE_TEST_SUITE_P(
    Cases, DspFlashErase,
    ::testing::Values(
        EraseCase{"TwoSectors", 0x10000, 0x20000,
                  {"command 1 0x10000 0x10000 0x0", "command 1 0x20000 0x10000 0x0"},
                  {{0, 0x20000}, {0x10000, 0x20000}, {0x20000, 0x20000}}, ""},
        EraseCase{"EndsInsideASector", 0x10000, 0x18000, {}, {{0, 0x18000}},
                  "invalid erase command: 0x10000, 0x18000"},
        EraseCase{"StartsInsideASector", 0x18000, 0x10000, {}, {{0, 0x10000}},
                  "invalid erase command: 0x18000, 0x10000"},
        EraseCase{"Empty", 0x10000, 0, {}, {{0, 0}}, ""},
        EraseCase{"ProtectedMemory", 0x8000, 0x2000, {}, {{0, 0x2000}},
                  "erase section overwrites protected memory: 0x8000"},
        EraseCase{"PastTheEnd", 0x3F0000, 0x20000, {}, {{0, 0x20000}},
                  "firmware image out of bounds: 0x400000, 0x10000"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(DspMemory, EachEraseWaitsForTheDevice) {
    Bytes image;
    add_erase(image, 0x10000, 0x20000);
    // Status 0 keeps the device being polled and 9 ends an erase, so the first erase takes two
    // polls and the second three; afterwards the memory reads 0xFF.
    model->script_statuses({0, 9, 0, 0, 9});
    ASSERT_TRUE(device().flash(image, recorder()));
    EXPECT_THAT(sent(), ElementsAre("command 1 0x10000 0x10000 0x0", "status", "status", "command 1 0x20000 0x10000 0x0",
                                    "status", "status", "status"));
    EXPECT_EQ(model->memory(0x10000, 4), Bytes(4, 0xFF));
}

TEST_F(DspMemory, FlashRefusesWritesIntoProtectedMemory) {
    Bytes image;
    // Word start 0x7FFF gives byte address 0xFFFE, below 0x10000. The refusal comes after the
    // first progress report and the debug record, but before any request is sent.
    add_data(image, 0xFFFE, {1, 2});
    auto flashed = device().flash(image, recorder());
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), Error(ErrorKind::InvalidImage, "write section overwrites protected memory: 0xfffe"));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(progress, (Progress{{0, 2}}));
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Write: 0xfffe 0x2")));
}

TEST_F(DspMemory, FlashOfAWholeSectorWritesItWithoutReading) {
    // The data covers the sector at 0x10000 exactly, so it is written with code 3 and then code 11
    // with the same CRC, and the old contents are never read with code 2.
    const Bytes data = pattern(0x10000, 1);
    Bytes image;
    add_data(image, 0x10000, data);

    ASSERT_TRUE(device().flash(image, recorder()));
    EXPECT_THAT(commands(),
                ElementsAre("command 3 0x10000 0x10000 " + crc_of(data), "command 11 0x10000 0x10000 " + crc_of(data)));
    EXPECT_EQ(model->memory(0x10000, data.size()), data);
    EXPECT_EQ(progress, (Progress{{0, 0x10000}, {0x10000, 0x10000}}));
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Write: 0x10000 0x10000")));
}

TEST_F(DspMemory, FlashOfPartOfASectorKeepsTheRestOfIt) {
    const Bytes before = pattern(0x10000, 2);
    // The preloaded contents show that the sector is read first and that only bytes 0x100 to 0x1FF
    // change. Progress counts the 0x100 data bytes, not the 0x10000 bytes moved.
    model->load(0x10000, before);
    const Bytes data = pattern(0x100, 9);
    Bytes image;
    add_data(image, 0x10100, data);

    ASSERT_TRUE(device().flash(image, recorder()));
    Bytes after = before;
    std::copy(data.begin(), data.end(), after.begin() + 0x100);
    EXPECT_THAT(commands(), ElementsAre("command 2 0x10000 0x10000 0x0", "command 3 0x10000 0x10000 " + crc_of(after),
                                        "command 11 0x10000 0x10000 " + crc_of(after)));
    EXPECT_EQ(model->memory(0x10000, 0x10000), after);
    EXPECT_EQ(progress, (Progress{{0, 0x100}, {0x100, 0x100}}));
}

TEST_F(DspMemory, FlashReportsEraseThenWriteProgress) {
    const Bytes data = pattern(0x100, 4);
    Bytes image;
    add_erase(image, 0x10000, 0x10000);
    add_data(image, 0x10000, data);

    ASSERT_TRUE(device().flash(image, recorder()));
    // The total is the 0x10000 erased bytes plus the 0x100 written ones. After the erase, the
    // partial write keeps the erased 0xFF bytes around its data.
    constexpr std::uint64_t TOTAL = 0x10100;
    EXPECT_EQ(progress, (Progress{{0, TOTAL}, {0x10000, TOTAL}, {TOTAL, TOTAL}}));
    EXPECT_EQ(model->memory(0x10000, 0x200), [&] {
        Bytes expected(0x200, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin());
        return expected;
    }());
}

TEST_F(DspMemory, ALaterCommandFailsAfterTheEarlierOnesWereCarriedOut) {
    Bytes image;
    add_erase(image, 0x20000, 0x10000);
    // 0x3FFFF0 + 0x20 passes 0x400000 by 0x10. The earlier erase has already run, as the zeros
    // loaded at 0x20000 turning into 0xFF show.
    add_data(image, 0x3FFFF0, pattern(0x20, 1));
    model->load(0x20000, Bytes(4, 0));

    auto flashed = device().flash(image, recorder());
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), Error(ErrorKind::InvalidImage, "firmware image out of bounds: 0x400000, 0x10"));
    EXPECT_THAT(commands(), ElementsAre("command 1 0x20000 0x10000 0x0"));
    EXPECT_EQ(model->memory(0x20000, 4), Bytes(4, 0xFF));
    EXPECT_EQ(progress, (Progress{{0, 0x10020}, {0x10000, 0x10020}}));
}

TEST_F(DspMemory, FlashTotalDoesNotWrapAt4GiB) {
    Bytes image;
    add_erase(image, 0x10000, 0x10000);
    add_erase(image, 0x10000, 0xFFFFFFFE);

    auto flashed = device().flash(image, recorder());
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), Error(ErrorKind::InvalidImage, "firmware image out of bounds: 0x400000, 0xffc0fffe"));
    // 0x10000 + 0xFFFFFFFE stays 0x10000FFFE in the total, and the message shows 0x10000FFFE -
    // 0x400000, so neither sum wraps at 32 bits. The first erase still runs.
    constexpr std::uint64_t TOTAL = 0x10000FFFE;
    EXPECT_EQ(progress, (Progress{{0, TOTAL}, {0x10000, TOTAL}}));
}

TEST_F(DspMemory, FlashOfADefectiveImageSendsNothing) {
    Bytes image;
    add_erase(image, 0x10000, 0x10000);
    // One stray byte after the 64-byte header makes the parse fail at offset 0x40. This happens
    // before any request and even before the first progress report, unlike the range errors.
    image.push_back(0);
    auto flashed = device().flash(image, recorder());
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), Error(ErrorKind::InvalidImage, "invalid FF block at offset 0x40"));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(progress, IsEmpty());
}

TEST_F(DspMemory, FlashOfAMegabyteSendsEachByteOnce) {
    constexpr std::size_t SIZE = 0x100000;
    const Bytes data = pattern(SIZE, 6);
    Bytes image;
    // 256 blocks of 0x1000 bytes continue one another and so form 16 whole sectors. These are
    // written without reads, and each byte crosses the port once.
    for (std::size_t offset = 0; offset < SIZE; offset += 0x1000) {
        add_data(image, static_cast<std::uint32_t>(0x10000 + offset), Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                           data.begin() + static_cast<std::ptrdiff_t>(offset + 0x1000)));
    }
    log().clear();

    // A null progress callback is accepted.
    ASSERT_TRUE(device().flash(image, nullptr));
    EXPECT_EQ(model->data_bytes_received(), SIZE);
    EXPECT_THAT(commands(), Not(Contains(::testing::StartsWith("command 2 "))));
    EXPECT_EQ(model->memory(0x10000, SIZE), data);
}

struct LoaderRuleCase {
    const char* name;
    std::uint32_t address;
    Bytes data;
    std::string error;
};

void PrintTo(const LoaderRuleCase& c, std::ostream* os) { *os << c.name; }

class DspWriteLoaderRules : public DspMemory, public ::testing::WithParamInterface<LoaderRuleCase> {};

// Writes below 0x10000 must start at 0 and hold a valid loader image. These checks come before the
// first progress report, unlike the bounds check.
TEST_P(DspWriteLoaderRules, RefuseBeforeAnythingIsSent) {
    auto written = device().write(GetParam().address, GetParam().data, recorder());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error(ErrorKind::InvalidImage, GetParam().error));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_THAT(progress, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DspWriteLoaderRules,
                         ::testing::Values(LoaderRuleCase{"NotAtZero", 0x100, Bytes(0x34), "invalid loader address: 0x100"},
                                           LoaderRuleCase{"JustBelowTheBoundary", 0xFFFF, Bytes(2), "invalid loader address: 0xffff"},
                                           LoaderRuleCase{"Empty", 0, {}, "invalid loader image"},
                                           LoaderRuleCase{"NoLoader", 0, Bytes(0x100, 0x11), "invalid loader image"}),
                         [](const auto& param_info) { return param_info.param.name; });

// A valid loader image of 0x2100 bytes: type 0x09A4, no table, and two links
// that lead to the word 0 22 bytes before the end.
Bytes loader_image() {
    Bytes image = pattern(0x2100, 3);
    const auto put = [&](std::size_t offset, std::uint16_t word) {
        image[offset] = static_cast<std::uint8_t>(word >> 8);
        image[offset + 1] = static_cast<std::uint8_t>(word);
    };
    put(0, 0x09A4);
    put(0x1C, 0);
    put(0x1E, 0x007B);   // the next link 2 + 0x100 bytes on, at 0x120
    put(0x120, 0x0FDF);  // the next 2 + 0x1FC8 bytes on, at 0x20EA
    put(0x20EA, 0);
    return image;
}

// Below 0x10000 a sector is 0x2000 bytes. The first 0x2000 loader bytes fill sector 0 and are
// written without a read; the last 0x100 land in the sector at 0x2000, which is read, patched at
// its start and written back.
TEST_F(DspMemory, WriteOfALoaderRunsOnPastItsFirstSector) {
    const Bytes loader = loader_image();
    const Bytes before = pattern(0x2000, 8);
    model->load(0x2000, before);

    auto written = device().write(0, loader, recorder());
    ASSERT_TRUE(written) << written.error().to_string();
    Bytes second = before;
    // The sector at 0x2000 keeps its preloaded bytes beyond the loader's last 0x100.
    std::copy(loader.begin() + 0x2000, loader.end(), second.begin());
    const Bytes first(loader.begin(), loader.begin() + 0x2000);
    EXPECT_THAT(commands(), ElementsAre("command 3 0x0 0x2000 " + crc_of(first), "command 11 0x0 0x2000 " + crc_of(first),
                                        "command 2 0x2000 0x2000 0x0", "command 3 0x2000 0x2000 " + crc_of(second),
                                        "command 11 0x2000 0x2000 " + crc_of(second)));
    EXPECT_EQ(model->memory(0, 0x2000), first);
    EXPECT_EQ(model->memory(0x2000, 0x2000), second);
    EXPECT_EQ(progress, (Progress{{0, 0x2100}, {0x2000, 0x2100}, {0x2100, 0x2100}}));
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Write: 0x0 0x2100")));
}

TEST_F(DspMemory, WriteAboveTheBoundaryNeedsNoLoader) {
    const Bytes data = pattern(0x10, 5);
    // The data at 0x10000 is not a loader image, and it is still accepted.
    ASSERT_TRUE(device().write(0x10000, data, recorder()));
    EXPECT_EQ(model->memory(0x10000, data.size()), data);
    EXPECT_EQ(progress, (Progress{{0, 0x10}, {0x10, 0x10}}));
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Write: 0x10000 0x10")));
}

TEST_F(DspMemory, WriteOfNothing) {
    // An empty write at address 0 fails the loader check, but at 0x10000 it succeeds with one
    // report of 0 of 0 and sends nothing.
    ASSERT_TRUE(device().write(0x10000, {}, recorder()));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(progress, (Progress{{0, 0}}));
}

TEST_F(DspMemory, WritePastTheEndFailsAfterItsFirstReport) {
    // 0x3FFFF8 + 0x10 passes 0x400000 by 8. The check follows the first report but comes before
    // any request.
    auto written = device().write(0x3FFFF8, Bytes(0x10), recorder());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error(ErrorKind::InvalidImage, "firmware image out of bounds: 0x400000, 0x8"));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(progress, (Progress{{0, 0x10}}));
}

TEST_F(DspMemory, ReadCopiesItsPartOfTheSector) {
    const Bytes memory = pattern(0x10000, 11);
    model->load(0x10000, memory);
    Bytes buffer(0x10);

    // Reading 0x10 bytes at 0x10008 fetches the whole sector at 0x10000 with code 2 and copies
    // bytes 8 to 0x17 of it into the buffer.
    ASSERT_TRUE(device().read(0x10008, buffer, recorder()));
    EXPECT_EQ(buffer, Bytes(memory.begin() + 8, memory.begin() + 0x18));
    EXPECT_THAT(commands(), ElementsAre("command 2 0x10000 0x10000 0x0"));
    EXPECT_EQ(progress, (Progress{{0, 0x10}, {0x10, 0x10}}));
    EXPECT_THAT(dsp_log(), ElementsAre(debug("Read: 0x10008 0x10")));
}

TEST_F(DspMemory, ReadAcrossTheBoundaryReadsBothSectorSizes) {
    const Bytes memory = pattern(0x12000, 12);
    model->load(0, memory);
    Bytes buffer(0x2000);

    // The range 0xF000 to 0x11000 spans the 0x2000-byte sector at 0xE000 and the 0x10000-byte
    // sector at 0x10000. Progress advances by the 0x1000 buffer bytes that each sector supplies.
    ASSERT_TRUE(device().read(0xF000, buffer, recorder()));
    EXPECT_EQ(buffer, Bytes(memory.begin() + 0xF000, memory.begin() + 0x11000));
    EXPECT_THAT(commands(), ElementsAre("command 2 0xe000 0x2000 0x0", "command 2 0x10000 0x10000 0x0"));
    EXPECT_EQ(progress, (Progress{{0, 0x2000}, {0x1000, 0x2000}, {0x2000, 0x2000}}));
}

TEST_F(DspMemory, ReadPastTheEndReadsNothing) {
    Bytes buffer(0x10);
    // Like a write, a read past 0x400000 makes its first report and then fails with the excess of
    // 8.
    auto read = device().read(0x3FFFF8, buffer, recorder());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error(ErrorKind::InvalidImage, "firmware image out of bounds: 0x400000, 0x8"));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(progress, (Progress{{0, 0x10}}));
}

TEST_F(DspMemory, AFailedSectorStopsTheOperation) {
    Bytes image;
    add_erase(image, 0x10000, 0x20000);
    // Status 9 completes the first erase, and status 10 on the second becomes a DeviceError.
    // Progress stops after the first sector with no final report.
    model->script_statuses({9, 10});
    auto flashed = device().flash(image, recorder());
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), Error(ErrorKind::DeviceError, "command CRC error"));
    EXPECT_EQ(progress, (Progress{{0, 0x20000}, {0x10000, 0x20000}}));
}

}  // namespace
}  // namespace qmx::device
