// The bench's own library for its client processes. The bench puts it into
// LD_PRELOAD just ahead of umockdev's preload library for every process it
// starts (Bus, prepare_environment), so that it stands between the program and
// umockdev's library, where it mends two things that library does to a client:
//
// - For each uevent netlink socket, umockdev's library makes a Unix socket and
//   binds it as "event<N>" in the testbed's root, N being its descriptor number,
//   after removing whatever has that name. A second client whose socket has the
//   same number takes the first one's name, and the first gets no uevent again.
//   Here that socket is bound as "event<N>-<pid>" instead: no two live
//   processes share a pid, and no process has two sockets on one number, so no
//   live client's name is another's (uevent_socket_name.hpp).
// - For every "/dev/..." path a program opens, umockdev's open() and fopen()
//   connect a socket of their own to the testbed once the file is open, and it
//   takes the lowest free descriptor number. A program started with two of its
//   standard descriptors closed, that opens /dev/null to hold them (as qmxcli
//   does), gets the first for its file and finds the second taken by
//   umockdev's socket, into which its output then goes. Here, while umockdev's
//   library opens such a path, the free standard descriptor numbers but the
//   lowest are held, so the file takes the number it would take without
//   umockdev, and the socket a number above the standard ones. Only an open
//   that finds a standard number free, or another thread holding some, waits
//   for the others.
// - A child forked while another thread holds a lock finds it held for good:
//   that thread is not in the child. umockdev's library holds a lock of its
//   own around every path it looks at, /dev/null too (trap_path_lock, which
//   umockdev 0.17.16 exports), and this library holds its own while it holds
//   standard numbers. So a fork waits until neither is held, and holds both
//   while it forks: the child finds them free, and finds no standard number
//   held for another thread's open.
//
// Built without the sanitizers and without the C++ runtime: it is loaded into
// every client, the shell and python3 too.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uevent_socket_name.hpp"

// glibc's open() for a constant flag argument without O_CREAT; its headers
// declare these only under _FORTIFY_SOURCE.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);

namespace {

// The definition the program would reach without this library: umockdev's.
template <typename Function>
class Next {
public:
    explicit constexpr Next(const char* name) : name_(name) {}

    Function* operator()() {
        Function* found = function_.load(std::memory_order_acquire);
        if (found == nullptr) {
            found = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name_));
            function_.store(found, std::memory_order_release);
        }
        return found;
    }

private:
    const char* name_;
    std::atomic<Function*> function_{nullptr};
};

constinit Next<int(int, const sockaddr*, socklen_t)> next_bind("bind");
constinit Next<int(const char*, int, ...)> next_open("open");
constinit Next<int(const char*, int, ...)> next_open64("open64");
constinit Next<int(const char*, int)> next_open_2("__open_2");
constinit Next<int(const char*, int)> next_open64_2("__open64_2");
constinit Next<FILE*(const char*, const char*)> next_fopen("fopen");
constinit Next<FILE*(const char*, const char*)> next_fopen64("fopen64");

// Whether `descriptor` is umockdev's stand-in for a uevent netlink socket: the
// program binds it to a netlink address, but it is a Unix socket.
bool is_uevent_stand_in(int descriptor, const sockaddr* address) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return address != nullptr && address->sa_family == AF_NETLINK &&
           getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

int bind_uevent_socket(int descriptor, const char* testbed_root) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%.*s%d%c%d", testbed_root,
                                     static_cast<int>(vdev::EVENT_SOCKET_PREFIX.size()),
                                     vdev::EVENT_SOCKET_PREFIX.data(), descriptor, vdev::EVENT_SOCKET_PID_SEPARATOR,
                                     static_cast<int>(getpid()));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A socket under this name is left by an ended process that had this pid,
    // or by this process's own socket that had this number.
    const int error_before = errno;
    unlink(address.sun_path);
    errno = error_before;
    // Straight to the kernel: umockdev's bind() would bind it as event<N>.
    return static_cast<int>(syscall(SYS_bind, descriptor, &address, sizeof address));
}

constexpr int STANDARD_DESCRIPTORS = 3;

// Opens of device paths that hold standard numbers wait for each other, and a
// fork waits for them.
pthread_mutex_t holding = PTHREAD_MUTEX_INITIALIZER;
// Odd while a thread holds standard numbers; changed only with `holding` locked.
std::atomic<unsigned> holds{0};

bool any_standard_free() {
    const int error_before = errno;
    bool free = false;
    for (int descriptor = 0; descriptor < STANDARD_DESCRIPTORS && !free; ++descriptor) {
        free = fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
    }
    errno = error_before;
    return free;
}

// Whether an open of a device path may need to hold standard numbers: one is
// free, or another thread's held numbers could have looked taken.
bool may_need_holding() {
    const unsigned before = holds.load();
    if (before % 2 != 0) {
        return true;
    }
    const bool free = any_standard_free();
    return free || holds.load() != before;
}

