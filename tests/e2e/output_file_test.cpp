// Output files as the real programs write them on the moving device: qmxcli's
// dumpbtm and readdsp, and a C host's qmx_dump_btm, each into a file that a
// plain write treats in its own way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dfu_suffix.hpp"
#include "dsp_bench.hpp"
#include "e2e/child_process.hpp"
#include "support/small_file_system.hpp"
#include "vdev/moving_device.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using qmx::device::Bytes;
using qmx::device::pattern;
using Arguments = std::vector<std::string>;

// The owner of the file that root writes for another user: nobody.
constexpr uid_t OTHER_USER = 65534;
const std::string OLD_CONTENTS = "the file as it was";

const Bytes FIRMWARE = pattern(3000, 13);
const Bytes DSP_MEMORY = pattern(0x12000, 7);

Bytes dfu_file_of(Bytes firmware) {
    qmx::device::dfu::append_suffix(firmware, qmx::device::dfu::UPLOAD_RELEASE, qmx::device::MAKER_VENDOR_ID,
                                    vdev::MovingDevice::BTM_PRODUCT_ID);
    return firmware;
}

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmx-output-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        put(directory_ / "firmware.bin", FIRMWARE);
        put(directory_ / "memory.bin", DSP_MEMORY);
    }
    void TearDown() override { fs::remove_all(directory_); }

    const fs::path& directory() const { return directory_; }

    // Runs `command` on the moving device, which starts in BTM, as a shell
    // runs `pipeline`, in which "$@" stands for the command.
    Outcome run(const Arguments& command, const std::string& pipeline = "\"$@\"") const {
        Arguments line{VDEV_HOST,
                       "--firmware",
                       (directory_ / "firmware.bin").string(),
                       "--dsp-memory",
                       (directory_ / "memory.bin").string(),
                       "--state-dir",
                       (directory_ / "state").string(),
                       "--",
                       "bash",
                       "-o",
                       "pipefail",
                       "-c",
                       pipeline,
                       "bash"};
        line.insert(line.end(), command.begin(), command.end());
        return e2e::run(line, {{"LIBUSB_DEBUG", std::nullopt}, {"QMX_LOG", std::nullopt}}, e2e::Stderr::Own,
                        directory_);
    }

    // The device's mode after the last run.
    std::string mode() const { return e2e::read_file(directory_ / "state" / "mode"); }

    static void put(const fs::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
    static struct stat status_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status;
    }

private:
    fs::path directory_;
};

TEST_F(OutputFile, DumpbtmIntoAnotherUsersFileKeepsItsOwnerAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "writing another user's file needs root; this test runs as uid " << ::geteuid();
    }
    const fs::path out = directory() / "dump.dfu";
    put(out, bytes_of(OLD_CONTENTS));
    ASSERT_EQ(::chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    const struct stat before = status_of(out);

    const Outcome dumped = run({QMXCLI, "dumpbtm", out.string()});

    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumped.err, "");
    EXPECT_EQ(bytes_of(e2e::read_file(out)), dfu_file_of(FIRMWARE));
    const struct stat after = status_of(out);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, OTHER_USER);
    EXPECT_EQ(after.st_gid, OTHER_USER);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(mode(), "BTM\n");
}

