/*
 * Starts a program as a child process with an edited copy of the test's environment and its
 * standard output and error redirected, then waits for it and gathers its status and output. The
 * constructor builds the environment, picks how standard error is set up, and hands everything to
 * support::SpawnedChild. wait() collects the status, closes the terminal and reads the output
 * files. run() does both steps for a child that is simply run to its end.
 */
#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

// Reads in binary mode, so bytes such as \r and \0 come back unchanged.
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
        // The name is the text before the first '=', so "PATH=/bin" is matched as "PATH". Every
        // variable named in `changes` is dropped here: a nullopt removes it, and a value is added
        // again below.
        if (!changes.contains(variable.substr(0, variable.find('=')))) {
            environment.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }

    using support::FileSetup;
    std::vector<FileSetup> files{FileSetup::write_to(STDOUT_FILENO, out_path_)};
    int terminal_child_side = -1;
    switch (stderr_to) {
    case Stderr::Own:
        files.push_back(FileSetup::write_to(STDERR_FILENO, err_path_));
        break;
    case Stderr::WithStdout:
        files.push_back(FileSetup::duplicate(STDOUT_FILENO, STDERR_FILENO));
        break;
    case Stderr::Terminal:
        // The parent keeps the master side in terminal_. The child gets only its standard error on
        // the other side, since both original descriptors are closed in the child.
        EXPECT_EQ(openpty(&terminal_, &terminal_child_side, nullptr, nullptr, nullptr), 0);
        files.push_back(FileSetup::duplicate(terminal_child_side, STDERR_FILENO));
        files.push_back(FileSetup::close(terminal_child_side));
        files.push_back(FileSetup::close(terminal_));
        break;
    }
    child_ = std::make_unique<support::SpawnedChild>(support::null_terminated(argv).data(),
                                                     support::null_terminated(environment).data(), files);
    // The parent's copy of the child side is closed so that only the child still uses the
    // terminal.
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
        // Set to -1 so the destructor does not close the descriptor a second time.
        terminal_ = -1;
    }
    result.out = read_file(out_path_);
    // With WithStdout there is no err file, and err stays empty. With Terminal, err keeps what
    // wait gathered from the terminal.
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
