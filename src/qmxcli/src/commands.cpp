/*
 * run_command looks up the chosen subcommand's run in RUNS by name and calls it with both streams
 * bundled in Streams. Each run parses its argument values and reads its input file before
 * Device::open, so a bad value or unreadable file fails without touching the device. Library
 * failures become QMXError and file failures IOError, mostly through the failure_of overloads.
 * Long transfers run inside with_progress_bar, and output files are written only after the device
 * operation returned success.
 */
#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clock.hpp"
#include "device.hpp"
#include "file_io.hpp"
#include "progress_bar.hpp"
#include "value_rules.hpp"

namespace qmx::cli {
namespace {

using device::Device;

// The standard streams of a run: the bar is drawn on one of them.
struct Streams {
    std::ostream& out;
    std::ostream& err;
};

using Run = std::optional<CliError> (*)(const Command& command, device::Context& context, const Streams& streams);

// Turns a library Result into a run's outcome: nothing on success, otherwise its error moved into
// a QMXError.
std::optional<CliError> failure_of(device::Result<void> result) {
    if (!result) {
        return CliError::library(std::move(result).error());
    }
    return std::nullopt;
}

// A zero error_code converts to false, so only a set code becomes an IOError.
std::optional<CliError> failure_of(std::error_code code) {
    if (code) {
        return CliError::io(code);
    }
    return std::nullopt;
}

// The whole content of an input file.
CliResult<std::vector<std::uint8_t>> read_input(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    // read_file reports through its returned code; on failure the bytes read so far are dropped
    // with the vector.
    if (const std::error_code failed = file_io::read_file(path, bytes)) {
        return CliError::io(failed);
    }
    return bytes;
}

// Runs a device operation with a progress bar that lives exactly as long as
// the operation, drawn where it stays out of the data of the output file
// `output` (null for a run without one).
template <typename Operation>
auto with_progress_bar(const Streams& streams, const std::filesystem::path* output, Operation operation) {
    // Without a descriptor the operation gets an empty ProgressCallback and no bar is drawn.
    const std::optional<int> fd = bar_descriptor(output);
    if (!fd) {
        return operation(device::ProgressCallback{});
    }
    // The bar draws on out when bar_descriptor picked standard output and on err otherwise, takes
    // its width from that descriptor and reads time through clock::now.
    ProgressBar bar(*fd == STDOUT_FILENO ? streams.out : streams.err, console_width(*fd), &clock::now);
    // The callback holds the bar by reference, which stays valid because the operation returns
    // before bar is destroyed at the end of this function.
    return operation([&bar](std::uint64_t done, std::uint64_t total) { bar.update(done, total); });
}

// The read buffer of readdsp: zeroed memory that the system hands out as the
// read fills it, so a large size costs nothing before the device is touched.
class ZeroedBuffer {
public:
    // None when the memory cannot be had.
    static std::optional<ZeroedBuffer> allocate(std::size_t size) {
        // calloc may give no memory for 0 bytes; one byte tells success from failure.
        auto* memory = static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(size, 1), 1));
        if (memory == nullptr) {
            return std::nullopt;
        }
        // The buffer keeps the requested size, so for size 0 bytes() is an empty span even though
        // one byte was allocated.
        return ZeroedBuffer(memory, size);
    }

    std::span<std::uint8_t> bytes() noexcept { return {memory_.get(), size_}; }

private:
    // Memory from calloc must go back through std::free, so unique_ptr gets this deleter in place
    // of delete[].
    struct Free {
        void operator()(std::uint8_t* memory) const noexcept { std::free(memory); }
    };

    ZeroedBuffer(std::uint8_t* memory, std::size_t size) noexcept : memory_(memory), size_(size) {}

    std::unique_ptr<std::uint8_t[], Free> memory_;
    std::size_t size_;
};

// Reads one PSKey and prints it with the words the device returned, e.g. key 0x1 with words 0x12
// and 0xab prints "&0001 = 0012 00ab".
std::optional<CliError> psread(const Command& command, device::Context& context, const Streams&) {
    const auto key = parse_pskey_id(command.argument("id"), command.user);
    if (!key) {
        return key.error();
    }
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    std::array<std::uint16_t, PSKEY_BUFFER_WORDS> buffer{};
    // count is the number of words the device filled; only that prefix of buffer is printed.
    const auto count = device->read_pskey(*key, buffer);
    if (!count) {
        return CliError::library(count.error());
    }
    // A failure to write this line to standard output is the run's error, although the device read
    // succeeded.
    return print_result(fmt::format("&{:04x} = {:04x}\n", *key, fmt::join(std::span(buffer).first(*count), " ")));
}

std::optional<CliError> pswrite(const Command& command, device::Context& context, const Streams&) {
    const auto key = parse_pskey_id(command.argument("id"), command.user);
    if (!key) {
        return key.error();
    }
    // The value is parsed into words before the device is opened, so a malformed value never
    // reaches it.
    const auto words = parse_pskey_value(command.argument("value"));
    if (!words) {
        return words.error();
    }
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    return failure_of(device->write_pskey(*key, *words));
}

std::optional<CliError> reset(const Command&, device::Context& context, const Streams&) {
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    return failure_of(device->reset());
}

std::optional<CliError> status(const Command&, device::Context& context, const Streams&) {
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    return print_result(fmt::format("Status: {}\n", device::name(device->status())));
}

// Tries to open the device until it opens, without limit: no device, two of
// them or one that does not answer only mean another attempt.
std::optional<CliError> wait(const Command&, device::Context& context, const Streams&) {
    // Loops until an open succeeds, pausing WAIT_PAUSE (one second) after each failed attempt; the
    // opened device is closed at once, as wait only reports that one is present.
    for (;;) {
        auto device = Device::open(context);
        if (device) {
            device->close();
            return std::nullopt;
        }
        clock::sleep_for(WAIT_PAUSE);
    }
}

