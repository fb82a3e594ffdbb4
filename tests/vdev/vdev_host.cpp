// vdev-host: runs a command as a child process on a virtual device bench on
// real time, with the maker's device plugged in as the options say, and writes
// the device's state after the run. End-to-end tests run the real programs
// under it; so does anyone who wants to see them work without a device.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus.hpp"
#include "moving_device.hpp"
#include "support/start_program.hpp"

extern char** environ;

namespace {

using qmx::device::OperationMode;
using vdev::Bytes;

// Exit statuses of the host's own, after env(1): the command's status otherwise.
constexpr int EXIT_HOST_FAILURE = 125;  // bad options, a bench that failed, or something left behind
constexpr int EXIT_NOT_STARTED = 127;   // the command could not be started
// A child ended by signal N exits with this plus N, as a shell reports it.
constexpr int EXIT_SIGNAL_BASE = 128;

// Short, so that the end-to-end runs that restart the device stay quick.
constexpr std::chrono::milliseconds DEFAULT_RETURN_DELAY{200};
// The DFU functional descriptor's attributes: download, upload and will-detach.
constexpr std::uint8_t DFU_ATTRIBUTES = 0x0B;
constexpr std::uint8_t DFU_CAN_UPLOAD = 0x02;
constexpr std::uint8_t DFU_WILL_DETACH = 0x08;
// Where the second supported device sits on the bus: after the moving device.
constexpr int SECOND_DEVICE_SLOT = 2;
constexpr int UNSUPPORTED_DEVICE_SLOT = 3;
constexpr std::uint16_t UNSUPPORTED_PRODUCT_ID = 0x1234;

constexpr std::string_view USAGE = R"(usage: vdev-host [options] -- command [arguments...]

Runs the command as a child process on a virtual device bench on real time,
with the maker's device plugged in, and exits with the command's status. Run it
under umockdev's preload library (tests/vdev/run-on-bench vdev-host ...). The
command never outlives the host: should the host end first, however it ends,
the command is killed.

Options:
  --mode MODE           the mode the device starts in: BTM (default), DFU, SQIF or DSP
  --no-device           plug no device
  --arrive-on-signal    plug the device only when the host gets SIGUSR1, as a device
                        that is connected while the command runs
  --second-device       also plug a second supported device (BTM mode)
  --unsupported-device  also plug a class-0 device of vendor 0x0A12, product 0x1234
  --return-delay MS     how long the device stays away when it restarts (default 200)
  --never-leave         restarts are taken but the device stays on the bus
  --never-return        the device leaves on its first restart and stays away
  --return-on-signal    the device's first return waits until the host gets SIGUSR1,
                        in place of the delay
  --return-in MODE      the first return shows MODE in place of the mode it leads to
  --fail-opens N        the first N opens after the first return fail
  --no-detach           after the DFU detach the device waits for the USB reset
  --no-upload           the device's DFU descriptor offers no upload, so dumps fail
  --hold-manifestation  the first manifestation holds the device in dfuMANIFEST until
                        the host gets SIGUSR1
  --pskey KEY=WORDS     the PS store holds KEY with WORDS (hexadecimal, comma-separated,
                        none for an empty value); may be given more than once
  --firmware FILE       the BTM firmware image the device holds
  --dsp-memory FILE     bytes the DSP memory holds from address 0
  --state-dir DIR       after the run, write the device's state into DIR: mode (its
                        mode's name), pskeys (one "KEY: WORDS" line per key),
                        firmware.bin, flash.bin (partition 0) and dsp-memory.bin

Exit status: the command's; 128+N when signal N ended it; 125 when the options
are wrong, the bench fails, or the command left a handle or a claim behind; 127
when the command cannot be started.
)";

struct Options {
    OperationMode mode = OperationMode::BTM;
    bool device = true;
    bool arrive_on_signal = false;
    bool second_device = false;
    bool unsupported_device = false;
    std::chrono::milliseconds return_delay = DEFAULT_RETURN_DELAY;
    bool never_leave = false;
    bool never_return = false;
    bool return_on_signal = false;
    std::optional<OperationMode> return_in;
    int fail_opens = 0;
    bool detaches_itself = true;
    bool uploads = true;
    bool hold_manifestation = false;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> pskeys;
    std::optional<std::filesystem::path> firmware;
    std::optional<std::filesystem::path> dsp_memory;
    std::optional<std::filesystem::path> state_dir;
    std::vector<std::string> command;
};

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

OperationMode parse_mode(std::string_view text) {
    for (OperationMode mode : {OperationMode::BTM, OperationMode::DFU, OperationMode::SQIF, OperationMode::DSP}) {
        if (text == qmx::device::name(mode)) {
            return mode;
        }
    }
    throw UsageError(fmt::format("unknown mode {:?}", text));
}

