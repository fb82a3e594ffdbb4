// Output files as the real programs write them on the moving device: qmxcli's
// dumpbtm and readdsp, and a C host's qmx_dump_btm, each into a file that
// opening it to create or empty it treats in its own way. The cases of
// permissions run the whole bench as another user, as the kernel checks them
// for anyone but root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dfu_suffix.hpp"
#include "dsp_bench.hpp"
#include "e2e/child_process.hpp"
#include "vdev/moving_device.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using qmx::device::Bytes;
using qmx::device::pattern;
using Arguments = std::vector<std::string>;

// The user the cases of permissions run as: nobody, who owns nothing here.
constexpr uid_t OTHER_USER = 65534;
const std::string OTHER_USER_TEXT = std::to_string(OTHER_USER);
const std::string OLD_CONTENTS = "the file as it was";

const Bytes FIRMWARE = pattern(3000, 13);
const Bytes DSP_MEMORY = pattern(0x12000, 7);

Bytes dfu_file_of(Bytes firmware) {
    qmx::device::dfu::append_suffix(firmware, qmx::device::dfu::UPLOAD_RELEASE, qmx::device::MAKER_VENDOR_ID,
                                    vdev::MovingDevice::BTM_PRODUCT_ID);
    return firmware;
}

// A program that writes an output file at the end of its device work, and how
// it tells that the file was written or refused.
struct Writer {
    std::string name;
    Arguments command;  // the output path follows
    // The vdev-host option that gives the device its data, and the data's file.
    std::string device_option;
    std::string device_file;
    Bytes written;
    std::string Outcome::*report;
    std::string written_report;
    std::string refused_report;
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

const std::string QMXCLI_REFUSED = "Error: IO error: Permission denied (os error 13)\n";

const Writer WRITERS[] = {
    {"qmxcli_dumpbtm", {QMXCLI, "dumpbtm"}, "--firmware", "firmware.bin", dfu_file_of(FIRMWARE), &Outcome::err, "",
     QMXCLI_REFUSED},
    {"qmxcli_readdsp", {QMXCLI, "readdsp", "0x10000", "0x2000"}, "--dsp-memory", "memory.bin",
     Bytes(DSP_MEMORY.begin() + 0x10000, DSP_MEMORY.end()), &Outcome::err, "", QMXCLI_REFUSED},
    {"qmx_dump_btm", {DUMP_HOST}, "--firmware", "firmware.bin", dfu_file_of(FIRMWARE), &Outcome::out,
     "qmx_dump_btm: 0\n", "qmx_dump_btm: -65532\n"},
};

class OutputFile : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmx-output-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(directory_ / "run");
        put(directory_ / "run" / "firmware.bin", FIRMWARE);
        put(directory_ / "run" / "memory.bin", DSP_MEMORY);
    }
    void TearDown() override { fs::remove_all(directory_); }

    const fs::path& directory() const { return directory_; }

    // From here on the bench runs as the other user, who owns the test's
    // directory; the test skips where that cannot be.
    void become_other_user() {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "running the bench as another user needs root; these tests run as uid " << ::geteuid();
        }
        if (std::string(SETPRIV).empty()) {
            GTEST_SKIP() << "setpriv is not installed, so the bench cannot run as another user";
        }
        give_to_other_user(directory_);
        give_to_other_user(directory_ / "run");
        as_other_user_ = true;
        const Outcome probe = e2e::run(host_line({VDEV_HOST, "--no-device", "--", "/bin/true"}), {}, e2e::Stderr::Own,
                                       directory_ / "run");
        if (probe.status != 0) {
            GTEST_SKIP() << "uid " << OTHER_USER << " cannot run the bench here (status " << probe.status
                         << "): " << probe.err;
        }
    }

    // Runs the writer into `out` on the moving device, which starts in BTM.
    Outcome write_to(const fs::path& out) const {
        const Writer& writer = GetParam();
        Arguments command{VDEV_HOST, writer.device_option, (directory_ / "run" / writer.device_file).string(),
                          "--state-dir", (directory_ / "run" / "state").string(), "--"};
        command.insert(command.end(), writer.command.begin(), writer.command.end());
        command.push_back(out.string());
        return e2e::run(host_line(command), {{"LIBUSB_DEBUG", std::nullopt}, {"QMX_LOG", std::nullopt}},
                        e2e::Stderr::Own, directory_ / "run");
    }

    // The device's mode after the last run.
    std::string mode() const { return e2e::read_file(directory_ / "run" / "state" / "mode"); }

    static void put(const fs::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static Bytes bytes_of(const fs::path& path) {
        const std::string text = e2e::read_file(path);
        return Bytes(text.begin(), text.end());
    }
    static std::string text_of(const fs::path& path) { return e2e::read_file(path); }
    static ino_t inode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    }
    static void give_to_other_user(const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path;
    }
    static std::size_t entries(const fs::path& directory) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
    }

