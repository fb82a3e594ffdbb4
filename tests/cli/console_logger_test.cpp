/*
 * Checks the console log line format, the UTC timestamp form and the parsing of the colour
 * setting, then drives ConsoleLogger into a temporary file. Each logged record goes through the
 * LogFilter before anything is written, and the line is formed from the level field, the
 * timestamp, the target and the message. The file is not a terminal, so colour appears only when
 * the style is Always.
 */
#include "console_logger.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

using log::Level;
using ::testing::MatchesRegex;

TEST(ConsoleLine, LevelFieldWithAndWithoutColour) {
    struct Case {
        Level level;
        std::string plain;
        std::string coloured;
    };
    // The plain level field is five characters wide, so Warn and Info get a leading space. The
    // coloured field wraps the same text in a reset, the style codes and a final reset.
    const std::vector<Case> cases = {
        {Level::Error, "ERROR", "\x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m"},
        {Level::Warn, " WARN", "\x1b[0m\x1b[33m WARN\x1b[0m"},
        {Level::Info, " INFO", "\x1b[0m\x1b[32m INFO\x1b[0m"},
        {Level::Debug, "DEBUG", "\x1b[0m\x1b[34mDEBUG\x1b[0m"},
        {Level::Trace, "TRACE", "\x1b[0m\x1b[37mTRACE\x1b[0m"},
    };
    const std::string message = "Connected to the device in BTM mode";
    const std::string rest = " 2024-02-29T23:59:59Z: qmx::device::btm: " + message + "\n";
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, "2024-02-29T23:59:59Z", "qmx::device::btm", message, false), c.plain + rest);
        EXPECT_EQ(format_line(c.level, "2024-02-29T23:59:59Z", "qmx::device::btm", message, true), c.coloured + rest);
    }
}

TEST(ConsoleLine, TimestampIsRfc3339UtcToWholeSeconds) {
    using std::chrono::system_clock;
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // The time is 999 milliseconds past the last second of the day, and it must print as that
    // second: the fraction is truncated, not rounded up into the next day.
    const auto leap_day = system_clock::from_time_t(1709251199) + std::chrono::milliseconds(999);
    EXPECT_EQ(rfc3339_utc(leap_day), "2024-02-29T23:59:59Z");
    EXPECT_EQ(rfc3339_utc(system_clock::from_time_t(4102444800)), "2100-01-01T00:00:00Z");
}

TEST(ConsoleLine, OnlyAlwaysAndNeverAreStyles) {
    EXPECT_EQ(colour_style("always"), ColourStyle::Always);
    EXPECT_EQ(colour_style("never"), ColourStyle::Never);
    // Only the exact lowercase words select a style; anything else, including the empty string,
    // padded text or other case, falls back to Auto.
    for (const std::string_view other : {"auto", "", "Always", "NEVER", " always", "yes"}) {
        EXPECT_EQ(colour_style(other), ColourStyle::Auto) << other;
    }
}

// A logger writing into a file of its own, which is no terminal.
class LoggerFile : public ::testing::Test {
protected:
    void SetUp() override {
        // std::tmpfile gives an unnamed file that is removed when TearDown closes it.
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override { std::fclose(file_); }

    int fd() const { return fileno(file_); }

    std::string written() const {
        std::string text;
        char buffer[512];
        // The logger writes through the raw descriptor, which moves the shared file offset to the
        // end, so the file is rewound before it is read back.
        std::rewind(file_);
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

    static void log(ConsoleLogger& logger, Level level, std::string_view target, std::string_view message) {
        logger.write(log::Record{level, target, "file.cpp", 1, message});
    }

private:
    std::FILE* file_ = nullptr;
};

TEST_F(LoggerFile, TheMessageFilterSearchesTheMessageOnly) {
    // Each alternative in the regex appears in the first record's target, level name or timestamp
    // but not in its message. That record is dropped, which shows the regex is applied to the
    // message text alone.
    ConsoleLogger logger(LogFilter::parse("trace/qmxcli|TRACE|Z:"), ColourStyle::Never, fd());
    log(logger, Level::Trace, "qmxcli", "no match in the level, the time or the target");
    log(logger, Level::Debug, "qmxcli", "qmxcli v0.1.1");
    EXPECT_THAT(written(), MatchesRegex("DEBUG [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z: qmxcli: "
                                        "qmxcli v0\\.1\\.1\n"));
}

TEST_F(LoggerFile, DirectivesDecideBeforeTheLineIsWritten) {
    // Turning qmx::device::dfu off drops even its Error record, and the info default drops Debug
    // records from qmx::device. Auto colour into a file writes the plain level field.
    ConsoleLogger logger(LogFilter::parse("info,qmx::device::dfu=off"), ColourStyle::Auto, fd());
    log(logger, Level::Error, "qmx::device::dfu", "dropped");
    log(logger, Level::Debug, "qmx::device", "dropped");
    log(logger, Level::Warn, "qmx::device", "kept");
    EXPECT_THAT(written(), MatchesRegex(" WARN [-0-9T:]{19}Z: qmx::device: kept\n"));
}

TEST_F(LoggerFile, ColourIntoAFileOnlyWhenAlways) {
    // Both loggers share one descriptor, so their lines appear in the order of the calls below.
    ConsoleLogger always(LogFilter::parse("trace"), ColourStyle::Always, fd());
    ConsoleLogger automatic(LogFilter::parse("trace"), ColourStyle::Auto, fd());
    log(always, Level::Info, "qmxcli", "always");
    log(automatic, Level::Info, "qmxcli", "auto");
    EXPECT_THAT(written(), MatchesRegex("\x1b\\[0m\x1b\\[32m INFO\x1b\\[0m [-0-9T:]{19}Z: qmxcli: always\n"
                                        " INFO [-0-9T:]{19}Z: qmxcli: auto\n"));
}

}  // namespace
}  // namespace qmx::cli
