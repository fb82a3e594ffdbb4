// The bench's host program, run as the end-to-end tests run it: a child process
// that runs a command of its own on a bench on real time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/dfu_suffix.hpp"
#include "device/context.hpp"
#include "support/spawned_child.hpp"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Runs vdev-host with `args`, giving its exit status and what it printed on standard output.
support::Captured host(std::vector<std::string> args) {
    args.insert(args.begin(), VDEV_HOST);
    return support::run_capturing_stdout(args, environ);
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
        const support::Captured run = host({"--mode", mode, "--", BENCH_CHILD});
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
    const support::Captured run = host({"--arrive-on-signal", "--mode", "DFU", "--", "sh", "-c",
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

// The signals glibc keeps for itself, 32 and 33: its posix_spawn leaves them
// ignored in the programs it starts, and no program can change them.
constexpr std::uint64_t C_LIBRARY_SIGNALS = 3ull << (32 - 1);

TEST_F(VdevHost, TheCommandStartsAsAShellStartsIt) {
    // The host blocks and ignores signals of its own.
    const support::Captured run = host({"--", "sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\\t/\\1 /p", "/proc/self/status"});
    EXPECT_EQ(run.status, 0);
    std::istringstream masks(run.out);
    std::string name;
    std::string mask;
    for (const char* expected : {"Blk", "Ign"}) {
        ASSERT_TRUE(masks >> name >> mask) << run.out;
        EXPECT_EQ(name, expected);
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~C_LIBRARY_SIGNALS, 0u) << name << " " << mask;
    }
}

// Whether the process `pid` ends within the children's deadline.
bool ends_in_time(pid_t pid) {
    const int ended = pidfd_open(pid, 0);
    if (ended < 0) {
        return errno == ESRCH;
    }
    pollfd readable{ended, POLLIN, 0};
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(support::CHILD_DEADLINE);
    const bool in_time = poll(&readable, 1, static_cast<int>(deadline.count())) == 1;
    close(ended);
    return in_time;
}

TEST_F(VdevHost, WhatTheCommandLeavesBehindEndsWithTheHostsRun) {
    // A process in the background holds the output after the command and the host have ended.
    const support::Captured run = host({"--", "sh", "-c", "sleep 1000 & echo $!"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(ends_in_time(std::stoi("0" + run.out)));
}

TEST_F(VdevHost, TheCommandNeverOutlivesTheHost) {
    // Bigger than the DSP memory: the host fails as the device arrives.
    std::ofstream(dir_ / "too-big.bin") << std::string(0x400001, 'x');
    struct Case {
        const char* host_end;
        std::vector<std::string> options;
        std::string command;  // says its process number, then runs until it is ended
        bool killed;
        int status;
    };
    const Case cases[] = {
        {"killed", {}, "echo $$; exec sleep 1000", true, 128 + SIGKILL},
        {"failed", {"--arrive-on-signal", "--dsp-memory", (dir_ / "too-big.bin").string()},
         "echo $$; kill -USR1 $PPID; exec sleep 1000", false, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_end);
        std::vector<std::string> args{VDEV_HOST};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The command leaves the host's process group, where the test's end of
        // the host would end it too.
        args.insert(args.end(), {"--", "setsid", "sh", "-c", c.command});
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        support::SpawnedChild vdev_host(support::null_terminated(args).data(), environ, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);

        const pid_t command = std::stoi("0" + support::read_line(out[0]));
        ASSERT_GT(command, 0);
        if (c.killed) {
            kill(vdev_host.pid(), SIGKILL);
        }
        EXPECT_EQ(vdev_host.wait(out[0]), c.status);
        close(out[0]);
        EXPECT_TRUE(ends_in_time(command));
        kill(command, SIGKILL);
    }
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

    const support::Captured run = host({"--mode", "SQIF", "--pskey", "0123=1,beef", "--pskey", "0200=", "--state-dir",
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
    const support::Captured run = host({"--return-in", "DSP", "--state-dir", (dir_ / "state").string(), "--", DEVICE_CHILD, "reset"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "DSP\n");
    EXPECT_EQ(read_text(dir_ / "state" / "mode"), "DSP\n");
}

}  // namespace
