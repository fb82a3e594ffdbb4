// The bench's host program, run as the end-to-end tests run it: a child process
// that runs a command of its own on a bench on real time.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dfu_suffix.hpp"
#include "device/context.hpp"
#include "support/shell_signals.hpp"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

struct HostRun {
    int status;
    std::string out;
};

// Runs vdev-host with `args`, giving its exit status and what it printed on standard output.
HostRun host(std::vector<std::string> args) {
    args.insert(args.begin(), VDEV_HOST);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = 0;
    const support::ShellSignals shell_signals;
    const int spawned = posix_spawn(&child, VDEV_HOST, &actions, shell_signals.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (spawned != 0) {
        throw std::runtime_error("cannot start vdev-host");
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VdevHost : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vdev-host-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(VdevHost, TheCommandSeesTheDeviceInTheModeChosen) {
    const std::pair<std::string, std::string> cases[] = {
        {"BTM", "3a51:0002\n"}, {"DFU", "3a51:0003\n"}, {"SQIF", "0a12:1012\n"}, {"DSP", "3a51:0001\n"}};
    for (const auto& [mode, listed] : cases) {
        SCOPED_TRACE(mode);
        const HostRun run = host({"--mode", mode, "--", BENCH_CHILD});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, listed);
        EXPECT_EQ(host({"--mode", mode, "--", DEVICE_CHILD, "status"}).out, mode + "\n");
    }
}

TEST_F(VdevHost, NoDeviceASecondOneAndAnUnsupportedOne) {
    EXPECT_EQ(host({"--no-device", "--", BENCH_CHILD}).out, "");
    EXPECT_EQ(host({"--second-device", "--", BENCH_CHILD}).out, "3a51:0002\n3a51:0002\n");
    EXPECT_EQ(host({"--unsupported-device", "--", BENCH_CHILD}).out, "3a51:0002\n0a12:1234\n");
}

TEST_F(VdevHost, TheDeviceArrivesWhenTheHostGetsSigusr1) {
    // The command, the host's child, finds no device, sends the signal, and
    // looks again until the device is there.
    const HostRun run = host({"--arrive-on-signal", "--mode", "DFU", "--", "sh", "-c",
                              "! \"$0\" status 2>/dev/null && kill -USR1 $PPID && until \"$0\" status; do :; done",
                              DEVICE_CHILD});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "DFU\n");
}

TEST_F(VdevHost, ExitsWithTheCommandsStatus) {
    EXPECT_EQ(host({"--", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(host({"--", "sh", "-c", "kill -TERM $$"}).status, 128 + 15);
    EXPECT_EQ(host({"--", "/nonexistent/command"}).status, 127);
    EXPECT_EQ(host({"--mode", "XYZ", "--", "true"}).status, 125);
    EXPECT_EQ(host({"--mode", "BTM"}).status, 125);
    EXPECT_EQ(host({"--no-device", "--", DEVICE_CHILD, "status"}).status, 1);
}

TEST_F(VdevHost, TheDeviceMovesOnRealTimeAndItsStateIsWrittenAfterTheRun) {
    Bytes firmware(3000);
    for (std::size_t i = 0; i < firmware.size(); ++i) {
        firmware[i] = static_cast<std::uint8_t>(i * 7);
    }
    Bytes file = firmware;
    qmx::device::dfu::append_suffix(file, 0x0100, qmx::device::MAKER_VENDOR_ID, 0x0002);
    std::ofstream(dir_ / "image.dfu", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    const HostRun run = host({"--mode", "SQIF", "--pskey", "0123=1,beef", "--pskey", "0200=", "--state-dir",
                          (dir_ / "state").string(), "--", DEVICE_CHILD, "flash-btm", (dir_ / "image.dfu").string()});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "BTM\n");
    EXPECT_EQ(read_text(dir_ / "state" / "mode"), "BTM\n");
    EXPECT_EQ(read_text(dir_ / "state" / "pskeys"), "0123: 0001 beef\n0200: \n02ad: 0000\n");
    const std::string flashed = read_text(dir_ / "state" / "firmware.bin");
    EXPECT_EQ(Bytes(flashed.begin(), flashed.end()), firmware);
    EXPECT_EQ(read_text(dir_ / "state" / "flash.bin"), "");
    EXPECT_EQ(std::filesystem::file_size(dir_ / "state" / "dsp-memory.bin"), 0x400000);
}

TEST_F(VdevHost, AResetThatComesBackInAnotherModeEndsThere) {
    const HostRun run = host({"--return-in", "DSP", "--state-dir", (dir_ / "state").string(), "--", DEVICE_CHILD, "reset"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "DSP\n");
    EXPECT_EQ(read_text(dir_ / "state" / "mode"), "DSP\n");
}

}  // namespace
