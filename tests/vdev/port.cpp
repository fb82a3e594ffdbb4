#include "port.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <fmt/format.h>

#include "bus.hpp"

namespace vdev {

Port::Port(Bus& bus, std::string syspath, std::string devnode)
    : bus_(bus), syspath_(std::move(syspath)), devnode_(std::move(devnode)) {}

Port::~Port() {
    for (UMockdevIoctlClient* client : clients_) {
        g_object_unref(client);
    }
}

void Port::attach(UMockdevIoctlBase* handler) {
    handler_ = handler;
    g_signal_connect(handler_, "client-connected", G_CALLBACK(client_connected), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(client_vanished), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus_.testbed(), devnode_.c_str(), handler_, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(fmt::format("cannot attach a handler to {}: {}", devnode_, message));
    }
}

void Port::detach() {
    if (handler_ == nullptr) {
        return;
    }
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(bus_.testbed(), devnode_.c_str(), &error);
    g_clear_error(&error);
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
    handler_ = nullptr;
}

void Port::client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* port = static_cast<Port*>(self);
    std::lock_guard lock(port->mutex_);
    // Held until the client vanishes: umockdev 0.17 does not always signal that,
    // and the leak check still asks the client whether it is connected.
    if (port->clients_.insert(client).second) {
        g_object_ref(client);
    }
}

void Port::client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* port = static_cast<Port*>(self);
    {
        std::lock_guard lock(port->mutex_);
        if (port->clients_.erase(client) == 0) {
            return;
        }
        port->on_client_vanished(client);
        g_object_unref(client);
    }
    port->clients_changed_.notify_all();
}

bool Port::on_bus() const {
    std::lock_guard lock(mutex_);
    return !gone_;
}

void Port::leave() {
    {
        std::lock_guard lock(mutex_);
        if (gone_) {
            return;
        }
        gone_ = true;
        on_leave();
    }
    bus_.remove_from_sysfs(*this);
}

void Port::leave_and_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back) {
    leave();
    bus_.after(delay, std::move(come_back));
}

void Port::remove_from_sysfs(UMockdevTestbed* testbed) {
    // The remove event reads the device's uevent file, so it goes out before the files go.
    umockdev_testbed_uevent(testbed, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath_.c_str());
}

std::vector<std::string> Port::leaks() const {
    // umockdev reports a closed descriptor from its worker thread shortly after
    // close() returns; a client still there after this long was never closed.
    constexpr auto close_grace = std::chrono::seconds(2);
    // umockdev 0.17 marks a closed client disconnected without always signalling
    // that it vanished, so clients are asked too.
    constexpr auto close_poll = std::chrono::milliseconds(10);
    const auto open_clients = [this] {
        return std::count_if(clients_.begin(), clients_.end(),
                             [](UMockdevIoctlClient* client) { return umockdev_ioctl_client_get_connected(client); });
    };
    const auto deadline = std::chrono::steady_clock::now() + close_grace;
    std::unique_lock lock(mutex_);
    while (open_clients() > 0 && std::chrono::steady_clock::now() < deadline) {
        clients_changed_.wait_for(lock, close_poll);
    }
    std::vector<std::string> out;
    if (const auto still_open = open_clients(); still_open > 0) {
        out.push_back(fmt::format("{}: {} handle(s) still open", devnode_, still_open));
    }
    return out;
}

}  // namespace vdev
