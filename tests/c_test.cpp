// The exported functions, driven in process on the bench (so that the library's
// waits run on the bench's virtual clock).
//
// The library's context and its log file live until the process ends, as they
// do in a host: each test needs a process of its own, which CTest gives it.

#include "qmx.h"

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/dfu_suffix.hpp"
#include "device/error.hpp"
#include "dsp_bench.hpp"
#include "log.hpp"
#include "support/thread_state.hpp"
#include "vdev/bus.hpp"
#include "vdev/moving_device.hpp"

namespace qmx::c {
namespace {

namespace fs = std::filesystem;
using device::Bytes;
using device::ErrorKind;
using device::OperationMode;
using device::pattern;
using log::Level;
using vdev::MovingDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

static_assert(QMX_OK == 0);
static_assert(QMX_INTERNAL_ERROR == static_cast<int>(ErrorKind::InternalError) - 65535);
static_assert(QMX_LIBUSB_ERROR == static_cast<int>(ErrorKind::LIBUSBError) - 65535);
static_assert(QMX_HIDAPI_ERROR == static_cast<int>(ErrorKind::HIDAPIError) - 65535);
static_assert(QMX_INVALID_ARGUMENT == static_cast<int>(ErrorKind::InvalidArgument) - 65535);
static_assert(QMX_ENUMERATION_ERROR == static_cast<int>(ErrorKind::EnumerationError) - 65535);
static_assert(QMX_DEVICE_ERROR == static_cast<int>(ErrorKind::DeviceError) - 65535);
static_assert(QMX_INVALID_IMAGE == static_cast<int>(ErrorKind::InvalidImage) - 65535);
static_assert(QMX_TIMEOUT == static_cast<int>(ErrorKind::Timeout) - 65535);

// One line of the log file with its time of day taken off.
std::string without_time(const std::string& line) {
    static const std::regex time_of_day("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
    EXPECT_TRUE(std::regex_search(line, time_of_day)) << line;
    return line.substr(9);
}

class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::testing::UnitTest::GetInstance()->test_to_run_count(), 1)
            << "the library keeps its context and log file for the whole process: run one test per process";
        directory_ = fs::temp_directory_path() / ("qmx-c-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }

    void TearDown() override {
        for (const std::string& leak : bus_.leaks()) {
            ADD_FAILURE() << "left behind: " << leak;
        }
        fs::remove_all(directory_);
    }

    fs::path path(const std::string& name) const { return directory_ / name; }

    // Sends the library's log into `name` at `level`.
    void log_into(const std::string& name = "qmx.log", std::int32_t level = 5) {
        ASSERT_EQ(qmx_init(path(name).c_str(), level), QMX_OK);
    }

    // The log file's lines, without their time of day.
    std::vector<std::string> lines(const std::string& name = "qmx.log") const {
        std::ifstream in(path(name));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(without_time(line));
        }
        return out;
    }

