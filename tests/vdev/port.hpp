#pragma once

// What every virtual device node on the bus shares: its place in the mocked
// sysfs, the ioctl handler umockdev routes its node to, the clients that have
// it open, and whether it is still on the bus.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <umockdev.h>
}

#include "clock.hpp"

namespace vdev {

class Bus;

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
    // a remove event. Safe to call from a model while it handles a request.
    void leave();
    // Leaves, then after `delay` of bench time runs `come_back` (which plugs
    // whatever the device shows itself as next).
    void leave_and_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back);

    // Problems that would leak past the test: clients that still hold the node open,
    // and whatever the kind of node adds.
    virtual std::vector<std::string> leaks();

protected:
    Port(Bus& bus, std::string syspath, std::string devnode);
    // Connects the handler's signals and routes the node to it.
    void attach(UMockdevIoctlBase* handler);
    // Called with the port's lock held when the device leaves the bus, and when a
    // client closes the node.
    virtual void on_leave() {}
    virtual void on_client_vanished(UMockdevIoctlClient*) {}
    // Removes the node's records from sysfs, with remove events; the bus calls it
    // under its lock.
    virtual void remove_from_sysfs(UMockdevTestbed* testbed);
    // Stops routing the node to the handler; every port calls it in its destructor.
    void detach();

    mutable std::mutex mutex_;
    bool gone_ = false;
    std::set<UMockdevIoctlClient*> clients_;
    mutable std::condition_variable clients_changed_;

private:
    friend class Bus;
    static void client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    // Drops a client the port tracks; called with the lock held.
    void forget(UMockdevIoctlClient* client);
    // umockdev 0.17 marks a closed client as disconnected without emitting
    // client-vanished for it: the port finds those itself.
    void forget_disconnected();

    Bus& bus_;
    std::string syspath_;
    std::string devnode_;
    UMockdevIoctlBase* handler_ = nullptr;
};

}  // namespace vdev
