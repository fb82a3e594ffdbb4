#include "file_io.hpp"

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

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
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
    if (regular && static_cast<std::uintmax_t>(status.st_size) > MAX_READ_SIZE) {
        return too_large;
    }
    // A failed read may have held much memory: it is given back at once.
    const auto fail = [&bytes](std::error_code error) {
        std::vector<std::uint8_t>().swap(bytes);
        return error;
    };
    try {
        // The size is a hint: the file is read to its end whatever it says.
        bytes.reserve(regular ? static_cast<std::size_t>(status.st_size) : 0);
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_error());
            }
            if (got == 0) {
                return {};
            }
            if (static_cast<std::size_t>(got) > MAX_READ_SIZE - bytes.size()) {
                return fail(too_large);
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
}

// Writes into an output that exists and is no regular file (a device or a
// pipe): renaming over it would put a plain file in its place.
std::error_code write_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.get() < 0) {
        return last_error();
    }
    if (const std::error_code error = write_all(file.get(), bytes)) {
        return error;
    }
    return file.close();
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        return write_in_place(path, bytes);
    }
    // A file that is there is replaced where it lies, through any symbolic
    // link to it, and keeps its permissions.
    std::error_code unresolved;
    const std::filesystem::path target = exists ? std::filesystem::canonical(path, unresolved) : path;
    if (unresolved) {
        return unresolved;
    }
    std::filesystem::path temporary;
    Descriptor file(create_temporary(target, temporary));
    if (file.get() < 0) {
        return last_error();
    }
    std::error_code error;
    if (exists && S_ISREG(existing.st_mode) && ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
        error = last_error();
    }
    if (!error) {
        error = write_all(file.get(), bytes);
    }
    if (!error && ::fsync(file.get()) != 0) {
        error = last_error();
    }
    if (const std::error_code closed = file.close(); !error) {
        error = closed;
    }
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
    }
    return error;
}

}  // namespace qmx::file_io
