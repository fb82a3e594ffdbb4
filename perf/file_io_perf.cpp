// Reading an input file whole, beside `cat` reading the same file. Both read
// from the page cache (the file is read once before the figures are taken), so
// the figures compare the work each does per byte, not the disk. The file is
// 512 MiB, or QMX_PERF_READ_MIB mebibytes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_io.hpp"
#include "perf_support.hpp"

extern char** environ;

namespace {

constexpr std::size_t DEFAULT_MEBIBYTES = 512;
constexpr std::size_t MEBIBYTE = std::size_t{1} << 20;

// The file read, made on first use and removed at exit.
class InputFile {
public:
    InputFile() {
        const char* mebibytes = std::getenv("QMX_PERF_READ_MIB");
        size_ = (mebibytes != nullptr ? std::strtoull(mebibytes, nullptr, 10) : DEFAULT_MEBIBYTES) * MEBIBYTE;
        path_ = std::filesystem::temp_directory_path() / ("qmx-file-io-perf-" + std::to_string(::getpid()));
        const std::vector<std::uint8_t> block = qmx::perf::pattern(MEBIBYTE);
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t written = 0; written < size_; written += block.size()) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { std::filesystem::remove(path_); }

    const std::filesystem::path& path() const { return path_; }
    std::size_t size() const { return size_; }

private:
    std::filesystem::path path_;
    std::size_t size_ = 0;
};

const InputFile& input() {
    static const InputFile file;
    return file;
}

// Where the bytes go: a new vector each time, as a run of qmxcli reads its
// input, or the same one, which leaves the read alone without the cost of new
// memory (the kernel's page faults).
enum class Memory { New, Reused };

void read_file(benchmark::State& state, Memory memory) {
    std::vector<std::uint8_t> reused;
    for (auto _ : state) {
        std::vector<std::uint8_t> fresh;
        std::vector<std::uint8_t>& bytes = memory == Memory::New ? fresh : reused;
        if (qmx::file_io::read_file(input().path(), bytes)) {
            state.SkipWithError("the input file cannot be read");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK_CAPTURE(read_file, new_memory, Memory::New)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(read_file, reused_memory, Memory::Reused)->Unit(benchmark::kMillisecond)->UseRealTime();

// `cat FILE > /dev/null`, a whole process: what reading the file costs at all.
void cat(benchmark::State& state) {
    const std::string path = input().path().string();
    char program[] = "/bin/cat";
    char* const argv[] = {program, const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t child = -1;
        int status = 0;
        if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0 || ::waitpid(child, &status, 0) != child ||
            status != 0) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(cat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
