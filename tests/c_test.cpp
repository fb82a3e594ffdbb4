// The exported functions, driven in process on the bench (so that the library's
// waits run on the bench's virtual clock).
//
// The library's context and its log file live until the process ends, as they
// do in a host: each test needs a process of its own, which CTest gives it.

#include "qmx.h"

#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/error.hpp"
#include "log.hpp"
#include "vdev/btm_model.hpp"
#include "vdev/bus.hpp"
#include "vdev/dsp_model.hpp"

namespace qmx::c {
namespace {

namespace fs = std::filesystem;
using device::ErrorKind;
using log::Level;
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

    vdev::Bus& bus() { return bus_; }

    qmx_handle* open() {
        qmx_handle* handle = qmx_open();
        if (handle == nullptr) {
            throw std::runtime_error("qmx_open failed");
        }
        return handle;
    }

private:
    vdev::Bus bus_;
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

TEST_F(CInterfaceTest, TwoThreadsOpeningAtOnceMakeOneContext) {
    log_into("qmx.log", 1);
    std::barrier start(2);
    auto open_at_once = [&] {
        start.arrive_and_wait();
        EXPECT_EQ(qmx_open(), nullptr);
    };
    std::thread first(open_at_once);
    std::thread second(open_at_once);
    first.join();
    second.join();
    // A second context would have failed on the HID layer the first one holds.
    const std::string no_device = "failed to enumerate devices: exceeded maximum number of retries (1)";
    EXPECT_THAT(errors(), ElementsAre(no_device, no_device));
}

}  // namespace
}  // namespace qmx::c
