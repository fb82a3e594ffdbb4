// The real qmxcli, run as a child process on the bench, as a user meets it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "vdev/bench_test.hpp"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using e2e::Environment;
using e2e::Outcome;
using e2e::Stderr;

// Fixture that runs qmxcli as a child of the bench. Each test gets its own mkdtemp directory,
// which is handed to every child started and is removed again in TearDown. The run helpers put the
// program path before the arguments, and start clears the logging variables the caller did not
// set.
class Qmxcli : public vdev::BenchTest {
protected:
    void SetUp() override {
        // The bench is set up before the directory is made, so a failed mkdtemp still leaves a
        // bench that TearDown can take down.
        BenchTest::SetUp();
        // mkdtemp writes the generated name over the six X's in place, so pattern holds the real
        // directory's path once the call succeeds.
        char pattern[] = "/tmp/qmxcli-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // Removed before the bench's own TearDown, the reverse of the order in SetUp.
        std::filesystem::remove_all(directory_);
        BenchTest::TearDown();
    }

    // Arguments are taken by value because the program path is put at their front, which makes it
    // the child's first word.
    Outcome run(std::vector<std::string> arguments, Environment changes = {}, Stderr stderr_to = Stderr::Own) {
        arguments.insert(arguments.begin(), QMXCLI);
        return start(std::move(arguments), std::move(changes), stderr_to);
    }

    // qmxcli started by bash with its arguments as "$@" in `script`; the status
    // is the pipeline's.
    Outcome run_in_shell(const std::string& script, std::vector<std::string> arguments) {
        // With -c, the word after the script becomes $0 ("bash"), and the rest become the
        // positional parameters. "$@" therefore expands to QMXCLI followed by the arguments.
        // pipefail lets a failing qmxcli fail the pipeline even when a later command such as head
        // succeeds.
        arguments.insert(arguments.begin(), {"/bin/bash", "-o", "pipefail", "-c", script, "bash", QMXCLI});
        return start(std::move(arguments), {}, Stderr::Own);
    }

private:
    Outcome start(std::vector<std::string> line, Environment changes, Stderr stderr_to) {
        // The bench has libusb log its warnings for its own leak check; the child's
        // standard error is qmxcli's alone.
        changes.emplace("LIBUSB_DEBUG", std::nullopt);
        // Because emplace leaves alone a name the caller already put in changes, a test's own
        // QMX_LOG or QMX_LOG_STYLE wins. Every other run has them cleared, so the runner's own
        // settings add no records or colour to the output the tests expect.
        for (const char* name : {"QMX_LOG", "QMX_LOG_STYLE"}) {
            changes.emplace(name, std::nullopt);
        }
        return e2e::run(std::move(line), changes, stderr_to, directory_);
    }

    // The per-test directory made in SetUp, passed to each child in e2e::run.
    std::filesystem::path directory_;
};

// The UTC time of a log record: four-digit year, then month, day, hours, minutes and seconds,
// ending in Z.
const std::string TIMESTAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

TEST_F(Qmxcli, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("Palvex Firmware Updater CLI\n"));
    EXPECT_THAT(help.out, HasSubstr("Waits until a device is connected"));
    EXPECT_EQ(help.err, "");

    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qmxcli 0.1.1\n");
    EXPECT_EQ(version.err, "");

    const Outcome psread = run({"help", "psread"});
    EXPECT_EQ(psread.status, 0);
    EXPECT_THAT(psread.out, StartsWith("Reads a given PSKey\nUsage: qmxcli psread [OPTIONS] id\n"));
    EXPECT_THAT(psread.out, ContainsRegex("-u,--user +Given ID is a user PSKey"));
    EXPECT_EQ(psread.err, "");
}

