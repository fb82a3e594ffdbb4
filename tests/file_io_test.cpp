#include "file_io.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    static ino_t inode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    }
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

TEST_F(FileIoTest, AFileWithSeveralNamesIsWrittenInPlaceForEveryName) {
    const fs::path target = directory() / "dump.bin";
    put(target, "the old image");
    fs::create_hard_link(target, directory() / "other-name.bin");
    const ino_t inode = inode_of(target);

    ASSERT_FALSE(write_file_atomically(target, bytes_of("new")));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(contents(directory() / "other-name.bin"), "new");
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(FileIoTest, ASymbolicLinkToNoFileCreatesTheFileItNames) {
    fs::create_directory(directory() / "sub");
    struct Case {
        std::string link;
        fs::path names;     // where the link points
        fs::path created;   // the file the write creates, none when it fails
        std::error_code error;
    };
    const Case cases[] = {
        {"relative", "sub/named.bin", directory() / "sub" / "named.bin", {}},
        {"absolute", directory() / "sub" / "absolute.bin", directory() / "sub" / "absolute.bin", {}},
        // A link to a link to nothing, read from each link's own directory.
        {"chain", "sub/relative-in-sub", directory() / "sub" / "end.bin", {}},
        {"into-missing-directory", "missing/named.bin", {}, std::make_error_code(std::errc::no_such_file_or_directory)},
        {"loop", "loop", {}, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
    };
    fs::create_symlink("end.bin", directory() / "sub" / "relative-in-sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = directory() / c.link;
        fs::create_symlink(c.names, link);

        EXPECT_EQ(write_file_atomically(link, bytes_of("through")), c.error);
        EXPECT_TRUE(fs::is_symlink(link));
        if (!c.created.empty()) {
            EXPECT_EQ(contents(c.created), "through");
        }
    }
    EXPECT_EQ(entries().size(), 6u);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory() / "sub"), {}), 4);
}

// Files as a user other than root meets them: a child process drops root's
// rights before it writes.
class FileIoAsAnotherUserTest : public FileIoTest {
protected:
    static constexpr uid_t OTHER_USER = 65534;

    void SetUp() override {
        FileIoTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "acting as another user needs root, and these tests run as uid " << ::geteuid();
        }
        if (!written_as_other_user([] { return std::error_code{}; })) {
            GTEST_SKIP() << "a child process cannot become uid " << OTHER_USER << " here";
        }
    }

    // What `write` gives when the other user runs it; none when the child
    // could not become that user.
    static std::optional<std::error_code> written_as_other_user(const std::function<std::error_code()>& write) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
                ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
                ::_exit(COULD_NOT_CHANGE_USER);
            }
            ::_exit(write().value());
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == COULD_NOT_CHANGE_USER) {
            return std::nullopt;
        }
        const int error = WEXITSTATUS(status);
        return error == 0 ? std::error_code{} : std::error_code(error, std::generic_category());
    }

    static void give_to_other_user(const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0); }

private:
    // No errno value is this large.
    static constexpr int COULD_NOT_CHANGE_USER = 255;
};

TEST_F(FileIoAsAnotherUserTest, AFileInADirectoryTheUserCannotChangeIsWrittenInPlace) {
    // The test's directory belongs to root: the other user may write the file, not beside it.
    const fs::path target = directory() / "dump.bin";
    put(target, "the old image");
    give_to_other_user(target);
    // A sticky directory lets the user add a file, but not replace root's.
    const fs::path sticky = directory() / "sticky";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    put(sticky / "dump.bin", "the old image");
    fs::permissions(sticky / "dump.bin", fs::perms::all);

    for (const fs::path& path : {target, sticky / "dump.bin"}) {
        SCOPED_TRACE(path);
        const ino_t inode = inode_of(path);
        EXPECT_EQ(written_as_other_user([&] { return write_file_atomically(path, bytes_of("new")); }),
                  std::error_code{});
        EXPECT_EQ(contents(path), "new");
        EXPECT_EQ(inode_of(path), inode);
    }
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(sticky), {}), 1);
}

TEST_F(FileIoAsAnotherUserTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
    const fs::path own = directory() / "own";
    fs::create_directory(own);
    give_to_other_user(own);
    const fs::path target = own / "dump.bin";
    put(target, "the old image");
    give_to_other_user(target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(written_as_other_user([&] { return write_file_atomically(target, bytes_of("new")); }),
              std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(contents(target), "the old image");
    EXPECT_EQ(std::distance(fs::directory_iterator(own), {}), 1);
}

// Sets the immutable attribute of a directory for as long as it lives.
class ImmutableDirectory {
public:
    explicit ImmutableDirectory(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        set_ = fd_ >= 0 && change(FS_IMMUTABLE_FL, 0);
    }
    ImmutableDirectory(const ImmutableDirectory&) = delete;
    ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
    ~ImmutableDirectory() {
        if (set_) {
            change(0, FS_IMMUTABLE_FL);
        }
        ::close(fd_);
    }
    bool set() const { return set_; }

private:
    bool change(int add, int remove) {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            return false;
        }
        flags = (flags | add) & ~remove;
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }

    int fd_;
    bool set_ = false;
};

TEST_F(FileIoTest, AFileInAnImmutableDirectoryIsWrittenInPlace) {
    const fs::path locked = directory() / "locked";
    fs::create_directory(locked);
    put(locked / "dump.bin", "the old image");
    const ImmutableDirectory immutable(locked);
    if (!immutable.set()) {
        GTEST_SKIP() << "the immutable attribute cannot be set here: it needs root and a file system that keeps it";
    }

    EXPECT_FALSE(write_file_atomically(locked / "dump.bin", bytes_of("new")));
    EXPECT_EQ(contents(locked / "dump.bin"), "new");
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

TEST_F(FileIoTest, ReadsUpToItsBoundWhateverTheFile) {
    constexpr std::size_t bound = 100000;
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    put(directory() / "at-bound", std::string(bound, 'a'));
    put(directory() / "past-bound", std::string(bound + 1, 'b'));
    // Written into a pipe in full before it is read: within what a pipe holds.
    const auto piped = [](std::size_t length) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        const int size = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bound) + 1);
        EXPECT_GE(size, static_cast<int>(bound) + 1);
        EXPECT_EQ(write_all(ends[1], std::vector<std::uint8_t>(length, 'p')), std::error_code{});
        ::close(ends[1]);
        return ends[0];
    };
    struct Case {
        std::string name;
        std::function<fs::path()> source;
        std::error_code expected;
        std::size_t length;
    };
    std::vector<int> pipes;
    const Case cases[] = {
        {"a regular file as large as the bound", [&] { return directory() / "at-bound"; }, {}, bound},
        {"a regular file past the bound", [&] { return directory() / "past-bound"; }, too_large, 0},
        {"a file that never ends", [] { return fs::path("/dev/zero"); }, too_large, 0},
        {"a pipe as long as the bound",
         [&] { return fs::path("/dev/fd") / std::to_string(pipes.emplace_back(piped(bound))); }, {}, bound},
        {"a pipe past the bound",
         [&] { return fs::path("/dev/fd") / std::to_string(pipes.emplace_back(piped(bound + 1))); }, too_large, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(read_file(c.source(), bytes, bound), c.expected);
        EXPECT_EQ(bytes.size(), c.length);
    }
    for (const int end : pipes) {
        ::close(end);
    }
}

}  // namespace
}  // namespace qmx::file_io
