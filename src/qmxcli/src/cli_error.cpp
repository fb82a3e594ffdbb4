/*
 * Renders a CliError as one line: to_string visits the variant with TextForm, whose call operator
 * for each alternative puts its own label before the detail.
 */
#include "cli_error.hpp"

#include <fmt/format.h>

namespace qmx::cli {
namespace {

struct TextForm {
    std::string operator()(const CliError::ArgumentError& e) const { return "invalid argument: " + e.message; }
    std::string operator()(const CliError::QMXError& e) const { return "QMX error: " + e.error.to_string(); }
    std::string operator()(const CliError::IOError& e) const {
        return fmt::format("IO error: {} (os error {})", e.code.message(), e.code.value());
    }
};

}  // namespace

std::string CliError::to_string() const { return std::visit(TextForm{}, variant_); }

}  // namespace qmx::cli
