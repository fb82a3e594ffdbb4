// The memory operations of a DspDevice: every one moves whole sectors.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "device/dsp.hpp"
#include "device/dsp_ff.hpp"
#include "device/dsp_loader.hpp"
#include "device/dsp_protocol.hpp"
#include "device/dsp_sectors.hpp"
#include "log.hpp"

namespace qmx::device {

namespace {

Error invalid(std::string message) { return Error(ErrorKind::InvalidImage, std::move(message)); }

// Totals are kept in 64 bits: an image may erase the same sectors many times over.
std::uint64_t flash_total(const std::vector<dsp::FfCommand>& commands) {
    // Each erased byte and each written byte counts once, just as flash adds them to `done`.
    std::uint64_t total = 0;
    for (const dsp::FfCommand& command : commands) {
        if (const auto* erase = std::get_if<dsp::FfCommand::Erase>(&command.command)) {
            total += erase->length;
        } else {
            total += std::get<dsp::FfCommand::Write>(command.command).data.size();
        }
    }
    return total;
}

}  // namespace

Result<void> DspDevice::write_range(std::uint32_t address, std::span<const std::uint8_t> data, std::uint64_t& done,
                                    std::uint64_t total, const ProgressCallback& progress) {
    // The loop needs the sectors in address order, with `address` inside the first one.
    auto sectors = dsp::split_sectors(address, data.size());
    if (!sectors) {
        return std::move(sectors).error();
    }
    std::vector<std::uint8_t> partial;
    std::uint32_t cur = address;
    for (const dsp::Sector& sector : *sectors) {
        const std::uint32_t offset = cur - sector.base;
        // n is the part of `data` that falls in this sector. For sectors of 0x1000 bytes, writing
        // 0x1000 bytes at base + 0x800 gives n = 0x800 in the first sector at offset 0x800 and n =
        // 0x800 in the second at offset 0. Both are partial, so both are read back first.
        const std::size_t n = std::min<std::size_t>(sector.size - offset, data.size());
        // A fully covered sector is written straight from `data`, with no read-back.
        if (n == sector.size) {
            if (auto written = write_sector(sector.base, data.first(n)); !written) {
                return written;
            }
        } else {
            // A partial sector is read, patched at `offset` and written back whole, so the bytes
            // around the new data keep their contents. The buffer is reused for every partial
            // sector.
            partial.resize(sector.size);
            if (auto read = read_sector(sector.base, partial); !read) {
                return read;
            }
            std::copy_n(data.begin(), n, partial.begin() + offset);
            if (auto written = write_sector(sector.base, partial); !written) {
                return written;
            }
        }
        // After the first sector, cur equals the next sector's base, so offset is 0 from then on.
        cur += static_cast<std::uint32_t>(n);
        data = data.subspan(n);
        done += n;
        report(progress, done, total);
    }
    return {};
}

Result<void> DspDevice::flash(std::span<const std::uint8_t> image, const ProgressCallback& progress) {
    auto commands = dsp::parse_ff(image);
    if (!commands) {
        return std::move(commands).error();
    }
    const std::uint64_t total = flash_total(*commands);
    std::uint64_t done = 0;
    report(progress, done, total);
    for (const dsp::FfCommand& command : *commands) {
        if (const auto* write = std::get_if<dsp::FfCommand::Write>(&command.command)) {
            QMX_DEBUG(dsp::LOG_TARGET, "Write: {:#x} {:#x}", write->address, write->data.size());
            // Only the start address is compared with PROTECTED_END.
            if (write->address < dsp::PROTECTED_END) {
                return invalid(fmt::format("write section overwrites protected memory: {:#x}", write->address));
            }
            if (auto written = write_range(write->address, write->data, done, total, progress); !written) {
                return written;
            }
            continue;
        }
        const auto& erase = std::get<dsp::FfCommand::Erase>(command.command);
        QMX_DEBUG(dsp::LOG_TARGET, "Erase: {:#x} {:#x}", erase.address, erase.length);
        if (erase.address < dsp::PROTECTED_END) {
            return invalid(fmt::format("erase section overwrites protected memory: {:#x}", erase.address));
        }
        auto sectors = dsp::split_sectors(erase.address, erase.length);
        if (!sectors) {
            return std::move(sectors).error();
        }
        // An erase must cover whole sectors exactly. If the sector sizes do not add up to the
        // length, the erase would reach past the range it names, so it is refused.
        std::uint64_t covered = 0;
        for (const dsp::Sector& sector : *sectors) {
            covered += sector.size;
        }
        if (covered != erase.length) {
            return invalid(fmt::format("invalid erase command: {:#x}, {:#x}", erase.address, erase.length));
        }
        for (const dsp::Sector& sector : *sectors) {
            // Each sector erase waits for the device before the next one starts, and progress
            // advances by one sector at a time.
            if (auto erased = this->command(dsp::ERASE_COMMAND, sector.base, sector.size, 0, true); !erased) {
                return erased;
            }
            done += sector.size;
            report(progress, done, total);
        }
    }
    return {};
}

Result<void> DspDevice::write(std::uint32_t address, std::span<const std::uint8_t> data,
                              const ProgressCallback& progress) {
    QMX_DEBUG(dsp::LOG_TARGET, "Write: {:#x} {:#x}", address, data.size());
    // Below the boundary, only a loader image written at address 0 is accepted.
    if (address < dsp::PROTECTED_END) {
        if (address != 0) {
            return invalid(fmt::format("invalid loader address: {:#x}", address));
        }
        if (!dsp::check_loader(data)) {
            return invalid("invalid loader image");
        }
    }
    std::uint64_t done = 0;
    report(progress, done, data.size());
    return write_range(address, data, done, data.size(), progress);
}

Result<void> DspDevice::read(std::uint32_t address, std::span<std::uint8_t> buffer,
                             const ProgressCallback& progress) {
    QMX_DEBUG(dsp::LOG_TARGET, "Read: {:#x} {:#x}", address, buffer.size());
    // Progress is reported before any I/O, and again after each sector.
    report(progress, 0, buffer.size());
    auto sectors = dsp::split_sectors(address, buffer.size());
    if (!sectors) {
        return std::move(sectors).error();
    }
    std::vector<std::uint8_t> sector_data;
    std::size_t done = 0;
    for (const dsp::Sector& sector : *sectors) {
        sector_data.resize(sector.size);
        if (auto read = read_sector(sector.base, sector_data); !read) {
            return read;
        }
        // Only the first sector can start inside the range; for every later one the offset is 0.
        const std::uint32_t offset = address + static_cast<std::uint32_t>(done) - sector.base;
        const std::size_t n = std::min<std::size_t>(sector.size - offset, buffer.size() - done);
        // Each sector is read whole, and only the requested slice is copied into the buffer.
        std::copy_n(sector_data.begin() + offset, n, buffer.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
        report(progress, done, buffer.size());
    }
    return {};
}

}  // namespace qmx::device
