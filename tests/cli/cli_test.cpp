/*
 * Checks how parse_command_line turns a program's arguments into one of three results. A Command
 * holds the subcommand, its named arguments and the user flag; an Answer holds help or version
 * text that ends the run with status 0; a Refused result ends it with status 1 and error text. The
 * parse helper adds the program name as the first argument, collects the Answer text into out and
 * the stream text into err, and the tests compare these against the expected usage, help and
 * refusal text.
 */
#include "cli.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// Bundles one parse result with the text it produced, so a test can check the variant, the Answer
// text and the stream output together.
struct Parse {
    std::variant<Command, Answer, Refused> result;
    std::string out;  // the text of an Answer
    std::string err;

    const Command& command() const { return std::get<Command>(result); }
    // The status the run ends with when the parser ends it: 0 for an Answer.
    int status() const {
        // std::get<Answer> is evaluated only to throw std::bad_variant_access when the result is a
        // Command, so status() can only be read for a run the parser ends itself.
        return std::holds_alternative<Refused>(result) ? REFUSED_COMMAND_LINE_STATUS
                                                       : (static_cast<void>(std::get<Answer>(result)), 0);
    }
};

Parse parse(std::vector<std::string> arguments) {
    // parse_command_line expects the program name first, as in a real argv, so callers pass only
    // what follows it.
    arguments.insert(arguments.begin(), "qmxcli");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        // The c_str pointers stay valid because arguments is neither changed nor destroyed before
        // parse_command_line returns.
        argv.push_back(argument.c_str());
    }
    std::ostringstream err;
    auto result = parse_command_line(argv, err);
    const auto* answer = std::get_if<Answer>(&result);
    // The Answer text is copied before result is moved into the return value; reading it
    // afterwards would read a moved-from variant.
    std::string out = answer != nullptr ? answer->text : "";
    return {std::move(result), std::move(out), err.str()};
}

TEST(Grammar, NoSubcommandGivesTheProgramsUsage) {
    // An empty line and a lone "--" both give a Command with no subcommand, which carries the
    // program's usage line.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--"}}) {
        const Parse p = parse(arguments);
        ASSERT_TRUE(std::holds_alternative<Command>(p.result)) << p.err;
        EXPECT_EQ(p.command().subcommand, std::nullopt);
        EXPECT_EQ(p.command().usage, "Usage: qmxcli [OPTIONS] [SUBCOMMAND]");
        EXPECT_EQ(p.out + p.err, "");
    }
}

TEST(Grammar, AProcessStartedWithoutItsNameRunsAsOneWithItsNameAlone) {
    std::ostringstream err;
    // An argv with no entries at all, not even a program name, gives the same usage as the name
    // alone.
    const auto result = parse_command_line({}, err);
    ASSERT_TRUE(std::holds_alternative<Command>(result)) << err.str();
    EXPECT_EQ(std::get<Command>(result).subcommand, std::nullopt);
    EXPECT_EQ(std::get<Command>(result).usage, parse({}).command().usage);
    EXPECT_EQ(err.str(), "");
}

TEST(Grammar, ArgumentsComeByNameAsTyped) {
    // The empty size is kept as a value. The expected arguments come back ordered by name (addr,
    // out, size) even though they are typed in the order addr, size, out.
    const Parse readdsp = parse({"readdsp", "0x10000", "", "out.bin"});
    ASSERT_TRUE(std::holds_alternative<Command>(readdsp.result)) << readdsp.err;
    EXPECT_EQ(readdsp.command().subcommand, "readdsp");
    EXPECT_THAT(readdsp.command().arguments,
                ElementsAre(Pair("addr", "0x10000"), Pair("out", "out.bin"), Pair("size", "")));
    EXPECT_EQ(readdsp.command().argument("out"), "out.bin");
    EXPECT_FALSE(readdsp.command().user);

    const Parse psread = parse({"psread", "-u", "3"});
    ASSERT_TRUE(std::holds_alternative<Command>(psread.result)) << psread.err;
    EXPECT_THAT(psread.command().arguments, ElementsAre(Pair("id", "3")));
    EXPECT_TRUE(psread.command().user);

    // The value keeps its tab and wide space exactly as typed, and the flag is accepted after the
    // positional arguments.
    const Parse pswrite = parse({"pswrite", "3", "0001 abcd\t\u3000", "--user"});
    ASSERT_TRUE(std::holds_alternative<Command>(pswrite.result)) << pswrite.err;
    EXPECT_THAT(pswrite.command().arguments, ElementsAre(Pair("id", "3"), Pair("value", "0001 abcd\t\u3000")));
    EXPECT_TRUE(pswrite.command().user);

    const Parse status = parse({"status"});
    ASSERT_TRUE(std::holds_alternative<Command>(status.result)) << status.err;
    EXPECT_THAT(status.command().arguments, IsEmpty());
}