TEST_F(OutputFile, TheBarNeverGoesIntoTheDataOnStandardOutput) {
    const Bytes memory(DSP_MEMORY.begin() + 0x10000, DSP_MEMORY.end());
    const std::string read_drawings = "\r0 / 8192 \\[-+\\] [^\r]+\r8192 / 8192 \\[=+\\] [^\r]+";
    const std::string dump_drawings = "\r1024 / 1024 [^\r]+\r2048 / 2048 [^\r]+\r3000 / 3000 [^\r]+";
    // A regular file that standard output writes into, read back after the run.
    const fs::path data = directory() / "data.bin";
    struct Case {
        std::string pipeline;
        Arguments command;
        Bytes out;
        std::string err;  // a regular expression
    };
    const Case cases[] = {
        // Standard output is the data: the bar goes where a person sees it.
        {"\"$@\" | cat", {QMXCLI, "readdsp", "0x10000", "0x2000", "/dev/stdout"}, memory, read_drawings},
        {"\"$@\" | cat", {QMXCLI, "dumpbtm", "/dev/stdout"}, dfu_file_of(FIRMWARE), dump_drawings},
        {"\"$@\" > " + data.string() + " && cat " + data.string(),
         {QMXCLI, "readdsp", "0x10000", "0x2000", "/dev/stdout"},
         memory,
         read_drawings},
        // Standard error too: the bar is not drawn at all.
        {"\"$@\" 2>&1 | cat", {QMXCLI, "readdsp", "0x10000", "0x2000", "/dev/stdout"}, memory, ""},
        {"\"$@\" 2>&1 | cat", {QMXCLI, "dumpbtm", "/dev/stdout"}, dfu_file_of(FIRMWARE), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline + " " + c.command[1]);
        const Outcome written = run(c.command, c.pipeline);
        EXPECT_EQ(written.status, 0);
        EXPECT_TRUE(bytes_of(written.out) == c.out) << "standard output holds " << written.out.size() << " bytes";
        EXPECT_THAT(written.err, ::testing::MatchesRegex(c.err));
        EXPECT_EQ(mode(), "BTM\n");
    }

    // An ordinary output file leaves the bar on standard output.
    const fs::path out = directory() / "out.bin";
    const Outcome read = run({QMXCLI, "readdsp", "0x10000", "0x2000", out.string()});
    EXPECT_EQ(read.status, 0);
    EXPECT_THAT(read.out, ::testing::MatchesRegex(read_drawings));
    EXPECT_EQ(read.err, "");
    EXPECT_TRUE(bytes_of(e2e::read_file(out)) == memory);
}

// Runs "$@" with its standard output a socket, and copies what comes through
// the socket to standard output; exits with the command's status.
const std::string ON_A_SOCKET = std::string(PYTHON3) + R"( -c '
import socket, subprocess, sys
ours, theirs = socket.socketpair()
command = subprocess.Popen(sys.argv[1:], stdout=theirs)
theirs.close()
while chunk := ours.recv(65536):
    sys.stdout.buffer.write(chunk)
sys.exit(command.wait())' "$@")";

