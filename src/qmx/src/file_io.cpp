#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmx::file_io {

namespace {

// The bytes read from an input file at a time.
constexpr std::size_t READ_CHUNK_SIZE = 65536;

// The zeros written at a time where a file system without fallocate takes
// room for an output file: a buffer as small as an input's chunk, so a large
// file's room costs no more memory than a small one's, in few writes.
constexpr std::size_t ZERO_CHUNK_SIZE = 65536;
// Off the stack: qmx_dump_btm writes its file on its host's thread, whose
// stack may be small.
constexpr std::uint8_t ZEROS[ZERO_CHUNK_SIZE] = {};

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
    // Read through a small buffer that stays in the processor's cache, then
    // appended. Measured on inputs of 32 to 512 MiB, that is up to three times
    // faster than reading straight into the vector's storage, which would be
    // zeroed first and then written again by the kernel's copy, out of cache.
    // The size is only a hint, as the file may grow or shrink meanwhile.
    try {
        bytes.reserve(regular ? static_cast<std::size_t>(status.st_size) : 0);
        std::uint8_t chunk[READ_CHUNK_SIZE];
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
            if (static_cast<std::size_t>(got) > limit - bytes.size()) {
                return fail(too_large);
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
}

namespace {

// Opens `path` for writing as open(path, O_WRONLY | O_CREAT, 0666) would,
// without emptying it, and tells whether this call made the file.
//
// The kernel resolves the path in both opens, with its protections. The first
// open makes the file only where nothing has the name; O_EXCL never follows a
// final symbolic link, so a file it makes lies at `path` itself. Where
// something has the name, the second open is the plain one: O_CREAT keeps
// fs.protected_regular in force for an existing file, and a dangling link
// gets the file it names. What that open makes (through a link, or after the
// name went away in between) is not known to be this call's, so it is left
// as the plain write leaves it, never removed.
Descriptor open_for_writing(const std::filesystem::path& path, bool& created) {
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    constexpr mode_t permissions = 0666;
    const int fd = ::open(path.c_str(), flags | O_EXCL, permissions);
    created = fd >= 0;
    if (created || errno != EEXIST) {
        return Descriptor(fd);
    }
    return Descriptor(::open(path.c_str(), flags, permissions));
}

// Where the file of `old_size` bytes next reads as zeros without taking room,
// from `position` on: at its next hole, or at its old end. A file system that
// cannot tell its holes (EINVAL) has the whole file as data, as has a file
// that shrank meanwhile (ENXIO).
off_t next_hole(int fd, off_t position, off_t old_size) {
    if (position >= old_size) {
        return position;
    }
    const off_t hole = ::lseek(fd, position, SEEK_HOLE);
    return hole >= 0 ? hole : old_size;
}

// Where the hole at `hole` ends, at most at `end`: at the file's next data.
// Past its last data (ENXIO) the hole goes on past its old end.
off_t end_of_hole(int fd, off_t hole, off_t old_size, off_t end) {
    if (hole >= old_size) {
        return end;
    }
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    return data >= 0 ? std::min(data, end) : end;
}

// Writes zeros over the bytes from `begin` up to `end` of the file.
std::error_code write_zeros(int fd, off_t begin, off_t end) {
    if (::lseek(fd, begin, SEEK_SET) < 0) {
        return last_error();
    }
    for (off_t left = end - begin; left > 0;) {
        const auto length = static_cast<std::size_t>(std::min(left, static_cast<off_t>(sizeof ZEROS)));
        if (const std::error_code error = write_all(fd, {ZEROS, length})) {
            return error;
        }
        left -= static_cast<off_t>(length);
    }
    return {};
}

// Takes room for the first `size` bytes of the file, of `old_size` bytes, on a
// file system without fallocate: every part of them that reads as zeros
// without taking room (its holes, and what lies past its old end) is written
// with zeros. Zeros where the file already reads as zeros change nothing a
// reader sees, so the old contents stay whole, and the file need not be
// readable. The zeros are synced before the function returns: a file system
// that takes room only when it writes cached data back (NFS without ALLOCATE)
// meets a shortage there, while the old contents are whole, and not at the
// final sync, after the new bytes have replaced old ones. Leaves the file's
// offset at its start, where the new bytes go.
std::error_code write_zeros_where_no_room_is_taken(int fd, off_t old_size, off_t size) {
    for (off_t position = 0; position < size;) {
        const off_t hole = next_hole(fd, position, old_size);
        if (hole >= size) {
            break;
        }
        const off_t data = end_of_hole(fd, hole, old_size, size);
        if (const std::error_code error = write_zeros(fd, hole, data)) {
            return error;
        }
        position = data;
    }
    if (::fdatasync(fd) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return last_error();
    }
    return {};
}

// Whether `size` bytes from the start of a file reach past the process's
// file-size limit (RLIMIT_FSIZE). The kernel refuses every write at an offset
// past the limit, inside an old file's length too, while fallocate within that
// length passes: a file longer than the limit would be rewritten part way.
// Checked first, no write of the file meets the limit, and so none raises
// SIGXFSZ.
bool past_file_size_limit(std::uintmax_t size) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur;
}

// Takes room on the file system for `size` bytes from the start of the file,
// and lets it grow to that size, before any of its bytes change: a full disk
// or a quota is met while the old contents are whole, and a size past the
// file-size limit is refused before anything changes. fallocate takes the
// room; a file system that has none (ext2, ext3 without extents, some network
// file systems) gets it through zeros. A failure cuts the file back to its
// old size.
std::error_code reserve(int fd, std::size_t size, off_t old_size) {
    if (past_file_size_limit(size)) {
        return std::make_error_code(std::errc::file_too_large);
    }
    if (size == 0) {
        return {};
    }
    int result = 0;
    do {
        result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    std::error_code error = result == 0 ? std::error_code{} : last_error();
    if (error == std::errc::operation_not_supported) {
        error = write_zeros_where_no_room_is_taken(fd, old_size, static_cast<off_t>(size));
    }
    if (!error) {
        return {};
    }
    // A reservation that failed part way may have grown the file; the cut
    // gives the old size back, and the failure to report stays the reservation's.
    std::ignore = ::ftruncate(fd, old_size);
    return error;
}

// Makes the open regular file, of `old_size` bytes, hold exactly `bytes`, on the disk.
std::error_code fill_regular(int fd, off_t old_size, std::span<const std::uint8_t> bytes) {
    if (const std::error_code error = reserve(fd, bytes.size(), old_size)) {
        return error;
    }
    if (const std::error_code error = write_all(fd, bytes)) {
        return error;
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0) {
        return last_error();
    }
    return {};
}

// Removes the file this call made at `path`, while the name still leads to
// it: never a file that took the name since.
void remove_created(const std::filesystem::path& path, const struct stat& made) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
        ::unlink(path.c_str());
    }
}

// Where the next write to the open regular file goes: its end when it
// appends, its position otherwise.
std::error_code next_write_offset(int fd, const struct stat& status, std::uintmax_t& offset) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return last_error();
    }
    if ((flags & O_APPEND) != 0) {
        offset = static_cast<std::uintmax_t>(status.st_size);
        return {};
    }
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return last_error();
    }
    offset = static_cast<std::uintmax_t>(position);
    return {};
}

