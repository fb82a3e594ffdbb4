#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qmx::device {

// Which libusb return value failed a call. -1..-12 keep their meaning; every
// other negative value collapses into Other, and so does a value outside the
// table when it is named.
enum class UsbErrorCode : std::uint8_t {
    Io = 1,
    InvalidParam = 2,
    Access = 3,
    NoDevice = 4,
    NotFound = 5,
    Busy = 6,
    Timeout = 7,
    Overflow = 8,
    Pipe = 9,
    Interrupted = 10,
    NoMem = 11,
    NotSupported = 12,
    Other = 13,
};

UsbErrorCode usb_error_code(int libusb_result) noexcept;
std::string_view name(UsbErrorCode code) noexcept;
std::string_view text(UsbErrorCode code) noexcept;

// Which step of the HID layer failed.
enum class HidError : std::uint8_t {
    Initialized = 0,
    NotFound = 1,
    General = 2,
    Write = 3,
    Read = 4,
};

std::string_view name(HidError error) noexcept;
std::string_view text(HidError error) noexcept;

// The numbers are part of the C interface's result codes and must not change.
enum class ErrorKind : std::uint8_t {
    InternalError = 0,
    LIBUSBError = 1,
    HIDAPIError = 2,
    InvalidArgument = 3,
    EnumerationError = 4,
    DeviceError = 5,
    InvalidImage = 6,
    Timeout = 7,
};

std::string_view name(ErrorKind kind) noexcept;

namespace detail {
// Not constexpr: a constant evaluation that reaches it fails to compile, and its
// name is what the compiler then shows.
inline void kind_carries_a_code_not_a_message() noexcept {}
}  // namespace detail

// An error kind that carries a message: every kind but LIBUSBError and
// HIDAPIError, which carry a code. Only a constant converts to it, and one of
// those two kinds fails to compile, so a message can never go with them.
class MessageKind {
public:
    consteval MessageKind(ErrorKind kind) : kind_(kind) {
        if (kind == ErrorKind::LIBUSBError || kind == ErrorKind::HIDAPIError) {
            detail::kind_carries_a_code_not_a_message();
        }
    }
    constexpr operator ErrorKind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// The device library's error: one kind with its payload, a message for every
// kind but LIBUSBError and HIDAPIError.
class Error {
public:
    Error(MessageKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}
    explicit Error(UsbErrorCode code) noexcept;
    explicit Error(HidError error) noexcept;

    // The LIBUSBError of a failed libusb call's negative return value.
    static Error usb(int libusb_result) noexcept { return Error(usb_error_code(libusb_result)); }

    ErrorKind kind() const noexcept { return kind_; }
    std::uint8_t kind_number() const noexcept { return static_cast<std::uint8_t>(kind_); }

    // The message of a message kind; empty for the other two.
    std::string_view message() const noexcept;
    // Set only for LIBUSBError and HIDAPIError respectively.
    const UsbErrorCode* usb_code() const noexcept { return std::get_if<UsbErrorCode>(&payload_); }
    const HidError* hid_error() const noexcept { return std::get_if<HidError>(&payload_); }

    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    ErrorKind kind_;
    std::variant<std::string, UsbErrorCode, HidError> payload_;
};

// A value or an Error, shaped like std::expected (which clang 14 cannot compile
// from libstdc++) so that it can be swapped in later. Unlike std::expected it
// converts implicitly from Error, which keeps `return Error{...};` short.
template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = Error;

    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                          !std::is_same_v<std::remove_cvref_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(state_); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    using error_type = Error;

    Result() = default;
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const noexcept {}

    // As Result<T>'s: std::bad_variant_access on a success.
    Error& error() & { return std::get<1>(state_); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<std::monostate, Error> state_;
};

}  // namespace qmx::device
