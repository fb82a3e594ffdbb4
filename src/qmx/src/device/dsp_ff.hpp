#pragma once

// FF images: the DSP firmware as a sequence of erase and data blocks, some of
// them grouped in CRC-protected sections.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "device/error.hpp"

namespace qmx::device::dsp {

struct FfCommand {
    struct Erase {
        std::uint32_t address;
        std::uint32_t length;

        friend bool operator==(const Erase&, const Erase&) = default;
    };
    struct Write {
        std::uint32_t address;
        std::vector<std::uint8_t> data;

        friend bool operator==(const Write&, const Write&) = default;
    };

    std::variant<Erase, Write> command;

    friend bool operator==(const FfCommand&, const FfCommand&) = default;
};

// The commands of a whole FF image in file order, data blocks that continue
// the write before them merged into it; InvalidImage at the first defect.
Result<std::vector<FfCommand>> parse_ff(std::span<const std::uint8_t> image);

}  // namespace qmx::device::dsp