TEST_F(OutputFile, StandardOutputNamedAsTheOutputFileTakesTheBytesAsItStands) {
    const Bytes memory(DSP_MEMORY.begin() + 0x10000, DSP_MEMORY.end());
    const Bytes dump = dfu_file_of(FIRMWARE);
    const fs::path log = directory() / "log";
    const std::string old_line = "printf 'OLD-LINE\\n' > " + log.string() + " && ";
    const std::string then_log = " && cat " + log.string();
    const Arguments read_to_stdout{QMXCLI, "readdsp", "0x10000", "0x2000", "/dev/stdout"};
    const Arguments dump_to_stdout{QMXCLI, "dumpbtm", "/dev/stdout"};
    const auto around = [](const std::string& before, const Bytes& data, const std::string& after) {
        Bytes all = bytes_of(before);
        all.insert(all.end(), data.begin(), data.end());
        const Bytes tail = bytes_of(after);
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        std::string pipeline;
        Arguments command;
        Bytes out;
    };
    const Case cases[] = {
        // Appended after what the file held.
        {old_line + "\"$@\" >> " + log.string() + then_log, read_to_stdout, around("OLD-LINE\n", memory, "")},
        {old_line + "\"$@\" >> " + log.string() + then_log, dump_to_stdout, around("OLD-LINE\n", dump, "")},
        // Named by the file's own name.
        {old_line + "\"$@\" >> " + log.string() + then_log,
         {QMXCLI, "readdsp", "0x10000", "0x2000", log.string()},
         around("OLD-LINE\n", memory, "")},
        // In its place among a group's other output, into a file and into a pipe.
        {"{ echo header; \"$@\"; echo trailer; } > " + log.string() + then_log, read_to_stdout,
         around("header\n", memory, "trailer\n")},
        {"{ echo header; \"$@\"; echo trailer; } > " + log.string() + then_log, dump_to_stdout,
         around("header\n", dump, "trailer\n")},
        {"{ echo header; \"$@\"; echo trailer; } | cat", read_to_stdout, around("header\n", memory, "trailer\n")},
        // Through a socket, which cannot be opened by its name.
        {ON_A_SOCKET, read_to_stdout, memory},
        {ON_A_SOCKET, dump_to_stdout, dump},
        // A C host's qmx_dump_btm, before the line the host prints after it.
        {old_line + "\"$@\" >> " + log.string() + then_log, {DUMP_HOST, "/dev/stdout"},
         around("OLD-LINE\n", dump, "qmx_dump_btm: 0\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline + " " + c.command[1]);
        const Outcome written = run(c.command, c.pipeline);
        EXPECT_EQ(written.status, 0);
        EXPECT_TRUE(bytes_of(written.out) == c.out) << "standard output holds " << written.out.size() << " bytes";
        EXPECT_THAT(written.err, ::testing::Not(::testing::HasSubstr("Error")));
        EXPECT_EQ(mode(), "BTM\n");
    }
}

TEST_F(OutputFile, StandardOutputPastTheFileSizeLimitKeepsItsFile) {
    const Bytes memory(DSP_MEMORY.begin() + 0x10000, DSP_MEMORY.end());
    const fs::path log = directory() / "log";
    // bash counts 1 KiB blocks: 8 KiB is less than the line and the 8 KiB
    // read together, 9 KiB more.
    const auto appended_under_limit = [&](int kibibytes) {
        return "printf 'OLD-LINE\\n' > " + log.string() + " && ( ulimit -f " + std::to_string(kibibytes) +
               " && exec \"$@\" ) >> " + log.string();
    };
    const Arguments read_to_stdout{QMXCLI, "readdsp", "0x10000", "0x2000", "/dev/stdout"};

    const Outcome refused = run(read_to_stdout, appended_under_limit(8));
    EXPECT_EQ(refused.status, 1);
    // The bar is drawn beside the data, and the error follows it.
    EXPECT_THAT(refused.err, ::testing::MatchesRegex("\r0 / 8192 [^\r]+\r8192 / 8192 [^\r]+"
                                                     "Error: IO error: File too large \\(os error 27\\)\n"));
    EXPECT_EQ(e2e::read_file(log), "OLD-LINE\n");
    EXPECT_EQ(mode(), "BTM\n");

    const Outcome appended = run(read_to_stdout, appended_under_limit(9));
    EXPECT_EQ(appended.status, 0);
    Bytes expected = bytes_of("OLD-LINE\n");
    expected.insert(expected.end(), memory.begin(), memory.end());
    EXPECT_TRUE(bytes_of(e2e::read_file(log)) == expected);
}

TEST_F(OutputFile, QmxDumpBtmWritesANameNearTheFileSystemsLimit) {
    const fs::path out = directory() / (std::string(246, 'n') + ".dfu");

    const Outcome dumped = run({DUMP_HOST, out.string()});

    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumped.out, "qmx_dump_btm: 0\n");
    EXPECT_EQ(bytes_of(e2e::read_file(out)), dfu_file_of(FIRMWARE));
    EXPECT_EQ(mode(), "BTM\n");
}

TEST_F(OutputFile, QmxDumpBtmPastTheFileSizeLimitKeepsTheOldFileAndItsHost) {
    // Longer than the dump and than the limit.
    const fs::path out = directory() / "dump.dfu";
    const Bytes old = pattern(8000, 5);
    put(out, old);

    // Files may grow to 2 KiB at most (bash counts 1 KiB blocks), below the
    // dump's 3016 bytes. The host keeps the default disposition of SIGXFSZ.
    const Outcome dumped = run({DUMP_HOST, out.string()}, "ulimit -f 2 && \"$@\"");

    EXPECT_EQ(dumped.status, 1);
    EXPECT_EQ(dumped.out, "qmx_dump_btm: -65532\n");
    EXPECT_TRUE(bytes_of(e2e::read_file(out)) == old) << "the old file changed";
    EXPECT_EQ(mode(), "BTM\n");
}

// Output files on a small file system of each type: one that takes room
// through fallocate and one that has none. qmxcli runs in the test's mount
// namespace, and sees it.
using OutputFileOnASmallFileSystem = support::OnASmallFileSystem<OutputFile>;

INSTANTIATE_TEST_SUITE_P(, OutputFileOnASmallFileSystem, support::every_small_file_system(),
                         support::small_file_system_name);

TEST_P(OutputFileOnASmallFileSystem, ReaddspOntoAFullDiskKeepsTheOldFile) {
    const fs::path out = small() / "dump.bin";
    const Bytes old = pattern(200000, 5);
    put(out, old);
    mounted().fill("filler");

    const Outcome read = run({QMXCLI, "readdsp", "0x10000", "0x40000", out.string()});

    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, "Error: IO error: No space left on device (os error 28)\n");
    const Bytes kept = bytes_of(e2e::read_file(out));
    EXPECT_EQ(kept.size(), old.size());
    EXPECT_TRUE(kept == old) << "the old file's bytes changed";
    EXPECT_EQ(mode(), "BTM\n");
}

}  // namespace
