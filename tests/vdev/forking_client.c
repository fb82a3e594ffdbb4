// A threaded client that forks, run on the bench by the bench's own tests:
// one thread opens and closes /dev/null without pause while the main thread
// forks children one after another, each of which opens /dev/null once and
// ends. A child that has not ended after CHILD_DEADLINE_S is taken for hung.
//   forking_client FORKS open|closed
// With "closed" it closes its standard input, output and error first, and each
// child then checks that every standard descriptor it has open is /dev/null:
// the thread's file, or its own, and no number held for the thread's open. It reports on a copy of its
// standard output: "FORKS children ended" when all went well, what went wrong
// otherwise, and exits 0 or 1 accordingly.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

// Far more than a child needs on a loaded machine to open one file and end.
#define CHILD_DEADLINE_S 10
#define STANDARD_DESCRIPTORS 3

static int report = -1;
static atomic_bool stop;
static atomic_int opener_error;

static void* open_and_close(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            atomic_store(&opener_error, errno);
            return NULL;
        }
        close(file);
    }
    return NULL;
}

// In a child: 0 when every standard descriptor it has open is /dev/null.
static int standard_descriptors_are_dev_null(int fork_number) {
    for (int descriptor = 0; descriptor < STANDARD_DESCRIPTORS; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1) {
            continue;
        }
        char link[64] = "";
        char target[256] = "";
        snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length < 0 || strcmp(target, "/dev/null") != 0) {
            dprintf(report, "fork %d: the child has %s on standard descriptor %d\n", fork_number, target,
                    descriptor);
            return 1;
        }
    }
    return 0;
}

static void child(int fork_number, int check_standard) {
    const int file = open("/dev/null", O_RDONLY);
    if (file < 0) {
        dprintf(report, "fork %d: the child cannot open /dev/null: %s\n", fork_number, strerror(errno));
        _exit(1);
    }
    _exit(check_standard ? standard_descriptors_are_dev_null(fork_number) : 0);
}

// The child's status once it has ended, -1 when it has not by `deadline`.
// Takes no descriptor: a standard number this process leaves free stays free.
static int child_status_by(pid_t pid, const struct timespec* deadline) {
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left = {deadline->tv_sec - now.tv_sec, deadline->tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) {
            return -1;
        }
        sigtimedwait(&child_ended, NULL, &left);
    }
}

// 0 once the child has ended with status 0; kills it when it has not ended by the deadline.
static int wait_for_child(int fork_number, pid_t pid) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += CHILD_DEADLINE_S;
    const int status = child_status_by(pid, &deadline);
    if (status == -1) {
        // Not yet waited for, so the number is still this child's.
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        dprintf(report, "fork %d: the child had not ended after %d s\n", fork_number, CHILD_DEADLINE_S);
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintf(report, "fork %d: the child ended with status %#x\n", fork_number, (unsigned)status);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: forking_client FORKS open|closed\n");
        return 2;
    }
    const int forks = atoi(argv[1]);
    const int closed = strcmp(argv[2], "closed") == 0;
    report = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STANDARD_DESCRIPTORS);
    if (report < 0) {
        return 1;
    }
    if (closed) {
        for (int descriptor = 0; descriptor < STANDARD_DESCRIPTORS; ++descriptor) {
            close(descriptor);
        }
    }
    // Blocked in every thread, so that it waits for the main thread's sigtimedwait().
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_ended, NULL);
    pthread_t opener;
    if (pthread_create(&opener, NULL, open_and_close, NULL) != 0) {
        dprintf(report, "cannot start the thread\n");
        return 1;
    }
    int failed = 0;
    int forked = 0;
    for (; forked < forks && !failed; ++forked) {
        const pid_t pid = fork();
        if (pid == 0) {
            child(forked, closed);
        }
        if (pid < 0) {
            dprintf(report, "fork %d: %s\n", forked, strerror(errno));
            failed = 1;
        } else {
            failed = wait_for_child(forked, pid);
        }
    }
    atomic_store(&stop, 1);
    pthread_join(opener, NULL);
    if (atomic_load(&opener_error) != 0) {
        dprintf(report, "the thread cannot open /dev/null: %s\n", strerror(atomic_load(&opener_error)));
        failed = 1;
    }
    if (!failed) {
        dprintf(report, "%d children ended\n", forked);
    }
    return failed;
}
