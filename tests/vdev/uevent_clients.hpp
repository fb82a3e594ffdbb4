#pragma once

// umockdev's sender of uevents (in libumockdev) finds the event sockets of the
// testbed's clients in the testbed's root directory (uevent_socket_name.hpp),
// connects to each and sends it the uevent without blocking. It forgives a
// connection that is refused, a client that ended long ago, and aborts the
// process on any other failure, two of which the bench's clients cause as they
// come and go:
// - a client that ends after the sender has looked has taken its socket away
//   (ENOENT on connect) or closed it under the connection (ECONNREFUSED on
//   send): it has gone, and the uevent goes nowhere, as it would had the client
//   ended a moment sooner;
// - a client that has not yet read its earlier uevents, as on a loaded
//   machine, has no room for more (EAGAIN on send): the sender waits until it
//   reads, as the kernel's own bus gives every listener every uevent. A client
//   that reads nothing for CLIENT_ROOM_LIMIT misses the uevent.
// The bench's processes define connect() and sendmsg() (uevent_clients.cpp) to
// do so for the client event sockets of the testbeds registered here; every
// other call goes on unchanged.

#include <chrono>
#include <string>

namespace vdev {

inline constexpr std::chrono::seconds CLIENT_ROOM_LIMIT{10};

// Registers a testbed's root directory for the object's lifetime.
class UeventClients {
public:
    explicit UeventClients(std::string testbed_root);
    UeventClients(const UeventClients&) = delete;
    UeventClients& operator=(const UeventClients&) = delete;
    ~UeventClients();

private:
    std::string root_;
};

}  // namespace vdev
