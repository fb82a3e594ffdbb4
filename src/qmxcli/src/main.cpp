// qmxcli: one device operation per run. The frame sets up the log, parses the
// command line, makes the library Context, runs the subcommand, and tears down
// before it reports a failure, so that the error is the last thing written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "console_logger.hpp"
#include "device/context.hpp"
#include "device/error.hpp"
#include "log.hpp"

namespace {

constexpr int FAILURE_STATUS = 1;

// What holds a standard descriptor that was closed when the run began: the
// root directory, opened as a path only. Reading or writing a path-only
// descriptor fails with EBADF, as on the closed descriptor. Its names
// (/dev/stdout, /proc/self/fd/1) lead to the directory, which no open for
// writing takes (EISDIR) and whose contents no input read accepts, so a file
// named through a closed descriptor fails too, instead of reaching a
// placeholder that would swallow the bytes or give an empty input.
constexpr const char* CLOSED_DESCRIPTOR_HOLDER = "/";

// Makes sure that descriptors 0, 1 and 2 are open, before anything else opens
// one. The process gets the lowest free number for every descriptor it opens,
// so a standard descriptor that the caller closed would be taken by the next
// one: libusb's internal event descriptor would become number 1, the result
// lines would go into it, and with 2 closed the log records would.
void occupy_closed_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lower numbers are open, so this one is the lowest free.
            open(CLOSED_DESCRIPTOR_HOLDER, O_PATH | O_DIRECTORY);
        }
    }
}

// The exit status of a run, with its failure reported: the last thing written.
int exit_status(const std::optional<qmx::cli::CliError>& failure) {
    if (failure) {
        std::cerr << "Error: " + failure->to_string() + '\n' << std::flush;
        return FAILURE_STATUS;
    }
    return 0;
}

// Everything from the parse result to the Context's end; the parse result is
// released on return, after the Context.
std::optional<qmx::cli::CliError> run(qmx::cli::Command command) {
    auto context = qmx::device::Context::create();
    if (!context) {
        return qmx::cli::CliError::library(std::move(context).error());
    }
    return qmx::cli::run_command(command, *context, std::cout, std::cerr);
}

// A failure that no part of the run reports itself, told as the shared library
// tells one: an internal error.
qmx::cli::CliError unexpected(std::string description) {
    return qmx::cli::CliError::library(
        qmx::device::Error(qmx::device::ErrorKind::InternalError, std::move(description)));
}

// The run, with an exception that leaves it turned into its failure. By the
// time the exception is caught the run's Device, Context and parse result are
// gone, so the failure is reported after the teardown as any other.
std::optional<qmx::cli::CliError> run_to_its_end(qmx::cli::Command command) {
    try {
        return run(std::move(command));
    } catch (const std::bad_alloc&) {
        return unexpected("out of memory");
    } catch (const std::exception& failure) {
        return unexpected(failure.what());
    } catch (...) {
        return unexpected("unknown exception");
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qmx::cli;
    occupy_closed_standard_descriptors();
    // A closed standard output or error (a pager quit, a pipe's reader gone)
    // must not end the run half-way through the device work: writes to it fail
    // with EPIPE instead, and each writer decides what the loss means.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file-size limit (ulimit -f) into a standard
    // output or error that is a file: it fails with EFBIG. The output file
    // never meets the limit: one longer than it is refused before it is touched.
    std::signal(SIGXFSZ, SIG_IGN);
    install_console_logger();
    QMX_DEBUG(LOG_TARGET, "qmxcli v{}", VERSION);

    auto parsed = parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cerr);
    if (std::holds_alternative<Refused>(parsed)) {
        return REFUSED_COMMAND_LINE_STATUS;
    }
    if (const auto* answer = std::get_if<Answer>(&parsed)) {
        return exit_status(print_result(answer->text));
    }
    return exit_status(run_to_its_end(std::get<Command>(std::move(parsed))));
}
