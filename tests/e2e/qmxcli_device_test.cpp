// The real qmxcli at work on the moving device: each run is vdev-host plugging
// the device as the test says and running qmxcli under it, and the test checks
// the exit status, standard output, standard error, the files, and the state
// the device is left in.
#include <signal.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dfu_suffix.hpp"
#include "e2e/child_process.hpp"
#include "file_io.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QMX_ASAN 1
#endif

namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using e2e::Environment;
using e2e::Outcome;
using e2e::Stderr;
using Bytes = std::vector<std::uint8_t>;
using Arguments = std::vector<std::string>;

// Standard output is a file here, so every drawing of the bar is this wide.
constexpr std::size_t BAR_WIDTH = 80;
// How long a test waits for something that must happen before it fails.
constexpr std::chrono::seconds PATIENCE{60};

const std::string TIMESTAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * seed + i / 251);
    }
    return bytes;
}

// The firmware as a DFU file, as the moving device's dump gives it and flashbtm takes it.
Bytes dfu_file(Bytes firmware) {
    qmx::device::dfu::append_suffix(firmware, qmx::device::dfu::UPLOAD_RELEASE, qmx::device::MAKER_VENDOR_ID, 0x0002);
    return firmware;
}

// The drawings of the bar in what qmxcli wrote: each begins with a carriage return.
std::vector<std::string> drawings(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    std::string drawing;
    std::getline(lines, drawing, '\r');
    EXPECT_EQ(drawing, "") << "before the first drawing";
    while (std::getline(lines, drawing, '\r')) {
        found.push_back(drawing);
    }
    return found;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Waits until `done` holds; false after PATIENCE.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class QmxcliOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmxcli-device-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The host's command line: `host` options, then `command` run under it.
    Arguments host_line(const Arguments& host, const Arguments& command) const {
        Arguments line{VDEV_HOST};
        line.insert(line.end(), host.begin(), host.end());
        line.insert(line.end(), {"--state-dir", (directory_ / "state").string(), "--"});
        line.insert(line.end(), command.begin(), command.end());
        return line;
    }

    // qmxcli's environment: the log as `changes` say (by default as a user's).
    static Environment environment(Environment changes) {
        for (const char* name : {"LIBUSB_DEBUG", "QMX_LOG", "QMX_LOG_STYLE"}) {
            changes.emplace(name, std::nullopt);
        }
        return changes;
    }

    Outcome run(const Arguments& host, const Arguments& command, Environment changes = {},
                Stderr stderr_to = Stderr::Own) {
        return e2e::run(host_line(host, command), environment(std::move(changes)), stderr_to, directory_);
    }

    Outcome qmxcli(const Arguments& host, Arguments arguments, Environment changes = {},
                   Stderr stderr_to = Stderr::Own) {
        arguments.insert(arguments.begin(), QMXCLI);
        return run(host, arguments, std::move(changes), stderr_to);
    }

    // What vdev-host wrote of the device's state after the last run.
    std::string state(const std::string& name) const { return e2e::read_file(directory_ / "state" / name); }

    Bytes bytes_of_state(const std::string& name) const {
        const std::string text = state(name);
        return Bytes(text.begin(), text.end());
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

    const std::filesystem::path& directory() const { return directory_; }

    // The names in the test's directory: a temporary file left behind shows here.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path directory_;
};

TEST_F(QmxcliOnDevice, ArgumentsAndInputFilesAreCheckedBeforeAnyDevice) {
    struct Case {
        Arguments arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"psread", "50", "-u"}, "invalid argument: pskey out of user range"},
        {{"psread", "0x12g"}, "invalid argument: invalid numeric 0x12g: invalid digit found in string"},
        // After "--" nothing is an option: the words reach the value rules.
        {{"psread", "--", "-5"}, "invalid argument: invalid numeric -5: invalid digit found in string"},
        {{"psread", "--", "--"}, "invalid argument: invalid numeric --: invalid digit found in string"},
        {{"pswrite", "3", "--", "--help"}, "invalid argument: invalid numeric --help: invalid digit found in string"},
        // Only the first faulty word is told; the value is read after the id.
        {{"pswrite", "3", "1 zz 10000"}, "invalid argument: invalid numeric zz: invalid digit found in string"},
        {{"pswrite", "50", "zz", "--user"}, "invalid argument: pskey out of user range"},
        // The address is refused before the data file is looked at.
        {{"writedsp", "0x12g", "missing.bin"}, "invalid argument: invalid numeric 0x12g: invalid digit found in string"},
        {{"readdsp", "0x10000", "4294967296", "out.bin"},
         "invalid argument: invalid numeric 4294967296: number too large to fit in target type"},
        {{"flashbtm", "missing.dfu"}, "IO error: No such file or directory (os error 2)"},
        {{"flashext", "missing.xuv"}, "IO error: No such file or directory (os error 2)"},
        {{"flashdsp", "missing.ff"}, "IO error: No such file or directory (os error 2)"},
        {{"writedsp", "0x10000", "missing.bin"}, "IO error: No such file or directory (os error 2)"},
        {{"flashbtm", "."}, "IO error: Is a directory (os error 21)"},
        // A file past the most an input may hold is refused by its size, before a byte is read.
        {{"flashbtm", "huge.dfu"}, "IO error: File too large (os error 27)"},
    };
    // Sparse: it takes no room on the disk.
    write("huge.dfu", {});
    std::filesystem::resize_file(path("huge.dfu"), qmx::file_io::MAX_READ_SIZE + 1);
    // With no device the error is still the argument's or the file's, not the
    // open's; with one, the library never speaks: not even an enumeration record.
    for (const bool device : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(c.arguments) << (device ? "" : " (no device)"));
            Arguments arguments = c.arguments;
            for (std::string& argument : arguments) {
                if (argument.ends_with(".bin") || argument.ends_with(".dfu") || argument.ends_with(".xuv") ||
                    argument.ends_with(".ff")) {
                    argument = path(argument);
                }
            }
            const Outcome failed = qmxcli(device ? Arguments{} : Arguments{"--no-device"}, arguments,
                                          {{"QMX_LOG", "qmx::device=trace"}});
            EXPECT_EQ(failed.status, 1);
            EXPECT_EQ(failed.out, "");
            EXPECT_EQ(failed.err, "Error: " + c.error + "\n");
            EXPECT_EQ(state("mode"), device ? "BTM\n" : "NA\n");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
}