// Takes the lowest free descriptor number; -1 when none is left. By system
// call, past umockdev's library.
int take_lowest_free() { return static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/", O_PATH | O_CLOEXEC)); }

// Holds the free standard descriptor numbers but the lowest for its lifetime,
// when umockdev's library is to open `path` and connect its socket.
class StandardNumbersHeld {
public:
    explicit StandardNumbersHeld(const char* path) {
        if (path == nullptr || std::strncmp(path, "/dev/", 5) != 0 || !may_need_holding()) {
            return;
        }
        // Its own signal handler's open in this thread would wait for itself.
        sigset_t every;
        sigfillset(&every);
        pthread_sigmask(SIG_SETMASK, &every, &signals_before_);
        pthread_mutex_lock(&holding);
        locked_ = true;
        // Looked at again with the lock held: another thread's held numbers are not free.
        if (!any_standard_free()) {
            release();
            return;
        }
        const int error_before = errno;
        holds.fetch_add(1);
        marked_ = true;
        int lowest = -1;
        for (int taken = take_lowest_free(); taken >= 0; taken = take_lowest_free()) {
            if (taken >= STANDARD_DESCRIPTORS) {
                syscall(SYS_close, taken);
                break;
            }
            if (lowest < 0) {
                lowest = taken;
            } else {
                held_[count_++] = taken;
            }
        }
        // Free again for the file.
        if (lowest >= 0) {
            syscall(SYS_close, lowest);
        }
        errno = error_before;
    }
    StandardNumbersHeld(const StandardNumbersHeld&) = delete;
    StandardNumbersHeld& operator=(const StandardNumbersHeld&) = delete;
    ~StandardNumbersHeld() { release(); }

private:
    void release() {
        if (!locked_) {
            return;
        }
        const int error_before = errno;
        for (int i = 0; i < count_; ++i) {
            syscall(SYS_close, held_[i]);
        }
        count_ = 0;
        if (marked_) {
            holds.fetch_add(1);
            marked_ = false;
        }
        locked_ = false;
        pthread_mutex_unlock(&holding);
        pthread_sigmask(SIG_SETMASK, &signals_before_, nullptr);
        errno = error_before;
    }

    bool locked_ = false;
    bool marked_ = false;  // `holds` made odd
    sigset_t signals_before_{};
    int held_[STANDARD_DESCRIPTORS] = {};
    int count_ = 0;
};

// umockdev's lock around the paths it looks at, when its library has one.
pthread_mutex_t* umockdev_paths = nullptr;
// The forking thread's signal mask, kept with the locks held.
sigset_t signals_before_fork;

void before_fork() {
    // A signal handler of this thread's that opens a device path would wait for itself.
    sigset_t every;
    sigfillset(&every);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &every, &before);
    // In the order an open takes them.
    pthread_mutex_lock(&holding);
    if (umockdev_paths != nullptr) {
        pthread_mutex_lock(umockdev_paths);
    }
    signals_before_fork = before;
}

// In the parent and in the child alike.
void after_fork() {
    const sigset_t before = signals_before_fork;
    if (umockdev_paths != nullptr) {
        pthread_mutex_unlock(umockdev_paths);
    }
    pthread_mutex_unlock(&holding);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

__attribute__((constructor)) void make_forks_wait() {
    umockdev_paths = static_cast<pthread_mutex_t*>(dlsym(RTLD_NEXT, "trap_path_lock"));
    pthread_atfork(before_fork, after_fork, after_fork);
}

template <typename Function, typename... Arguments>
auto open_holding(Next<Function>& next, const char* path, Arguments... arguments) {
    const StandardNumbersHeld held(path);
    return next()(path, arguments...);
}

// The mode argument of open(), which is there only for a file it may create.
mode_t mode_argument(int flags, va_list arguments) {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

#define VISIBLE __attribute__((visibility("default")))

extern "C" VISIBLE int bind(int descriptor, const sockaddr* address, socklen_t length) {
    const char* testbed_root = std::getenv("UMOCKDEV_DIR");
    if (testbed_root != nullptr && is_uevent_stand_in(descriptor, address)) {
        return bind_uevent_socket(descriptor, testbed_root);
    }
    return next_bind()(descriptor, address, length);
}

extern "C" VISIBLE int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_holding(next_open, path, flags, mode);
}

extern "C" VISIBLE int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_holding(next_open64, path, flags, mode);
}

extern "C" VISIBLE int __open_2(const char* path, int flags) { return open_holding(next_open_2, path, flags); }

extern "C" VISIBLE int __open64_2(const char* path, int flags) { return open_holding(next_open64_2, path, flags); }

extern "C" VISIBLE FILE* fopen(const char* path, const char* mode) { return open_holding(next_fopen, path, mode); }

extern "C" VISIBLE FILE* fopen64(const char* path, const char* mode) { return open_holding(next_fopen64, path, mode); }
