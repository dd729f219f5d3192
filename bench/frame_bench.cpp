// Bytes per second of the two frame writers, on a file in a scratch
// directory (page cache, so the figure is the tool's own overhead).
#include "glitch.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds a temporary directory holding a source file of the given size and makes it the process's
// current directory, since the source is opened by relative name; the destructor undoes both. The
// current directory is process-wide, so only one Scratch may live at a time.
class Scratch {
public:
    explicit Scratch(std::int64_t sourceSize)
    {
        // mkdtemp overwrites the X's in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "glitchvid-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        previous_ = fs::current_path();
        fs::current_path(dir_);
        frameDir_.emplace();
        (void)frameDir_->make();
        std::ofstream("source.jpeg", std::ios::binary) << std::string(static_cast<size_t>(sourceSize), 'x');
        source_ = std::make_unique<FrameSource>(std::move(frameSource(frameDir_->fd(), "source.jpeg", 1).value()));
    }
    ~Scratch()
    {
        // Step out first, so that the next Scratch does not start from a removed directory.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] int frameDir() const { return frameDir_->fd(); }
    [[nodiscard]] const FrameSource& source() const { return *source_; }

private:
    fs::path dir_;
    fs::path previous_;
    // Optional, so that it is constructed only after the directory change.
    std::optional<FrameDirectory> frameDir_;
    std::unique_ptr<FrameSource> source_;
};

void copyImageBench(benchmark::State& state)
{
    Scratch scratch(state.range(0));
    for (auto _ : state) {
        // Fresh each time, as copyToFrame lowers the count and keeps a past-share failure. From
        // the second iteration on, the copy also truncates the previous img.jpeg.
        FramesToCome toCome;
        if (copyImage(scratch.source(), toCome, scratch.frameDir(), "img.jpeg"))
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(copyImageBench)->Arg(64 << 10)->Arg(2 << 20)->Arg(64 << 20);

void glitchImageBench(benchmark::State& state)
{
    const std::int64_t shitSize = state.range(0);
    const std::int64_t iterations = 127;
    Scratch scratch(2 << 20);
    for (auto _ : state) {
        FramesToCome toCome;
        if (glitchImage(scratch.source(), toCome, scratch.frameDir(), "img.jpeg", shitSize, iterations))
            state.SkipWithError("glitch failed");
    }
    // The zeros written; the copy comes on top.
    state.SetBytesProcessed(state.iterations() * shitSize * iterations);
}
// Counts 127,000 and 127,000,000 bytes per iteration; in the smaller case the uncounted 2 MiB copy
// outweighs the zeros.
BENCHMARK(glitchImageBench)->Arg(1000)->Arg(1000000);

} // namespace

BENCHMARK_MAIN();
