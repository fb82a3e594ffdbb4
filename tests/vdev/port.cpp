#include "port.hpp"

#include <chrono>
#include <condition_variable>
#include <vector>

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
    port->clients_.insert(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
}

void Port::client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* port = static_cast<Port*>(self);
    {
        std::lock_guard lock(port->mutex_);
        port->forget(client);
    }
    port->clients_changed_.notify_all();
}

void Port::forget(UMockdevIoctlClient* client) {
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        return;
    }
    on_client_vanished(client);
    clients_.erase(found);
    g_object_unref(client);
}

void Port::forget_disconnected() {
    std::vector<UMockdevIoctlClient*> disconnected;
    for (UMockdevIoctlClient* client : clients_) {
        gboolean connected = TRUE;
        g_object_get(client, "connected", &connected, nullptr);
        if (!connected) {
            disconnected.push_back(client);
        }
    }
    for (UMockdevIoctlClient* client : disconnected) {
        forget(client);
    }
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

std::vector<std::string> Port::leaks() {
    // umockdev notices a closed descriptor on its worker thread shortly after
    // close() returns; a client still there after this long was never closed.
    constexpr auto close_grace = std::chrono::seconds(2);
    constexpr auto recheck = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + close_grace;
    std::unique_lock lock(mutex_);
    for (;;) {
        forget_disconnected();
        if (clients_.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        clients_changed_.wait_for(lock, recheck);
    }
    std::vector<std::string> out;
    if (!clients_.empty()) {
        out.push_back(fmt::format("{}: {} handle(s) still open", devnode_, clients_.size()));
    }
    return out;
}

}  // namespace vdev
