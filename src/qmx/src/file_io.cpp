#include "file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qmx::file_io {

namespace {

// Names tried for the temporary file before giving up: each is new to this
// process, so a clash means a stale file of an earlier run or another writer.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

// The least room that reading a file of unknown size adds at a time.
constexpr std::size_t READ_CHUNK_SIZE = 65536;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Closes now, reporting what close reports (a deferred write error among others).
    std::error_code close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

// Creates a new, empty file beside `target`, named after it.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        temporary = directory / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (written == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::size_t limit) {
    bytes.clear();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return last_error();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return last_error();
    }
    if (S_ISDIR(status.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    const bool regular = S_ISREG(status.st_mode);
    if (regular && static_cast<std::uintmax_t>(status.st_size) > limit) {
        return too_large;
    }
    // A failed read may have held much memory: it is given back at once.
    const auto fail = [&bytes](std::error_code error) {
        std::vector<std::uint8_t>().swap(bytes);
        return error;
    };
    // The bytes are read straight into the vector. A regular file gets room for
    // its size and one byte more, so that the read that finds its end needs no
    // more; the size is only a hint, as the file may grow or shrink meanwhile.
    // Anything else grows the room as it fills, up to one byte past the limit,
    // which tells a file that goes on past it.
    const std::size_t room_limit = limit + 1;
    std::size_t length = 0;
    try {
        bytes.resize(regular ? static_cast<std::size_t>(status.st_size) + 1 : std::min(room_limit, READ_CHUNK_SIZE));
        for (;;) {
            if (length == bytes.size()) {
                if (length == room_limit) {
                    return fail(too_large);
                }
                bytes.resize(std::min(room_limit, std::max(length * 2, length + READ_CHUNK_SIZE)));
            }
            const ssize_t got = ::read(file.get(), bytes.data() + length, bytes.size() - length);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_error());
            }
            if (got == 0) {
                break;
            }
            length += static_cast<std::size_t>(got);
        }
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
    bytes.resize(length);
    return {};
}

namespace {

// Symbolic links followed before a chain of them is taken for a loop: the
// kernel's own bound on a path.
constexpr int MAX_SYMBOLIC_LINKS = 40;

// Makes `path` the file that opening it reaches: the end of its chain of
// symbolic links, which need not exist.
std::error_code follow_symbolic_links(std::filesystem::path& path) {
    for (int followed = 0;; ++followed) {
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) {
            return errno == ENOENT ? std::error_code{} : last_error();
        }
        if (!S_ISLNK(entry.st_mode)) {
            return {};
        }
        if (followed == MAX_SYMBOLIC_LINKS) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(path, error);
        if (error) {
            return error;
        }
        // A relative link is read from its own directory; an absolute one replaces the path.
        path = path.parent_path() / link;
    }
}

// The target's directory would not take the new file, or not let it replace
// the target: the user may write the file but not change the directory.
bool refused_by_directory(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Empties the open file and writes it where it lies. A device or a pipe is
// neither emptied nor synced.
std::error_code write_in_place(Descriptor& file, const struct stat& existing, std::span<const std::uint8_t> bytes) {
    const bool regular = S_ISREG(existing.st_mode);
    if (regular && ::ftruncate(file.get(), 0) != 0) {
        return last_error();
    }
    if (const std::error_code error = write_all(file.get(), bytes)) {
        return error;
    }
    if (regular && ::fsync(file.get()) != 0) {
        return last_error();
    }
    return file.close();
}

// Writes `bytes` into the new file `temporary` and syncs it; `replaced`, the
// file it is to replace, if any, lends it its permissions.
std::error_code fill_temporary(Descriptor& temporary, const struct stat* replaced, std::span<const std::uint8_t> bytes) {
    if (replaced != nullptr && ::fchmod(temporary.get(), replaced->st_mode & 07777) != 0) {
        return last_error();
    }
    if (const std::error_code error = write_all(temporary.get(), bytes)) {
        return error;
    }
    if (::fsync(temporary.get()) != 0) {
        return last_error();
    }
    return temporary.close();
}

}  // namespace

std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path target = path;
    if (const std::error_code error = follow_symbolic_links(target)) {
        return error;
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        return last_error();
    }
    if (exists && S_ISDIR(existing.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    // Opened as a plain write opens it, so that a file the user may not write
    // is refused before anything changes.
    Descriptor in_place(exists ? ::open(target.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    if (exists && in_place.get() < 0) {
        return last_error();
    }
    // Renaming over a device or a pipe would put a plain file in its place,
    // and over a file with other names would leave them the old bytes.
    if (exists && (!S_ISREG(existing.st_mode) || existing.st_nlink > 1)) {
        return write_in_place(in_place, existing, bytes);
    }
    std::filesystem::path temporary_path;
    Descriptor temporary(create_temporary(target, temporary_path));
    if (temporary.get() < 0) {
        const std::error_code error = last_error();
        return exists && refused_by_directory(error) ? write_in_place(in_place, existing, bytes) : error;
    }
    if (const std::error_code error = fill_temporary(temporary, exists ? &existing : nullptr, bytes)) {
        ::unlink(temporary_path.c_str());
        return error;
    }
    if (::rename(temporary_path.c_str(), target.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(temporary_path.c_str());
        // A sticky directory lets the user add a file but not replace another's.
        return exists && refused_by_directory(error) ? write_in_place(in_place, existing, bytes) : error;
    }
    return {};
}

}  // namespace qmx::file_io
