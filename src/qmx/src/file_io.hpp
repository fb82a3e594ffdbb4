#pragma once

// Whole-file reads and writes for the deliverables' input and output files.
// An output file is written as a plain write writes it, with the kernel
// resolving its path under its own protections, and soundly: the room for the
// new bytes is taken before the old ones go, every failure is reported, and a
// file the write made but could not fill is removed.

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

// Whether `path` leads to the file open on the descriptor `fd` (the same
// device and inode): by the file's own name, another link to it, or its name
// through /dev/fd and /proc (/dev/stdout). A directory never does: it takes no
// data, and what holds a standard descriptor that was closed at the start is
// one. A path that leads nowhere does not either.
bool leads_to(const std::filesystem::path& path, int fd);

// Makes the file at `path` hold exactly `bytes`, as opening it to create or
// empty it and writing would: the kernel resolves the path (symbolic links,
// dangling or not, /proc descriptors, fs.protected_symlinks and
// fs.protected_regular), a file the user may not write and a directory are
// refused, a new file gets the permissions the umask allows, and a file that
// is there stays the same file, with its owner, mode, links and attributes.
// A regular file is emptied only once the file system has room for `bytes`, so
// a full disk or a quota leaves it as it was: the room is taken first, by
// fallocate, or, where the file system has none, by zeros written where the
// file reads as zeros without taking room (its holes, and past its end) and
// synced before any old byte changes. `bytes` longer than the file-size limit
// (RLIMIT_FSIZE) fail with "file too large" before any byte of the file
// changes, so no write meets that limit and SIGXFSZ is never raised, whatever
// its disposition. The file is then written, cut to the length of `bytes` and
// synced. That holds where the file system rewrites a file in place, with one
// exception: a file system that has no fallocate and does not tell where a
// file's holes are (SEEK_HOLE finds none) gets no room for the holes inside a
// sparse old file, so there a full disk or a quota can leave such a file partly
// rewritten. On a copy-on-write file system (btrfs, ZFS) rewriting the old
// bytes takes new room that no reservation covers, and there, as anywhere, an
// I/O error or a kill part way through the write leaves the file partly
// rewritten. A pipe, a terminal or a device just takes the bytes. A file this
// call made under `path` itself and could not fill is removed; one made through
// a dangling link is left as a plain write leaves it.
//
// A `path` that leads to standard output's own file (leads_to) is not opened:
// the bytes go through standard output, at its position and with its flags, as
// a program that writes its results there writes them, so that `>>` appends, a
// shell's group keeps its order and a socket takes them. No room is taken and
// nothing is cut there: what the file held before its position is the
// shell's, not the run's. `bytes` that would take a regular file past the
// file-size limit are refused before any is written; a regular file is synced
// after them.
std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace qmx::file_io
