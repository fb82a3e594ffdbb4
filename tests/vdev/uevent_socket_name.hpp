#pragma once

// The names of the clients' uevent sockets in a testbed's root directory.
// umockdev's preload library names a client's socket "event<N>" after its
// descriptor number N; the bench's own client library (client_preload.cpp)
// names it "event<N>-<pid>", so that no two live clients share one. umockdev's
// sender finds both ("event[0-9]*").
//
// Header-only: the client library takes nothing from the C++ runtime.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vdev {

inline constexpr std::string_view EVENT_SOCKET_PREFIX = "event";
inline constexpr char EVENT_SOCKET_PID_SEPARATOR = '-';

// Whether `name` is a client's uevent socket: "event<N>" or "event<N>-<pid>".
inline bool is_event_socket_name(std::string_view name) {
    if (!name.starts_with(EVENT_SOCKET_PREFIX)) {
        return false;
    }
    name.remove_prefix(EVENT_SOCKET_PREFIX.size());
    const auto is_number = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const std::size_t separator = name.find(EVENT_SOCKET_PID_SEPARATOR);
    return separator == std::string_view::npos ? is_number(name)
                                               : is_number(name.substr(0, separator)) &&
                                                     is_number(name.substr(separator + 1));
}

}  // namespace vdev