private:
    Arguments host_line(Arguments command) const {
        if (as_other_user_) {
            command.insert(command.begin(), {SETPRIV, "--reuid=" + OTHER_USER_TEXT, "--regid=" + OTHER_USER_TEXT,
                                             "--clear-groups", "--"});
        }
        return command;
    }

    fs::path directory_;
    bool as_other_user_ = false;
};

TEST_P(OutputFile, AWritableFileInADirectoryTheUserCannotWriteIsWrittenInPlace) {
    become_other_user();
    if (IsSkipped()) {
        return;
    }
    const fs::path locked = directory() / "locked";
    fs::create_directory(locked);
    const fs::path out = locked / "out.bin";
    put(out, OLD_CONTENTS);
    give_to_other_user(out);
    const ino_t inode = inode_of(out);

    const Outcome written = write_to(out);

    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.*GetParam().report, GetParam().written_report);
    EXPECT_EQ(bytes_of(out), GetParam().written);
    EXPECT_EQ(inode_of(out), inode);
    EXPECT_EQ(entries(locked), 1u);
    EXPECT_EQ(mode(), "BTM\n");
}

TEST_P(OutputFile, AFileTheUserMayNotWriteIsRefusedAndKept) {
    become_other_user();
    if (IsSkipped()) {
        return;
    }
    const fs::path out = directory() / "out.bin";
    put(out, OLD_CONTENTS);
    give_to_other_user(out);
    fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const Outcome refused = write_to(out);

    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.*GetParam().report, GetParam().refused_report);
    EXPECT_EQ(text_of(out), OLD_CONTENTS);
    EXPECT_EQ(entries(directory()), 2u);  // the file and the runs' own directory
    // The device work was done and the device restarted before the file was refused.
    EXPECT_EQ(mode(), "BTM\n");
}

TEST_P(OutputFile, AFileWithTwoNamesIsWrittenForBoth) {
    const fs::path out = directory() / "out.bin";
    put(out, OLD_CONTENTS);
    fs::create_hard_link(out, directory() / "other-name.bin");

    const Outcome written = write_to(out);

    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.*GetParam().report, GetParam().written_report);
    EXPECT_EQ(bytes_of(out), GetParam().written);
    EXPECT_EQ(bytes_of(directory() / "other-name.bin"), GetParam().written);
    EXPECT_EQ(fs::hard_link_count(out), 2u);
}

TEST_P(OutputFile, ADanglingSymbolicLinkCreatesTheFileItNames) {
    const fs::path out = directory() / "out.bin";
    fs::create_symlink("named.bin", out);

    const Outcome written = write_to(out);

    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.*GetParam().report, GetParam().written_report);
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(bytes_of(directory() / "named.bin"), GetParam().written);
    EXPECT_EQ(entries(directory()), 3u);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, OutputFile, ::testing::ValuesIn(WRITERS),
                         [](const auto& test) { return test.param.name; });

}  // namespace
