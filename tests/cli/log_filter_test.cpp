/*
 * Checks LogFilter::parse against spec strings made of comma-separated directives (a target prefix
 * with an optional level, or a bare level), optionally followed by a slash and a regex applied to
 * messages. For each spec the tests compare the warnings produced, which probe records pass both
 * allows() and matches(), the highest level any directive enables, and the order the directives
 * are stored in. Invalid parts are dropped with a warning instead of failing the whole spec.
 */
#include "log_filter.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A small local record with a default message, so that most probes differ only by level and
// target.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message = "Connected to the device in BTM mode";
};

// The records every case is checked against: each level from the library, its
// sub-modules and the program.
const std::vector<Record>& probes() {
    // Built once: the three targets at each of the five levels give fifteen records, plus one
    // Debug record whose message differs, which lets the regex cases select it.
    static const std::vector<Record> records = [] {
        std::vector<Record> all;
        for (const std::string_view target : {"qmx::device", "qmx::device::dfu", "qmxcli"}) {
            for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
                all.push_back({level, target});
            }
        }
        all.push_back({Level::Debug, "qmxcli", "qmxcli v0.1.1"});
        return all;
    }();
    return records;
}

std::string describe(const Record& r) {
    return fmt::format("{} {}: {}", log::name(r.level), r.target, r.message);
}

std::vector<std::string> passing(const LogFilter& filter) {
    std::vector<std::string> passed;
    for (const Record& r : probes()) {
        // A record passes only when its level and target are allowed and its message also matches
        // the regex.
        if (filter.allows(r.level, r.target) && filter.matches(r.message)) {
            passed.push_back(describe(r));
        }
    }
    return passed;
}

// Every probe from the targets named, at most at `highest`.
std::vector<std::string> up_to(Level highest, std::vector<std::string_view> targets) {
    std::vector<std::string> passed;
    for (const Record& r : probes()) {
        const bool named = std::find(targets.begin(), targets.end(), r.target) != targets.end();
        // Levels compare by their integer order, with Error lowest, so "at most Info" keeps the
        // Error, Warn and Info records.
        if (named && static_cast<int>(r.level) <= static_cast<int>(highest)) {
            passed.push_back(describe(r));
        }
    }
    return passed;
}

const std::vector<std::string_view> EVERY_TARGET{"qmx::device", "qmx::device::dfu", "qmxcli"};

struct FilterCase {
    std::string spec;
    std::vector<std::string> warnings;
    std::vector<std::string> passed;
    Level max_level;
};