TEST(Grammar, ValuesThatBeginWithADashFollowTheSeparator) {
    // After the separator, "-5" and "-u" are taken as the id and the value, so the user flag stays
    // unset.
    const Parse p = parse({"pswrite", "--", "-5", "-u"});
    ASSERT_TRUE(std::holds_alternative<Command>(p.result)) << p.err;
    EXPECT_THAT(p.command().arguments, ElementsAre(Pair("id", "-5"), Pair("value", "-u")));
    EXPECT_FALSE(p.command().user);

    // A second "--" is a value too, and so is a request for help.
    const Parse twice = parse({"pswrite", "-u", "--", "--", "--help"});
    ASSERT_TRUE(std::holds_alternative<Command>(twice.result)) << twice.err;
    EXPECT_THAT(twice.command().arguments, ElementsAre(Pair("id", "--"), Pair("value", "--help")));
    EXPECT_TRUE(twice.command().user);

    // A subcommand name after the separator still selects that subcommand's help.
    EXPECT_EQ(parse({"help", "--", "psread"}).out, parse({"help", "psread"}).out);
}

TEST(Grammar, RefusedCommandLinesEndWithStatusOneAndTheParsersText) {
    // These lines cover missing or extra positional arguments, the user flag on subcommands
    // without it, repeated, bundled or valued flags, dash-led values with no separator, unknown
    // subcommands and options, raw byte escapes in arguments, and tokens after "--" that have no
    // argument left to fill.
    const std::vector<std::vector<std::string>> refused = {
        {"psread"},
        {"pswrite", "1"},
        {"psread", "3", "4"},
        {"status", "-u"},
        {"status", "--user"},
        {"flashbtm", "a.dfu", "-u"},
        {"psread", "3", "-u", "--user"},
        {"psread", "3", "-u", "-u"},
        {"psread", "3", "-uu"},
        {"psread", "3", "--user=false"},
        {"psread", "3", "--user=true"},
        {"psread", "--user=", "3"},
        {"--help=x"},
        {"psread", "-5"},
        {"psread", "3", "-!"},
        {"psread", "---5"},
        {"frobnicate"},
        {"status", "reset"},
        {"--", "status"},
        {"--", "psread", "3"},
        {"--frobnicate"},
        {"-x"},
        {"psread", "\xff"},
        {"pswrite", "1", "ab\xc3"},
        {"writedsp", "0", "\xed\xa0\x80"},
        {"help", "frobnicate"},
        {"status", "--", "--help"},
        {"psread", "3", "--", "-V"},
        {"reset", "--", "--"},
        {"psread", "--", "3", "--"},
        {"help", "psread", "--", "status"},
        {"pswrite", "--"},
    };
    for (const auto& arguments : refused) {
        const Parse p = parse(arguments);
        // Each failure message names the argument list that caused it, since the loop runs many
        // cases through the same assertions.
        const std::string line = ::testing::PrintToString(arguments);
        ASSERT_TRUE(std::holds_alternative<Refused>(p.result)) << line;
        EXPECT_EQ(p.status(), 1) << line;
        EXPECT_EQ(p.out, "") << line;
        EXPECT_THAT(p.err, StartsWith("error: ")) << line;
        // Every refusal prints the usage after the error text, so the user sees the correct form.
        EXPECT_THAT(p.err, HasSubstr("Usage: qmxcli")) << line;
    }
}

