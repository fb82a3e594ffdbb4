// The bench's host program, run as the end-to-end tests run it: a child process
// that runs a command of its own on a bench on real time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

TEST_F(VdevHost, TheDevicesFirstReturnWaitsForSigusr1) {
    // The command resets the device; once the device has gone from the list, it
    // finds it still away, though the return delay is none, until it sends the signal.
    const support::Captured run = host(
        {"--return-on-signal", "--return-delay", "0", "--", "sh", "-c",
         "\"$0\" reset & while [ -n \"$(\"$1\")\" ]; do :; done; "
         "[ -z \"$(\"$1\")\" ] && kill -USR1 $PPID && wait $!",
         DEVICE_CHILD, BENCH_CHILD});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "BTM\n");
}

TEST_F(VdevHost, ExitsWithTheCommandsStatus) {
    EXPECT_EQ(host({"--", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(host({"--", "sh", "-c", "kill -TERM $$"}).status, 128 + 15);
    EXPECT_EQ(host({"--", "/nonexistent/command"}).status, 127);
    EXPECT_EQ(host({"--mode", "XYZ", "--", "true"}).status, 125);
    EXPECT_EQ(host({"--mode", "BTM"}).status, 125);
    EXPECT_EQ(host({"--no-device", "--", DEVICE_CHILD, "status"}).status, 1);
}

// The signals glibc keeps for itself, 32 and 33: whether they are blocked or
// ignored is the C library's own affair, and no program can change it.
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

// A pidfd of the process whose number `output` says next, on a line of its
// own; -1 when none comes. The process must be one that cannot have ended
// yet, as one that waits for the test does: its number is still its own.
int pidfd_of_next_said(int output) {
    const pid_t pid = std::atoi(support::read_line(output).c_str());
    return pid > 0 ? pidfd_open(pid, 0) : -1;
}

// Whether the process of `pidfd` ends within the children's deadline.
bool ends_in_time(int pidfd) {
    pollfd readable{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(support::CHILD_DEADLINE);
    return poll(&readable, 1, static_cast<int>(deadline.count())) == 1;
}

// vdev-host with `args`, its standard input and output on pipes of the test's.
support::PipedChild piped_host(std::vector<std::string> args) {
    args.insert(args.begin(), VDEV_HOST);
    return support::PipedChild(args, environ);
}

TEST_F(VdevHost, WhatTheCommandLeavesBehindEndsWithTheHostsRun) {
    // A process in the background holds the output after the command and the host have ended.
    support::PipedChild host = piped_host({"--", "sh", "-c", "sleep 1000 & echo $!; read go; exit 0"});
    const int left_behind = pidfd_of_next_said(host.output());
    ASSERT_GE(left_behind, 0);
    host.end_input();
    EXPECT_EQ(host.process().wait(), 0);
    EXPECT_TRUE(ends_in_time(left_behind));
    pidfd_send_signal(left_behind, SIGKILL, nullptr, 0);
    close(left_behind);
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
         "echo $$; read go; kill -USR1 $PPID; exec sleep 1000", false, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_end);
        std::vector<std::string> args = c.options;
        // The command leaves the host's process group, where the test's end of
        // the host would end it too.
        args.insert(args.end(), {"--", "setsid", "sh", "-c", c.command});
        support::PipedChild host = piped_host(args);
        const int command = pidfd_of_next_said(host.output());
        ASSERT_GE(command, 0);
        if (c.killed) {
            EXPECT_TRUE(host.process().signal(SIGKILL));
        }
        host.end_input();
        EXPECT_EQ(host.process().wait(), c.status);
        EXPECT_TRUE(ends_in_time(command));
        pidfd_send_signal(command, SIGKILL, nullptr, 0);
        close(command);
    }
}

// While it lives, orphaned descendants of this process come to it rather than
// to init: their numbers stay theirs until this process has seen them end.
class AdoptingOrphans {
public:
    AdoptingOrphans() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    AdoptingOrphans(const AdoptingOrphans&) = delete;
    AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
    ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Set in the test process that NothingOutlivesAKilledTest starts, and kills.
constexpr const char* KILLED_TEST = "VDEV_HOST_TEST_KILLED";

TEST_F(VdevHost, NothingOutlivesAKilledTest) {
    if (std::getenv(KILLED_TEST) != nullptr) {
        // The killed test: it starts vdev-host as every test does, whose
        // command says the host's number and its own, and waits.
        std::filesystem::remove_all(dir_);
        const std::vector<std::string> args{VDEV_HOST, "--no-device", "--", "sh", "-c",
                                            "echo $PPID >&3; echo $$ >&3; exec sleep 1000"};
        support::SpawnedChild(support::null_terminated(args).data(), environ).wait();
        return;
    }
    const AdoptingOrphans adopting;
    std::vector<std::string> environment{std::string(KILLED_TEST) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    const std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=VdevHost.NothingOutlivesAKilledTest"};
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    support::SpawnedChild test(support::null_terminated(args).data(), support::null_terminated(environment).data(),
                               {support::FileSetup::write_to(STDOUT_FILENO, "/dev/null"),
                                support::FileSetup::duplicate(report[1], 3)});
    close(report[1]);
    // Both wait for the killed test's end.
    const int host = pidfd_of_next_said(report[0]);
    const int command = pidfd_of_next_said(report[0]);
    close(report[0]);
    EXPECT_TRUE(test.signal(SIGKILL));
    EXPECT_EQ(test.wait(), 128 + SIGKILL);
    for (const int pidfd : {host, command}) {
        ASSERT_GE(pidfd, 0);
        EXPECT_TRUE(ends_in_time(pidfd));
        pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);  // should it still run
        // Orphaned, it is this process's child now: its end shows that the
        // parent-death signal ended it.
        siginfo_t end{};
        EXPECT_EQ(waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &end, WEXITED), 0);
        EXPECT_EQ(end.si_code, CLD_KILLED);
        EXPECT_EQ(end.si_status, SIGKILL);
        close(pidfd);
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
