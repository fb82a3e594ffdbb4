// Client processes of one bench as a user runs them: the real qmxcli, several
// at once under one vdev-host, and with its standard descriptors closed. Every
// client that is alive gets every uevent, whatever descriptor numbers the
// clients' uevent sockets have, and umockdev's own sockets never take a
// standard descriptor number that the program has left free.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dfu_suffix.hpp"
#include "e2e/child_process.hpp"

namespace {

using e2e::Environment;
using e2e::Outcome;
using Bytes = std::vector<std::uint8_t>;
using Arguments = std::vector<std::string>;

// The size of the dump during which other clients start and end.
constexpr std::size_t DUMP_SIZE = 1 << 20;
// How many status runs start and end while the dump waits for its device.
constexpr int STATUS_RUNS = 3;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    }
    return bytes;
}

// The firmware as a DFU file, as the moving device's dump gives it and flashbtm takes it.
Bytes dfu_file(Bytes firmware) {
    qmx::device::dfu::append_suffix(firmware, qmx::device::dfu::UPLOAD_RELEASE, qmx::device::MAKER_VENDOR_ID, 0x0002);
    return firmware;
}

class BenchClients : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bench-clients-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Runs `command` under vdev-host with `host` options, qmxcli's log as a user's
    // unless `changes` say otherwise.
    Outcome run(const Arguments& host, const Arguments& command, Environment changes = {}) const {
        Arguments line{VDEV_HOST};
        line.insert(line.end(), host.begin(), host.end());
        line.insert(line.end(), {"--state-dir", path("state"), "--"});
        line.insert(line.end(), command.begin(), command.end());
        for (const char* name : {"LIBUSB_DEBUG", "QMX_LOG", "QMX_LOG_STYLE"}) {
            changes.emplace(name, std::nullopt);
        }
        return e2e::run(line, changes, e2e::Stderr::Own, directory_);
    }

    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(directory_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    Bytes bytes_of(const std::string& name) const {
        const std::string text = e2e::read_file(directory_ / name);
        return Bytes(text.begin(), text.end());
    }

    // What vdev-host wrote of the device's state after the last run.
    std::string state(const std::string& name) const { return e2e::read_file(directory_ / "state" / name); }

private:
    std::filesystem::path directory_;
};

TEST_F(BenchClients, ADumpSeesItsDeviceComeBackWhileOtherClientsStartAndEnd) {
    const Bytes firmware = pattern(DUMP_SIZE);
    write("firmware.bin", firmware);
    // Each status run is started as the dump is, as an asynchronous list of the
    // shell, so each qmxcli opens the same descriptors in the same order and its
    // uevent socket has the dump's number. They start once the dump waits for
    // its device to come back in DFU mode, and end before the host, on their
    // signal, lets it come back.
    const std::string script = R"(
QMX_LOG=debug "$0" dumpbtm "$1" > /dev/null 2> "$2" &
dump=$!
until grep -q 'Enumerating devices (1/' "$2" 2> /dev/null || ! kill -0 $dump 2> /dev/null; do sleep 0.05; done
run=0
while [ $run -lt "$3" ]; do "$0" status & wait $!; run=$((run + 1)); done
kill -USR1 $PPID
wait $dump
)";
    const Outcome outcome =
        run({"--firmware", path("firmware.bin"), "--return-on-signal"},
            {"sh", "-c", script, QMXCLI, path("dump.dfu"), path("dump.log"), std::to_string(STATUS_RUNS)});

    EXPECT_EQ(outcome.status, 0) << e2e::read_file(path("dump.log"));
    EXPECT_EQ(bytes_of("dump.dfu"), dfu_file(firmware));
    EXPECT_EQ(state("mode"), "BTM\n");
    // Every status run found no device: each ran while the dump's device was away.
    std::string away;
    for (int run = 0; run < STATUS_RUNS; ++run) {
        away += "Error: QMX error: failed to enumerate devices: exceeded maximum number of retries (1)\n";
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, away);
}

TEST_F(BenchClients, UmockdevsSocketsKeepOffTheStandardDescriptorsAProgramStartsWithout) {
    const Bytes firmware = pattern(3000);
    write("image.dfu", dfu_file(firmware));
    // With its log on, qmxcli writes to its standard error as well.
    const Environment logged{{"QMX_LOG", "trace"}};
    struct Case {
        std::string closed;  // the shell's redirections
        Arguments arguments;
        Environment environment;
        int status;
        std::string out;
        std::string err;
    };
    const std::string bad_descriptor = "Error: IO error: Bad file descriptor (os error 9)\n";
    const Case cases[] = {
        {"<&- >&-", {"status"}, {}, 1, "", bad_descriptor},
        {"<&- 2>&-", {"status"}, logged, 0, "Status: BTM\n", ""},
        {">&- 2>&-", {"status"}, logged, 1, "", ""},
        {"<&- >&- 2>&-", {"status"}, logged, 1, "", ""},
        {"<&- >&- 2>&-", {"flashbtm", path("image.dfu")}, logged, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed + " " + c.arguments[0]);
        Arguments line{"sh", "-c", "exec \"$@\" " + c.closed, "sh", QMXCLI};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        const Outcome outcome = run({}, line, c.environment);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(state("mode"), "BTM\n");
    }
    // The last case flashed it.
    const std::string flashed = state("firmware.bin");
    EXPECT_EQ(Bytes(flashed.begin(), flashed.end()), firmware);
}

}  // namespace
