#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "device/error.hpp"

namespace qmx::cli {

// The one error of the console program: a refused argument value, a failure
// of the device library, or a failed read or write of a file.
class CliError {
public:
    struct ArgumentError {
        std::string message;
    };
    struct QMXError {
        device::Error error;
    };
    struct IOError {
        std::error_code code;
    };

    static CliError argument(std::string message) { return CliError(ArgumentError{std::move(message)}); }
    static CliError library(device::Error error) { return CliError(QMXError{std::move(error)}); }
    static CliError io(std::error_code code) { return CliError(IOError{code}); }

    const std::variant<ArgumentError, QMXError, IOError>& variant() const noexcept { return variant_; }

    // "invalid argument: ...", "QMX error: ..." or "IO error: ... (os error N)".
    std::string to_string() const;

private:
    template <typename Variant>
    explicit CliError(Variant variant) : variant_(std::move(variant)) {}

    std::variant<ArgumentError, QMXError, IOError> variant_;
};

// A value or a CliError, shaped like the library's Result.
template <typename T>
class [[nodiscard]] CliResult {
public:
    CliResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    CliResult(CliError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const CliError& error() const& { return std::get<1>(state_); }
    CliError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, CliError> state_;
};

}  // namespace qmx::cli
