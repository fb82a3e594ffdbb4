#include "support/start_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace support {
namespace {

// What a child that could not run its program exits with, as a shell's.
constexpr int EXIT_NOT_STARTED = 127;
// Where exec looks when there is no PATH: the C library's default.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

// Between fork and exec only async-signal-safe calls, and the descriptors are
// changed by raw system calls: umockdev's preload library wraps open, close and
// write with locks that another thread may have held at the fork.
[[noreturn]] void fail_before_exec(int report) {
    const int error = errno;
    (void)!syscall(SYS_write, report, &error, sizeof error);
    _exit(EXIT_NOT_STARTED);
}

bool set_up(const FileSetup& file) {
    switch (file.kind) {
    case FileSetup::Kind::WriteTo: {
        const auto opened = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (opened < 0 || opened == file.descriptor) {
            return opened >= 0;
        }
        return syscall(SYS_dup3, opened, file.descriptor, 0) >= 0 && syscall(SYS_close, opened) == 0;
    }
    case FileSetup::Kind::Duplicate:
        // A descriptor duplicated onto itself stays open in the program.
        return file.source == file.descriptor ? syscall(SYS_fcntl, file.descriptor, F_SETFD, 0) == 0
                                              : syscall(SYS_dup3, file.source, file.descriptor, 0) >= 0;
    case FileSetup::Kind::Close:
        return syscall(SYS_close, file.descriptor) == 0;
    }
    return false;
}

// Every signal at its default disposition, then none blocked. A disposition
// that cannot be changed (SIGKILL, SIGSTOP, the C library's own signals) is
// left as it is.
void take_shell_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void become_program(const char* path, char* const* argv, char* const* environment, ProcessGroup group,
                                 const std::vector<FileSetup>& files, pid_t parent, int report) {
    if (group == ProcessGroup::Own && setpgid(0, 0) != 0) {
        fail_before_exec(report);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(EXIT_NOT_STARTED);  // the parent ended before the signal was asked for
    }
    for (const FileSetup& file : files) {
        if (!set_up(file)) {
            fail_before_exec(report);
        }
    }
    take_shell_signals();
    execve(path, argv, environment);
    fail_before_exec(report);
}

}  // namespace

std::vector<char*> null_terminated(const std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (const std::string& text : texts) {
        // exec takes the texts as char*, but never writes to them.
        list.push_back(const_cast<char*>(text.c_str()));
    }
    list.push_back(nullptr);
    return list;
}

std::optional<std::string> find_program(const std::string& program, const char* search_path) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string_view directories = search_path != nullptr ? search_path : DEFAULT_SEARCH_PATH;
    while (!program.empty()) {
        const std::size_t colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        // An empty entry is the working directory.
        const std::string candidate = std::string(directory.empty() ? "." : directory) + "/" + program;
        struct stat file {};
        if (stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        directories.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

StartedProgram start_program(char* const* argv, char* const* environment, ProcessGroup group,
                             const std::vector<FileSetup>& files) {
    StartedProgram started;
    // Found before the fork: the search allocates.
    const std::optional<std::string> path = find_program(argv[0], std::getenv("PATH"));
    if (!path) {
        started.error = ENOENT;
        return started;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        started.error = errno;
        return started;
    }
    // No handler of this process may run in the child before it has taken the
    // shell's signals.
    sigset_t every;
    sigset_t before;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &before);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        syscall(SYS_close, report[0]);
        become_program(path->c_str(), argv, environment, group, files, parent, report[1]);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        started.error = fork_error;
        return started;
    }
    // The child is ours and unreaped: its number is still its own.
    started.pidfd = pidfd_open(child, 0);
    int error = started.pidfd < 0 ? errno : 0;
    if (error != 0) {
        kill(child, SIGKILL);
    }
    ssize_t n = 0;
    int reported = 0;
    while ((n = read(report[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n > 0) {
        error = reported;
    }
    if (error == 0) {
        started.pid = child;
        return started;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (started.pidfd >= 0) {
        close(started.pidfd);
        started.pidfd = -1;
    }
    started.error = error;
    return started;
}

}  // namespace support
