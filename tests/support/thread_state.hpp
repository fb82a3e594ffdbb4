#pragma once

// What a thread of this process is doing, as the kernel shows it.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace support {

// Whether the thread `id` of this process is asleep, as a thread blocked on a
// lock or waiting in poll() is.
inline bool is_sleeping(pid_t id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string line{std::istreambuf_iterator<char>(stat), {}};
    // The state follows the command name, which is in parentheses.
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

}  // namespace support
