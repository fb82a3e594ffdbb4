// FF images from outside: any bytes must parse or fail cleanly, and a parsed
// image never yields more data than it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/dsp_ff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    auto commands = qmx::device::dsp::parse_ff(image);
    if (!commands) {
        if (commands.error().kind() != qmx::device::ErrorKind::InvalidImage) {
            std::abort();
        }
        return 0;
    }
    std::size_t written = 0;
    for (const auto& command : *commands) {
        if (const auto* write = std::get_if<qmx::device::dsp::FfCommand::Write>(&command.command)) {
            written += write->data.size();
        }
    }
    if (written > size) {
        std::abort();
    }
    return 0;
}