unsigned long parse_number(const std::string& text, unsigned long limit, int base = 10) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, base);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || text[0] == '-' || value > limit) {
        throw UsageError(fmt::format("not a number up to {}: {:?}", limit, text));
    }
    return value;
}

std::uint16_t parse_word(const std::string& text) {
    return static_cast<std::uint16_t>(parse_number(text, 0xFFFF, 16));
}

std::pair<std::uint16_t, std::vector<std::uint16_t>> parse_pskey(const std::string& text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        throw UsageError(fmt::format("--pskey wants KEY=WORDS, not {:?}", text));
    }
    std::vector<std::uint16_t> words;
    std::string rest = text.substr(equals + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        words.push_back(parse_word(rest.substr(0, comma)));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return {parse_word(text.substr(0, equals)), words};
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    auto value = [&](std::string_view option) -> std::string {
        if (i + 1 >= argc) {
            throw UsageError(fmt::format("{} needs a value", option));
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--mode") {
            options.mode = parse_mode(value(arg));
        } else if (arg == "--no-device") {
            options.device = false;
        } else if (arg == "--arrive-on-signal") {
            options.arrive_on_signal = true;
        } else if (arg == "--second-device") {
            options.second_device = true;
        } else if (arg == "--unsupported-device") {
            options.unsupported_device = true;
        } else if (arg == "--return-delay") {
            options.return_delay = std::chrono::milliseconds(parse_number(value(arg), 3'600'000));
        } else if (arg == "--never-leave") {
            options.never_leave = true;
        } else if (arg == "--never-return") {
            options.never_return = true;
        } else if (arg == "--return-on-signal") {
            options.return_on_signal = true;
        } else if (arg == "--return-in") {
            options.return_in = parse_mode(value(arg));
        } else if (arg == "--fail-opens") {
            options.fail_opens = static_cast<int>(parse_number(value(arg), 1000));
        } else if (arg == "--no-detach") {
            options.detaches_itself = false;
        } else if (arg == "--no-upload") {
            options.uploads = false;
        } else if (arg == "--hold-manifestation") {
            options.hold_manifestation = true;
        } else if (arg == "--pskey") {
            options.pskeys.push_back(parse_pskey(value(arg)));
        } else if (arg == "--firmware") {
            options.firmware = value(arg);
        } else if (arg == "--dsp-memory") {
            options.dsp_memory = value(arg);
        } else if (arg == "--state-dir") {
            options.state_dir = value(arg);
        } else {
            throw UsageError(fmt::format("unknown option {:?}", arg));
        }
    }
    if (options.command.empty()) {
        throw UsageError("no command given after --");
    }
    return options;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write {}", path.string()));
    }
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::unique_ptr<vdev::MovingDevice> plug(vdev::Bus& bus, const Options& options) {
    vdev::MovingDevice::Config config;
    config.dfu_attributes = DFU_ATTRIBUTES;
    if (!options.detaches_itself) {
        config.dfu_attributes &= ~DFU_WILL_DETACH;
    }
    if (!options.uploads) {
        config.dfu_attributes &= ~DFU_CAN_UPLOAD;
    }
    auto device = std::make_unique<vdev::MovingDevice>(bus, options.mode, config);
    device->set_return_delay(options.return_delay);
    device->never_leave(options.never_leave);
    device->never_return(options.never_return);
    if (options.return_on_signal) {
        device->hold_next_return();
    }
    if (options.return_in) {
        device->return_next_in(*options.return_in);
    }
    device->fail_next_opens(options.fail_opens);
    if (options.hold_manifestation) {
        device->dfu().hold_next_manifestation();
    }
    for (const auto& [key, words] : options.pskeys) {
        device->btm().set_pskey(key, words);
    }
    if (options.firmware) {
        device->dfu().set_firmware(read_file(*options.firmware));
    }
    if (options.dsp_memory) {
        const Bytes memory = read_file(*options.dsp_memory);
        if (memory.size() > vdev::DspModel::MEMORY_SIZE) {
            throw UsageError(fmt::format("{} is larger than the DSP memory", options.dsp_memory->string()));
        }
        device->dsp().load(0, memory);
    }
    return device;
}

void write_state(const std::filesystem::path& dir, const vdev::MovingDevice* device) {
    std::filesystem::create_directories(dir);
    write_file(dir / "mode", fmt::format("{}\n", qmx::device::name(device ? device->mode() : OperationMode::NA)));
    if (device == nullptr) {
        return;
    }
    std::string pskeys;
    for (const auto& [key, words] : device->btm().pskeys()) {
        pskeys += fmt::format("{:04x}: {:04x}\n", key, fmt::join(words, " "));
    }
    write_file(dir / "pskeys", pskeys);
    write_file(dir / "firmware.bin", device->dfu().firmware());
    write_file(dir / "flash.bin", device->sqif().partition());
    write_file(dir / "dsp-memory.bin", device->dsp().memory(0, vdev::DspModel::MEMORY_SIZE));
}

