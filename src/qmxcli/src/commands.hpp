#pragma once

// The runs of the subcommands: each is given the run's Context and the parse
// result, and gives nothing on success or the CliError that ends the run.

#include <optional>
#include <ostream>

#include "cli.hpp"
#include "cli_error.hpp"
#include "device/context.hpp"

namespace qmx::cli {

// Runs the chosen subcommand. Without one, or for a name that has no run, the
// usage text and a line feed go to `err` and the run succeeds.
std::optional<CliError> run_command(const Command& command, device::Context& context, std::ostream& err);

}  // namespace qmx::cli
