#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/small_file_system.hpp"

namespace qmx::file_io {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name has a slash before the parameter.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        directory_ = fs::temp_directory_path() / ("qmx-file-io-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    const fs::path& directory() const { return directory_; }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Where the file at `path` first differs from `expected`, none when it
    // holds just that: a failure tells an offset, not megabytes of bytes.
    static std::optional<std::size_t> first_difference(const fs::path& path, const std::string& expected) {
        const std::string got = contents(path);
        const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
        if (got.size() == expected.size() && at == got.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(at - got.begin());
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

TEST_F(FileIoTest, ANewFileTakesThePermissionsTheUmaskAllows) {
    const mode_t old_mask = ::umask(027);
    const fs::path target = directory() / "out.bin";
    const std::error_code error = write_file(target, bytes_of("new"));
    ::umask(old_mask);
    ASSERT_FALSE(error);
    EXPECT_EQ(contents(target), "new");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(FileIoTest, AFileThatIsThereIsRewrittenInPlaceWithItsAttributes) {
    const fs::path target = directory() / "dump.bin";
    put(target, "the old image, longer than the new");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(::setxattr(target.c_str(), "user.origin", "bench", 5, 0), 0) << std::strerror(errno);
    const ino_t inode = inode_of(target);

    ASSERT_FALSE(write_file(target, bytes_of("new")));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    char origin[8] = {};
    EXPECT_EQ(::getxattr(target.c_str(), "user.origin", origin, sizeof origin), 5);
    EXPECT_STREQ(origin, "bench");

    ASSERT_FALSE(write_file(target, {}));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(entries(), std::vector<std::string>{"dump.bin"});
}

TEST_F(FileIoTest, ASymbolicLinkLeadsToTheFileItNames) {
    put(directory() / "real.bin", "the old image");
    struct Case {
        std::string link;
        fs::path names;
        fs::path written;  // none when the write fails
        std::error_code error;
    };
    const Case cases[] = {
        {"to-real", "real.bin", directory() / "real.bin", {}},
        {"dangling", "made.bin", directory() / "made.bin", {}},
        {"loop", "loop", {}, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = directory() / c.link;
        fs::create_symlink(c.names, link);
        EXPECT_EQ(write_file(link, bytes_of("through")), c.error);
        EXPECT_TRUE(fs::is_symlink(link));
        if (!c.written.empty()) {
            EXPECT_EQ(contents(c.written), "through");
        }
    }
    EXPECT_EQ(entries().size(), 5u);
}

TEST_F(FileIoTest, APipeOrADeviceTakesTheBytesAsTheyCome) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    struct Case {
        fs::path path;
        std::error_code error;
    };
    const Case cases[] = {
        {"/dev/fd/" + std::to_string(pipe_ends[1]), {}},
        {"/dev/null", {}},
        {"/dev/full", std::make_error_code(std::errc::no_space_on_device)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(write_file(c.path, bytes_of("through")), c.error);
    }
    ::close(pipe_ends[1]);
    char got[16] = {};
    EXPECT_EQ(::read(pipe_ends[0], got, sizeof got), 7);
    EXPECT_STREQ(got, "through");
    ::close(pipe_ends[0]);
    EXPECT_TRUE(entries().empty());
}

TEST_F(FileIoTest, ANameNearTheFileSystemsLimitIsWritten) {
    const fs::path target = directory() / std::string(250, 'n');
    ASSERT_FALSE(write_file(target, bytes_of("new")));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(FileIoTest, WhatCannotBeOpenedForWritingIsRefusedAndKept) {
    fs::create_directory(directory() / "taken");
    put(directory() / "taken" / "inside", "kept");
    EXPECT_EQ(write_file(directory() / "taken", bytes_of("x")), std::make_error_code(std::errc::is_a_directory));
    EXPECT_EQ(contents(directory() / "taken" / "inside"), "kept");
    EXPECT_EQ(write_file(directory() / "missing" / "out.bin", bytes_of("x")),
              std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

// Files on a small file system of each type: one that takes room through
// fallocate and one that has none.
class FileIoOnASmallFileSystemTest : public support::OnASmallFileSystem<FileIoTest> {
protected:
    static constexpr std::size_t SIZE = support::SmallFileSystem::SMALL_FILE_SYSTEM_SIZE;
};

INSTANTIATE_TEST_SUITE_P(, FileIoOnASmallFileSystemTest, support::every_small_file_system(),
                         support::small_file_system_name);

TEST_P(FileIoOnASmallFileSystemTest, AFileSystemWithoutRoomKeepsTheOldFileAndTakesNoNewOne) {
    put(small() / "dump.bin", "the old image");
    // ext2 has lost+found beside it.
    const auto entries_before = std::distance(fs::directory_iterator(small()), {});
    const std::vector<std::uint8_t> too_large(2 * SIZE, 0xAB);
    const auto no_room = std::make_error_code(std::errc::no_space_on_device);

    EXPECT_EQ(write_file(small() / "dump.bin", too_large), no_room);
    ASSERT_EQ(fs::file_size(small() / "dump.bin"), 13u);
    EXPECT_EQ(contents(small() / "dump.bin"), "the old image");
    EXPECT_EQ(write_file(small() / "new.bin", too_large), no_room);
    EXPECT_FALSE(fs::exists(small() / "new.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(small()), {}), entries_before);
}

// A file of `size` bytes with holes: a mark at its start, one between two
// holes and one at its end, and zeros between them that take no room.
class SparseFile {
public:
    SparseFile(const fs::path& path, std::size_t size) : path_(path), expected_(size, '\0') {
        std::ofstream out(path, std::ios::binary);
        for (const std::size_t offset : {std::size_t{0}, MIDDLE, size - MARK.size()}) {
            out.seekp(static_cast<std::streamoff>(offset)) << MARK;
            expected_.replace(offset, MARK.size(), MARK);
        }
    }
    // What a reader sees in the file.
    const std::string& expected() const { return expected_; }
    // Whether the file system tells where the file's holes are: the ext2 of
    // older kernels does not, and has the whole file as data.
    bool holes_known() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
        ::close(fd);
        return hole >= 0 && static_cast<std::size_t>(hole) < expected_.size();
    }

private:
    static constexpr std::size_t MIDDLE = 64 * 1024;
    inline static const std::string MARK = "mark";

    fs::path path_;
    std::string expected_;
};

TEST_P(FileIoOnASmallFileSystemTest, HolesWithoutRoomKeepTheBytesAroundThem) {
    // Larger than the file system: its holes cannot all take room.
    const SparseFile old(small() / "dump.bin", 4 * SIZE);
    if (!old.holes_known()) {
        GTEST_SKIP() << "this kernel's " << GetParam() << " does not tell where a file's holes are";
    }
    // Within the old file's length: only its holes need room.
    const std::vector<std::uint8_t> new_bytes(2 * SIZE, 0xAB);

    EXPECT_EQ(write_file(small() / "dump.bin", new_bytes), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(first_difference(small() / "dump.bin", old.expected()), std::nullopt);
}

TEST_P(FileIoOnASmallFileSystemTest, AFileWithHolesIsRewrittenWhole) {
    struct Case {
        std::string name;
        std::size_t length;
    };
    constexpr std::size_t old_size = SIZE / 4;
    const Case cases[] = {
        {"longer than the old file", old_size + 1000},
        {"over its holes and its middle mark", 100000},
        {"ending in its first hole", 5000},
        {"empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = small() / "dump.bin";
        const SparseFile old(target, old_size);
        std::string new_bytes(c.length, '\0');
        for (std::size_t i = 0; i < new_bytes.size(); ++i) {
            new_bytes[i] = static_cast<char>('a' + i % 23);
        }
        ASSERT_FALSE(write_file(target, bytes_of(new_bytes)));
        EXPECT_EQ(first_difference(target, new_bytes), std::nullopt);
        fs::remove(target);
    }
}

// ext2 on a disk that fills up beneath it: ext2 takes the blocks for the
// zeros that take room in the page cache, and the shortage shows only when
// they are written back, as on a file system that takes room only then.
class FileIoOnAFullDiskTest : public support::OnASmallFileSystem<FileIoTest> {};

INSTANTIATE_TEST_SUITE_P(, FileIoOnAFullDiskTest, ::testing::Values(support::SmallFileSystem::Type::Ext2OnATmpfsDisk),
                         support::small_file_system_name);

TEST_P(FileIoOnAFullDiskTest, ZerosThatCannotBeWrittenBackKeepTheOldFile) {
    const fs::path target = small() / "dump.bin";
    const std::string old(20000, 'o');
    put(target, old);
    // The old file is on the disk before the disk fills.
    const int old_file = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::fsync(old_file), 0);
    ::close(old_file);
    mounted().fill_disk();

    // The loop device reports the disk's shortage, or an I/O error where it tells no more.
    const std::error_code error = write_file(target, std::vector<std::uint8_t>(200000, 0xAB));
    EXPECT_TRUE(error == std::errc::no_space_on_device || error == std::errc::io_error) << error.message();
    EXPECT_EQ(first_difference(target, old), std::nullopt);
}

// Files that root meets in the directories of other users.
class FileIoAsRootTest : public FileIoTest {
protected:
    static constexpr uid_t OTHER_USER = 65534;

    void SetUp() override {
        FileIoTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "files of another user need root, and these tests run as uid " << ::geteuid();
        }
    }

    static void give_to_other_user(const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path;
    }
};

TEST_F(FileIoAsRootTest, AnotherUsersFileKeepsItsOwnerAndMode) {
    const fs::path target = directory() / "dump.bin";
    put(target, "the old image");
    give_to_other_user(target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_FALSE(write_file(target, bytes_of("new")));
    EXPECT_EQ(contents(target), "new");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, OTHER_USER);
    EXPECT_EQ(status.st_gid, OTHER_USER);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Sets a kernel setting under /proc/sys for as long as this lives.
class KernelSetting {
public:
    KernelSetting(fs::path path, const std::string& value) : path_(std::move(path)) {
        std::ifstream(path_) >> old_;
        set_ = !old_.empty() && write(value);
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
    ~KernelSetting() {
        if (set_) {
            write(old_);
        }
    }
    bool set() const { return set_; }

private:
    bool write(const std::string& value) const {
        std::ofstream out(path_);
        out << value << '\n';
        out.close();
        return static_cast<bool>(out);
    }

    fs::path path_;
    std::string old_;
    bool set_ = false;
};

TEST_F(FileIoAsRootTest, TheKernelsProtectionsOfStickyDirectoriesHold) {
    // A directory as /tmp is: world-writable and sticky, root's.
    const fs::path shared = directory() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path roots_file = directory() / "roots.bin";
    put(roots_file, "root's own");
    struct Case {
        std::string setting;
        fs::path planted;  // what the other user left in the shared directory
    };
    const Case cases[] = {
        // A link to root's file, planted by the other user.
        {"protected_symlinks", shared / "dump.dfu"},
        // The other user's file, which root would write into.
        {"protected_regular", shared / "dump.bin"},
    };
    fs::create_symlink(roots_file, cases[0].planted);
    put(cases[1].planted, "the other user's");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        give_to_other_user(c.planted);
        const KernelSetting protection("/proc/sys/fs/" + c.setting, "1");
        if (!protection.set()) {
            GTEST_SKIP() << "fs." << c.setting << " cannot be set to 1 here";
        }
        EXPECT_EQ(write_file(c.planted, bytes_of("new")), std::make_error_code(std::errc::permission_denied));
    }
    EXPECT_EQ(contents(roots_file), "root's own");
    EXPECT_EQ(contents(cases[1].planted), "the other user's");
}

// Files as a user other than root meets them: a child process drops root's
// rights before it writes.
class FileIoAsAnotherUserTest : public FileIoAsRootTest {
protected:
    void SetUp() override {
        FileIoAsRootTest::SetUp();
        if (IsSkipped()) {
            return;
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

private:
    // No errno value is this large.
    static constexpr int COULD_NOT_CHANGE_USER = 255;
};

TEST_F(FileIoAsAnotherUserTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
    const fs::path own = directory() / "own";
    fs::create_directory(own);
    give_to_other_user(own);
    const fs::path target = own / "dump.bin";
    put(target, "the old image");
    give_to_other_user(target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(written_as_other_user([&] { return write_file(target, bytes_of("new")); }),
              std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(contents(target), "the old image");
    EXPECT_EQ(std::distance(fs::directory_iterator(own), {}), 1);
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
