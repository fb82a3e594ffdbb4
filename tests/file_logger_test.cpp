/*
 * Tests FileLogger by building it around a descriptor opened with O_APPEND on a per-test temporary
 * file and a clock that always returns one fixed instant, then reading the whole file back and
 * comparing it as text. SetUp and TearDown both remove the file, so each test starts empty and
 * leaves nothing behind. The cases cover which parts of a line each level adds, the placeholder
 * for a missing file or line, level filtering, UTC time of day, recovery after a write cut short
 * by a file size limit, and lines written from several threads at once.
 */
#include "c/file_logger.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qmx::c {
namespace {

namespace fs = std::filesystem;
using log::Level;
using std::chrono::system_clock;

// 2024-03-05 12:34:56 UTC.
constexpr std::time_t NOON_ISH = 1709642096;
// 2024-03-05 23:59:59 UTC.
constexpr std::time_t BEFORE_MIDNIGHT = 1709683199;

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name keeps the file distinct between tests and between test
        // binaries running at the same time.
        path_ = fs::temp_directory_path() / ("qmx-file-logger-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears a file left by an earlier run, so contents() sees only what this test writes.
        fs::remove(path_);
    }
    void TearDown() override { fs::remove(path_); }

    // A logger at `level` writing into the test's file, at a fixed time of day.
    std::unique_ptr<FileLogger> logger(Level level, std::time_t at = NOON_ISH) {
        // O_APPEND puts every write at the current end of the file, which matters when several
        // loggers write to the same file, as in EachLevelGetsItsParts.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // The clock lambda ignores the real time and always returns `at`, so with NOON_ISH every
        // line starts with "12:34:56".
        return std::make_unique<FileLogger>(level, FILE_LOGGER_CONFIG, fd,
                                            [at] { return system_clock::from_time_t(at); });
    }

    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        // A binary read keeps each "\n" exactly as written; a file that was never created reads
        // back as an empty string.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path path_;
};

log::Record record(Level level, std::string_view message, std::string_view file = "src/qmx/src/device.cpp",
                   std::uint32_t line = 42) {
    return log::Record{level, "qmx::device", file, line, message};
}

TEST_F(FileLoggerTest, EachLevelGetsItsParts) {
    struct Case {
        Level level;
        std::string line;
    };
    // Error, Warn and Info lines hold only the time, level and message; Debug adds the target and
    // Trace also adds "[file:line]".
    const std::vector<Case> cases{
        {Level::Error, "12:34:56 [ERROR] device error: device did not re-enumerate in DFU mode\n"},
        {Level::Warn, "12:34:56 [WARN] device error: device did not re-enumerate in DFU mode\n"},
        {Level::Info, "12:34:56 [INFO] device error: device did not re-enumerate in DFU mode\n"},
        {Level::Debug, "12:34:56 [DEBUG] qmx::device: device error: device did not re-enumerate in DFU mode\n"},
        {Level::Trace,
         "12:34:56 [TRACE] qmx::device: [src/qmx/src/device.cpp:42] device error: device did not re-enumerate in "
         "DFU mode\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(log::name(c.level)));
        // The file is removed for each case, so each comparison covers only that case's single
        // line.
        fs::remove(path_);
        // The logger sits at Trace so that no case is filtered out; it is a temporary, destroyed
        // at the end of the statement.
        logger(Level::Trace)->log(record(c.level, "device error: device did not re-enumerate in DFU mode"));
        EXPECT_EQ(contents(), c.line);
    }
}

TEST_F(FileLoggerTest, AnAbsentFileOrLineIsUnknown) {
    auto trace = logger(Level::Trace);
    // A zero line and an empty file name each print "<unknown>" on their own, so all three
    // combinations are checked.
    trace->log(record(Level::Trace, "no line", "src/qmx/src/device.cpp", 0));
    trace->log(record(Level::Trace, "no file", "", 7));
    trace->log(record(Level::Trace, "neither", "", 0));
    EXPECT_EQ(contents(),
              "12:34:56 [TRACE] qmx::device: [src/qmx/src/device.cpp:<unknown>] no line\n"
              "12:34:56 [TRACE] qmx::device: [<unknown>:7] no file\n"
              "12:34:56 [TRACE] qmx::device: [<unknown>:<unknown>] neither\n");
}

TEST_F(FileLoggerTest, RecordsMoreVerboseThanTheLoggerAreNotWritten) {
    auto info = logger(Level::Info);
    // enabled() is true for the logger's own level and for any less verbose one, and false for
    // Debug and Trace.
    EXPECT_TRUE(info->enabled(Level::Error));
    EXPECT_TRUE(info->enabled(Level::Info));
    EXPECT_FALSE(info->enabled(Level::Debug));
    info->log(record(Level::Debug, "not written"));
    info->log(record(Level::Trace, "not written"));
    info->log(record(Level::Info, "written"));
    EXPECT_EQ(contents(), "12:34:56 [INFO] written\n");
}

TEST_F(FileLoggerTest, TheTimeOfDayIsUtcWhateverTheTimeZone) {
    // Fourteen hours ahead of UTC, where it is already the next day.
    ::setenv("TZ", "QMX-14", 1);
    ::tzset();
    // 23:59:59 UTC is already the next day in the zone set above, so this line reads "23:59:59"
    // only if the logger formats in UTC.
    logger(Level::Info, BEFORE_MIDNIGHT)->log(record(Level::Info, "last second"));
    EXPECT_EQ(contents(), "23:59:59 [INFO] last second\n");
}

TEST_F(FileLoggerTest, AFailedWriteEndsItsLineAndTheNextLineFollows) {
    auto info = logger(Level::Info);
    // Room for the time part and three bytes of the level part, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // "12:34:56 " is 9 bytes, so a 12-byte limit lets through only "12:34:56 [IN" of the first
    // line.
    small.rlim_cur = 12;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    info->log(record(Level::Info, "cut short"));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    info->log(record(Level::Info, "whole"));
    // The cut bytes stay in the file without a newline, and the next record's line starts directly
    // after them.
    EXPECT_EQ(contents(), "12:34:56 [IN12:34:56 [INFO] whole\n");
}

TEST_F(FileLoggerTest, RecordsFromManyThreadsNeverInterleave) {
    constexpr int THREADS = 4;
    constexpr int RECORDS = 200;
    auto info = logger(Level::Info);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Thread t writes 100 + t copies of the letter 'a' + t; for example, thread 2 writes
            // 102 'c' characters, so a line's length must match its letter.
            const std::string message(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < RECORDS; ++i) {
                info->log(record(Level::Info, message));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(contents());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // 16 is the length of "12:34:56 [INFO] ".
        ASSERT_EQ(line.substr(0, 16), "12:34:56 [INFO] ");
        const std::string message = line.substr(16);
        ASSERT_FALSE(message.empty());
        // A message that is one letter repeated shows that no other thread's bytes got into this
        // line.
        EXPECT_EQ(message, std::string(message.size(), message[0])) << "interleaved line " << line;
        EXPECT_EQ(message.size(), 100u + static_cast<unsigned>(message[0] - 'a'));
    }
    // 4 threads × 200 records gives 800 lines; a lost or split record would change this count.
    EXPECT_EQ(count, THREADS * RECORDS);
}

}  // namespace
}  // namespace qmx::c
