#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

namespace qmx::testing {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;

    friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

// The process's log sink in tests: keeps every record for the test to inspect.
class LogCapture final : public log::Sink {
public:
    // Installs the capture as the process's sink on first use, with every level
    // enabled, and empties it.
    static LogCapture& start();

    void write(const log::Record& record) override;
    std::vector<CapturedRecord> records() const;
    // The records with this target, in order.
    std::vector<CapturedRecord> records(std::string_view target) const;
    // The messages of the records with this target, in order.
    std::vector<std::string> messages(std::string_view target) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace qmx::testing
