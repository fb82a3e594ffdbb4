/*
 * Maps error codes and kinds to names and readable texts through constant tables, and builds an
 * Error's two string forms from its kind and payload. to_string joins a user-facing prefix with
 * the code's text or the message. debug_string wraps the code's name, or the quoted message, in
 * the kind's name and parentheses.
 */
#include "device/error.hpp"

#include <array>

namespace qmx::device {
namespace {

struct Names {
    std::string_view name;
    std::string_view text;
};

// Indexed by code - 1.
constexpr std::array<Names, 13> USB_NAMES{{
    {"Io", "Input/Output Error"},
    {"InvalidParam", "Invalid parameter"},
    {"Access", "Access denied (insufficient permissions)"},
    {"NoDevice", "No such device (it may have been disconnected)"},
    {"NotFound", "Entity not found"},
    {"Busy", "Resource busy"},
    {"Timeout", "Operation timed out"},
    {"Overflow", "Overflow"},
    {"Pipe", "Pipe error"},
    {"Interrupted", "System call interrupted (perhaps due to signal)"},
    {"NoMem", "Insufficient memory"},
    {"NotSupported", "Operation not supported or unimplemented on this platform"},
    {"Other", "Other error"},
}};

// Indexed directly by the HidError value, which starts at 0.
constexpr std::array<Names, 5> HID_NAMES{{
    {"Initialized", "Already initialized."},
    {"NotFound", "Device not found."},
    {"General", "General error."},
    {"Write", "Write error."},
    {"Read", "Read error."},
}};

// This table and KIND_PREFIXES are indexed by the ErrorKind number, so their order must follow the
// enum's.
constexpr std::array<std::string_view, 8> KIND_NAMES{
    "InternalError", "LIBUSBError",  "HIDAPIError",  "InvalidArgument",
    "EnumerationError", "DeviceError", "InvalidImage", "Timeout",
};

constexpr std::array<std::string_view, 8> KIND_PREFIXES{
    "internal error: ",
    "libusb error: ",
    "hidapi error: ",
    "invalid argument: ",
    "failed to enumerate devices: ",
    "device error: ",
    "invalid firmware image: ",
    "timeout: ",
};

const Names& usb_entry(UsbErrorCode code) {
    auto number = static_cast<std::size_t>(code);
    // A value outside 1..13, such as 0 cast in, is named as Other, which is entry 12.
    if (number < 1 || number > USB_NAMES.size()) {
        number = static_cast<std::size_t>(UsbErrorCode::Other);
    }
    return USB_NAMES[number - 1];
}
const Names& hid_entry(HidError error) { return HID_NAMES[static_cast<std::size_t>(error)]; }

}  // namespace

UsbErrorCode usb_error_code(int libusb_result) noexcept {
    // Negating maps -1..-12 onto 1..12, so -4 becomes NoDevice. Zero, positive results and lower
    // codes all become Other.
    if (libusb_result <= -1 && libusb_result >= -12) {
        return static_cast<UsbErrorCode>(-libusb_result);
    }
    return UsbErrorCode::Other;
}

std::string_view name(UsbErrorCode code) noexcept { return usb_entry(code).name; }
std::string_view text(UsbErrorCode code) noexcept { return usb_entry(code).text; }
std::string_view name(HidError error) noexcept { return hid_entry(error).name; }
std::string_view text(HidError error) noexcept { return hid_entry(error).text; }
std::string_view name(ErrorKind kind) noexcept { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

Error::Error(UsbErrorCode code) noexcept : kind_(ErrorKind::LIBUSBError), payload_(code) {}

Error::Error(HidError error) noexcept : kind_(ErrorKind::HIDAPIError), payload_(error) {}

// Empty when the payload holds a USB or HID code rather than a string.
std::string_view Error::message() const noexcept {
    const auto* message = std::get_if<std::string>(&payload_);
    return message ? std::string_view(*message) : std::string_view();
}

std::string Error::to_string() const {
    // Error(UsbErrorCode::Timeout) gives "libusb error: Operation timed out"; a message kind
    // appends its message after the prefix.
    std::string out(KIND_PREFIXES[kind_number()]);
    if (const auto* code = usb_code()) {
        out += text(*code);
    } else if (const auto* hid = hid_error()) {
        out += text(*hid);
    } else {
        out += message();
    }
    return out;
}

// Error(HidError::Read) gives HIDAPIError(Read); Error(ErrorKind::InvalidImage, "x") gives
// InvalidImage("x").
std::string Error::debug_string() const {
    std::string out(name(kind_));
    out += '(';
    if (const auto* code = usb_code()) {
        out += name(*code);
    } else if (const auto* hid = hid_error()) {
        out += name(*hid);
    } else {
        out += '"';
        out += message();
        out += '"';
    }
    out += ')';
    return out;
}

}  // namespace qmx::device
