#include "port.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <gio/gio.h>
#include <glib-unix.h>

#include <fmt/format.h>

#include "bus.hpp"

namespace vdev {
namespace {

// The port whose request this thread is handling, if any.
thread_local const Port* handled_port = nullptr;

// A client is a process's open file on a node: umockdev's preload library
// connects a socket to the testbed for each open, and the client's requests
// travel over it. The kernel ends what belongs to a file when the file is
// closed, and a process's files are closed when it dies, however it dies; the
// bench learns of that end from the socket. umockdev 0.17.16 falls short there
// in two ways:
// - it declares UMockdevIoctlBase's client-vanished signal but never emits it;
// - it closes a client's connection only when reading the client's next
//   request meets its end. A client that dies while the bench holds one of its
//   requests (a reap waiting, a deferred claim, or the request being answered:
//   most of a busy client's time goes there) is answered into a closed socket;
//   that write fails, umockdev stops reading the client and leaves the
//   connection open. The client then stays connected for good, what it owned on
//   the bench with it, and when its last reference goes umockdev complains:
//   "Destroying IoctlClient with open stream!".
// So the bench watches each client's socket through a descriptor of its own
// (which umockdev's closing its descriptor cannot hand to another file). Once
// the client's end is closed, and umockdev has had its turns to close its
// connection (it does when it was reading), the bench closes the connection if
// it is still open, and the handler emits client-vanished.

// A client's connection, which umockdev 0.17.16 keeps in the private part of its
// IoctlClient, right after the handler (umockdev_ioctl_client_get_connected reads
// it there). Reading it is sound only where the layout is known, so the build
// takes only the umockdev versions whose layout is (umockdev_layout.cmake): the
// checks below read what they check, and another layout could crash them
// rather than end the process as they mean to.
GIOStream* connection_of(UMockdevIoctlClient* client, UMockdevIoctlBase* handler) {
    struct Fields {
        UMockdevIoctlBase* handler;
        GIOStream* connection;
    };
    const auto* fields = reinterpret_cast<const Fields*>(client->priv);
    if (fields == nullptr || fields->handler != handler || !G_IS_SOCKET_CONNECTION(fields->connection) ||
        g_io_stream_is_closed(fields->connection) == umockdev_ioctl_client_get_connected(client)) {
        std::fprintf(stderr, "vdev: umockdev's IoctlClient is not laid out as in umockdev %s, which the bench was "
                             "configured with\n", VDEV_UMOCKDEV_VERSION);
        std::abort();
    }
    return fields->connection;
}

// The watch of one client, run on umockdev's worker thread.
struct ClientWatch {
    UMockdevIoctlBase* handler;  // held by the client
    UMockdevIoctlClient* client;  // a reference of the watch's own
    GIOStream* connection;        // held by the client
    int end;                      // the watch's own descriptor of the socket
    bool seen_closed = false;     // from then on the turn after umockdev's owns the watch

    ~ClientWatch() {
        close(end);
        g_object_unref(client);
    }
};

gboolean on_client_gone(gpointer data) {
    const auto& watch = *static_cast<const ClientWatch*>(data);
    if (!g_io_stream_is_closed(watch.connection)) {
        if (g_io_stream_has_pending(watch.connection)) {
            return G_SOURCE_CONTINUE;  // umockdev's own close, under way
        }
        g_io_stream_close(watch.connection, nullptr, nullptr);
    }
    g_signal_emit_by_name(watch.handler, "client-vanished", watch.client);
    return G_SOURCE_REMOVE;
}

// Set on a client once the bench has seen its end of the connection closed.
constexpr const char* END_CLOSED = "vdev-end-closed";

gboolean on_client_end_closed(gint, GIOCondition, gpointer data) {
    auto& watch = *static_cast<ClientWatch*>(data);
    watch.seen_closed = true;
    g_object_set_data(G_OBJECT(watch.client), END_CLOSED, GINT_TO_POINTER(1));
    // umockdev's turns of the loop run at the default priority: after them.
    GSource* turn = g_idle_source_new();
    g_source_set_priority(turn, G_PRIORITY_LOW);
    g_source_set_callback(turn, on_client_gone, data, [](gpointer owned) { delete static_cast<ClientWatch*>(owned); });
    g_source_attach(turn, g_main_context_get_thread_default());
    g_source_unref(turn);
    return G_SOURCE_REMOVE;
}

// Called on umockdev's worker thread as a client connects, before its first request.
void watch_client(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer) {
    GIOStream* connection = connection_of(client, handler);
    const int end = fcntl(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection))),
                          F_DUPFD_CLOEXEC, 0);
    if (end < 0) {
        std::fprintf(stderr, "vdev: cannot watch a client of %s: %s\n", umockdev_ioctl_client_get_devnode(client),
                     std::strerror(errno));
        std::abort();
    }
    auto* watch = new ClientWatch{handler, UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), connection, end};
    GSource* closed = g_unix_fd_source_new(end, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    // A watch still waiting when the testbed ends goes with umockdev's loop.
    g_source_set_callback(closed, G_SOURCE_FUNC(on_client_end_closed), watch, [](gpointer data) {
        if (!static_cast<ClientWatch*>(data)->seen_closed) {
            delete static_cast<ClientWatch*>(data);
        }
    });
    g_source_attach(closed, g_main_context_get_thread_default());
    g_source_unref(closed);
}

}  // namespace