// The signals the host waits for: the command's end, and the one that lets the
// device arrive, return or end its manifestation.
// Blocked in every thread of the host, so that sigwait alone takes them.
sigset_t awaited_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// The command's environment: the host's, with LIBUSB_DEBUG as `libusb_debug`
// says. The host's own is never changed once the bench runs: setenv must not run
// beside umockdev's worker thread, which reads it.
std::vector<std::string> command_environment(const std::optional<std::string>& libusb_debug) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("LIBUSB_DEBUG=")) {
            environment.emplace_back(*entry);
        }
    }
    if (libusb_debug) {
        environment.push_back("LIBUSB_DEBUG=" + *libusb_debug);
    }
    return environment;
}

// The command, as a child process that never outlives the host: on whatever
// path the host ends, even killed, the kernel ends the command with SIGKILL.
// Started from the main thread, whose end is the one that sends that signal,
// and signalled only through its pidfd.
class Command {
public:
    // Starts `command` with `environment`; nullopt when it cannot be started.
    static std::optional<Command> start(const std::vector<std::string>& command,
                                        const std::vector<std::string>& environment) {
        const support::StartedProgram started =
            support::start_program(support::null_terminated(command).data(),
                                   support::null_terminated(environment).data(), support::ProcessGroup::Inherited);
        if (started.error != 0) {
            std::fprintf(stderr, "vdev-host: cannot start %s: %s\n", command[0].c_str(), std::strerror(started.error));
            return std::nullopt;
        }
        return Command(started.pid, started.pidfd);
    }

    Command(Command&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}
    Command& operator=(Command&&) = delete;
    // A command still running when the host leaves early is ended.
    ~Command() {
        if (pid_ > 0) {
            pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
    }

    // Its exit status as a shell gives it, once it has ended; nullopt while it runs.
    std::optional<int> ended() {
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
            return std::nullopt;
        }
        if (reaped < 0) {
            throw std::runtime_error(fmt::format("waiting for the command failed: {}", std::strerror(errno)));
        }
        pid_ = -1;
        return WIFSIGNALED(status) ? EXIT_SIGNAL_BASE + WTERMSIG(status) : WEXITSTATUS(status);
    }

private:
    Command(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    pid_t pid_;
    int pidfd_;
};

// Runs the command with `environment` and gives its exit status as a shell
// would; each SIGUSR1 that comes meanwhile calls `on_usr1`.
int run(const std::vector<std::string>& command, const std::vector<std::string>& environment,
        const std::function<void()>& on_usr1) {
    std::optional<Command> running = Command::start(command, environment);
    if (!running) {
        return EXIT_NOT_STARTED;
    }
    const sigset_t signals = awaited_signals();
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGUSR1) {
            on_usr1();
        } else if (const std::optional<int> status = running->ended()) {
            return *status;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "vdev-host: %s\n\n%s", error.what(), USAGE.data());
        return EXIT_HOST_FAILURE;
    }
    // The bench turns libusb's warnings on for its leak check; the command keeps
    // the log level its caller gave it.
    const char* debug = std::getenv("LIBUSB_DEBUG");
    const std::optional<std::string> libusb_debug = debug ? std::optional<std::string>(debug) : std::nullopt;
    const sigset_t signals = awaited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        vdev::Bus bus(vdev::Bus::Time::Real);
        std::unique_ptr<vdev::MovingDevice> device;
        if (options.device && !options.arrive_on_signal) {
            device = plug(bus, options);
        }
        if (options.second_device) {
            vdev::BtmModel::plug(bus, std::make_shared<vdev::BtmModel>(), true, SECOND_DEVICE_SLOT);
        }
        if (options.unsupported_device) {
            bus.plug(vdev::UsbDescription{qmx::device::CHIP_VENDOR_ID, UNSUPPORTED_PRODUCT_ID},
                     nullptr, UNSUPPORTED_DEVICE_SLOT);
        }
        const int status = run(options.command, command_environment(libusb_debug), [&] {
            if (options.device && options.arrive_on_signal && !device) {
                device = plug(bus, options);
            } else if (device) {
                device->release_return();
                device->dfu().release_manifestation();
            }
        });
        if (options.state_dir) {
            write_state(*options.state_dir, device.get());
        }
        const std::vector<std::string> leaks = bus.leaks();
        for (const std::string& leak : leaks) {
            std::fprintf(stderr, "vdev-host: left behind: %s\n", leak.c_str());
        }
        return leaks.empty() ? status : EXIT_HOST_FAILURE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vdev-host: %s\n", error.what());
        return EXIT_HOST_FAILURE;
    }
}
