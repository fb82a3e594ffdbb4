// Compiled, never run, by the ErrorCompile tests with QMX_KIND set to a kind:
// giving a message to a kind that carries a code must not compile.
#include "device/error.hpp"

qmx::device::Error error_with_a_message() {
    return qmx::device::Error(qmx::device::ErrorKind::QMX_KIND, "message");
}
