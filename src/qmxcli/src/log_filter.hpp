#pragma once

// The console log's filter as QMX_LOG describes it: directives that give each
// module prefix its highest level, and an optional regular expression that a
// record's message must match.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace re2 {
class RE2;
}

namespace qmx::cli {

struct Directive {
    // A prefix of the targets it covers; empty covers every target.
    std::string prefix;
    log::Level level;

    friend bool operator==(const Directive&, const Directive&) = default;
};

class LogFilter {
public:
    // Reads a QMX_LOG value. Faulty parts are dropped, each with a warning line.
    static LogFilter parse(std::string_view spec);

    LogFilter(LogFilter&&) noexcept;
    LogFilter& operator=(LogFilter&&) noexcept;
    ~LogFilter();

    // Never empty; ordered by prefix length, shortest first, written order kept
    // among equal lengths.
    const std::vector<Directive>& directives() const noexcept { return directives_; }
    // The warnings for the parts that were dropped, each a whole line without
    // its line feed.
    const std::vector<std::string>& warnings() const noexcept { return warnings_; }
    bool has_message_filter() const noexcept { return message_filter_ != nullptr; }
    // The highest level of any directive.
    log::Level max_level() const noexcept;

    // Whether the directives let a record of `level` from `target` through.
    bool allows(log::Level level, std::string_view target) const noexcept;
    // Whether the message filter, if there is one, matches somewhere in the message.
    bool matches(std::string_view message) const;

private:
    LogFilter() = default;

    std::vector<Directive> directives_;
    std::vector<std::string> warnings_;
    std::unique_ptr<re2::RE2> message_filter_;
};

}  // namespace qmx::cli
