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

// Whether CLI11 takes `word` for an option; "-" alone is a value.
bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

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

// The number of positional arguments that `app` declares, one word each.
std::size_t positional_arguments(const CLI::App& app) {
    const std::vector<const CLI::Option*> options = app.get_options();
    const auto positional = [](const CLI::Option* option) { return option->get_positional(); };
    return static_cast<std::size_t>(std::count_if(options.begin(), options.end(), positional));
}

// The command line as CLI11 is to see it, and the words after its first "--"
// that no positional argument is left for.
struct Checked {
    std::vector<const char*> argv;
    Unexpected surplus;
};

// Checks the command line before CLI11 sees it. An option word that CLI11
// would misread is refused. After the first "--" every word is an argument,
// but CLI11 takes a second "--" for another separator, and once a subcommand
// has all its positional arguments it hands the words after a "--" back to the
// program, which takes "--help" or "-V" there for requests. So CLI11 is given
// only the words after "--" that fill the positional arguments left; the
// others are surplus, for the subcommand named before the "--" (or the
// program, which has no positional argument, when none is named).
std::variant<Checked, Unexpected> check(const CLI::App& app, std::span<const char* const> argv) {
    // A process may be started without even its own name (argv[0]), which
    // older kernels allow: it runs as one started with its name alone.
    const char* const program = argv.empty() ? PROGRAM_NAME.data() : argv.front();
    auto word = argv.begin() + (argv.empty() ? 0 : 1);
    Checked checked{{program}, {{}, &app}};
    const CLI::App*& named = checked.surplus.where;
    bool subcommand_named = false;
    std::size_t positionals_given = 0;
    for (; word != argv.end() && std::string_view(*word) != "--"; ++word) {
        const std::string_view argument = *word;
        if (is_option_word(argument)) {
            if (!is_plain_option(argument)) {
                return Unexpected{{std::string(argument)}, named};
            }
        } else if (subcommand_named) {
            ++positionals_given;
        } else {
            const CLI::App* declared = declared_subcommand(app, argument);
            named = declared != nullptr ? declared : &app;
            subcommand_named = true;
        }
        checked.argv.push_back(*word);
    }
    if (word == argv.end()) {
        return checked;
    }
    checked.argv.push_back(*word++);
    const std::size_t declared = positional_arguments(*named);
    for (std::size_t left = declared - std::min(positionals_given, declared); word != argv.end(); ++word) {
        if (left > 0) {
            checked.argv.push_back(*word);
            --left;
        } else {
            checked.surplus.words.emplace_back(*word);
        }
    }
    return checked;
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

Refused refuse(std::string_view message, const CLI::App& where, std::ostream& err) {
    err << "error: " << message << "\n\n" << usage_of(where) << "\n\nFor more information, try --help.\n";
    return Refused{};
}

Refused refuse(const Unexpected& unexpected, std::ostream& err) {
    return refuse(not_expected(unexpected.words), *unexpected.where, err);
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

// The help that `help [SUBCOMMAND]` asks for.
std::string requested_help(const CLI::App& app, const Command& help) {
    const auto name = help.arguments.find("subcommand");
    if (name == help.arguments.end() || name->second.empty()) {
        return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    }
    return app.get_subcommand(name->second)->help(app.get_name());
}

}  // namespace

const std::string& Command::argument(std::string_view name) const { return arguments.find(name)->second; }

std::variant<Command, Answer, Refused> parse_command_line(std::span<const char* const> argv, std::ostream& err) {
    CLI::App app{std::string(ABOUT), std::string(PROGRAM_NAME)};
    declare_program(app);
    const std::variant<Checked, Unexpected> checked = check(app, argv);
    if (const auto* misread = std::get_if<Unexpected>(&checked)) {
        return refuse(*misread, err);
    }
    const auto& [given, surplus] = std::get<Checked>(checked);
    try {
        app.parse(static_cast<int>(given.size()), given.data());
    } catch (const CLI::CallForHelp&) {
        return Answer{app.help()};
    } catch (const CLI::CallForVersion& version) {
        return Answer{std::string(version.what()) + '\n'};
    } catch (const CLI::ExtrasError&) {
        Unexpected unexpected = left_over(app);
        unexpected.words.insert(unexpected.words.end(), surplus.words.begin(), surplus.words.end());
        return refuse(unexpected, err);
    } catch (const CLI::ParseError& error) {
        return refuse(error.what(), innermost(app), err);
    }
    if (!surplus.words.empty()) {
        return refuse(surplus, err);
    }
    Command command = command_of(app);
    if (command.subcommand == "help") {
        return Answer{requested_help(app, command)};
    }
    return command;
}

}  // namespace qmx::cli
