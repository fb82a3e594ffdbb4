#pragma once

// A child process of a test: started as a shell starts a program, in a process
// group of its own, and waited for until it ends, never past a deadline. It
// never outlives its test: what it leaves behind in its group ends with it, and
// should the test end first, however it ends, the kernel ends the child (see
// start_program.hpp: start it from the test's own thread).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/start_program.hpp"

namespace support {

// How long a test waits for a child before it kills it and fails: far beyond
// what any child of the suite takes, even on a loaded machine under the
// sanitizers, and within the test's own time limit.
inline constexpr std::chrono::seconds CHILD_DEADLINE{60};

class SpawnedChild {
public:
    // Starts the program `argv[0]` (found on PATH) with `argv` and `environment`
    // (lists ending in a null pointer), with its files set up as `files` say.
    SpawnedChild(char* const* argv, char* const* environment, const std::vector<FileSetup>& files = {});
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;
    // Ends a child that was not waited for (its test stopped early) with its group.
    ~SpawnedChild();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends `signal` to the child through its pidfd: never to another process,
    // even once the child has ended. False when it could not be sent.
    bool signal(int signal) const;

    // Waits until the child ends, appending what arrives on `output` (a pipe or
    // terminal the test reads; -1 for none) to `gathered` meanwhile. Once the
    // child has ended, kills what is left of its process group and gathers the
    // output to its end. Past CHILD_DEADLINE it kills the group and fails the
    // test. Gives the status as a shell gives it: the exit status, or 128 plus
    // the signal that ended the child; -1 for a child that never started.
    int wait(int output = -1, std::string* gathered = nullptr);

private:
    // Ends the child's process group, which has no pidfd. Sound while the
    // child, the group's leader, is unreaped: until then its number, and so
    // the group's, cannot be taken by another process.
    void kill_group() const;

    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// A child run as `argv` in `environment`, whose standard input and output are
// pipes the test holds.
class PipedChild {
public:
    PipedChild(const std::vector<std::string>& argv, char* const* environment);
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild();

    SpawnedChild& process() { return *process_; }
    // The test's end of the child's standard output.
    int output() const { return output_[0]; }
    // Ends the child's standard input.
    void end_input();

private:
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    std::unique_ptr<SpawnedChild> process_;
};

// Reads `output` up to and with its next line feed, waiting for it at most
// CHILD_DEADLINE; what came before the end or the deadline if none comes.
std::string read_line(int output);

struct Captured {
    int status = -1;  // as SpawnedChild::wait gives it
    std::string out;
};

// Runs `argv` to its end in `environment` and gathers its standard output.
Captured run_capturing_stdout(const std::vector<std::string>& argv, char* const* environment);

}  // namespace support