// Writes `bytes` through standard output as it stands. Opening its file anew
// (/dev/stdout) would write from offset 0 without its append flag, over what
// the shell put there before, and a socket cannot be opened at all.
std::error_code write_to_standard_output(std::span<const std::uint8_t> bytes) {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0) {
        return last_error();
    }
    const bool regular = S_ISREG(status.st_mode);
    if (regular) {
        std::uintmax_t offset = 0;
        if (const std::error_code error = next_write_offset(STDOUT_FILENO, status, offset)) {
            return error;
        }
        if (past_file_size_limit(offset + bytes.size())) {
            return std::make_error_code(std::errc::file_too_large);
        }
    }
    if (const std::error_code error = write_all(STDOUT_FILENO, bytes)) {
        return error;
    }
    if (regular && ::fsync(STDOUT_FILENO) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace

bool leads_to(const std::filesystem::path& path, int fd) {
    struct stat target {};
    struct stat open {};
    return ::stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode) && ::fstat(fd, &open) == 0 &&
           open.st_dev == target.st_dev && open.st_ino == target.st_ino;
}

std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (leads_to(path, STDOUT_FILENO)) {
        return write_to_standard_output(bytes);
    }
    bool created = false;
    Descriptor file = open_for_writing(path, created);
    if (file.get() < 0) {
        return last_error();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return last_error();
    }
    // A pipe, a terminal or a device takes the bytes as they come.
    std::error_code error =
        S_ISREG(status.st_mode) ? fill_regular(file.get(), status.st_size, bytes) : write_all(file.get(), bytes);
    if (!error) {
        error = file.close();
    }
    if (error && created) {
        remove_created(path, status);
    }
    return error;
}

}  // namespace qmx::file_io
