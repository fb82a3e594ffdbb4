/*
 * Implements SmallFileSystem. The constructor moves the test process into a mount namespace of its
 * own and makes every mount in it private. It then mounts either a size-capped tmpfs or an ext2
 * that mkfs.ext2 builds in an image bound to a free loop device. Any failing step leaves its
 * reason in failure_ rather than throwing. The destructor detaches the mounts and removes the
 * image and disk directory. fill() and fill_disk() write until the file system runs out of room.
 */
#include "support/small_file_system.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.hpp"
#include "support/spawned_child.hpp"

// Handed to mkfs.ext2 so it runs with the test process's own environment.
extern char** environ;

namespace support {
namespace {

namespace fs = std::filesystem;

// How many loop devices the kernel offers as free are tried in turn: a test
// running beside this one may bind the one offered first.
constexpr int LOOP_DEVICE_ATTEMPTS = 16;

// Where mkfs.ext2 is looked for after PATH, which may lack them.
constexpr const char* SYSTEM_PROGRAM_DIRECTORIES = "/usr/sbin:/sbin";

// The bytes fill() writes at a time.
constexpr std::size_t FILL_CHUNK_SIZE = 65536;

// Reads errno, so it must come straight after the failing call, before anything else can change
// errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives an empty string on success; the size option caps the tmpfs at SMALL_FILE_SYSTEM_SIZE, 1
// MiB.
std::string mount_tmpfs(const fs::path& where) {
    const std::string options = "size=" + std::to_string(SmallFileSystem::SMALL_FILE_SYSTEM_SIZE);
    return ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0 ? "" : failed("mount tmpfs");
}

// A descriptor closed when it goes out of scope.
class OwnedDescriptor {
public:
    // A negative descriptor, such as a failed open gives, is kept for get() to report but is never
    // closed.
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The names use only letters and underscores, so they can serve as parameterised test names.
std::ostream& operator<<(std::ostream& out, SmallFileSystem::Type type) {
    switch (type) {
    case SmallFileSystem::Type::Tmpfs:
        return out << "tmpfs";
    case SmallFileSystem::Type::Ext2:
        return out << "ext2";
    case SmallFileSystem::Type::Ext2OnATmpfsDisk:
        return out << "ext2_on_a_tmpfs_disk";
    }
    return out;
}

// disk_ is declared before image_, so it is set first and image_ can build on it. With where
// "/t/small", Ext2 gives the image "/t/small.img". Ext2OnATmpfsDisk gives the disk "/t/small.disk"
// and the image "/t/small.disk/image".
SmallFileSystem::SmallFileSystem(Type type, const fs::path& where)
    : where_(where),
      disk_(type == Type::Ext2OnATmpfsDisk ? fs::path(where.string() + ".disk") : fs::path()),
      image_(type == Type::Ext2                ? fs::path(where.string() + ".img")
             : type == Type::Ext2OnATmpfsDisk ? disk_ / "image"
                                               : fs::path()) {
    fs::create_directory(where_);
    // Unsharing first keeps every later mount out of the other processes' view.
    if (::unshare(CLONE_NEWNS) != 0) {
        failure_ = failed("unshare(CLONE_NEWNS)");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure_ = failed("making / private");
    } else if (type == Type::Tmpfs) {
        failure_ = mount_tmpfs(where_);
    } else {
        failure_ = mount_ext2();
    }
}

// where_ is unmounted only if mounting succeeded. MNT_DETACH lets the unmount go through even
// while files on it are still open.
SmallFileSystem::~SmallFileSystem() {
    if (failure_.empty()) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    if (!image_.empty()) {
        fs::remove(image_, ignored);
    }
    // The disk is unmounted after the image on it is removed, so the image file goes away with the
    // disk's tmpfs.
    if (!disk_.empty()) {
        ::umount2(disk_.c_str(), MNT_DETACH);
        fs::remove(disk_, ignored);
    }
}

// Order matters: the disk tmpfs must exist before the image is created on it. The image must be
// formatted before it is bound to a loop device, and bound before ext2 is mounted. Gives an empty
// string on success, else the reason.
std::string SmallFileSystem::mount_ext2() const {
    if (!disk_.empty()) {
        fs::create_directory(disk_);
        if (const std::string failure = mount_tmpfs(disk_); !failure.empty()) {
            return "the disk: " + failure;
        }
    }
    const char* path = std::getenv("PATH");
    // An unset PATH leaves only the system directories to search.
    const std::string search_path = std::string(path != nullptr ? path : "") + ":" + SYSTEM_PROGRAM_DIRECTORIES;
    const std::optional<std::string> mkfs = find_program("mkfs.ext2", search_path.c_str());
    if (!mkfs) {
        return "mkfs.ext2 (e2fsprogs) is not installed";
    }
    // Creates or truncates the image, which resize_file then extends to 1 MiB without writing the
    // bytes.
    std::ofstream(image_, std::ios::binary).close();
    std::error_code error;
    fs::resize_file(image_, SMALL_FILE_SYSTEM_SIZE, error);
    if (error) {
        return image_.string() + ": " + error.message();
    }
    // -F makes mkfs.ext2 format a regular file without asking, and -q keeps it quiet.
    const Captured made = run_capturing_stdout({*mkfs, "-q", "-F", image_.string()}, environ);
    if (made.status != 0) {
        return "mkfs.ext2 ended with status " + std::to_string(made.status);
    }

    const OwnedDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0) {
        return failed("/dev/loop-control");
    }
    const OwnedDescriptor image(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    if (image.get() < 0) {
        return failed(image_.string());
    }
    // EBUSY means another process bound the offered device between LOOP_CTL_GET_FREE and
    // LOOP_CONFIGURE, so the next free one is asked for. Any other failure ends the attempt.
    for (int attempt = 0; attempt < LOOP_DEVICE_ATTEMPTS; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            return failed("LOOP_CTL_GET_FREE");
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        const OwnedDescriptor loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (loop.get() < 0) {
            return failed(device);
        }
        // Autoclear: the device lets the image go once nothing holds it, neither
        // this descriptor nor the mount, which goes with the test process at the latest.
        loop_config config{};
        // LOOP_CONFIGURE binds the image descriptor and sets the flags in a single call.
        config.fd = static_cast<std::uint32_t>(image.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                continue;
            }
            return failed(device + ": LOOP_CONFIGURE");
        }
        // Both descriptors close on return, and with autoclear the device then stays bound only
        // through the mount.
        return ::mount(device.c_str(), where_.c_str(), "ext2", 0, nullptr) == 0 ? "" : failed("mount " + device);
    }
    return "no loop device was free in " + std::to_string(LOOP_DEVICE_ATTEMPTS) + " attempts";
}

void SmallFileSystem::fill(const std::string& name) const { fill_directory(where_, name); }

// ASSERT returns from this function at once, so nothing is written when there is no disk.
void SmallFileSystem::fill_disk() const {
    ASSERT_FALSE(disk_.empty()) << "only an ext2 on a tmpfs disk has a disk to fill";
    fill_directory(disk_, "filler");
}

void SmallFileSystem::fill_directory(const fs::path& directory, const std::string& name) {
    const fs::path filler = directory / name;
    // O_EXCL makes open fail if the name exists, so each fill needs a name of its own.
    const OwnedDescriptor file(::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0) << failed(filler.string());
    const std::vector<std::uint8_t> chunk(FILL_CHUNK_SIZE, 0xF1);
    std::error_code error;
    // More than the whole file system would hold, had it room.
    for (std::size_t written = 0; !error && written <= SMALL_FILE_SYSTEM_SIZE; written += chunk.size()) {
        error = qmx::file_io::write_all(file.get(), chunk);
    }
    // Success after all chunks, or any error other than running out of space, fails the test.
    EXPECT_EQ(error, std::errc::no_space_on_device) << filler;
}

}  // namespace support
