#pragma once

// What every virtual device node on the bus shares: its place in the mocked
// sysfs, the ioctl handler umockdev routes its node to, the clients that have
// it open, and whether it is still on the bus.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <umockdev.h>
}

#include "clock.hpp"

namespace vdev {

class Bus;

// How many descriptors of this process link to `target`, not counting `except`.
int descriptors_open_on(const std::string& target, int except = -1);

// Whether the file `client` stands for is still open: umockdev has not closed
// its connection, and the bench has not seen the client's end of it closed. A
// client that is not is about to vanish (see Port::attach).
bool client_connected(UMockdevIoctlClient* client);

// The first scripted fault that matches `request`, used up once it has hit its
// number of requests (a fault with `times` 0 never is).
template <typename Fault, typename Request>
std::optional<Fault> take_matching(std::vector<Fault>& faults, const Request& request) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!it->matches(request)) {
            continue;
        }
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0) {
            faults.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

class Port {
public:
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    virtual ~Port();

    Bus& bus() const { return bus_; }
    const std::string& syspath() const { return syspath_; }
    const std::string& devnode() const { return devnode_; }
    bool on_bus() const;

    // Leaves the bus as a device does when it restarts: every later request on
    // an open handle fails with ENODEV, and the node disappears from sysfs with
    // a remove event. Called by a model while it handles a request, it answers
    // first: the device leaves once that request has completed (a transfer when
    // the host reaps it), before the host learns of the completion, so the
    // host sees the answer and then a device that is gone.
    void leave();
    // Leaves, then after `delay` of bench time from leaving runs `come_back`
    // (which plugs whatever the device shows itself as next).
    void leave_and_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back);

    // Problems that would leak past the test: handles this process still holds on
    // the node, and whatever the kind of node adds.
    virtual std::vector<std::string> leaks() const;
    // How many descriptors of this process are open on the node.
    virtual int open_handles() const;

protected:
    // A leave asked for while a request was handled, held until it completes.
    struct Departure {
        qmx::clock::Duration return_delay{};
        std::function<void(Bus&)> come_back;  // empty: the device does not come back
    };

    // Marks the calling thread as handling a request of `port` for its lifetime:
    // a model's leave in that time becomes the request's departure.
    class Handling {
    public:
        explicit Handling(const Port& port);
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;
        ~Handling();

    private:
        const Port* outer_;
    };

    // What umockdev's loop may still reach of the port when the port has gone
    // (with the bus): work it runs later (the notice that a client came or
    // vanished, a deferred claim) holds the mutex while it uses the port, and
    // finds it null once the port is gone.
    struct Reachable {
        std::mutex mutex;
        Port* port = nullptr;
    };

    Port(Bus& bus, std::string syspath, std::string devnode);
    // The departure a model asked for during the request being handled, if any.
    std::optional<Departure> take_departure();
    // Leaves the bus now.
    void depart(Departure departure);
    // Routes the node to the handler, and has the handler tell of every client
    // whose connection goes away with its `client-vanished` signal (see
    // watch_client in port.cpp), which umockdev itself never emits.
    void attach(UMockdevIoctlBase* handler);
    // Has the handler call `on_client` with the port, while the port exists, for
    // every client its `signal` (client-connected, client-vanished) names.
    void on_client_signal(UMockdevIoctlBase* handler, const char* signal,
                          void (*on_client)(Port&, UMockdevIoctlClient*));
    // Called with the port's lock held when the device leaves the bus.
    virtual void on_leave() {}
    // Called once the node has gone from sysfs and its handler takes no new
    // clients: gives back what the appearance took besides the port's record.
    virtual void on_removed() {}
    // Removes the node's records from sysfs, with remove events; the bus calls it
    // under its lock.
    virtual void remove_from_sysfs(UMockdevTestbed* testbed);
    // Stops routing the node to the handler and leaves the port unreachable to
    // umockdev's loop; every port calls it first in its destructor.
    void detach();

    mutable std::mutex mutex_;
    bool gone_ = false;
    std::optional<Departure> departure_;
    std::shared_ptr<Reachable> reachable_;

private:
    friend class Bus;

    // Closes the node's socket, so that no client can open the node any more;
    // the clients that have it open keep their connections.
    void stop_listening();

    Bus& bus_;
    std::string syspath_;
    std::string devnode_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::atomic<bool> listening_{false};
};

}  // namespace vdev
