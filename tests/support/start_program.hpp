#pragma once

// Starting a program as a child process as a shell starts it (every signal at
// its default disposition, none blocked), that never outlives the thread that
// started it: the kernel sends it SIGKILL when that thread ends, however it
// ends (Ctrl-C, a kill from outside). A test process may ignore or block
// signals of its own (the bench ignores SIGPIPE); its children must not inherit
// that, or they would meet a world no user gives them.
//
// The parent-death signal follows the starting *thread*: start a child from a
// thread that lives as long as the child should (a test's main thread).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace support {

// One change to the child's descriptors before its program starts; they are
// made in order.
struct FileSetup {
    enum class Kind { WriteTo, Duplicate, Close };
    Kind kind;
    int descriptor;    // the child's descriptor set up, or closed
    int source = -1;   // Duplicate: the descriptor copied
    std::string path;  // WriteTo: the file, created (mode 0600) or emptied

    static FileSetup write_to(int descriptor, std::string path) { return {Kind::WriteTo, descriptor, -1, std::move(path)}; }
    static FileSetup duplicate(int source, int descriptor) { return {Kind::Duplicate, descriptor, source, {}}; }
    static FileSetup close(int descriptor) { return {Kind::Close, descriptor, -1, {}}; }
};

// Whether the child stays in its starter's process group or leads one of its
// own, which can then be ended with everything in it.
enum class ProcessGroup { Inherited, Own };

struct StartedProgram {
    pid_t pid = -1;
    // Refers to the child from its start on: opened before anything could
    // have reaped it, so it can never refer to another process.
    int pidfd = -1;
    int error = 0;  // why it could not be started: an errno, 0 once started
};

// A list of `texts` ending in a null pointer, as a program takes its
// arguments and environment; it points into `texts`, which must outlive it.
std::vector<char*> null_terminated(const std::vector<std::string>& texts);

// Where exec would find `program` on `search_path` (PATH's value, the C
// library's default when null): a name with a slash as it is; nullopt when no
// directory holds it.
std::optional<std::string> find_program(const std::string& program, const char* search_path);

// Starts `argv` (argv[0] found on this process's PATH, as execvp finds it) with
// `environment`, both lists ending in a null pointer. On success the caller
// owns the child and its pidfd; a program that could not be started has left
// no process behind.
StartedProgram start_program(char* const* argv, char* const* environment, ProcessGroup group,
                             const std::vector<FileSetup>& files = {});

}  // namespace support
