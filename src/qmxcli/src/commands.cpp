#include "commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qmx::cli {
namespace {

using Run = std::optional<CliError> (*)(const Command& command, device::Context& context);

struct SubcommandRun {
    std::string_view name;
    Run run;
};

// The subcommands that have a run, by name. A subcommand of the grammar that
// is missing here leads to the usage text, as no subcommand does.
constexpr std::array<SubcommandRun, 0> RUNS{};

}  // namespace

std::optional<CliError> run_command(const Command& command, device::Context& context, std::ostream& err) {
    const auto chosen = std::find_if(RUNS.begin(), RUNS.end(),
                                     [&](const SubcommandRun& entry) { return command.subcommand == entry.name; });
    if (chosen == RUNS.end()) {
        err << command.usage << '\n';
        return std::nullopt;
    }
    return chosen->run(command, context);
}

}  // namespace qmx::cli
