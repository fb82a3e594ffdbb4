// The decoding of DFU status answers of any length: only six-byte answers that
// name a protocol state decode.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/dfu_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto status = qmx::device::dfu::decode_status(std::span(data, size));
    if (!status) {
        return 0;
    }
    if (size != qmx::device::dfu::STATUS_LENGTH || data[4] > 10 || status->status != data[0] ||
        status->poll_timeout.count() > 0xFFFFFF || qmx::device::name(status->state) == "?") {
        std::abort();
    }
    return 0;
}
