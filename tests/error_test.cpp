/*
 * Tests qmx::device::Error and Result, first checking at compile time which kinds take a message,
 * then checking each kind's number, text and debug form through tables. The message kinds carry
 * the numbers 0 and 3 to 7, LIBUSBError carries 1 and HIDAPIError 2. Libusb results become
 * UsbErrorCode values through Error::usb, with unknown results and codes named Other. Result holds
 * either a value or an Error, and asking a success for its error throws std::bad_variant_access.
 */
#include "device/error.hpp"

#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace qmx::device {
namespace {

// Whether `kind` can go with a message: the conversion to MessageKind must be a
// constant expression, which it is not for the two kinds that carry a code.
template <ErrorKind kind>
constexpr bool takes_a_message = requires { typename std::integral_constant<ErrorKind, MessageKind(kind)>; };

// For these two kinds, MessageKind(kind) is not a constant expression, so the requires-expression
// fails and the trait is false.
static_assert(!takes_a_message<ErrorKind::LIBUSBError>);
static_assert(!takes_a_message<ErrorKind::HIDAPIError>);
// Every other kind converts, matching the six kinds of the table below.
static_assert(takes_a_message<ErrorKind::InternalError> && takes_a_message<ErrorKind::InvalidArgument> &&
              takes_a_message<ErrorKind::EnumerationError> && takes_a_message<ErrorKind::DeviceError> &&
              takes_a_message<ErrorKind::InvalidImage> && takes_a_message<ErrorKind::Timeout>);

// One row per message kind: the expected kind_number, to_string text and debug_string form for the
// message "x".
struct MessageKindCase {
    MessageKind kind;
    std::uint8_t number;
    const char* text;
    const char* debug;
};

TEST(Error, MessageKindsShowTheirPrefixNumberAndDebugForm) {
    const MessageKindCase cases[] = {
        {ErrorKind::InternalError, 0, "internal error: x", "InternalError(\"x\")"},
        {ErrorKind::InvalidArgument, 3, "invalid argument: x", "InvalidArgument(\"x\")"},
        {ErrorKind::EnumerationError, 4, "failed to enumerate devices: x", "EnumerationError(\"x\")"},
        {ErrorKind::DeviceError, 5, "device error: x", "DeviceError(\"x\")"},
        {ErrorKind::InvalidImage, 6, "invalid firmware image: x", "InvalidImage(\"x\")"},
        {ErrorKind::Timeout, 7, "timeout: x", "Timeout(\"x\")"},
    };
    for (const auto& c : cases) {
        Error error(c.kind, "x");
        // ErrorKind(c.kind) turns the MessageKind back into the general kind that kind() returns.
        EXPECT_EQ(error.kind(), ErrorKind(c.kind));
        EXPECT_EQ(error.kind_number(), c.number);
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.debug_string(), c.debug);
        EXPECT_EQ(error.message(), "x");
    }
}

TEST(Error, EmptyMessageLeavesTheBarePrefix) {
    EXPECT_EQ(Error(ErrorKind::DeviceError, "").to_string(), "device error: ");
    EXPECT_EQ(Error(ErrorKind::DeviceError, "").debug_string(), "DeviceError(\"\")");
}

