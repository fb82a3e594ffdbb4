// The QMX_LOG parser on any value: it always leaves at least one directive,
// ordered by prefix length; its warnings are whole lines of the known forms;
// no record passes above the maximum level; a value with more than one "/"
// leaves only the Error directive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx;
    const std::string_view spec(reinterpret_cast<const char*>(data), size);
    const cli::LogFilter filter = cli::LogFilter::parse(spec);
    const auto& directives = filter.directives();
    if (directives.empty() ||
        !std::is_sorted(directives.begin(), directives.end(),
                        [](const auto& a, const auto& b) { return a.prefix.size() < b.prefix.size(); })) {
        std::abort();
    }
    for (const auto& warning : filter.warnings()) {
        if (!warning.starts_with("warning: invalid logging spec '") &&
            !warning.starts_with("warning: invalid regex filter - ")) {
            std::abort();
        }
    }
    const std::string_view targets[] = {"qmx::device::dfu", "qmxcli", "", spec};
    for (const std::string_view target : targets) {
        for (const log::Level level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                                       log::Level::Trace}) {
            if (filter.allows(level, target) && static_cast<int>(level) > static_cast<int>(filter.max_level())) {
                std::abort();
            }
        }
    }
    if (std::count(spec.begin(), spec.end(), '/') > 1) {
        const bool only_error = directives.size() == 1 && directives[0] == cli::Directive{"", log::Level::Error};
        if (!only_error || filter.has_message_filter() || filter.warnings().size() != 1) {
            std::abort();
        }
    }
    (void)filter.matches(spec);
    return 0;
}
