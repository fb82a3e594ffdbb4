#include "cli.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text.hpp"

namespace qmx::cli {
namespace {

struct Argument {
    const char* name;
    const char* help;
};

enum class UserFlag { Without, With };

const CLI::Validator& utf8_text() {
    static const CLI::Validator validator(
        [](std::string& value) { return text::is_valid_utf8(value) ? std::string() : std::string("not valid UTF-8"); },
        "", "UTF-8");
    return validator;
}

void declare(CLI::App& app, const char* name, const char* about, std::initializer_list<Argument> arguments,
             UserFlag user = UserFlag::Without) {
    CLI::App* subcommand = app.add_subcommand(name, about);
    for (const Argument& argument : arguments) {
        subcommand->add_option(argument.name, argument.help)->required()->check(utf8_text());
    }
    if (user == UserFlag::With) {
        const std::string user_help = "Given ID is a user PSKey";
        subcommand->add_flag("-u,--user", user_help)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
    }
}

// The declaration: the order of the subcommands is the order of the help text.
void declare_program(CLI::App& app) {
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION), "Print version information");
    declare(app, "psread", "Reads a given PSKey", {{"id", "PSKey ID"}}, UserFlag::With);
    declare(app, "pswrite", "Writes to a given PSKey with a given value",
            {{"id", "PSKey ID"}, {"value", "PSKey value"}}, UserFlag::With);
    declare(app, "flashbtm", "Flashes a BTM image", {{"dfu", "Input BTM DFU file"}});
    declare(app, "dumpbtm", "Dumps the BTM image", {{"dfu", "Output BTM DFU file"}});
    declare(app, "flashext", "Flashes an external flash image", {{"xuv", "Input XUV file"}});
    declare(app, "flashdsp", "Flashes a DSP image", {{"ff", "Input FF file"}});
    declare(app, "writedsp", "Writes to the DSP at a given address",
            {{"addr", "DSP address"}, {"data", "Raw data file"}});
    declare(app, "readdsp", "Reads from the DSP at a given address",
            {{"addr", "DSP address"}, {"size", "Number of bytes"}, {"out", "Output file"}});
    declare(app, "reset", "Resets a device", {});
    declare(app, "status", "Prints the status of the device", {});
    declare(app, "wait", "Waits until a device is connected", {});

    std::vector<std::string> names;
    for (const CLI::App* subcommand : app.get_subcommands({})) {
        names.push_back(subcommand->get_name());
    }
    names.emplace_back("help");
    app.add_subcommand("help", "Prints this message or the help of the given subcommand")
        ->add_option("subcommand", "The subcommand whose help to print")
        ->check(CLI::IsMember(names));

    app.require_subcommand(0, 1);
    // Set last, so that the subcommands' help texts leave it out.
    app.footer(std::string(AUTHOR));
}

std::string usage_of(const CLI::App& app) {
    std::string name = app.get_name();
    for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    std::string usage = CLI::Formatter().make_usage(&app, name);
    while (!usage.empty() && usage.back() == '\n') {
        usage.pop_back();
    }
    return usage;
}

// The innermost subcommand the parse reached, or the program.
const CLI::App& innermost(const CLI::App& app) {
    const CLI::App* current = &app;
    while (!current->get_subcommands().empty()) {
        current = current->get_subcommands().front();
    }
    return *current;
}

// A command line refused for words it has no place for: the words as typed,
// and the subcommand they were given to (or the program) for its usage.
struct Unexpected {
    std::vector<std::string> words;
    const CLI::App* where;
};

std::string not_expected(const std::vector<std::string>& words) {
    return fmt::format("The following argument{} not expected: {}", words.size() > 1 ? "s were" : " was",
                       fmt::join(words, " "));
}

