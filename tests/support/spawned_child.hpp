#pragma once

// A child process of a test: started as a shell starts a program, in a process
// group of its own, and waited for until it ends, never past a deadline. It
// never outlives its test: what it leaves behind in its group ends with it.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// How long a test waits for a child before it kills it and fails: far beyond
// what any child of the suite takes, even on a loaded machine under the
// sanitizers, and within the test's own time limit.
inline constexpr std::chrono::seconds CHILD_DEADLINE{60};

class SpawnedChild {
public:
    // Starts the program `argv[0]` with `argv` and `environment` (lists ending
    // in a null pointer); `actions`, if given, set up its files.
    SpawnedChild(char* const* argv, char* const* environment, const posix_spawn_file_actions_t* actions = nullptr);
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;
    // Ends a child that was not waited for (its test stopped early) with its group.
    ~SpawnedChild();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until the child ends, appending what arrives on `output` (a pipe or
    // terminal the test reads; -1 for none) to `gathered` meanwhile. Once the
    // child has ended, kills what is left of its process group and gathers the
    // output to its end. Past CHILD_DEADLINE it kills the group and fails the
    // test. Gives the status as a shell gives it: the exit status, or 128 plus
    // the signal that ended the child; -1 for a child that never started.
    int wait(int output = -1, std::string* gathered = nullptr);

private:
    pid_t pid_ = -1;
};

// Reads `output` up to and with its next line feed, waiting for it at most
// CHILD_DEADLINE; what came before the end or the deadline if none comes.
std::string read_line(int output);

// A list of `texts` ending in a null pointer, as a program takes its
// arguments and environment; it points into `texts`, which must outlive it.
std::vector<char*> null_terminated(const std::vector<std::string>& texts);

struct Captured {
    int status = -1;  // as SpawnedChild::wait gives it
    std::string out;
};

// Runs `argv` to its end in `environment` and gathers its standard output.
Captured run_capturing_stdout(const std::vector<std::string>& argv, char* const* environment);

}  // namespace support
