#include "file_io.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qmx::file_io {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("qmx-file-io-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    const fs::path& directory() const { return directory_; }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    fs::path directory_;
};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST_F(FileIoTest, WritesANewFileAndReplacesAnOldOneWhole) {
    const fs::path target = directory() / "out.bin";
    ASSERT_FALSE(write_file_atomically(target, bytes_of("first contents")));
    EXPECT_EQ(contents(target), "first contents");

    ASSERT_FALSE(write_file_atomically(target, bytes_of("new")));
    EXPECT_EQ(contents(target), "new");

    ASSERT_FALSE(write_file_atomically(target, {}));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});
}

TEST_F(FileIoTest, NewFilesTakeThePermissionsTheUmaskAllows) {
    const mode_t old_mask = ::umask(027);
    const fs::path target = directory() / "out.bin";
    const std::error_code error = write_file_atomically(target, bytes_of("x"));
    ::umask(old_mask);
    ASSERT_FALSE(error);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(FileIoTest, APathRelativeToTheCurrentDirectoryIsWrittenThere) {
    const fs::path previous = fs::current_path();
    fs::current_path(directory());
    const std::error_code error = write_file_atomically("plain.bin", bytes_of("here"));
    fs::current_path(previous);
    ASSERT_FALSE(error);
    EXPECT_EQ(contents(directory() / "plain.bin"), "here");
}

TEST_F(FileIoTest, AFailedWriteLeavesWhatWasThereAndNoTemporaryFile) {
    // A directory that does not exist: nothing can be created.
    EXPECT_EQ(write_file_atomically(directory() / "missing" / "out.bin", bytes_of("x")),
              std::make_error_code(std::errc::no_such_file_or_directory));

    // A target that is a directory: the data is written, the rename refused.
    fs::create_directory(directory() / "taken");
    put(directory() / "taken" / "inside", "kept");
    EXPECT_TRUE(write_file_atomically(directory() / "taken", bytes_of("x")));
    EXPECT_EQ(contents(directory() / "taken" / "inside"), "kept");

    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(FileIoTest, AWriteCutShortKeepsTheOldFile) {
    const fs::path target = directory() / "dump.bin";
    put(target, "the old image");

    // The file size limit stops the write part way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::error_code error = write_file_atomically(target, std::vector<std::uint8_t>(100000, 0xAB));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(contents(target), "the old image");
    EXPECT_EQ(entries(), std::vector<std::string>{"dump.bin"});
}

TEST_F(FileIoTest, ReplacingAFileKeepsItsPermissionsAndTheLinksToIt) {
    const fs::path real = directory() / "real.bin";
    put(real, "the old image");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = directory() / "link.bin";
    fs::create_symlink("real.bin", link);

    ASSERT_FALSE(write_file_atomically(real, bytes_of("new")));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_FALSE(write_file_atomically(link, bytes_of("newer")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(real), "newer");
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(FileIoTest, AnOutputThatIsNoRegularFileIsWrittenInPlace) {
    // A pipe, as /dev/stdout or a named pipe would be: nothing may be renamed over it.
    const fs::path pipe = directory() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    EXPECT_FALSE(write_file_atomically(pipe, bytes_of("through")));
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 7);
    EXPECT_EQ(std::string(got), "through");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

TEST_F(FileIoTest, ReadsAWholeFileOrGivesTheSystemsError) {
    std::vector<std::uint8_t> bytes{1, 2, 3};
    const std::string large(200000, 'q');
    put(directory() / "large", large);
    ASSERT_FALSE(read_file(directory() / "large", bytes));
    EXPECT_EQ(bytes, bytes_of(large));

    put(directory() / "empty", "");
    ASSERT_FALSE(read_file(directory() / "empty", bytes));
    EXPECT_TRUE(bytes.empty());

    bytes = {1};
    EXPECT_EQ(read_file(directory() / "absent", bytes), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(read_file(directory(), bytes), std::make_error_code(std::errc::is_a_directory));

    // A file larger than an input may be is refused by its size, before a byte
    // is read: this one takes no room on the disk, and would take 1 GiB of memory.
    bytes = {1};
    put(directory() / "huge", "");
    fs::resize_file(directory() / "huge", MAX_READ_SIZE + 1);
    EXPECT_EQ(read_file(directory() / "huge", bytes), std::make_error_code(std::errc::file_too_large));
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace qmx::file_io