// The runs that hand the whole file named by `file` to one image operation.
using ImageOperation = device::Result<void> (Device::*)(std::span<const std::uint8_t> image,
                                                       const device::ProgressCallback& progress);

// Reads the whole file before opening the device, then calls the member function `operation` on
// the opened device with the image and the progress callback.
std::optional<CliError> flash_file(const std::string& file, ImageOperation operation, device::Context& context,
                                   const Streams& streams) {
    const auto image = read_input(file);
    if (!image) {
        return image.error();
    }
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    // No output file is passed, as flashing writes none; bar_descriptor has no file data to keep
    // the bar away from.
    return failure_of(with_progress_bar(streams, nullptr, [&](const device::ProgressCallback& progress) {
        // Calls the member chosen by the caller, e.g. Device::flash_sqif for flashext.
        return ((*device).*operation)(*image, progress);
    }));
}

std::optional<CliError> flashbtm(const Command& command, device::Context& context, const Streams& streams) {
    return flash_file(command.argument("dfu"), &Device::flash_btm, context, streams);
}

std::optional<CliError> flashext(const Command& command, device::Context& context, const Streams& streams) {
    return flash_file(command.argument("xuv"), &Device::flash_sqif, context, streams);
}

std::optional<CliError> flashdsp(const Command& command, device::Context& context, const Streams& streams) {
    return flash_file(command.argument("ff"), &Device::flash_dsp, context, streams);
}

std::optional<CliError> dumpbtm(const Command& command, device::Context& context, const Streams& streams) {
    // The output path is taken before the dump so that the bar can be kept off a standard output
    // that carries the file.
    const std::filesystem::path output = command.argument("dfu");
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    const auto image = with_progress_bar(
        streams, &output, [&](const device::ProgressCallback& progress) { return device->dump_btm(progress); });
    // The image is held in memory and written only after dump_btm succeeded, so a failed dump
    // writes no output file.
    if (!image) {
        return CliError::library(image.error());
    }
    return failure_of(file_io::write_file(output, *image));
}

std::optional<CliError> writedsp(const Command& command, device::Context& context, const Streams& streams) {
    // addr is parsed before the data file is read, so a bad address is reported without touching
    // the file or the device.
    const auto address = parse_numeric(command.argument("addr"));
    if (!address) {
        return address.error();
    }
    const auto data = read_input(command.argument("data"));
    if (!data) {
        return data.error();
    }
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    return failure_of(with_progress_bar(streams, nullptr, [&](const device::ProgressCallback& progress) {
        return device->write_dsp(*address, *data, progress);
    }));
}

// Checks addr and size, allocates the buffer and only then opens the device; read_dsp fills the
// buffer in place and it is written whole to out afterwards.
std::optional<CliError> readdsp(const Command& command, device::Context& context, const Streams& streams) {
    const auto address = parse_numeric(command.argument("addr"));
    if (!address) {
        return address.error();
    }
    const auto size = parse_numeric(command.argument("size"));
    if (!size) {
        return size.error();
    }
    const std::filesystem::path output = command.argument("out");
    auto buffer = ZeroedBuffer::allocate(*size);
    if (!buffer) {
        // A size the system cannot provide is refused as an argument error before the device is
        // opened.
        return CliError::argument(fmt::format("cannot allocate a read buffer of {} bytes", *size));
    }
    auto device = Device::open(context);
    if (!device) {
        return CliError::library(std::move(device).error());
    }
    // A failed read returns here, so no output file is written from a partly filled buffer.
    if (auto failed = failure_of(with_progress_bar(streams, &output, [&](const device::ProgressCallback& progress) {
            return device->read_dsp(*address, buffer->bytes(), progress);
        }))) {
        return failed;
    }
    // Exactly size bytes are written, so size 0 writes an empty file.
    return failure_of(file_io::write_file(output, buffer->bytes()));
}

// Pairs a subcommand name with its run; RUNS is searched linearly by name.
struct SubcommandRun {
    std::string_view name;
    Run run;
};

// The subcommands that have a run, by name. A subcommand of the grammar that
// is missing here leads to the usage text, as no subcommand does.
constexpr std::array<SubcommandRun, 11> RUNS{{
    {"psread", psread},
    {"pswrite", pswrite},
    {"flashbtm", flashbtm},
    {"dumpbtm", dumpbtm},
    {"flashext", flashext},
    {"flashdsp", flashdsp},
    {"writedsp", writedsp},
    {"readdsp", readdsp},
    {"reset", reset},
    {"status", status},
    {"wait", wait},
}};

}  // namespace

// Writes to the STDOUT_FILENO descriptor with write_all rather than through out, so a failure
// comes back as an error_code that becomes an IOError.
std::optional<CliError> print_result(std::string_view text) {
    return failure_of(
        file_io::write_all(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::optional<CliError> run_command(const Command& command, device::Context& context, std::ostream& out,
                                    std::ostream& err) {
    // command.subcommand is an optional, and comparing an empty one with a name is false, so a
    // command line without a subcommand finds no entry.
    const auto chosen = std::find_if(RUNS.begin(), RUNS.end(),
                                     [&](const SubcommandRun& entry) { return command.subcommand == entry.name; });
    if (chosen == RUNS.end()) {
        // The usage text goes to err and the run still counts as a success.
        err << command.usage << '\n';
        return std::nullopt;
    }
    // Streams binds out and err by reference only for the duration of this call.
    return chosen->run(command, context, Streams{out, err});
}

}  // namespace qmx::cli