TEST_F(QmxcliOnDevice, AReadBufferThatCannotBeMadeIsRefusedBeforeTheDevice) {
    // The run gets less memory than 4 GiB: under AddressSanitizer through its
    // allocator's limit, otherwise through the address-space limit.
#if QMX_ASAN
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Environment limited{
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":allocator_may_return_null=1:max_allocation_size_mb=1024"},
        {"QMX_LOG", "qmx::device=trace"}};
    Outcome refused = qmxcli({}, {"readdsp", "0", "0xffffffff", path("out.bin")}, limited);
    // The sanitizer's own warning about the allocation it refused.
    const std::string warning = "WARNING: AddressSanitizer failed to allocate 0xffffffff bytes\n";
    if (const std::size_t at = refused.err.find(warning); at != std::string::npos && refused.err.starts_with("==")) {
        refused.err.erase(0, at + warning.size());
    }
#else
    const Outcome refused = run({}, {"sh", "-c", "ulimit -v 2000000 && exec \"$@\"", "sh", QMXCLI, "readdsp", "0",
                                     "0xffffffff", path("out.bin")},
                                {{"QMX_LOG", "qmx::device=trace"}});
#endif
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: invalid argument: cannot allocate a read buffer of 4294967295 bytes\n");
    EXPECT_EQ(state("mode"), "BTM\n");
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
}

// The two tests below run qmxcli under an address-space limit, as `ulimit -v`
// sets it in a shell. AddressSanitizer reserves far more address space than
// such a limit allows, and its allocator ends the process where an allocation
// would fail, so there they skip themselves.
#if QMX_ASAN
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit"
#else
#define SKIP_UNDER_ASAN() static_cast<void>(0)
#endif