// Each case runs qmxcli under bash with standard output broken in some way. /dev/full fails every
// write with "No space left on device" (errno 28). ">&-" closes the descriptor, so a write gets
// "Bad file descriptor" (errno 9).
TEST_F(Qmxcli, HelpOrVersionThatCannotBeWrittenFailsTheRun) {
    struct Case {
        std::string script;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::string full = "Error: IO error: No space left on device (os error 28)\n";
    const std::string closed = "Error: IO error: Bad file descriptor (os error 9)\n";
    const Case cases[] = {
        {"\"$@\" > /dev/full", {"--version"}, 1, full},
        {"\"$@\" > /dev/full", {"--help"}, 1, full},
        {"\"$@\" > /dev/full", {"help", "psread"}, 1, full},
        {"\"$@\" > /dev/full", {"psread", "--help"}, 1, full},
        {"\"$@\" >&-", {"--help"}, 1, closed},
        {"\"$@\" >&-", {"-V"}, 1, closed},
        // The whole text is in the pipe before its reader takes the first line and goes.
        {"\"$@\" | head -1", {"--help"}, 0, ""},
    };
    // The script and the arguments are printed with a failure so the case can be found.
    for (const Case& c : cases) {
        const Outcome failed = run_in_shell(c.script, c.arguments);
        const std::string line = c.script + " " + ::testing::PrintToString(c.arguments);
        EXPECT_EQ(failed.status, c.status) << line;
        EXPECT_EQ(failed.err, c.err) << line;
    }
    // head keeps only the first line of the help text, which is its title.
    EXPECT_EQ(run_in_shell("\"$@\" | head -1", {"--help"}).out, "Palvex Firmware Updater CLI\n");
}

TEST_F(Qmxcli, ARefusedCommandLineEndsWithStatusOneBeforeAnyContext) {
    // Even a bench whose USB stack cannot start is never reached.
    const Outcome refused = run({"psread", "3", "-u", "-u"}, {{"QMX_LOG", "trace"}, {"UMOCKDEV_DIR", "/nonexistent"}});
    // Passing -u twice breaks the parser's at-most-one rule, so qmxcli refuses the run even though
    // QMX_LOG=trace and a broken testbed were set.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // The debug version record still comes first, since logging starts before the parser runs. It
    // is followed by the parser's error, the subcommand's usage and the hint.
    EXPECT_THAT(refused.err, MatchesRegex("DEBUG " + TIMESTAMP +
                                          ": qmxcli: qmxcli v0\\.1\\.1\n"
                                          "error: --user: At Most 1 required but received 2\n\n"
                                          "Usage: qmxcli psread \\[OPTIONS\\] id\n\n"
                                          "For more information, try --help\\.\n"));
    // The "Error:" prefix belongs to a context that failed (see the later test), so its absence
    // shows the run ended in the parser.
    EXPECT_THAT(refused.err, Not(HasSubstr("Error:")));

    // "-1" is read as an unknown option rather than a negative id, so it is refused as a word that
    // was not expected.
    const Outcome negative = run({"psread", "-1"});
    EXPECT_EQ(negative.status, 1);
    EXPECT_EQ(negative.out, "");
    EXPECT_THAT(negative.err, StartsWith("error: The following argument was not expected: -1\n"));
}

TEST_F(Qmxcli, ARefusedWordIsQuotedAsTypedWithTheUsageOfItsSubcommand) {
    const std::string psread = "qmxcli psread [OPTIONS] id";
    const std::string program = "qmxcli [OPTIONS] [SUBCOMMAND]";
    const std::string status = "qmxcli status [OPTIONS]";
    struct Case {
        std::vector<std::string> arguments;
        std::string not_expected;
        std::string usage;
    };
    // Each case expects one refusal line, then a blank line, the usage of the subcommand the word
    // was typed to, and the help hint. Words typed before any subcommand get the program's usage,
    // as with "--" first or an unknown name such as frobnicate.
    const Case cases[] = {
        {{"psread", "3", "-u=1"}, "argument was not expected: -u=1", psread},
        {{"psread", "-ux", "3"}, "argument was not expected: -ux", psread},
        {{"psread", "-5"}, "argument was not expected: -5", psread},
        {{"psread", "3", "--user=true"}, "argument was not expected: --user=true", psread},
        // The separator is no word of the command's; the words come in the order typed.
        {{"psread", "--", "3", "extra"}, "argument was not expected: extra", psread},
        {{"psread", "3", "4", "-x", "5"}, "arguments were not expected: 4 -x 5", psread},
        {{"pswrite", "--", "1", "2", "3"}, "argument was not expected: 3", "qmxcli pswrite [OPTIONS] id value"},
        {{"status", "reset"}, "argument was not expected: reset", status},
        {{"--", "psread", "3"}, "arguments were not expected: psread 3", program},
        // After the first "--" every word is an argument: options and a second
        // "--" too. What no argument is left for is surplus, wherever it was typed.
        {{"status", "--", "--help"}, "argument was not expected: --help", status},
        {{"psread", "3", "--", "-V"}, "argument was not expected: -V", psread},
        {{"reset", "--", "--"}, "argument was not expected: --", "qmxcli reset [OPTIONS]"},
        {{"status", "--", "--"}, "argument was not expected: --", status},
        {{"psread", "0x28d", "--", "--"}, "argument was not expected: --", psread},
        {{"dumpbtm", "x.dfu", "--", "--"}, "argument was not expected: --", "qmxcli dumpbtm [OPTIONS] dfu"},
        {{"psread", "3", "4", "--", "5"}, "arguments were not expected: 4 5", psread},
        {{"psread", "--", "3", "--", "-u"}, "arguments were not expected: -- -u", psread},
        {{"status", "--", "x"}, "argument was not expected: x", status},
        {{"status", "-x", "--", "y"}, "arguments were not expected: -x y", status},
        {{"help", "psread", "--", "--help"}, "argument was not expected: --help", "qmxcli help [OPTIONS] [subcommand]"},
        {{"frobnicate", "-5"}, "argument was not expected: -5", program},
    };
    for (const Case& c : cases) {
        const Outcome refused = run(c.arguments);
        EXPECT_EQ(refused.status, 1) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "error: The following " + c.not_expected + "\n\nUsage: " + c.usage +
                                   "\n\nFor more information, try --help.\n");
    }
}