TEST(Grammar, VersionIsTheNameAndTheNumber) {
    EXPECT_EQ(LOG_TARGET, "qmxcli");
    // Both spellings print the name and number with a trailing newline to out, and nothing to err.
    for (const std::string option : {"--version", "-V"}) {
        const Parse p = parse({option});
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.out, "qmxcli 0.1.1\n");
        EXPECT_EQ(p.err, "");
    }
}

TEST(Grammar, HelpListsTheSubcommandsInOrderWithTheAboutAndAuthor) {
    for (const std::vector<std::string>& request : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        const Parse p = parse(request);
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.err, "");
        EXPECT_THAT(p.out, StartsWith(std::string(ABOUT) + "\n"));
        EXPECT_THAT(p.out, HasSubstr(std::string(AUTHOR)));
        // Each search starts where the previous line was found, so the loop checks that the
        // subcommands appear in this order and not just that they appear.
        std::size_t at = 0;
        for (const std::string_view line :
             {"psread                      Reads a given PSKey",
              "pswrite                     Writes to a given PSKey with a given value",
              "flashbtm                    Flashes a BTM image", "dumpbtm                     Dumps the BTM image",
              "flashext                    Flashes an external flash image",
              "flashdsp                    Flashes a DSP image",
              "writedsp                    Writes to the DSP at a given address",
              "readdsp                     Reads from the DSP at a given address",
              "reset                       Resets a device",
              "status                      Prints the status of the device",
              "wait                        Waits until a device is connected"}) {
            const std::size_t found = p.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " after position " << at << " in\n" << p.out;
            at = found;
        }
    }
}

TEST(Grammar, SubcommandHelpShowsItsArgumentsAndFlag) {
    struct Case {
        std::string subcommand;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"psread", {"Reads a given PSKey", "Usage: qmxcli psread [OPTIONS] id", "PSKey ID", "-u,--user",
                    "Given ID is a user PSKey"}},
        {"pswrite", {"Usage: qmxcli pswrite [OPTIONS] id value", "PSKey value", "-u,--user"}},
        {"flashbtm", {"Flashes a BTM image", "dfu REQUIRED", "Input BTM DFU file"}},
        {"dumpbtm", {"Output BTM DFU file"}},
        {"flashext", {"Input XUV file"}},
        {"flashdsp", {"Input FF file"}},
        {"writedsp", {"Usage: qmxcli writedsp [OPTIONS] addr data", "DSP address", "Raw data file"}},
        {"readdsp", {"Usage: qmxcli readdsp [OPTIONS] addr size out", "Number of bytes", "Output file"}},
        {"reset", {"Resets a device"}},
        {"status", {"Prints the status of the device"}},
        {"wait", {"Waits until a device is connected"}},
    };
    for (const auto& c : cases) {
        const Parse asked = parse({"help", c.subcommand});
        const Parse option = parse({c.subcommand, "--help"});
        EXPECT_EQ(asked.status(), 0);
        EXPECT_EQ(asked.err, "");
        // Asking for help with "help NAME" and with "NAME --help" must give identical text.
        EXPECT_EQ(asked.out, option.out) << c.subcommand;
        for (const std::string& line : c.lines) {
            EXPECT_THAT(asked.out, HasSubstr(line)) << c.subcommand;
        }
        // Only psread and pswrite take the user flag, so only their help may mention --user; for
        // every other subcommand the text must not contain it.
        const bool user_flag = c.subcommand == "psread" || c.subcommand == "pswrite";
        EXPECT_EQ(asked.out.find("--user") != std::string::npos, user_flag) << c.subcommand;
    }
}

}  // namespace
}  // namespace qmx::cli
