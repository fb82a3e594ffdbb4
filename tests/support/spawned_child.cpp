/*
 * Runs programs for tests. SpawnedChild starts one in a process group of its own with a pidfd. Its
 * wait() watches the pidfd, and optionally one output descriptor, under a single deadline, then
 * kills the group and reaps the child. PipedChild connects the child's stdin and stdout to pipes.
 * read_line reads one line within the same deadline. run_capturing_stdout runs a program to its
 * end and gives back its status and all it wrote to stdout.
 */
#include "support/spawned_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace support {
namespace {

// Reads what `output` has; false once it has reached its end (or, for a
// terminal, once its last writer has gone).
bool gather(int output, std::string& gathered) {
    // At most 4096 bytes a call. Data, EINTR and EAGAIN keep the descriptor watched; end of file
    // or any other error stops it.
    char buffer[4096];
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n > 0) {
        gathered.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

// A failed start is recorded as a non-fatal test failure; pid and pidfd are kept exactly as
// start_program gives them.
SpawnedChild::SpawnedChild(char* const* argv, char* const* environment, const std::vector<FileSetup>& files) {
    const StartedProgram started = start_program(argv, environment, ProcessGroup::Own, files);
    EXPECT_EQ(started.error, 0) << "cannot start " << argv[0] << ": " << std::strerror(started.error);
    pid_ = started.pid;
    pidfd_ = started.pidfd;
}

SpawnedChild::~SpawnedChild() {
    if (started()) {
        kill_group();
        wait();
    }
}

// Signalling through the pidfd reaches this child even if its pid number has been reused.
bool SpawnedChild::signal(int signal) const {
    return pidfd_ >= 0 && pidfd_send_signal(pidfd_, signal, nullptr, 0) == 0;
}

void SpawnedChild::kill_group() const {
    // The pid serves as the group id because the child was started as leader of a group of its
    // own.
    killpg(pid_, SIGKILL);
}

// Gives the exit status, or 128 plus the signal number when a signal ended the child, as a shell
// does: SIGKILL gives 137. Gives -1 if the child never started.
int SpawnedChild::wait(int output, std::string* gathered) {
    if (!started()) {
        return -1;
    }
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + CHILD_DEADLINE;
    std::string ignored;
    bool ended = false;
    bool output_open = output >= 0;
    // The loop goes on after the child ends while the output is open, so what the group wrote last
    // is still gathered.
    while (!ended || output_open) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "child " << pid_ << " did not end within " << CHILD_DEADLINE.count() << " s"
                          << (ended ? ": something it started kept its output open" : "");
            break;
        }
        // The pidfd is readable once the child has ended.
        pollfd watched[] = {{ended ? -1 : pidfd_, POLLIN, 0}, {output_open ? output : -1, POLLIN, 0}};
        // On EINTR the loop goes round again and works out the time left afresh.
        if (poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        if (watched[0].revents != 0) {
            ended = true;
            // Killing the group ends any program the child started that could keep the output
            // open.
            kill_group();
        }
        if (watched[1].revents != 0) {
            output_open = gather(output, gathered != nullptr ? *gathered : ignored);
        }
    }
    // Kills again in case the loop ended on the deadline or a poll error with the child still
    // running.
    kill_group();
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(reaped, pid_);
    close(pidfd_);
    // The reset makes started() false, so the destructor neither kills nor waits a second time.
    pid_ = -1;
    pidfd_ = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

PipedChild::PipedChild(const std::vector<std::string>& argv, char* const* environment) {
    // O_CLOEXEC keeps the pipe ends out of the child, except where the FileSetups put them on
    // stdin and stdout.
    if (pipe2(input_, O_CLOEXEC) != 0 || pipe2(output_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    // The temporary from null_terminated lives to the end of the full expression, so argv stays
    // valid for the whole start.
    process_ = std::make_unique<SpawnedChild>(
        null_terminated(argv).data(), environment,
        std::vector{FileSetup::duplicate(input_[0], STDIN_FILENO), FileSetup::duplicate(output_[1], STDOUT_FILENO)});
    // The parent closes the child's ends, so end_input() gives the child end of file and output_
    // ends once the child's side closes.
    close(std::exchange(input_[0], -1));
    close(std::exchange(output_[1], -1));
}

PipedChild::~PipedChild() {
    // The child is ended and reaped before the parent's pipe ends are closed.
    process_.reset();
    for (int descriptor : {input_[1], output_[0]}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
}

void PipedChild::end_input() {
    if (input_[1] >= 0) {
        close(std::exchange(input_[1], -1));
    }
}

// Reads one byte at a time so nothing after the newline is taken from the descriptor. On the
// deadline, end of file or an error, it gives back the partial line.
std::string read_line(int output) {
    const auto deadline = std::chrono::steady_clock::now() + CHILD_DEADLINE;
    std::string line;
    char c = 0;
    while (!line.ends_with('\n')) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{output, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            ADD_FAILURE() << "no line within " << CHILD_DEADLINE.count() << " s; got " << line;
            break;
        }
        // When poll fails, n is -1 and errno is still poll's own, so EINTR retries and any other
        // error stops.
        const ssize_t n = ready > 0 ? read(output, &c, 1) : -1;
        if (n == 1) {
            line += c;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return line;
}

Captured run_capturing_stdout(const std::vector<std::string>& argv, char* const* environment) {
    Captured run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    SpawnedChild child(null_terminated(argv).data(), environment, {FileSetup::duplicate(out[1], STDOUT_FILENO)});
    // The parent's copy of the write end must close, or out[0] would never reach end of file and
    // wait would run to the deadline.
    close(out[1]);
    run.status = child.wait(out[0], &run.out);
    close(out[0]);
    return run;
}

}  // namespace support
