/*
 * Turns a QMX_LOG value of the form directives[/regex] into a LogFilter, then answers, record by
 * record, whether each one passes. parse collects directives and warning lines, adds a catch-all
 * error directive when none survive, and sorts the directives by prefix length. allows depends on
 * that order: scanning from the back, it meets the longest fitting prefix first. matches applies
 * the optional regular expression on its own.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "text.hpp"

namespace qmx::cli {
namespace {

// Always yields at least one piece: "" gives one empty piece, and "a,,b" gives a, an empty piece,
// then b, which is why parse skips empty items.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

// Texts of unequal length never match, and only A to Z are folded.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<log::Level> level_named(std::string_view name) {
    static constexpr std::array levels{log::Level::Off, log::Level::Error, log::Level::Warn,
                                       log::Level::Info, log::Level::Debug, log::Level::Trace};
    for (const log::Level level : levels) {
        if (equal_ignoring_ascii_case(name, log::name(level))) {
            return level;
        }
    }
    return std::nullopt;
}

std::string invalid_spec(std::string_view part) {
    return fmt::format("warning: invalid logging spec '{}', ignoring it", part);
}

}  // namespace

// Defaulted here because the header only forward-declares RE2, and std::unique_ptr needs the
// complete type to destroy it.
LogFilter::LogFilter(LogFilter&&) noexcept = default;
LogFilter& LogFilter::operator=(LogFilter&&) noexcept = default;
LogFilter::~LogFilter() = default;

LogFilter LogFilter::parse(std::string_view spec) {
    LogFilter filter;
    // Two or more '/' void the whole spec, so only the default directive added below remains.
    const std::vector<std::string_view> pieces = split(spec, '/');
    if (pieces.size() > 2) {
        filter.warnings_.push_back(
            fmt::format("warning: invalid logging spec '{}', ignoring it (too many '/'s)", spec));
    } else {
        for (const std::string_view item : split(pieces[0], ',')) {
            if (item.empty()) {
                continue;
            }
            const std::vector<std::string_view> parts = split(item, '=');
            // A bare word that names a level applies to every target ("info" gives {"", Info});
            // any other bare word is a prefix allowed up to Trace ("net" gives {"net", Trace}).
            if (parts.size() == 1) {
                if (const auto level = level_named(item)) {
                    filter.directives_.push_back({"", *level});
                } else {
                    filter.directives_.push_back({std::string(item), log::Level::Trace});
                }
            } else if (parts.size() == 2) {
                // Only the level side is trimmed. "net=" allows Trace, and an unknown level drops
                // the item with a warning that names the level text.
                const std::string_view level_text = text::trim_white_space(parts[1]);
                if (level_text.empty()) {
                    filter.directives_.push_back({std::string(parts[0]), log::Level::Trace});
                } else if (const auto level = level_named(level_text)) {
                    filter.directives_.push_back({std::string(parts[0]), *level});
                } else {
                    filter.warnings_.push_back(invalid_spec(level_text));
                }
            } else {
                filter.warnings_.push_back(invalid_spec(item));
            }
        }
        if (pieces.size() == 2) {
            RE2::Options options;
            // A compile error reaches the user only as the warning line below.
            options.set_log_errors(false);
            auto expression = std::make_unique<RE2>(pieces[1], options);
            if (expression->ok()) {
                filter.message_filter_ = std::move(expression);
            } else {
                filter.warnings_.push_back(fmt::format("warning: invalid regex filter - {}", expression->error()));
            }
        }
    }
    // Keeps the directives non-empty, which max_level relies on when it dereferences its result.
    if (filter.directives_.empty()) {
        filter.directives_.push_back({"", log::Level::Error});
    }
    // The sort is stable, so with "net=warn,net=debug" the later debug directive sits last and
    // wins in allows' reverse scan.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() < b.prefix.size(); });
    return filter;
}

log::Level LogFilter::max_level() const noexcept {
    const auto highest =
        std::max_element(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
            return static_cast<int>(a.level) < static_cast<int>(b.level);
        });
    return highest->level;
}

bool LogFilter::allows(log::Level level, std::string_view target) const noexcept {
    for (auto directive = directives_.rbegin(); directive != directives_.rend(); ++directive) {
        // A plain prefix test: "net" also covers "network", and the empty prefix covers every
        // target.
        if (target.starts_with(directive->prefix)) {
            return static_cast<int>(level) <= static_cast<int>(directive->level);
        }
    }
    // Reached only when no directive's prefix fits the target, as with spec "net" and target
    // "disk".
    return false;
}

bool LogFilter::matches(std::string_view message) const {
    return message_filter_ == nullptr || RE2::PartialMatch(message, *message_filter_);
}

}  // namespace qmx::cli