// The subcommand of `app` that `name` names, or none.
const CLI::App* declared_subcommand(const CLI::App& app, std::string_view name) {
    for (const CLI::App* subcommand : app.get_subcommands({})) {
        if (subcommand->get_name() == name) {
            return subcommand;
        }
    }
    return nullptr;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether CLI11 takes an option word as the user typed it: a short option of
// one letter ("-u") or a long one without a value ("--user"). CLI11 would take
// "-5", "-!" or "---x" for values, where a user means an option; split "-u=1"
// or "-ux" into options of its own making; and let "--user=true" give a flag
// a value, where no option of this program takes one.
bool is_plain_option(std::string_view word) {
    const bool long_form = word.starts_with("--");
    const std::string_view name = word.substr(long_form ? 2 : 1);
    if (name.empty() || !is_letter(name.front())) {
        return false;
    }
    return long_form ? name.find('=') == std::string_view::npos : name.size() == 1;
}

// The option words that CLI11 would misread, up to the "--" that makes the
// rest values; refused before CLI11 sees them. And the program has no argument
// of its own, so nothing may follow a "--" that comes before the subcommand's
// name: CLI11 would run the subcommand named after it without reporting it as
// chosen, and the run would go on as if none were named.
std::optional<Unexpected> misread_by_cli11(const CLI::App& app, std::span<const char* const> argv) {
    const CLI::App* named = nullptr;
    bool subcommand_named = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            if (!subcommand_named && i + 1 < argv.size()) {
                return Unexpected{{argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()}, &app};
            }
            return std::nullopt;
        }
        if (argument.empty() || argument.front() != '-') {
            if (!subcommand_named) {
                named = declared_subcommand(app, argument);
            }
            subcommand_named = true;
            continue;
        }
        if (argument.size() > 1 && !is_plain_option(argument)) {
            return Unexpected{{std::string(argument)}, named != nullptr ? named : &app};
        }
    }
    return std::nullopt;
}

// The words CLI11 found no place for, in the order typed; its own message
// lists them backwards, and with the "--" that ended the options. That "--" is
// the first among them, as any "--" before it would have ended the options
// itself, and it is the one word that remaining_size() does not count.
Unexpected left_over(const CLI::App& app) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const CLI::App* where = app.remaining_size() > 0 || chosen.empty() ? &app : chosen.front();
    std::vector<std::string> words = where->remaining();
    const auto separator = std::find(words.begin(), words.end(), "--");
    if (words.size() > where->remaining_size() && separator != words.end()) {
        words.erase(separator);
    }
    return {std::move(words), where};
}

ParserExit refuse(std::string_view message, const CLI::App& where, std::ostream& err) {
    err << "error: " << message << "\n\n" << usage_of(where) << "\n\nFor more information, try --help.\n";
    return ParserExit{REFUSED_COMMAND_LINE_STATUS};
}

Command command_of(const CLI::App& app) {
    Command command;
    command.usage = usage_of(app);
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (chosen.empty()) {
        return command;
    }
    const CLI::App& subcommand = *chosen.front();
    command.subcommand = subcommand.get_name();
    for (const CLI::Option* option : subcommand.get_options()) {
        if (option->get_positional()) {
            command.arguments.emplace(option->get_name(), option->as<std::string>());
        }
    }
    if (const CLI::Option* user = subcommand.get_option_no_throw("--user")) {
        command.user = user->count() > 0;
    }
    return command;
}

// Prints the help that `help [SUBCOMMAND]` asks for.
void print_requested_help(const CLI::App& app, const Command& help, std::ostream& out) {
    const auto name = help.arguments.find("subcommand");
    if (name == help.arguments.end() || name->second.empty()) {
        out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    } else {
        out << app.get_subcommand(name->second)->help(app.get_name());
    }
}

}  // namespace

const std::string& Command::argument(std::string_view name) const { return arguments.find(name)->second; }

std::variant<Command, ParserExit> parse_command_line(std::span<const char* const> argv, std::ostream& out,
                                                     std::ostream& err) {
    CLI::App app{std::string(ABOUT), std::string(PROGRAM_NAME)};
    declare_program(app);
    if (const std::optional<Unexpected> unexpected = misread_by_cli11(app, argv)) {
        return refuse(not_expected(unexpected->words), *unexpected->where, err);
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return ParserExit{0};
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return ParserExit{0};
    } catch (const CLI::ExtrasError&) {
        const Unexpected unexpected = left_over(app);
        return refuse(not_expected(unexpected.words), *unexpected.where, err);
    } catch (const CLI::ParseError& error) {
        return refuse(error.what(), innermost(app), err);
    }
    Command command = command_of(app);
    if (command.subcommand == "help") {
        print_requested_help(app, command, out);
        return ParserExit{0};
    }
    return command;
}

}  // namespace qmx::cli
