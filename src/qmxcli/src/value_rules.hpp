#pragma once

// The rules by which the subcommands read their numeric and PS-key arguments.
// Pure functions of their text; a refused value is an ArgumentError whose
// message repeats the value as the user typed it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "cli_error.hpp"

namespace qmx::cli {

// User PS keys: ids 0 to 49 name the keys from 650 (0x028A) on.
inline constexpr std::uint16_t USER_PSKEY_BASE = 0x028A;
inline constexpr std::uint16_t USER_PSKEY_COUNT = 50;

// An unsigned 32-bit number: decimal, or hexadecimal after "0x" or "0X", with
// one optional plus sign after the prefix.
CliResult<std::uint32_t> parse_numeric(std::string_view text);

// A PS key: the low 16 bits of a number; with `user`, a user PS key id.
CliResult<std::uint16_t> parse_pskey_id(std::string_view text, bool user);

// A PS value: hexadecimal 16-bit words separated by white space; possibly none.
CliResult<std::vector<std::uint16_t>> parse_pskey_value(std::string_view text);

}  // namespace qmx::cli
