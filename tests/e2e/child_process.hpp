#pragma once

// A program run as a child process by an end-to-end test, with the standard
// output and error it wrote, checked as a user meets them.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/spawned_child.hpp"

namespace e2e {

// Variables to set in the child's environment; nullopt removes one.
using Environment = std::map<std::string, std::optional<std::string>>;

// Where the child's standard error goes: a file of its own, the same file as
// standard output, or a pseudo-terminal.
enum class Stderr { Own, WithStdout, Terminal };

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `argv` (the program's path first) with the test's environment as
    // `changes` alter it, as support::SpawnedChild starts a child. Its standard
    // output and error go to files "out" and "err" in `directory`.
    ChildProcess(std::vector<std::string> argv, const Environment& changes, Stderr stderr_to,
                 const std::filesystem::path& directory);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends a child that was not waited for (its test stopped early).
    ~ChildProcess();

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Sends `signal` to the child (see support::SpawnedChild::signal).
    bool signal(int signal) const { return child_ && child_->signal(signal); }
    // What the child has written on its own standard error so far.
    std::string err_so_far() const;
    // Waits for the child's end (see support::SpawnedChild::wait).
    Outcome wait();

private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    Stderr stderr_to_;
    int terminal_ = -1;
    std::unique_ptr<support::SpawnedChild> child_;
};

// Runs `argv` to its end.
Outcome run(std::vector<std::string> argv, const Environment& changes, Stderr stderr_to,
            const std::filesystem::path& directory);

std::string read_file(const std::filesystem::path& path);

}  // namespace e2e
