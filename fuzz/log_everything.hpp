#pragma once

// Turns every log record on and discards it, so that a harness also runs the
// formatting of the records its parser writes, arguments and all, which stay
// unevaluated while logging is off.

#include "log.hpp"

namespace qmx::fuzz {

inline void log_everything() {
    struct Discard final : log::Sink {
        void write(const log::Record&) override {}
    };
    static Discard sink;
    log::set_sink(sink);
    log::set_max_level(log::Level::Trace);
}

}  // namespace qmx::fuzz
