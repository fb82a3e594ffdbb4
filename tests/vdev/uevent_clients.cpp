#include "uevent_clients.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "uevent_socket_name.hpp"

extern "C" {
// A sanitizer's runtime in the executable defines its own connect() or
// sendmsg(), which the definitions below replace; the calls then go on through
// the sanitizer's interceptor, as they would without them.
int __interceptor_connect(int, const sockaddr*, socklen_t) __attribute__((weak));
ssize_t __interceptor_sendmsg(int, const msghdr*, int) __attribute__((weak));
}

namespace vdev {
namespace {

std::mutex roots_mutex;

std::set<std::string>& roots() {
    static std::set<std::string> registered;
    return registered;
}

// Whether `address` is the event socket of a client of a registered testbed.
bool is_client_event_socket(const sockaddr* address, socklen_t length) {
    constexpr std::size_t path_offset = offsetof(sockaddr_un, sun_path);
    if (address == nullptr || length <= path_offset || address->sa_family != AF_UNIX) {
        return false;
    }
    const char* path_start = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
    const std::string_view path(path_start, strnlen(path_start, length - path_offset));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    if (!is_event_socket_name(path.substr(slash + 1))) {
        return false;
    }
    std::lock_guard lock(roots_mutex);
    return roots().contains(std::string(path.substr(0, slash)));
}

// The sender connects to a client's socket and sends to it next, on the same
// thread: what its connect found is kept here for its send.
struct UeventSend {
    int descriptor = -1;
    bool client_gone = false;
};
thread_local UeventSend uevent_send;

template <typename Function>
Function* next_definition(Function* interceptor, const char* name) {
    return interceptor != nullptr ? interceptor : reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// Whether the client connected to `descriptor` has room for a uevent before `deadline`.
bool room_comes(int descriptor, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd writable{descriptor, POLLOUT, 0};
        const int ready = poll(&writable, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

ssize_t length_of(const msghdr* message) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i) {
        total += message->msg_iov[i].iov_len;
    }
    return static_cast<ssize_t>(total);
}

}  // namespace

UeventClients::UeventClients(std::string testbed_root) : root_(std::move(testbed_root)) {
    std::lock_guard lock(roots_mutex);
    roots().insert(root_);
}

UeventClients::~UeventClients() {
    std::lock_guard lock(roots_mutex);
    roots().erase(root_);
}

}  // namespace vdev

// Visible outside the executable, whatever the build's default, so that
// libumockdev's calls bind to them.
extern "C" __attribute__((visibility("default"))) int connect(int descriptor, const sockaddr* address, socklen_t length) {
    static auto* const next = vdev::next_definition(__interceptor_connect, "connect");
    if (!vdev::is_client_event_socket(address, length)) {
        return next(descriptor, address, length);
    }
    const int error_before = errno;
    const int connected = next(descriptor, address, length);
    if (connected != 0 && errno != ENOENT) {
        return connected;
    }
    // A vanished socket is a client that has ended since the sender looked.
    vdev::uevent_send = {descriptor, connected != 0};
    errno = error_before;
    return 0;
}

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int descriptor, const msghdr* message, int flags) {
    static auto* const next = vdev::next_definition(__interceptor_sendmsg, "sendmsg");
    if (descriptor < 0 || descriptor != vdev::uevent_send.descriptor) {
        return next(descriptor, message, flags);
    }
    const int error_before = errno;
    if (!std::exchange(vdev::uevent_send, {}).client_gone) {
        const auto deadline = std::chrono::steady_clock::now() + vdev::CLIENT_ROOM_LIMIT;
        ssize_t sent = 0;
        while ((sent = next(descriptor, message, flags)) < 0 && errno == EAGAIN &&
               vdev::room_comes(descriptor, deadline)) {
        }
        if (sent >= 0 || (errno != ECONNREFUSED && errno != EAGAIN)) {
            return sent;
        }
        if (errno == EAGAIN) {
            std::fprintf(stderr, "vdev: a uevent client read nothing for %lld s and misses a uevent\n",
                         static_cast<long long>(vdev::CLIENT_ROOM_LIMIT.count()));
        }
    }
    errno = error_before;
    return vdev::length_of(message);
}
