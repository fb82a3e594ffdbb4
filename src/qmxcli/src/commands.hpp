#pragma once

// The runs of the subcommands: each is given the run's Context and the parse
// result, and gives nothing on success or the CliError that ends the run. A run
// checks its argument values and reads its input file before it opens the
// device, closes the device before it returns, and writes an output file only
// after the device operation and its restart succeeded.

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>

#include "cli.hpp"
#include "cli_error.hpp"
#include "device/context.hpp"

namespace qmx::cli {

// The buffer psread reads into: more words than one PS answer can carry.
inline constexpr std::size_t PSKEY_BUFFER_WORDS = 128;
// The pause between the attempts of `wait` to open the device.
inline constexpr std::chrono::milliseconds WAIT_PAUSE{1000};

// Writes a result whole on standard output: a command's result line, or the
// help or version text asked for. The result is what the user ran qmxcli for,
// so one that cannot be written fails the run with an IOError; a lost drawing
// of the bar or log record does not.
std::optional<CliError> print_result(std::string_view text);

// Runs the chosen subcommand. Its progress bar goes to `out`, which is standard
// output, or, where standard output carries the output file's data, to `err`,
// standard error, or nowhere (bar_descriptor); it is lost without a word when
// it cannot be written. Its result lines are written straight to standard
// output, whose failure to take them ends the run with an IOError. Without a
// subcommand, or for a name that has no run, the usage text and a line feed go
// to `err` and the run succeeds.
std::optional<CliError> run_command(const Command& command, device::Context& context, std::ostream& out,
                                    std::ostream& err);

}  // namespace qmx::cli
