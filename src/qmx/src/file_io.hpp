#pragma once

// Whole-file reads and writes for the deliverables' input and output files.
// An output file ends as opening it to create or empty it, and writing it,
// would leave it, but soundly: the bytes go to a new file in the target's
// directory, which is synced and then renamed over the target, so a failure
// leaves the old file (or no file) in place. Where a rename would end
// otherwise than that plain write, the file is written in place instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace qmx::file_io {

// The most that read_file takes from one file: 1 GiB. The whole file is held in
// memory, and a file that never ends (/dev/zero, a pipe never closed) would
// otherwise take all there is. It leaves room to spare for the device's
// images: DSP memory is 4 MiB, and an external-flash image at most 256 MiB.
inline constexpr std::size_t MAX_READ_SIZE = std::size_t{1} << 30;

// Reads the whole file at `path` into `bytes`, replacing their contents. A file
// larger than `limit` gives "file too large" (a regular one by its size, before
// any byte is read), and one that the memory cannot hold "not enough memory".
// On failure `bytes` are left empty and their memory is given back.
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                          std::size_t limit = MAX_READ_SIZE);

// Writes all of `bytes` to the open descriptor `fd`, resuming after short
// writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

// Makes the file at `path` hold exactly `bytes`, as creating it, or emptying
// it when it exists, would: a new file gets the permissions the process's umask
// allows, a file that is there keeps its own, a file the user may not write is
// refused, and a symbolic link, dangling or not, leads to the file it names.
// On failure the file is as it was, except where it is written in place: a
// device or a pipe, a file with more than one name, and a file in a directory
// that does not let the user replace it are truncated, written and synced.
std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace qmx::file_io