TEST_F(QmxcliOnDevice, AnInputFileThatCannotBeHeldIsRefusedBeforeTheDevice) {
    SKIP_UNDER_ASAN();
    // 1 GiB that takes no room on the disk.
    write("big.bin", {});
    std::filesystem::resize_file(path("big.bin"), std::size_t{1} << 30);
    const Outcome refused = run({}, {"sh", "-c", "ulimit -v 400000 && exec \"$@\"", "sh", QMXCLI, "writedsp", "0x10000",
                                     path("big.bin")},
                                {{"QMX_LOG", "qmx::device=trace"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: IO error: Cannot allocate memory (os error 12)\n");
    EXPECT_EQ(state("mode"), "BTM\n");
}

TEST_F(QmxcliOnDevice, AnExceptionThatLeavesTheRunIsReportedAfterTheTeardown) {
    SKIP_UNDER_ASAN();
    // An external-flash image of 256 MiB in one line: the library builds it
    // after the switch, and the memory for it is not there.
    const std::string last_word = "@7ffffff 0\n";
    write("huge.xuv", Bytes(last_word.begin(), last_word.end()));
    const Outcome failed = run({}, {"sh", "-c", "ulimit -v 200000 && exec \"$@\"", "sh", QMXCLI, "flashext",
                                    path("huge.xuv")});
    // The host's status is 125 when the run left the device open.
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: QMX error: internal error: out of memory\n");
    EXPECT_EQ(state("mode"), "SQIF\n");
}

TEST_F(QmxcliOnDevice, PsreadPrintsTheKeyAndItsWordsAndLeavesTheDeviceInBtm) {
    struct Case {
        Arguments host;
        Arguments arguments;
        std::string line;
    };
    const Arguments three_words{"--pskey", "028d=1,ab,ffff"};
    const Case cases[] = {
        {three_words, {"psread", "0x28d"}, "&028d = 0001 00ab ffff\n"},
        {three_words, {"psread", "3", "-u"}, "&028d = 0001 00ab ffff\n"},
        {three_words, {"psread", "0x1028d"}, "&028d = 0001 00ab ffff\n"},
        {{"--pskey", "028d="}, {"psread", "653"}, "&028d = \n"},
        {{"--pskey", "0000=BEEF"}, {"psread", "0"}, "&0000 = beef\n"},
        // From another mode the device is reset into BTM first, and stays there.
        {{"--mode", "DSP", "--pskey", "028d=1,ab,ffff"}, {"psread", "--user", "3"}, "&028d = 0001 00ab ffff\n"},
        {{"--mode", "DFU", "--pskey", "02bb=7"}, {"psread", "49", "-u"}, "&02bb = 0007\n"},
        // After "--" a word is the id, whatever it looks like.
        {{"--pskey", "0003=5"}, {"psread", "--", "3"}, "&0003 = 0005\n"},
        {three_words, {"psread", "-u", "--", "3"}, "&028d = 0001 00ab ffff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome read = qmxcli(c.host, c.arguments);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.out, c.line);
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(state("mode"), "BTM\n");
    }
}

TEST_F(QmxcliOnDevice, PswriteWritesItsWordsAndPrintsNothing) {
    struct Case {
        Arguments host;
        Arguments arguments;
        std::string stored;
    };
    const Case cases[] = {
        // An empty value writes the key with no word.
        {{"--pskey", "028d=1,2"}, {"pswrite", "0x28d", ""}, "028d: \n"},
        {{"--mode", "SQIF"}, {"pswrite", "3", "\t0001\nABCD ", "-u"}, "028d: 0001 abcd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const Outcome written = qmxcli(c.host, c.arguments);
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(written.out, "");
        EXPECT_EQ(written.err, "");
        EXPECT_THAT(state("pskeys"), ContainsRegex("(^|\n)" + c.stored));
        EXPECT_EQ(state("mode"), "BTM\n");
    }
}

TEST_F(QmxcliOnDevice, StatusPrintsTheModeItFindsAndLeavesItThere) {
    for (const std::string mode : {"BTM", "DFU", "SQIF", "DSP"}) {
        const Outcome status = qmxcli({"--mode", mode}, {"status"});
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.out, "Status: " + mode + "\n");
        EXPECT_EQ(status.err, "");
        EXPECT_EQ(state("mode"), mode + "\n");
    }
    const Outcome none = qmxcli({"--no-device"}, {"status"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: QMX error: failed to enumerate devices: exceeded maximum number of retries (1)\n");
}

TEST_F(QmxcliOnDevice, ResetPrintsNothingWhateverModeTheDeviceComesBackIn) {
    const Outcome reset = qmxcli({"--return-in", "DFU"}, {"reset"});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out, "");
    EXPECT_EQ(reset.err, "");
    EXPECT_EQ(state("mode"), "DFU\n");
}

// The attempts of `wait` show as the library's Debug records of single
// enumeration attempts.
const std::string ATTEMPT = "qmx::device: Enumerating devices (0/1)\n";
const std::string ONLY_DEBUG_RECORDS = "(DEBUG " + TIMESTAMP + ": qmx::device[a-z:]*: [^\n]*\n)*";

TEST_F(QmxcliOnDevice, WaitReturnsOnceTheDeviceArrives) {
    e2e::ChildProcess host(host_line({"--arrive-on-signal"}, {QMXCLI, "wait"}),
                           environment({{"QMX_LOG", "qmx::device=debug"}}), Stderr::Own, directory());
    ASSERT_TRUE(eventually([&] { return count(host.err_so_far(), ATTEMPT) >= 2; })) << host.err_so_far();
    ASSERT_TRUE(host.signal(SIGUSR1));
    const Outcome waited = host.wait();

    EXPECT_EQ(waited.status, 0);
    EXPECT_EQ(waited.out, "");
    EXPECT_THAT(waited.err, MatchesRegex(ONLY_DEBUG_RECORDS));
    EXPECT_THAT(waited.err, EndsWith("Connected to the device in BTM mode\n"));
    EXPECT_EQ(state("mode"), "BTM\n");
}

TEST_F(QmxcliOnDevice, WaitKeepsWaitingWhileTwoDevicesAreConnected) {
    e2e::ChildProcess host(host_line({"--second-device"}, {QMXCLI, "wait"}),
                           environment({{"QMX_LOG", "qmx::device=debug"}}), Stderr::Own, directory());
    ASSERT_TRUE(eventually([&] { return count(host.err_so_far(), ATTEMPT) >= 3; })) << host.err_so_far();
    // The host's one child is qmxcli, still waiting: end it through a pidfd.
    // The host still lists it once that is open, so the pidfd is qmxcli's.
    const std::string host_task = std::to_string(host.pid());
    const auto children = [&] { return e2e::read_file("/proc/" + host_task + "/task/" + host_task + "/children"); };
    const std::string listed = children();
    ASSERT_THAT(listed, MatchesRegex("[0-9]+ "));
    const int qmxcli = pidfd_open(std::stoi(listed), 0);
    ASSERT_GE(qmxcli, 0);
    ASSERT_EQ(children(), listed);
    EXPECT_EQ(pidfd_send_signal(qmxcli, SIGTERM, nullptr, 0), 0);
    close(qmxcli);
    const Outcome stopped = host.wait();

    EXPECT_EQ(stopped.status, 128 + SIGTERM);
    EXPECT_EQ(stopped.out, "");
    EXPECT_THAT(stopped.err, MatchesRegex(ONLY_DEBUG_RECORDS));
    EXPECT_THAT(stopped.err, Not(HasSubstr("Connected")));
}

TEST_F(QmxcliOnDevice, ReaddspDrawsItsBarAndWritesTheFileAfterTheRestart) {
    const Bytes memory = pattern(0x12000, 7);
    write("memory.bin", memory);
    const Outcome read = qmxcli({"--dsp-memory", path("memory.bin")}, {"readdsp", "0x10000", "0x2000", path("out.bin")});

    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "");
    // Two drawings, the second one full; no line feed ends the bar.
    EXPECT_THAT(drawings(read.out), ElementsAre(StartsWith("0 / 8192 [-----"), StartsWith("8192 / 8192 [=====")));
    EXPECT_THAT(drawings(read.out), Each(SizeIs(BAR_WIDTH)));
    EXPECT_THAT(read.out, ContainsRegex("^\r0 / 8192 \\[-+\\] 0\\.00 % [0-9]+\\.[0-9]{2}/s  +\r"));
    EXPECT_THAT(read.out, ContainsRegex("\r8192 / 8192 \\[=+\\] 100\\.00 % [0-9]+\\.[0-9]{2}/s  +$"));
    EXPECT_EQ(bytes_of("out.bin"), Bytes(memory.begin() + 0x10000, memory.end()));
    EXPECT_EQ(state("mode"), "BTM\n");
}

TEST_F(QmxcliOnDevice, ReaddspOfNoByteEmptiesTheFile) {
    write("out.bin", pattern(100, 3));
    const Outcome read = qmxcli({}, {"readdsp", "0x10000", "0", path("out.bin")});

    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "");
    EXPECT_THAT(drawings(read.out), Each(StartsWith("0 / 0 [")));
    EXPECT_THAT(read.out, HasSubstr("] 0.00 % "));
    EXPECT_EQ(bytes_of("out.bin"), Bytes{});
    EXPECT_EQ(state("mode"), "BTM\n");
}

TEST_F(QmxcliOnDevice, ReaddspIntoAMissingDirectoryFailsAfterTheDeviceWork) {
    const Outcome read = qmxcli({}, {"readdsp", "0x10000", "0x2000", path("missing/out.bin")});

    EXPECT_EQ(read.status, 1);
    EXPECT_THAT(drawings(read.out), ElementsAre(StartsWith("0 / 8192 ["), StartsWith("8192 / 8192 [")));
    EXPECT_EQ(read.err, "Error: IO error: No such file or directory (os error 2)\n");
    EXPECT_EQ(state("mode"), "BTM\n");
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(QmxcliOnDevice, WritedspOfAnEmptyFileAndTheLoaderRule) {
    write("empty.bin", {});
    write("data.bin", pattern(64, 5));
    struct Case {
        Arguments arguments;
        int status;
        std::string err;  // a regular expression
        std::string mode;
    };
    const Case cases[] = {
        {{"writedsp", "0x10000", path("empty.bin")}, 0, "", "BTM\n"},
        // Below 0x10000 only a loader image at 0 goes, checked after the switch.
        {{"writedsp", "0", path("empty.bin")},
         1,
         "ERROR " + TIMESTAMP +
             ": qmx::device::dsp: Image too small: 0x0\n"
             "Error: QMX error: invalid firmware image: invalid loader image\n",
         "DSP\n"},
        {{"writedsp", "0x100", path("data.bin")},
         1,
         "Error: QMX error: invalid firmware image: invalid loader address: 0x100\n",
         "DSP\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        const Outcome written = qmxcli({}, c.arguments);
        EXPECT_EQ(written.status, c.status);
        EXPECT_THAT(written.err, MatchesRegex(c.err));
        EXPECT_EQ(state("mode"), c.mode);
    }
}

TEST_F(QmxcliOnDevice, FlashextOfAnEmptyTextSucceeds) {
    write("empty.xuv", {});
    const Outcome flashed = qmxcli({}, {"flashext", path("empty.xuv")});

    EXPECT_EQ(flashed.status, 0);
    EXPECT_EQ(flashed.err, "");
    EXPECT_THAT(drawings(flashed.out), Each(StartsWith("0 / 0 [")));
    EXPECT_EQ(state("flash.bin"), "");
    EXPECT_EQ(state("mode"), "BTM\n");
}

TEST_F(QmxcliOnDevice, FlashdspHandsTheFileToTheDeviceUnchecked) {
    write("junk.ff", {'j', 'u', 'n', 'k'});
    const Outcome flashed = qmxcli({}, {"flashdsp", path("junk.ff")});

    EXPECT_EQ(flashed.status, 1);
    EXPECT_EQ(flashed.out, "");
    EXPECT_EQ(flashed.err, "Error: QMX error: invalid firmware image: invalid FF block at offset 0x0\n");
    EXPECT_EQ(state("mode"), "DSP\n");
}

TEST_F(QmxcliOnDevice, FlashbtmThenDumpbtmGiveTheImageBack) {
    const Bytes firmware = pattern(3000, 13);
    write("image.dfu", dfu_file(firmware));

    const Outcome flashed = qmxcli({}, {"flashbtm", path("image.dfu")});
    EXPECT_EQ(flashed.status, 0);
    EXPECT_EQ(flashed.err, "");
    const std::vector<std::string> flashing = drawings(flashed.out);
    ASSERT_THAT(flashing, SizeIs(4));  // the first report, then one per 1024-byte block
    EXPECT_THAT(flashing.front(), StartsWith("0 / 3000 [---"));
    EXPECT_THAT(flashing.back(), StartsWith("3000 / 3000 [==="));
    EXPECT_EQ(state("mode"), "BTM\n");
    const std::string stored = state("firmware.bin");
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), firmware);

    // The dump replaces a file that is there.
    write("firmware.bin", firmware);
    write("dump.dfu", pattern(10, 1));
    const Outcome dumped = qmxcli({"--firmware", path("firmware.bin")}, {"dumpbtm", path("dump.dfu")});
    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumped.err, "");
    // The total grows with the position: every drawing is full.
    EXPECT_THAT(drawings(dumped.out), ElementsAre(StartsWith("1024 / 1024 [==="), StartsWith("2048 / 2048 [==="),
                                                  StartsWith("3000 / 3000 [===")));
    EXPECT_EQ(bytes_of("dump.dfu"), dfu_file(firmware));
    EXPECT_EQ(state("mode"), "BTM\n");
    EXPECT_THAT(entries(), Each(Not(HasSubstr(".tmp"))));
}

TEST_F(QmxcliOnDevice, FlashbtmOfATooShortFileLeavesTheDeviceInDfu) {
    write("short.dfu", pattern(10, 1));
    const Outcome flashed = qmxcli({}, {"flashbtm", path("short.dfu")});

    EXPECT_EQ(flashed.status, 1);
    EXPECT_EQ(flashed.out, "");
    EXPECT_EQ(flashed.err, "Error: QMX error: invalid firmware image: firmware image too small\n");
    EXPECT_EQ(state("mode"), "DFU\n");
}

TEST_F(QmxcliOnDevice, DumpbtmWritesNoFileWhenTheDumpFails) {
    write("dump.dfu", pattern(10, 1));
    for (const std::string name : {"dump.dfu", "new.dfu"}) {
        const Outcome failed = qmxcli({"--no-upload"}, {"dumpbtm", path(name)});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, "Error: QMX error: device error: upload operation not supported\n");
        // The device is reset whatever the upload gave.
        EXPECT_EQ(state("mode"), "BTM\n");
    }
    EXPECT_EQ(bytes_of("dump.dfu"), pattern(10, 1));
    EXPECT_FALSE(std::filesystem::exists(path("new.dfu")));
}

TEST_F(QmxcliOnDevice, AnOutputPastTheFileSizeLimitFailsAndLosesNothing) {
    write("firmware.bin", pattern(256 * 1024, 3));
    const Bytes memory = pattern(0x40000, 7);
    write("memory.bin", memory);
    const Bytes short_old = pattern(10, 1);
    // Longer than every output here, and than the limit.
    const Bytes long_old = pattern(300000, 1);
    const std::string too_large = "Error: IO error: File too large (os error 27)\n";
    struct Case {
        Arguments arguments;  // the output file follows
        std::string file;
        std::optional<Bytes> before;  // none: no file is there
        std::optional<Bytes> after;
        std::string err;
    };
    const Case cases[] = {
        {{"readdsp", "0", "0x8000"}, "new.bin", std::nullopt, std::nullopt, too_large},
        {{"readdsp", "0", "0x8000"}, "short.bin", short_old, short_old, too_large},
        {{"dumpbtm"}, "short.dfu", short_old, short_old, too_large},
        {{"readdsp", "0", "0x8000"}, "long.bin", long_old, long_old, too_large},
        {{"dumpbtm"}, "long.dfu", long_old, long_old, too_large},
        // An output within the limit replaces an old file past it.
        {{"readdsp", "0x10000", "0x1000"},
         "replaced.bin",
         long_old,
         Bytes(memory.begin() + 0x10000, memory.begin() + 0x11000),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.file);
        if (c.before) {
            write(c.file, *c.before);
        }
        // Files may grow to 8 KiB at most (the shell counts 512-byte blocks
        // or 1 KiB ones; either is below the failing outputs here and above
        // the one that succeeds). qmxcli starts with the shell's default
        // disposition of SIGXFSZ.
        Arguments line{"sh", "-c", "ulimit -f 16 && exec \"$@\"", "sh", QMXCLI};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        line.push_back(path(c.file));
        const Outcome limited = run({"--firmware", path("firmware.bin"), "--dsp-memory", path("memory.bin")}, line);

        EXPECT_EQ(limited.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(limited.err, c.err);
        EXPECT_EQ(state("mode"), "BTM\n");
        if (c.after) {
            // Compared whole, but not printed: a failure tells the sizes.
            const Bytes now = bytes_of(c.file);
            EXPECT_TRUE(now == *c.after) << now.size() << " bytes where " << c.after->size() << " were expected";
        } else {
            EXPECT_FALSE(std::filesystem::exists(path(c.file)));
        }
    }
}

TEST_F(QmxcliOnDevice, LibraryRecordsOfTheModeSwitchesComeInOrderAroundTheDrawings) {
    const Outcome read = qmxcli({}, {"readdsp", "0x10000", "0x2000", path("out.bin")},
                                {{"QMX_LOG", "qmx::device=debug"}}, Stderr::WithStdout);
    EXPECT_EQ(read.status, 0);
    // Into DSP mode before the first drawing, back to BTM after the last; each
    // record whole on its line.
    const std::string record = "DEBUG " + TIMESTAMP + ": ";
    const std::string drawing = "\r[0-9]+ / 8192 \\[[=>-]+\\] [0-9.]+ % [0-9.]+/s +";
    EXPECT_THAT(read.out, MatchesRegex(record + "qmx::device: Enumerating devices \\(0/1\\)\n" +  //
                                       record + "qmx::device::btm: Connected to the device in BTM mode\n" +
                                       record + "qmx::device::btm: Switching to DSP\n" +  //
                                       "(" + record + "qmx::device: [^\n]*\n)+" +
                                       record + "qmx::device::dsp: Connected to the device in DSP mode\n" +
                                       "(" + record + "[^\n]*\n)*" +  //
                                       drawing + drawing +            //
                                       "(" + record + "qmx::device: [^\n]*\n)+" +
                                       record + "qmx::device::btm: Connected to the device in BTM mode\n"));
}

TEST_F(QmxcliOnDevice, AResultThatCannotBeWrittenFailsTheRunAndALostBarDoesNot) {
    const Bytes memory = pattern(0x12000, 7);
    write("memory.bin", memory);
    struct Case {
        Arguments arguments;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"status"}, 1, "Error: IO error: No space left on device (os error 28)\n"},
        {{"psread", "3", "-u"}, 1, "Error: IO error: No space left on device (os error 28)\n"},
        {{"readdsp", "0x10000", "0x2000", path("out.bin")}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        Arguments line{"sh", "-c", "exec \"$@\" > /dev/full", "sh", QMXCLI};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        const Outcome full = run({"--dsp-memory", path("memory.bin")}, line);
        EXPECT_EQ(full.status, c.status);
        EXPECT_EQ(full.err, c.err);
        EXPECT_EQ(state("mode"), "BTM\n");
    }
    EXPECT_EQ(bytes_of("out.bin"), Bytes(memory.begin() + 0x10000, memory.end()));
}

TEST_F(QmxcliOnDevice, AClosedStandardOutputOrErrorEndsNothing) {
    const Bytes firmware = pattern(0x10000, 13);
    write("image.dfu", dfu_file(firmware));
    const Bytes memory = pattern(0x40000, 7);
    write("memory.bin", memory);
    struct Case {
        std::string pipeline;  // runs qmxcli as "$@"; its status is the pipeline's
        Arguments arguments;
        Environment environment;
        std::string what_the_reader_got;  // a regular expression
        std::function<Bytes()> written;
        Bytes expected;
    };
    const auto stored_firmware = [this] {
        const std::string stored = state("firmware.bin");
        return Bytes(stored.begin(), stored.end());
    };
    const Case cases[] = {
        // The reader of the bar goes after its first 100 bytes, as a pager that is quit.
        {"\"$@\" | head -c 100",
         {"flashbtm", path("image.dfu")},
         {},
         "\r0 / 65536 \\[-+\\] [^\r]+\r1024 / 65536 \\[.{4}",
         stored_firmware,
         firmware},
        // The reader of the log goes once it has seen the download start.
        {"\"$@\" 2>&1 >/dev/null | sed '/Downloading image/q'",
         {"flashbtm", path("image.dfu")},
         {{"QMX_LOG", "debug"}},
         "(DEBUG [^\n]+\n)+DEBUG [^\n]+: qmx::device::dfu: Downloading image\n",
         stored_firmware,
         firmware},
        {"\"$@\" | head -c 100",
         {"readdsp", "0", "0x40000", path("out.bin")},
         {},
         "\r0 / 262144 \\[-+\\] [^\r]+\r8192 / 262144 \\[.{3}",
         [this] { return bytes_of("out.bin"); },
         memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline + " " + c.arguments[0]);
        Arguments line{"bash", "-o", "pipefail", "-c", c.pipeline, "bash", QMXCLI};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        const Outcome piped = run({"--dsp-memory", path("memory.bin")}, line, c.environment);
        // The run went on to its end: no signal ended it, and it reported no failure.
        EXPECT_EQ(piped.status, 0);
        EXPECT_THAT(piped.out, MatchesRegex(c.what_the_reader_got));
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(state("mode"), "BTM\n");
        EXPECT_EQ(c.written(), c.expected);
    }
}

TEST_F(QmxcliOnDevice, AClosedStandardDescriptorIsNeverTakenByAnother) {
    const Bytes firmware = pattern(3000, 13);
    write("image.dfu", dfu_file(firmware));
    const Environment logged{{"QMX_LOG", "trace"}};
    const std::string is_a_directory = "Error: IO error: Is a directory \\(os error 21\\)\n";
    struct Case {
        std::string closed;  // the shell's redirection
        Arguments arguments;
        Environment environment;
        int status;
        std::string out;  // a regular expression
        std::string err;  // a regular expression
    };
    const Case cases[] = {
        // The result line meets the closed descriptor, not one of the library's.
        {">&-", {"status"}, {}, 1, "", "Error: IO error: Bad file descriptor \\(os error 9\\)\n"},
        {"2>&-", {"status"}, logged, 0, "Status: BTM\n", ""},
        {"<&-", {"status"}, {}, 0, "Status: BTM\n", ""},
        // The bar or the log is lost, and the device work is done.
        {">&-", {"flashbtm", path("image.dfu")}, {}, 0, "", ""},
        {"2>&-", {"flashbtm", path("image.dfu")}, logged, 0, "(\r[^\r]+){4}", ""},
        // A file named through a closed descriptor is not there to take bytes or give them.
        {">&-", {"readdsp", "0x10000", "0x40", "/dev/stdout"}, {}, 1, "", is_a_directory},
        {">&-", {"readdsp", "0x10000", "0x40", "/proc/self/fd/1"}, {}, 1, "", is_a_directory},
        {">&-", {"readdsp", "0x10000", "0x40", "/dev/fd/1"}, {}, 1, "", is_a_directory},
        // Only the status tells of the failure whose line had nowhere to go.
        {"2>&-", {"readdsp", "0x10000", "0x40", "/dev/stderr"}, {}, 1, "(\r[^\r]+){2}", ""},
        {"<&-", {"writedsp", "0x10000", "/dev/stdin"}, {}, 1, "", is_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed + " " + c.arguments[0] + " " + c.arguments.back());
        Arguments line{"sh", "-c", "exec \"$@\" " + c.closed, "sh", QMXCLI};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        const Outcome run_closed = run({}, line, c.environment);
        EXPECT_EQ(run_closed.status, c.status);
        EXPECT_THAT(run_closed.out, MatchesRegex(c.out));
        EXPECT_THAT(run_closed.err, MatchesRegex(c.err));
        EXPECT_EQ(state("mode"), "BTM\n");
        if (c.arguments[0] == "flashbtm") {
            const std::string stored = state("firmware.bin");
            EXPECT_EQ(Bytes(stored.begin(), stored.end()), firmware);
        }
    }
}

// The processes that `parent` has started and that still run.
std::vector<pid_t> children_of(pid_t parent) {
    const std::string task = std::to_string(parent);
    std::istringstream listed(e2e::read_file("/proc/" + task + "/task/" + task + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; listed >> child;) {
        children.push_back(child);
    }
    return children;
}

// Sends `signal` to the qmxcli that the host's shell runs now.
void signal_the_running_qmxcli(const e2e::ChildProcess& host, int signal) {
    // The host's child is the shell; the shell's, qmxcli. The shell still lists
    // it once the pidfd is open, so the pidfd is that qmxcli's.
    const std::vector<pid_t> shell = children_of(host.pid());
    ASSERT_THAT(shell, SizeIs(1));
    const std::vector<pid_t> running = children_of(shell[0]);
    ASSERT_THAT(running, SizeIs(1));
    const int qmxcli = pidfd_open(running[0], 0);
    ASSERT_GE(qmxcli, 0);
    const bool still_listed = children_of(shell[0]) == running;
    EXPECT_TRUE(still_listed && pidfd_send_signal(qmxcli, signal, nullptr, 0) == 0);
    close(qmxcli);
    ASSERT_TRUE(still_listed);
}

// As the kernel ends a file's claims when the file is closed, and a process's
// files are closed when it dies, however it dies, the bench ends the claims of
// a client that was killed: the next client finds the device free. The claim
// that stayed behind was that of a client killed while the bench held one of
// its requests, which one kill in five or so meets: hence a run of dumps, each
// killed once its bar shows the upload under way. Each dump after a killed one
// starts its upload afresh, and so does the run after the last.
class KilledDumps : public QmxcliOnDevice {
protected:
    static constexpr int DUMPS = 16;

    // Kills each dump with `signal`, then runs qmxcli with `last` ("$1" is the dump's file).
    Outcome kill_each_dump_with(int signal, const std::string& last) {
        write("firmware.bin", firmware_);
        const std::string script =
            "for dump in $(seq " + std::to_string(DUMPS) + "); do \"$0\" dumpbtm \"$1\"; done; exec \"$0\" " + last;
        e2e::ChildProcess host(
            host_line({"--firmware", path("firmware.bin")}, {"sh", "-c", script, QMXCLI, path("dump.dfu")}),
            environment({}), Stderr::Own, directory());
        for (int dump = 1; dump <= DUMPS; ++dump) {
            SCOPED_TRACE(testing::Message() << "dump " << dump);
            // Every dump draws its bar from its first block on.
            const auto upload_under_way = [&] {
                return count(e2e::read_file(directory() / "out"), "\r8192 / 8192 [") >= std::size_t(dump);
            };
            EXPECT_TRUE(eventually([&] { return upload_under_way() || count(host.err_so_far(), "Error:") > 0; }))
                << host.err_so_far();
            if (!upload_under_way()) {
                ADD_FAILURE() << host.err_so_far();
                break;
            }
            signal_the_running_qmxcli(host, signal);
            if (HasFatalFailure()) {
                break;
            }
        }
        const Outcome ended = host.wait();
        EXPECT_THAT(ended.err, Not(HasSubstr("left behind")));
        EXPECT_THAT(ended.err, Not(HasSubstr("CRITICAL")));
        return ended;
    }

    const Bytes firmware_ = pattern(1024 * 1024, 3);
};

TEST_F(KilledDumps, ByCtrlCLeaveNoClaimBehind) {
    const Outcome ended = kill_each_dump_with(SIGINT, "status");

    EXPECT_EQ(ended.status, 0);
    // The killed dumps left the device in DFU mode, where status finds it.
    EXPECT_THAT(ended.out, EndsWith("Status: DFU\n"));
    EXPECT_EQ(state("mode"), "DFU\n");
    EXPECT_FALSE(std::filesystem::exists(path("dump.dfu")));
}

TEST_F(KilledDumps, BySigkillLeaveNoClaimBehindAndTheNextDumpIsWhole) {
    const Outcome ended = kill_each_dump_with(SIGKILL, "dumpbtm \"$1\"");

    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(state("mode"), "BTM\n");
    EXPECT_EQ(bytes_of("dump.dfu"), dfu_file(firmware_));
}

// A flash or a dump interrupted part way leaves the device in DFU mode in the
// middle of its transfer, or of the manifestation that ends a download. The
// next run does what it does on a device never interrupted, at the first try.
// (A dump after a dump: KilledDumps.)
struct Interruption {
    std::string name;
    Arguments host;         // the host's options beside the firmware
    std::string first;      // qmxcli's arguments in the run that is interrupted
    std::string interrupt;  // what that run has written when it is interrupted
    std::string release;    // the record of the next run after which the host lets a held manifestation end
    std::string next;       // qmxcli's arguments in the next run
    // Checks the device's firmware and the dump's file after the next run.
    std::function<void(const Bytes& firmware, const Bytes& dump)> check;
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

// The images: "$1" is long enough to be interrupted part way, "$2" is another
// one, "$3" a short one; "$4" is the dump's file.
const Bytes LONG_IMAGE = pattern(1024 * 1024, 11);
const Bytes NEXT_IMAGE = pattern(5000, 17);
const Bytes SHORT_IMAGE = pattern(3000, 23);
const Bytes DEVICE_FIRMWARE = pattern(1024 * 1024, 3);

void holds_the_next_image(const Bytes& firmware, const Bytes&) { EXPECT_EQ(firmware, NEXT_IMAGE); }

const Interruption INTERRUPTIONS[] = {
    {"FlashThenFlash", {}, "flashbtm \"$1\"", "\r8192 / ", "", "flashbtm \"$2\"", holds_the_next_image},
    {"FlashThenDump", {}, "flashbtm \"$1\"", "\r8192 / ", "", "dumpbtm \"$4\"",
     [](const Bytes& firmware, const Bytes& dump) {
         // The interrupted flash left the blocks it sent; the dump gives them all.
         ASSERT_GE(firmware.size(), 8192U);
         ASSERT_LT(firmware.size(), LONG_IMAGE.size());
         EXPECT_EQ(firmware, Bytes(LONG_IMAGE.begin(), LONG_IMAGE.begin() + static_cast<std::ptrdiff_t>(firmware.size())));
         EXPECT_EQ(dump, dfu_file(firmware));
     }},
    {"DumpThenFlash", {}, "dumpbtm \"$4\"", "\r8192 / ", "", "flashbtm \"$2\"", holds_the_next_image},
    // Killed while the device manifests the image: the next run waits for the
    // manifestation to end, then restarts the device as it asks.
    {"FlashInManifestationThenFlash", {"--hold-manifestation"}, "flashbtm \"$3\"",
     "Device entered manifestation stage, polling\n", "Waiting for the manifestation under way to end\n",
     "flashbtm \"$2\"", holds_the_next_image},
};

class InterruptedRun : public QmxcliOnDevice, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedRun, LeavesNothingForTheNextRunToTakeOver) {
    const Interruption& c = GetParam();
    write("long.dfu", dfu_file(LONG_IMAGE));
    write("next.dfu", dfu_file(NEXT_IMAGE));
    write("short.dfu", dfu_file(SHORT_IMAGE));
    write("firmware.bin", DEVICE_FIRMWARE);
    const std::string script =
        "\"$0\" " + c.first + "; echo \"interrupted: $?\" >&2; exec \"$0\" " + c.next;
    Arguments host{"--firmware", path("firmware.bin")};
    host.insert(host.end(), c.host.begin(), c.host.end());
    e2e::ChildProcess running(
        host_line(host, {"sh", "-c", script, QMXCLI, path("long.dfu"), path("next.dfu"), path("short.dfu"),
                   path("dump.dfu")}),
        environment({{"QMX_LOG", "qmx::device::dfu=debug"}}), Stderr::Own, directory());
    const auto written = [&](const std::string& text) {
        return eventually([&] {
            const std::string so_far = e2e::read_file(directory() / "out") + running.err_so_far();
            return so_far.find(text) != std::string::npos || so_far.find("Error:") != std::string::npos;
        }) && (e2e::read_file(directory() / "out") + running.err_so_far()).find(text) != std::string::npos;
    };
    ASSERT_TRUE(written(c.interrupt)) << running.err_so_far();
    ASSERT_NO_FATAL_FAILURE(signal_the_running_qmxcli(running, SIGINT));
    if (!c.release.empty()) {
        ASSERT_TRUE(written(c.release)) << running.err_so_far();
        ASSERT_TRUE(running.signal(SIGUSR1));
    }
    const Outcome ended = running.wait();

    EXPECT_THAT(ended.err, HasSubstr("interrupted: 130\n"));
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("Error:")));
    EXPECT_EQ(state("mode"), "BTM\n");
    const bool dumped = std::filesystem::exists(path("dump.dfu"));
    c.check(bytes_of_state("firmware.bin"), dumped ? bytes_of("dump.dfu") : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(OnceTheBarShowsBytes, InterruptedRun, ::testing::ValuesIn(INTERRUPTIONS),
                         [](const auto& test) { return test.param.name; });

// Several clients of one bench at once: every client that is alive gets every
// uevent, whatever descriptor numbers the clients' uevent sockets have, and
// umockdev's own sockets never take a standard descriptor number that the
// program has left free.

// The size of the dump during which other clients start and end.
constexpr std::size_t DUMP_SIZE = 1 << 20;
// How many status runs start and end while the dump waits for its device.
constexpr int STATUS_RUNS = 3;

TEST_F(QmxcliOnDevice, ADumpSeesItsDeviceComeBackWhileOtherClientsStartAndEnd) {
    const Bytes firmware = pattern(DUMP_SIZE, 13);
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

TEST_F(QmxcliOnDevice, UmockdevsSocketsKeepOffTheStandardDescriptorsAProgramStartsWithout) {
    const Bytes firmware = pattern(3000, 13);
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
