#pragma once

// Starting a program as a shell starts it: every signal at its default
// disposition and none blocked. A test process may ignore or block signals of
// its own (the bench ignores SIGPIPE); its children must not inherit that, or
// they would meet a world no user gives them.

#include <signal.h>
#include <spawn.h>

namespace support {

// Spawn attributes that start a program so.
class ShellSignals {
public:
    // Whether the program stays in the spawner's process group or leads one of
    // its own, which can then be ended with everything in it.
    enum class Group { Inherited, Own };

    explicit ShellSignals(Group group = Group::Inherited) {
        posix_spawnattr_init(&attributes_);
        sigset_t every;
        sigfillset(&every);
        posix_spawnattr_setsigdefault(&attributes_, &every);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (group == Group::Own) {
            posix_spawnattr_setpgroup(&attributes_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~ShellSignals() { posix_spawnattr_destroy(&attributes_); }
    ShellSignals(const ShellSignals&) = delete;
    ShellSignals& operator=(const ShellSignals&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The same for a child between fork and exec, which may call only
// async-signal-safe functions. A disposition that cannot be changed (SIGKILL,
// SIGSTOP, the C library's own signals) is left as it is.
inline void take_shell_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace support
