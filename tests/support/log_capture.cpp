/*
 * Implements the test log sink: write() stores an owned copy of each record under a mutex, so
 * records written on any thread can be read from the test's thread. start() installs one static
 * capture for the whole process and empties it, so each test sees only its own records.
 */
#include "log_capture.hpp"

#include <stdexcept>

namespace qmx::testing {

LogCapture& LogCapture::start() {
    static LogCapture capture;
    // The static initialiser runs set_sink only once. If it failed, installed stays false and
    // every later start() throws too.
    static const bool installed = log::set_sink(capture);
    if (!installed) {
        throw std::logic_error("another log sink was installed before the capture");
    }
    // Raised on every call, so a test that lowered the level cannot hide records from the next
    // test.
    log::set_max_level(log::Level::Trace);
    capture.clear();
    return capture;
}

void LogCapture::write(const log::Record& record) {
    std::lock_guard lock(mutex_);
    // Target and message are copied into owned strings, so the stored record does not depend on
    // the Record passed in once write returns.
    records_.push_back(CapturedRecord{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can go through it while other threads keep writing.
    return records_;
}

std::vector<CapturedRecord> LogCapture::records(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedRecord> out;
    for (const auto& record : records_) {
        if (record.target == target) {
            out.push_back(record);
        }
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
        if (record.target == target) {
            out.push_back(record.message);
        }
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace qmx::testing