    // The log's lines at Error level.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.starts_with("[ERROR] ")) {
                out.push_back(line.substr(8));
            }
        }
        return out;
    }

    MovingDevice& plug(OperationMode start) {
        moving_ = std::make_unique<MovingDevice>(bus_, start);
        return *moving_;
    }
    MovingDevice& moving() { return *moving_; }

    // The moving device's appearances on the bus since its record was last cleared.
    std::vector<std::string> appearances() const {
        std::vector<std::string> out;
        for (const std::string& line : moving_->record()) {
            if (line.ends_with(" up")) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Opens the plugged device, then forgets what opening it did.
    qmx_handle* open() {
        qmx_handle* handle = qmx_open();
        if (handle == nullptr) {
            throw std::runtime_error("qmx_open failed");
        }
        moving_->clear_record();
        return handle;
    }

private:
    vdev::Bus bus_;
    std::unique_ptr<MovingDevice> moving_;
    fs::path directory_;
};

// --- qmx_init and the log file

// One record at every level from the test, as the library would make them.
void log_at_every_level() {
    QMX_ERROR("qmx::test", "error record");
    QMX_WARN("qmx::test", "warn record");
    QMX_INFO("qmx::test", "info record");
    QMX_DEBUG("qmx::test", "debug record");
    QMX_TRACE("qmx::test", "trace record");
}

const std::vector<std::string> EVERY_LEVEL_LINES{
    "[ERROR] error record",
    "[WARN] warn record",
    "[INFO] info record",
    "[DEBUG] qmx::test: debug record",
    "[TRACE] qmx::test: [" __FILE__ ":<line>] trace record",
};

const std::string VERSION_LINE = "[INFO] QMX v0.1.1";

// The file's lines with the Trace line's source line number replaced by <line>.
std::vector<std::string> with_line_numbers_hidden(std::vector<std::string> lines) {
    static const std::regex line_number(":[0-9]+\\] ");
    for (std::string& line : lines) {
        line = std::regex_replace(line, line_number, ":<line>] ");
    }
    return lines;
}

struct InitLevel {
    std::int32_t level;
    Level written;  // the most verbose level that reaches the file
};

void PrintTo(const InitLevel& c, std::ostream* out) { *out << "qmx_init level " << c.level; }

class InitLevelTest : public CInterfaceTest, public ::testing::WithParamInterface<InitLevel> {};

TEST_P(InitLevelTest, TheLevelDecidesWhatReachesTheFile) {
    const InitLevel& c = GetParam();
    ASSERT_EQ(qmx_init(path("qmx.log").c_str(), c.level), QMX_OK);
    EXPECT_EQ(log::max_level(), c.written);
    log_at_every_level();

    std::vector<std::string> expected;
    if (c.written >= Level::Info) {
        expected.push_back(VERSION_LINE);
    }
    for (int level = 1; level <= static_cast<int>(c.written); ++level) {
        expected.push_back(EVERY_LEVEL_LINES[static_cast<std::size_t>(level - 1)]);
    }
    if (c.level == 0) {
        EXPECT_FALSE(fs::exists(path("qmx.log")));
    } else {
        EXPECT_EQ(with_line_numbers_hidden(lines()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, InitLevelTest,
                         ::testing::Values(InitLevel{0, Level::Off}, InitLevel{1, Level::Error},
                                           InitLevel{2, Level::Warn}, InitLevel{3, Level::Info},
                                           InitLevel{4, Level::Debug}, InitLevel{5, Level::Trace},
                                           InitLevel{7, Level::Trace}, InitLevel{-1, Level::Trace}),
                         [](const auto& test) {
                             const std::int32_t level = test.param.level;
                             return level < 0 ? "LevelMinus" + std::to_string(-level) : "Level" + std::to_string(level);
                         });

struct SecondInit {
    std::int32_t first;
    std::int32_t second;
    std::vector<std::string> first_file;
};

void PrintTo(const SecondInit& c, std::ostream* out) { *out << "qmx_init level " << c.first << ", then " << c.second; }

class SecondInitTest : public CInterfaceTest, public ::testing::WithParamInterface<SecondInit> {};

TEST_P(SecondInitTest, IsRefusedButSetsTheMaximumLevel) {
    const SecondInit& c = GetParam();
    log_into("first.log", c.first);
    EXPECT_EQ(qmx_init(path("second.log").c_str(), c.second), QMX_INTERNAL_ERROR);
    log_at_every_level();

    EXPECT_EQ(lines("first.log"), c.first_file);
    EXPECT_TRUE(fs::exists(path("second.log")));
    EXPECT_EQ(fs::file_size(path("second.log")), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SecondInitTest,
    ::testing::Values(
        // The lower maximum level silences what the first logger would write.
        SecondInit{4, 1, {VERSION_LINE, "[ERROR] error record"}},
        // The first logger still writes only up to its own level.
        SecondInit{2, 5, {"[ERROR] error record", "[WARN] warn record"}}),
    [](const auto& test) { return "Level" + std::to_string(test.param.first) + "Then" + std::to_string(test.param.second); });

TEST_F(CInterfaceTest, ALogFileIsAppendedToAndNeverTruncated) {
    std::ofstream(path("qmx.log")) << "12:00:00 [INFO] QMX v0.1.1\n";
    log_into("qmx.log", 3);
    EXPECT_THAT(lines(), ElementsAre(VERSION_LINE, VERSION_LINE));
}

TEST_F(CInterfaceTest, ALogPathThatCannotBeUsedIsAnInvalidArgument) {
    EXPECT_EQ(qmx_init(path("not-utf8-\xff.log").c_str(), 3), QMX_INVALID_ARGUMENT);
    EXPECT_EQ(qmx_init(path("overlong-\xc0\xaf.log").c_str(), 3), QMX_INVALID_ARGUMENT);
    EXPECT_EQ(qmx_init(path("missing/qmx.log").c_str(), 3), QMX_INVALID_ARGUMENT);
    EXPECT_EQ(qmx_init(nullptr, 3), QMX_INVALID_ARGUMENT);
    EXPECT_TRUE(fs::is_empty(path("")));
    // Level 0 never reads the path.
    EXPECT_EQ(qmx_init(nullptr, 0), QMX_OK);
    // Nothing was installed: a good path still works.
    log_into("qmx.log", 3);
    EXPECT_THAT(lines(), ElementsAre(VERSION_LINE));
}

// --- qmx_open

TEST_F(CInterfaceTest, OpenWithoutADeviceLogsTheEnumerationError) {
    log_into("qmx.log", 1);
    EXPECT_EQ(qmx_open(), nullptr);
    EXPECT_THAT(errors(), ElementsAre("failed to enumerate devices: exceeded maximum number of retries (1)"));
}

TEST_F(CInterfaceTest, AFailedContextCreationIsKeptForTheWholeProcess) {
    log_into("qmx.log", 1);
    {
        // The HID layer is taken, so the library's own context cannot be made.
        auto taken = device::Context::create();
        ASSERT_TRUE(taken);
        EXPECT_EQ(qmx_open(), nullptr);
        EXPECT_EQ(qmx_open(), nullptr);
    }
    // The layer is free again, but the creation is not tried again.
    EXPECT_EQ(qmx_open(), nullptr);
    const std::string record = "failed to initialize library: HIDAPIError(Initialized)";
    EXPECT_THAT(errors(), ElementsAre(record, record, record));
}

TEST_F(CInterfaceTest, TwoThreadsOpeningAtOnceMakeOneContextAndOneOfThemHasTheDevice) {
    log_into("qmx.log", 1);
    plug(OperationMode::BTM);
    std::barrier start(2);
    qmx_handle* opened[2] = {};
    auto open_at_once = [&](qmx_handle*& handle) {
        start.arrive_and_wait();
        handle = qmx_open();
    };
    std::thread first(open_at_once, std::ref(opened[0]));
    std::thread second(open_at_once, std::ref(opened[1]));
    first.join();
    second.join();
    // As on Linux, one open file at a time claims the device: the other opener
    // fails cleanly. A second context would have failed on the HID layer the
    // first one holds.
    EXPECT_EQ((opened[0] != nullptr) + (opened[1] != nullptr), 1);
    EXPECT_THAT(errors(), ElementsAre("failed to enumerate devices: exceeded maximum number of retries (1)"));
    qmx_close(opened[0]);
    qmx_close(opened[1]);
}

// --- operations on a handle

constexpr std::uint16_t KEY = 0x0123;

// A DFU file of `firmware` for the moving device, or for the BTM product `product`.
Bytes dfu_file(const Bytes& firmware, std::uint16_t product = MovingDevice::BTM_PRODUCT_ID) {
    Bytes file = firmware;
    device::dfu::append_suffix(file, 0x0100, device::MAKER_VENDOR_ID, product);
    return file;
}

TEST_F(CInterfaceTest, ReadPskeyGivesTheWordCountAndRefusesAShortBuffer) {
    log_into("qmx.log", 1);
    plug(OperationMode::DSP).btm().set_pskey(KEY, {0xBEEF, 0x0042, 0x0007});
    qmx_handle* handle = open();

    std::uint16_t words[4] = {};
    EXPECT_EQ(qmx_read_pskey(handle, KEY, words, 4), 3);
    EXPECT_THAT(words, ElementsAre(0xBEEF, 0x0042, 0x0007, 0));
    EXPECT_EQ(qmx_read_pskey(handle, KEY, words, 2), QMX_INVALID_ARGUMENT);
    EXPECT_THAT(errors(), ElementsAre("invalid argument: supplied buffer too small: 0x3 > 0x2"));

    const std::uint16_t written[] = {1, 2};
    EXPECT_EQ(qmx_write_pskey(handle, KEY, written, 2), QMX_OK);
    EXPECT_EQ(moving().btm().pskey(KEY), (std::vector<std::uint16_t>{1, 2}));
    // The PS-key calls switch to BTM and stay there.
    EXPECT_THAT(appearances(), ElementsAre("BTM up"));
    EXPECT_EQ(qmx_status(handle), 1);
    qmx_close(handle);
}

TEST_F(CInterfaceTest, AFailedOperationGivesItsKindsCodeAndLeavesTheDeviceWhereItWas) {
    log_into("qmx.log", 1);
    plug(OperationMode::BTM);
    qmx_handle* handle = open();
    const Bytes foreign = dfu_file(pattern(100, 1), 0x0004);

    EXPECT_EQ(qmx_flash_btm(handle, foreign.data(), static_cast<std::uint32_t>(foreign.size()), nullptr),
              QMX_INVALID_IMAGE);
    EXPECT_THAT(errors(), ElementsAre("invalid firmware image: firmware image does not match the device's ID: "
                                      "0x3a51/0x5 != 0x3a51/0x3"));
    EXPECT_EQ(qmx_status(handle), 2);
    EXPECT_EQ(qmx_reset(handle), QMX_OK);
    EXPECT_EQ(qmx_status(handle), 1);
    qmx_close(handle);
}

TEST_F(CInterfaceTest, AHandleLeftInNaFailsEveryOperationButStatus) {
    log_into("qmx.log", 1);
    plug(OperationMode::BTM);
    qmx_handle* handle = open();
    moving().never_return(true);

    EXPECT_EQ(qmx_reset(handle), QMX_ENUMERATION_ERROR);
    EXPECT_EQ(qmx_status(handle), 0);
    std::uint16_t words[1] = {};
    EXPECT_EQ(qmx_read_pskey(handle, KEY, words, 1), QMX_INTERNAL_ERROR);
    EXPECT_EQ(qmx_reset(handle), QMX_INTERNAL_ERROR);
    EXPECT_THAT(errors(), ElementsAre("failed to enumerate devices: exceeded maximum number of retries (60)",
                                      "internal error: operation mode is NA", "internal error: operation mode is NA"));
    qmx_close(handle);
}

TEST_F(CInterfaceTest, HostMistakesAreRefusedWithoutTouchingTheDevice) {
    log_into("qmx.log", 1);
    plug(OperationMode::BTM);
    qmx_handle* handle = open();
    std::uint16_t words[2] = {};
    std::uint8_t bytes[2] = {};

    struct Case {
        std::string call;
        std::function<std::int32_t()> run;
        std::string record;
    };
    const std::vector<Case> cases{
        {"reset", [] { return qmx_reset(nullptr); }, "handle is NULL"},
        {"status", [] { return qmx_status(nullptr); }, "handle is NULL"},
        {"read_pskey", [&] { return qmx_read_pskey(nullptr, KEY, words, 2); }, "handle is NULL"},
        {"write_pskey", [&] { return qmx_write_pskey(nullptr, KEY, words, 2); }, "handle is NULL"},
        {"flash_btm", [&] { return qmx_flash_btm(nullptr, bytes, 2, nullptr); }, "handle is NULL"},
        {"dump_btm", [&] { return qmx_dump_btm(nullptr, path("x.dfu").c_str(), nullptr); }, "handle is NULL"},
        {"flash_sqif", [&] { return qmx_flash_sqif(nullptr, bytes, 2, nullptr); }, "handle is NULL"},
        {"flash_dsp", [&] { return qmx_flash_dsp(nullptr, bytes, 2, nullptr); }, "handle is NULL"},
        {"write_dsp", [&] { return qmx_write_dsp(nullptr, 0x20000, bytes, 2, nullptr); }, "handle is NULL"},
        {"read_dsp", [&] { return qmx_read_dsp(nullptr, 0x20000, bytes, 2, nullptr); }, "handle is NULL"},
        {"read_pskey", [&] { return qmx_read_pskey(handle, KEY, nullptr, 2); }, "buffer is NULL"},
        {"write_pskey", [&] { return qmx_write_pskey(handle, KEY, nullptr, 2); }, "values are NULL"},
        {"flash_btm", [&] { return qmx_flash_btm(handle, nullptr, 2, nullptr); }, "image is NULL"},
        {"dump_btm", [&] { return qmx_dump_btm(handle, nullptr, nullptr); }, "output path is NULL"},
        {"flash_sqif", [&] { return qmx_flash_sqif(handle, nullptr, 2, nullptr); }, "image is NULL"},
        {"flash_dsp", [&] { return qmx_flash_dsp(handle, nullptr, 2, nullptr); }, "image is NULL"},
        {"write_dsp", [&] { return qmx_write_dsp(handle, 0x20000, nullptr, 2, nullptr); }, "source is NULL"},
        {"read_dsp", [&] { return qmx_read_dsp(handle, 0x20000, nullptr, 2, nullptr); }, "buffer is NULL"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), QMX_INVALID_ARGUMENT) << c.call;
        expected.push_back("invalid argument: " + c.record);
    }
    EXPECT_EQ(errors(), expected);
    EXPECT_THAT(moving().record(), IsEmpty());
    qmx_close(nullptr);

    // An empty buffer may be NULL, and a NULL progress callback reports nothing.
    EXPECT_EQ(qmx_write_dsp(handle, 0x20000, nullptr, 0, nullptr), QMX_OK);
    EXPECT_THAT(appearances(), ElementsAre("DSP up", "BTM up"));
    qmx_close(handle);
}

TEST_F(CInterfaceTest, DumpBtmWritesTheDfuFileOverAnOldOne) {
    const Bytes firmware = pattern(3000, 7);
    plug(OperationMode::BTM).dfu().set_firmware(firmware);
    qmx_handle* handle = open();
    std::ofstream(path("dump.dfu")) << std::string(10000, 'x');

    EXPECT_EQ(qmx_dump_btm(handle, path("dump.dfu").c_str(), nullptr), QMX_OK);

    std::ifstream in(path("dump.dfu"), std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(written.size(), firmware.size() + 16);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), written.begin()));
    EXPECT_EQ(std::distance(fs::directory_iterator(path("")), fs::directory_iterator()), 1) << "a temporary file is left";
    EXPECT_THAT(appearances(), ElementsAre("DFU up", "BTM up"));
    qmx_close(handle);
}

TEST_F(CInterfaceTest, DumpBtmThatCannotWriteItsFileHasDumpedAndRestartedTheDevice) {
    log_into("qmx.log", 1);
    plug(OperationMode::BTM).dfu().set_firmware(pattern(3000, 7));
    qmx_handle* handle = open();

    EXPECT_EQ(qmx_dump_btm(handle, path("missing/dump.dfu").c_str(), nullptr), QMX_INVALID_ARGUMENT);
    EXPECT_THAT(appearances(), ElementsAre("DFU up", "BTM up"));
    EXPECT_THAT(moving().record(), Contains(::testing::StartsWith("DFU upload")));
    EXPECT_FALSE(fs::exists(path("missing")));

    moving().clear_record();
    EXPECT_EQ(qmx_dump_btm(handle, path("not-utf8-\xff.dfu").c_str(), nullptr), QMX_INVALID_ARGUMENT);
    EXPECT_THAT(moving().record(), IsEmpty());
    EXPECT_THAT(errors(), IsEmpty());
    qmx_close(handle);
}

// A host callback that fails inside an operation: a real failure reaching the
// guard while the operation holds the handle's lock.
void failing_progress(std::uint64_t, std::uint64_t) { throw std::runtime_error("the host's callback failed"); }

TEST_F(CInterfaceTest, AFailureInsideAnOperationPoisonsTheHandle) {
    log_into("qmx.log", 1);
    plug(OperationMode::DSP);
    qmx_handle* handle = open();
    std::uint8_t buffer[16] = {};

    EXPECT_EQ(qmx_read_dsp(handle, 0x20000, buffer, sizeof buffer, failing_progress), QMX_INTERNAL_ERROR);
    moving().clear_record();

    std::uint16_t words[1] = {};
    EXPECT_EQ(qmx_status(handle), QMX_INTERNAL_ERROR);
    EXPECT_EQ(qmx_reset(handle), QMX_INTERNAL_ERROR);
    EXPECT_EQ(qmx_read_pskey(handle, KEY, words, 1), QMX_INTERNAL_ERROR);
    EXPECT_EQ(qmx_read_dsp(handle, 0x20000, buffer, sizeof buffer, nullptr), QMX_INTERNAL_ERROR);
    EXPECT_THAT(moving().record(), IsEmpty());
    const std::string poisoned = "Caught exception: the handle is unusable after an earlier internal failure";
    EXPECT_THAT(errors(), ElementsAre("Caught exception: the host's callback failed", poisoned, poisoned, poisoned,
                                      poisoned));
    // Closing still frees the handle and its device; the bench checks nothing is left open.
    qmx_close(handle);
}

TEST_F(CInterfaceTest, ASecondCallOnAHandleWaitsForTheFirst) {
    plug(OperationMode::BTM);
    static qmx_handle* handle = open();
    static std::atomic<pid_t> second_thread{0};
    static std::atomic<bool> second_done{false};
    static std::int32_t second_result = 0;
    static std::thread second;

    // At the first report of the DSP read, the device is in DSP mode and the
    // read holds the lock: a status asked for now must wait for the whole
    // read, and the restart after it.
    const ProgressCallback start_second = [](std::uint64_t done, std::uint64_t) {
        if (done != 0) {
            return;
        }
        second = std::thread([] {
            second_thread = ::gettid();
            second_result = qmx_status(handle);
            second_done = true;
        });
        // Until the second call blocks (or, were the lock missing, has run).
        while (!second_done && (second_thread == 0 || !support::is_sleeping(second_thread))) {
            std::this_thread::yield();
        }
    };
    std::uint8_t buffer[0x100] = {};
    EXPECT_EQ(qmx_read_dsp(handle, 0x20000, buffer, sizeof buffer, start_second), QMX_OK);
    second.join();
    EXPECT_EQ(second_result, 1);
    EXPECT_THAT(appearances(), ElementsAre("DSP up", "BTM up"));
    qmx_close(handle);
}

}  // namespace
}  // namespace qmx::c
