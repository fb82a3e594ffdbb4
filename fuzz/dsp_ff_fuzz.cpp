// FF images from outside: any bytes must parse or fail cleanly; a parsed image
// never yields more data than it holds, in whole 16-bit words, and no write
// continues the write right before it (those are merged).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/dsp_ff.hpp"
#include "log_everything.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qmx::fuzz::log_everything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qmx::device::dsp::FfCommand;
    const std::span<const std::uint8_t> image(data, size);
    auto commands = qmx::device::dsp::parse_ff(image);
    if (!commands) {
        if (commands.error().kind() != qmx::device::ErrorKind::InvalidImage) {
            std::abort();
        }
        return 0;
    }
    std::size_t written = 0;
    const FfCommand::Write* previous = nullptr;
    for (const auto& command : *commands) {
        const auto* write = std::get_if<FfCommand::Write>(&command.command);
        if (write != nullptr) {
            written += write->data.size();
            if (write->data.size() % 2 != 0 ||
                (previous != nullptr &&
                 static_cast<std::uint32_t>(previous->address + previous->data.size()) == write->address)) {
                std::abort();
            }
        } else if (std::get<FfCommand::Erase>(command.command).length % 2 != 0) {
            std::abort();
        }
        previous = write;
    }
    if (written > size) {
        std::abort();
    }
    return 0;
}