TEST(LogFilter, ValuesAgainstTheRecordsTheyLetThrough) {
    // A bare word that is not a level is read as a target prefix at Trace, so " debug" and "3"
    // pass nothing. An unreadable level drops its directive with a warning, and with nothing left
    // the filter falls back to Error. A bad regex warns but keeps the directives. For a repeated
    // prefix the later directive decides, while max_level takes the highest.
    const std::vector<FilterCase> cases = {
        {"info", {}, up_to(Level::Info, EVERY_TARGET), Level::Info},
        {"", {}, up_to(Level::Error, EVERY_TARGET), Level::Error},
        {"debug", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"DEBUG", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"dEbUg", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"qmx::device=trace", {}, up_to(Level::Trace, {"qmx::device", "qmx::device::dfu"}), Level::Trace},
        {"qmx=debug", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"info,qmx::device::dfu=off", {}, up_to(Level::Info, {"qmx::device", "qmxcli"}), Level::Info},
        {"qmx=verbose", {"warning: invalid logging spec 'verbose', ignoring it"}, up_to(Level::Error, EVERY_TARGET),
         Level::Error},
        {"a/b/c", {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"},
         up_to(Level::Error, EVERY_TARGET), Level::Error},
        {"debug/b/", {"warning: invalid logging spec 'debug/b/', ignoring it (too many '/'s)"},
         up_to(Level::Error, EVERY_TARGET), Level::Error},
        {"debug/(", {"warning: invalid regex filter - missing ): ("}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"trace/BTM", {},
         [] {
             // Every message but the version one contains "BTM", so only that record is removed.
             auto passed = up_to(Level::Trace, EVERY_TARGET);
             std::erase(passed, "DEBUG qmxcli: qmxcli v0.1.1");
             return passed;
         }(),
         Level::Trace},
        {"trace/^qmxcli v", {}, {"DEBUG qmxcli: qmxcli v0.1.1"}, Level::Trace},
        {"trace/", {}, up_to(Level::Trace, EVERY_TARGET), Level::Trace},
        {"trace/btm", {}, {}, Level::Trace},
        {" debug", {}, {}, Level::Trace},
        {"debug ", {}, {}, Level::Trace},
        {"x=debug=1", {"warning: invalid logging spec 'x=debug=1', ignoring it"}, up_to(Level::Error, EVERY_TARGET),
         Level::Error},
        {"qmx=info,qmx=debug", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"qmx=debug,qmx=info", {}, up_to(Level::Info, EVERY_TARGET), Level::Debug},
        // The longest prefix decides, whatever the order it was written in.
        {"qmx::device=off,qmx=trace", {}, up_to(Level::Trace, {"qmxcli"}), Level::Trace},
        {"qmx=trace,qmx::device=off", {}, up_to(Level::Trace, {"qmxcli"}), Level::Trace},
        {"qmxcli=warn,qmx::device::dfu=error,qmx::device=info", {},
         [] {
             auto passed = up_to(Level::Warn, {"qmxcli"});
             auto device = up_to(Level::Info, {"qmx::device"});
             auto dfu = up_to(Level::Error, {"qmx::device::dfu"});
             // Inserting dfu and then device at the front rebuilds the probe order of device, dfu,
             // qmxcli that passing() produces.
             passed.insert(passed.begin(), dfu.begin(), dfu.end());
             passed.insert(passed.begin(), device.begin(), device.end());
             return passed;
         }(),
         Level::Info},
        // The level text is trimmed of Unicode white space; the prefix is not.
        {"qmx= debug\t", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"qmx=\u3000debug\u2028", {}, up_to(Level::Debug, EVERY_TARGET), Level::Debug},
        {"qmx =debug", {}, {}, Level::Debug},
        {"qmx= ", {}, up_to(Level::Trace, EVERY_TARGET), Level::Trace},
        {"qmx=", {}, up_to(Level::Trace, EVERY_TARGET), Level::Trace},
        {"=warn", {}, up_to(Level::Warn, EVERY_TARGET), Level::Warn},
        {"qmx=de bug", {"warning: invalid logging spec 'de bug', ignoring it"}, up_to(Level::Error, EVERY_TARGET),
         Level::Error},
        // Numbers are not level names.
        {"3", {}, {}, Level::Trace},
        {"qmx=3", {"warning: invalid logging spec '3', ignoring it"}, up_to(Level::Error, EVERY_TARGET), Level::Error},
        {",,warn,,", {}, up_to(Level::Warn, EVERY_TARGET), Level::Warn},
        {"off", {}, {}, Level::Off},
        {"qmx::device", {}, up_to(Level::Trace, {"qmx::device", "qmx::device::dfu"}), Level::Trace},
        {"x=a=b,qmx=nope,warn/(",
         {"warning: invalid logging spec 'x=a=b', ignoring it", "warning: invalid logging spec 'nope', ignoring it",
          "warning: invalid regex filter - missing ): ("},
         up_to(Level::Warn, EVERY_TARGET), Level::Warn},
    };
    // The spec is printed with each failure so a failing case can be found in the table.
    for (const auto& c : cases) {
        const LogFilter filter = LogFilter::parse(c.spec);
        EXPECT_THAT(filter.warnings(), ElementsAreArray(c.warnings)) << "QMX_LOG=" << c.spec;
        EXPECT_THAT(passing(filter), ElementsAreArray(c.passed)) << "QMX_LOG=" << c.spec;
        EXPECT_EQ(filter.max_level(), c.max_level) << "QMX_LOG=" << c.spec;
    }
}

TEST(LogFilter, DirectivesAreSortedStablyByPrefixLength) {
    // The sort is stable by prefix length: the two empty prefixes keep their written order (debug
    // before off), the three-letter prefixes stay as abc, qmx, xyz, and qmx::device comes last.
    const LogFilter filter = LogFilter::parse("qmx::device=warn,abc=info,debug,qmx=error,xyz=trace,=off");
    EXPECT_THAT(filter.directives(),
                ElementsAre(Directive{"", Level::Debug}, Directive{"", Level::Off}, Directive{"abc", Level::Info},
                            Directive{"qmx", Level::Error}, Directive{"xyz", Level::Trace},
                            Directive{"qmx::device", Level::Warn}));
    EXPECT_FALSE(filter.has_message_filter());
}

TEST(LogFilter, NothingLeftBecomesOneErrorDirective) {
    // Each of these specs leaves no usable directive, whether it is empty, invalid or holds only a
    // message filter, so parse falls back to a single empty-prefix Error directive.
    for (const std::string spec : {"", ",", "x=y", "a/b/c", "/BTM"}) {
        EXPECT_THAT(LogFilter::parse(spec).directives(), ElementsAre(Directive{"", Level::Error})) << spec;
    }
    // The message filter is kept even when no directive survives.
    EXPECT_TRUE(LogFilter::parse("/BTM").has_message_filter());
    // An empty regex after the slash is accepted without a warning.
    EXPECT_THAT(LogFilter::parse("/").warnings(), IsEmpty());
}

TEST(LogFilter, TheMessageFilterIsUnicodeAwareAndCaseSensitive) {
    // The accented three-letter word takes five bytes, yet ".{3}" matches it, so the regex counts
    // characters rather than bytes.
    const LogFilter filter = LogFilter::parse("trace/^.{3}$");
    EXPECT_TRUE(filter.matches("\u00e9t\u00e9"));
    EXPECT_FALSE(filter.matches("\u00e9t\u00e9s"));
    // Matching is case-sensitive, so a lowercase pattern rejects the uppercase message.
    EXPECT_FALSE(LogFilter::parse("trace/btm").matches("BTM"));
    // With no regex given, every message matches.
    EXPECT_TRUE(LogFilter::parse("trace").matches("anything"));
}

}  // namespace
}  // namespace qmx::cli
