#pragma once

// A small file system mounted on a directory for as long as this lives, in a
// mount namespace of the test process's own: no other process sees it, the
// children the test starts from then on (qmxcli, vdev-host) write into it, and
// it goes with the process whatever happens. Mounting needs root; where the
// test may not mount, failure() tells why, for the test to skip.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace support {

class SmallFileSystem {
public:
    // tmpfs takes room through fallocate; ext2 has no fallocate, and is
    // mounted from an image on a loop device that goes with the mount. The
    // image of Ext2OnATmpfsDisk lies on a tmpfs of its own, the disk, which
    // fill_disk() fills: ext2 then still takes blocks for new data, in the
    // page cache, but writing them back to the disk fails.
    enum class Type { Tmpfs, Ext2, Ext2OnATmpfsDisk };

    // Small enough to fill at once, and room enough for what mkfs.ext2 puts on it.
    static constexpr std::size_t SMALL_FILE_SYSTEM_SIZE = std::size_t{1} << 20;

    SmallFileSystem(Type type, const std::filesystem::path& where);
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem();

    // Why the file system could not be mounted; empty when it is.
    const std::string& failure() const { return failure_; }

    // Takes all the room that is left, with a file `name` of its own.
    void fill(const std::string& name) const;
    // Takes all the room that is left on the disk beneath an Ext2OnATmpfsDisk.
    void fill_disk() const;

private:
    std::string mount_ext2() const;
    static void fill_directory(const std::filesystem::path& directory, const std::string& name);

    std::filesystem::path where_;
    // The tmpfs that holds the image of an Ext2OnATmpfsDisk, beside the
    // directory; empty for the other types.
    std::filesystem::path disk_;
    // The ext2 image, beside the directory or on the disk; empty for tmpfs.
    std::filesystem::path image_;
    std::string failure_;
};

// "tmpfs" or "ext2", for messages and test names.
std::ostream& operator<<(std::ostream& out, SmallFileSystem::Type type);

// The tests of `Fixture`, a fixture with a directory of the test's own
// (directory()), on a small file system of the type the test is given,
// mounted on "small" in that directory; skipped, with the reason, where it
// cannot be mounted.
template <class Fixture>
class OnASmallFileSystem : public Fixture, public ::testing::WithParamInterface<SmallFileSystem::Type> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        mounted_.emplace(this->GetParam(), small());
        if (!mounted_->failure().empty()) {
            GTEST_SKIP() << "a small " << this->GetParam() << " cannot be mounted here: " << mounted_->failure();
        }
    }
    void TearDown() override {
        mounted_.reset();
        Fixture::TearDown();
    }

    std::filesystem::path small() const { return this->directory() / "small"; }
    const SmallFileSystem& mounted() const { return *mounted_; }

private:
    std::optional<SmallFileSystem> mounted_;
};

// Every type of small file system, for INSTANTIATE_TEST_SUITE_P with the
// types' names as the tests' names.
inline auto every_small_file_system() {
    return ::testing::Values(SmallFileSystem::Type::Tmpfs, SmallFileSystem::Type::Ext2);
}
inline std::string small_file_system_name(const ::testing::TestParamInfo<SmallFileSystem::Type>& info) {
    return ::testing::PrintToString(info.param);
}

}  // namespace support