TEST_F(Qmxcli, NoSubcommandWritesTheUsageOnStandardErrorWithStatusZero) {
    // A device with the maker's vendor id is plugged, so a run that did look for a device would
    // find one and send it requests.
    vdev::UsbPort& device = bus().plug(vdev::UsbDescription{qmx::device::MAKER_VENDOR_ID, 0x0002});
    const Outcome run_without = run({});
    EXPECT_EQ(run_without.status, 0);
    EXPECT_EQ(run_without.out, "");
    EXPECT_EQ(run_without.err, "Usage: qmxcli [OPTIONS] [SUBCOMMAND]\n");
    // The device was never spoken to.
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(Qmxcli, AContextThatCannotBeMadeFailsTheRunEvenWithoutASubcommand) {
    // Under the bench, a testbed directory that is missing leaves libusb's device
    // monitor without its socket, so libusb cannot be initialised.
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    // The bench sets UMOCKDEV_DIR. Without it the broken value below could not be built, so the
    // test stops.
    ASSERT_NE(testbed, nullptr);
    const Environment broken{{"UMOCKDEV_DIR", std::string(testbed) + "/missing"}};
    // Both an empty command line and status are tried, to show the context is made before a
    // subcommand is chosen.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"status"}}) {
        const Outcome failed = run(arguments, broken);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
        // Only the prefixes are fixed. The rest of the line is whatever libusb reports.
        EXPECT_THAT(failed.err, MatchesRegex("Error: QMX error: libusb error: [^\n]+\n"));
    }
}

