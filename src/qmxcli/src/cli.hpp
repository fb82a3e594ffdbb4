#pragma once

// The command line of qmxcli: the program, its eleven subcommands and their
// arguments as declared to the parser, and the parse result the run reads.

#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qmx::cli {

inline constexpr std::string_view PROGRAM_NAME = "qmxcli";
inline constexpr std::string_view VERSION = "0.1.1";
inline constexpr std::string_view ABOUT = "Palvex Firmware Updater CLI";
inline constexpr std::string_view AUTHOR = "Written by the qmx developers";
// The target and module path of the program's own log records.
inline constexpr std::string_view LOG_TARGET = "qmxcli";

// What the command line asks for.
struct Command {
    // The chosen subcommand's name; none when the command line names none.
    std::optional<std::string> subcommand;
    // The chosen subcommand's arguments by name, as typed (valid UTF-8).
    std::map<std::string, std::string, std::less<>> arguments;
    // Whether -u/--user was given.
    bool user = false;
    // The parser's usage text for the program, without a final line feed.
    std::string usage;

    // The value of one of the chosen subcommand's arguments; every declared one
    // is present once the parse succeeded.
    const std::string& argument(std::string_view name) const;
};

// The parser answered the command line itself with the help or version text
// that it asks for. The text is the run's result, for standard output.
struct Answer {
    std::string text;
};

// The parser refused the command line; its message and a usage text went to
// `err`.
struct Refused {};

inline constexpr int REFUSED_COMMAND_LINE_STATUS = 1;

// Parses the process's arguments (argv[0] first).
std::variant<Command, Answer, Refused> parse_command_line(std::span<const char* const> argv, std::ostream& err);

}  // namespace qmx::cli
