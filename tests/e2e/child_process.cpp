#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const Environment& changes, Stderr stderr_to,
                           const std::filesystem::path& directory)
    : out_path_(directory / "out"), err_path_(directory / "err"), stderr_to_(stderr_to) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (!changes.contains(variable.substr(0, variable.find('=')))) {
            environment.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int terminal_child_side = -1;
    switch (stderr_to) {
    case Stderr::Own:
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        break;
    case Stderr::WithStdout:
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        break;
    case Stderr::Terminal:
        EXPECT_EQ(openpty(&terminal_, &terminal_child_side, nullptr, nullptr, nullptr), 0);
        posix_spawn_file_actions_adddup2(&actions, terminal_child_side, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, terminal_child_side);
        posix_spawn_file_actions_addclose(&actions, terminal_);
        break;
    }
    child_ = std::make_unique<support::SpawnedChild>(support::null_terminated(argv).data(),
                                                     support::null_terminated(environment).data(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (terminal_child_side >= 0) {
        close(terminal_child_side);
    }
}

ChildProcess::~ChildProcess() {
    child_.reset();
    if (terminal_ >= 0) {
        close(terminal_);
    }
}

std::string ChildProcess::err_so_far() const { return read_file(err_path_); }

Outcome ChildProcess::wait() {
    Outcome result;
    // A terminal reports the end of its output once the child, its last user, has gone.
    result.status = child_->wait(terminal_, &result.err);
    if (terminal_ >= 0) {
        close(terminal_);
        terminal_ = -1;
    }
    result.out = read_file(out_path_);
    if (stderr_to_ == Stderr::Own) {
        result.err = read_file(err_path_);
    }
    return result;
}

Outcome run(std::vector<std::string> argv, const Environment& changes, Stderr stderr_to,
            const std::filesystem::path& directory) {
    return ChildProcess(std::move(argv), changes, stderr_to, directory).wait();
}

}  // namespace e2e
