#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/shell_signals.hpp"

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
    std::vector<char*> args;
    for (std::string& argument : argv) {
        args.push_back(argument.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const support::ShellSignals shell_signals;
    const int spawned = posix_spawn(&pid_, args[0], &actions, shell_signals.get(), args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << argv[0];
    if (spawned != 0) {
        pid_ = -1;
    }
    if (terminal_child_side >= 0) {
        close(terminal_child_side);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 || terminal_ >= 0) {
        wait();
    }
}

std::string ChildProcess::err_so_far() const { return read_file(err_path_); }

Outcome ChildProcess::wait() {
    Outcome result;
    if (terminal_ >= 0) {
        // The terminal reports EIO once the child, its last user, has gone.
        char buffer[256];
        for (ssize_t n; (n = read(terminal_, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                break;
            }
            result.err.append(buffer, static_cast<std::size_t>(n));
        }
        close(terminal_);
        terminal_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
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