// Results -1 to -13 map in order to their codes. -99 and 0 both fall to Other, the same as -13, so
// any result outside that range reads as "Other error".
TEST(Error, LibusbResultsMapToTheirCodes) {
    struct Case {
        int result;
        UsbErrorCode code;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {-1, UsbErrorCode::Io, "libusb error: Input/Output Error", "LIBUSBError(Io)"},
        {-2, UsbErrorCode::InvalidParam, "libusb error: Invalid parameter", "LIBUSBError(InvalidParam)"},
        {-3, UsbErrorCode::Access, "libusb error: Access denied (insufficient permissions)", "LIBUSBError(Access)"},
        {-4, UsbErrorCode::NoDevice, "libusb error: No such device (it may have been disconnected)",
         "LIBUSBError(NoDevice)"},
        {-5, UsbErrorCode::NotFound, "libusb error: Entity not found", "LIBUSBError(NotFound)"},
        {-6, UsbErrorCode::Busy, "libusb error: Resource busy", "LIBUSBError(Busy)"},
        {-7, UsbErrorCode::Timeout, "libusb error: Operation timed out", "LIBUSBError(Timeout)"},
        {-8, UsbErrorCode::Overflow, "libusb error: Overflow", "LIBUSBError(Overflow)"},
        {-9, UsbErrorCode::Pipe, "libusb error: Pipe error", "LIBUSBError(Pipe)"},
        {-10, UsbErrorCode::Interrupted, "libusb error: System call interrupted (perhaps due to signal)",
         "LIBUSBError(Interrupted)"},
        {-11, UsbErrorCode::NoMem, "libusb error: Insufficient memory", "LIBUSBError(NoMem)"},
        {-12, UsbErrorCode::NotSupported, "libusb error: Operation not supported or unimplemented on this platform",
         "LIBUSBError(NotSupported)"},
        {-13, UsbErrorCode::Other, "libusb error: Other error", "LIBUSBError(Other)"},
        {-99, UsbErrorCode::Other, "libusb error: Other error", "LIBUSBError(Other)"},
        {0, UsbErrorCode::Other, "libusb error: Other error", "LIBUSBError(Other)"},
    };
    for (const auto& c : cases) {
        // The libusb result is shown with a failure, since several rows expect the same text.
        SCOPED_TRACE(c.result);
        Error error = Error::usb(c.result);
        EXPECT_EQ(error.kind(), ErrorKind::LIBUSBError);
        // Every libusb error has kind number 1, whatever its code.
        EXPECT_EQ(error.kind_number(), 1);
        ASSERT_NE(error.usb_code(), nullptr);
        EXPECT_EQ(*error.usb_code(), c.code);
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.debug_string(), c.debug);
    }
}

TEST(Error, CodesOutsideTheTableAreNamedAsOther) {
    // 0 and 14 lie just outside the codes 1 to 13 that the results above map to. Each, like 255,
    // is named and described as Other.
    for (const int number : {0, 14, 255}) {
        SCOPED_TRACE(number);
        const auto code = static_cast<UsbErrorCode>(number);
        EXPECT_EQ(name(code), "Other");
        EXPECT_EQ(text(code), "Other error");
        EXPECT_EQ(Error(code).to_string(), "libusb error: Other error");
    }
}

TEST(Error, TimedOutTransferIsRecognisedByItsCodeNumber) {
    Error error = Error::usb(-7);
    ASSERT_NE(error.usb_code(), nullptr);
    // The code is the negated libusb result, so -7 gives 7. A usb error holds no HidError, so
    // hid_error() is null.
    EXPECT_EQ(static_cast<int>(*error.usb_code()), 7);
    EXPECT_EQ(error.hid_error(), nullptr);
}

TEST(Error, HidErrorsShowTheirTexts) {
    struct Case {
        HidError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {HidError::Initialized, "hidapi error: Already initialized.", "HIDAPIError(Initialized)"},
        {HidError::NotFound, "hidapi error: Device not found.", "HIDAPIError(NotFound)"},
        {HidError::General, "hidapi error: General error.", "HIDAPIError(General)"},
        {HidError::Write, "hidapi error: Write error.", "HIDAPIError(Write)"},
        {HidError::Read, "hidapi error: Read error.", "HIDAPIError(Read)"},
    };
    for (const auto& c : cases) {
        Error error(c.error);
        // HID errors have kind number 2 and carry no message, so message() is empty.
        EXPECT_EQ(error.kind_number(), 2);
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.debug_string(), c.debug);
        EXPECT_EQ(error.message(), "");
    }
}

TEST(Result, CarriesAValueOrAnError) {
    // Result converts implicitly from a value or from an Error, and tests true only when it holds
    // a value.
    Result<int> value = 42;
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);

    Result<int> failure = Error(ErrorKind::Timeout, "late");
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().to_string(), "timeout: late");

    // A default-made Result<void> is a success.
    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed = Error(HidError::Read);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::HIDAPIError);
}

TEST(Result, AskingASuccessForItsErrorThrowsWhateverTheValueType) {
    Result<int> value = 1;
    Result<void> done;
    // error() throws for a held value, and for Result<void> it throws whether called on an lvalue
    // or an rvalue.
    EXPECT_THROW((void)value.error(), std::bad_variant_access);
    EXPECT_THROW((void)done.error(), std::bad_variant_access);
    EXPECT_THROW((void)std::move(done).error(), std::bad_variant_access);
}

}  // namespace
}  // namespace qmx::device
