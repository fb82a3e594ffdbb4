/*
 * Checks the text that CliError::to_string gives for each of its three variants: argument errors,
 * library errors and IO errors each get a fixed prefix before the wrapped message, and IO errors
 * also end with the OS error number.
 */
#include "cli_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qmx::cli {
namespace {

TEST(CliError, TextFormsOfTheThreeVariants) {
    EXPECT_EQ(CliError::argument("pskey out of user range").to_string(), "invalid argument: pskey out of user range");
    EXPECT_EQ(CliError::library(device::Error(device::ErrorKind::InvalidImage, "firmware image too small")).to_string(),
              "QMX error: invalid firmware image: firmware image too small");
    EXPECT_EQ(CliError::library(device::Error(device::UsbErrorCode::Access)).to_string(),
              "QMX error: libusb error: Access denied (insufficient permissions)");
    // The expected texts give the error code's value in parentheses after the message, and the
    // same form appears with both the system and the generic category.
    EXPECT_EQ(CliError::io(std::error_code(ENOENT, std::system_category())).to_string(),
              "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(CliError::io(std::error_code(EACCES, std::generic_category())).to_string(),
              "IO error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qmx::cli
