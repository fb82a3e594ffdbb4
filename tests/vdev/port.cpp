#include "port.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "bus.hpp"

namespace vdev {
namespace {

// The port whose request this thread is handling, if any.
thread_local const Port* handled_port = nullptr;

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

Port::Handling::Handling(const Port& port) : outer_(handled_port) { handled_port = &port; }

Port::Handling::~Handling() { handled_port = outer_; }

Port::Port(Bus& bus, std::string syspath, std::string devnode)
    : bus_(bus), syspath_(std::move(syspath)), devnode_(std::move(devnode)) {}

Port::~Port() = default;

void Port::attach(UMockdevIoctlBase* handler) {
    handler_ = handler;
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
