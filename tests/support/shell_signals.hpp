#pragma once

// Spawn attributes that start a program as a shell starts it: every signal at
// its default disposition and none blocked. A test process may ignore or block
// signals of its own (the bench ignores SIGPIPE); its children must not inherit
// that, or they would meet a world no user gives them.

#include <signal.h>
#include <spawn.h>

namespace support {

class ShellSignals {
public:
    ShellSignals() {
        posix_spawnattr_init(&attributes_);
        sigset_t every;
        sigfillset(&every);
        posix_spawnattr_setsigdefault(&attributes_, &every);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~ShellSignals() { posix_spawnattr_destroy(&attributes_); }
    ShellSignals(const ShellSignals&) = delete;
    ShellSignals& operator=(const ShellSignals&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace support