int descriptors_open_on(const std::string& target, int except) {
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return 0;
    }
    const int own = dirfd(descriptors);
    int count = 0;
    while (const dirent* entry = readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own || fd == except) {
            continue;
        }
        char link[4096];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target) {
            ++count;
        }
    }
    closedir(descriptors);
    return count;
}

bool client_connected(UMockdevIoctlClient* client) {
    return umockdev_ioctl_client_get_connected(client) && g_object_get_data(G_OBJECT(client), END_CLOSED) == nullptr;
}

Port::Handling::Handling(const Port& port) : outer_(handled_port) { handled_port = &port; }

Port::Handling::~Handling() { handled_port = outer_; }

Port::Port(Bus& bus, std::string syspath, std::string devnode)
    : reachable_(std::make_shared<Reachable>()), bus_(bus), syspath_(std::move(syspath)), devnode_(std::move(devnode)) {
    reachable_->port = this;
}

Port::~Port() = default;

void Port::attach(UMockdevIoctlBase* handler) {
    handler_ = handler;
    g_signal_connect(handler_, "client-connected", G_CALLBACK(watch_client), nullptr);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus_.testbed(), devnode_.c_str(), handler_, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(fmt::format("cannot attach a handler to {}: {}", devnode_, message));
    }
    listening_ = true;
}

void Port::on_client_signal(UMockdevIoctlBase* handler, const char* signal,
                            void (*on_client)(Port&, UMockdevIoctlClient*)) {
    struct Callback {
        std::shared_ptr<Reachable> reachable;
        void (*on_client)(Port&, UMockdevIoctlClient*);
    };
    using Handler = void (*)(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer);
    const Handler call = [](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        const auto& callback = *static_cast<Callback*>(data);
        std::lock_guard lock(callback.reachable->mutex);
        if (callback.reachable->port != nullptr) {
            callback.on_client(*callback.reachable->port, client);
        }
    };
    // The handler lives as long as a client holds it, which may be longer than the port.
    g_signal_connect_data(
        handler, signal, G_CALLBACK(call), new Callback{reachable_, on_client},
        [](gpointer data, GClosure*) { delete static_cast<Callback*>(data); }, GConnectFlags{});
}

void Port::stop_listening() {
    if (!listening_.exchange(false)) {
        return;
    }
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(bus_.testbed(), devnode_.c_str(), &error);
    g_clear_error(&error);
}

void Port::detach() {
    {
        std::lock_guard lock(reachable_->mutex);
        reachable_->port = nullptr;
    }
    if (handler_ == nullptr) {
        return;
    }
    stop_listening();
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
    handler_ = nullptr;
}

bool Port::on_bus() const {
    std::lock_guard lock(mutex_);
    return !gone_;
}

void Port::leave() { leave_and_return({}, nullptr); }

void Port::leave_and_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back) {
    Departure departure{delay, std::move(come_back)};
    if (handled_port == this) {
        std::lock_guard lock(mutex_);
        if (!departure_) {
            departure_ = std::move(departure);
        }
        return;
    }
    depart(std::move(departure));
}

std::optional<Port::Departure> Port::take_departure() {
    std::lock_guard lock(mutex_);
    return std::exchange(departure_, std::nullopt);
}

void Port::depart(Departure departure) {
    {
        std::lock_guard lock(mutex_);
        if (gone_) {
            return;
        }
        gone_ = true;
        on_leave();
    }
    bus_.remove_from_sysfs(*this);
    stop_listening();
    on_removed();
    if (departure.come_back) {
        bus_.after(departure.return_delay, std::move(departure.come_back));
    }
}

void Port::remove_from_sysfs(UMockdevTestbed* testbed) {
    // The remove event reads the device's uevent file, so it goes out before the files go.
    umockdev_testbed_uevent(testbed, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath_.c_str());
}

int Port::open_handles() const {
    return descriptors_open_on(bus_.root() + devnode_);
}

std::vector<std::string> Port::leaks() const {
    std::vector<std::string> out;
    if (const int open = open_handles(); open > 0) {
        out.push_back(fmt::format("{}: {} handle(s) still open", devnode_, open));
    }
    return out;
}

}  // namespace vdev