TEST_F(Qmxcli, TheVersionRecordComesBeforeAnyOutputOfTheParser) {
    // WithStdout sends standard error into the same stream as standard output. This is what lets
    // the test check the debug record's position relative to the help text.
    const Outcome help = run({"--help"}, {{"QMX_LOG", "debug"}}, Stderr::WithStdout);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("DEBUG "));
    EXPECT_THAT(help.out,
                ContainsRegex("^DEBUG " + TIMESTAMP + ": qmxcli: qmxcli v0\\.1\\.1\nPalvex Firmware Updater CLI\n"));

    // Unless QMX_LOG asks for Debug records, there is none.
    const Outcome quiet = run({"--version"});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Qmxcli, FilterWarningsGoToStandardOutputFirst) {
    // Specs are separated by commas, and what follows the slash is a regex filter. "x=debug=1" has
    // two equals signs, "verbose" is not a level, and "(" is an unbalanced regex, so each yields
    // one warning.
    const Outcome warned = run({"--version"}, {{"QMX_LOG", "x=debug=1,qmx=verbose/("}});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.out,
              "warning: invalid logging spec 'x=debug=1', ignoring it\n"
              "warning: invalid logging spec 'verbose', ignoring it\n"
              "warning: invalid regex filter - missing ): (\n"
              "qmxcli 0.1.1\n");
    EXPECT_EQ(warned.err, "");

    // A value that is not UTF-8 counts as unset: the default filter, no warning.
    const Outcome not_text = run({"--version"}, {{"QMX_LOG", "debug\xff/("}});
    EXPECT_EQ(not_text.out, "qmxcli 0.1.1\n");
    EXPECT_EQ(not_text.err, "");
}

TEST_F(Qmxcli, ColourFollowsTheStyleAndTheTerminal) {
    // A reset, then blue (34), then DEBUG, then a reset: the colour prefix of a Debug record.
    const std::string coloured = "\x1b[0m\x1b[34mDEBUG\x1b[0m ";
    const Outcome always_into_file = run({"--version"}, {{"QMX_LOG", "debug"}, {"QMX_LOG_STYLE", "always"}});
    // With "always", colour is written even though standard error is a file and not a terminal.
    EXPECT_THAT(always_into_file.err, StartsWith(coloured));

    const Outcome auto_into_file = run({"--version"}, {{"QMX_LOG", "debug"}, {"QMX_LOG_STYLE", "auto"}});
    EXPECT_THAT(auto_into_file.err, StartsWith("DEBUG "));

    struct TerminalCase {
        Environment environment;
        bool colour;
    };
    // An unset TERM still gets colour, while "dumb" turns it off unless the style is "always".
    // "Always" shows the style is matched regardless of case.
    const std::vector<TerminalCase> cases = {
        {{{"TERM", "xterm-256color"}}, true},
        {{{"TERM", std::nullopt}}, true},
        {{{"TERM", "dumb"}}, false},
        {{{"TERM", "xterm"}, {"QMX_LOG_STYLE", "never"}}, false},
        {{{"TERM", "dumb"}, {"QMX_LOG_STYLE", "always"}}, true},
        {{{"TERM", "xterm"}, {"QMX_LOG_STYLE", "Always"}}, true},
    };
    // Each case is taken by copy because QMX_LOG is added to its environment before the run.
    for (auto c : cases) {
        c.environment.emplace("QMX_LOG", "debug");
        const Outcome on_terminal = run({"--version"}, c.environment, Stderr::Terminal);
        EXPECT_EQ(on_terminal.status, 0);
        EXPECT_EQ(on_terminal.out, "qmxcli 0.1.1\n");
        // The terminal turns each line feed into a carriage return and a line feed.
        const std::string level = c.colour ? "\x1b\\[0m\x1b\\[34mDEBUG\x1b\\[0m " : "DEBUG ";
        EXPECT_THAT(on_terminal.err, MatchesRegex(level + TIMESTAMP + ": qmxcli: qmxcli v0\\.1\\.1\r\n"))
            << ::testing::PrintToString(c.environment);
    }
}

}  // namespace
