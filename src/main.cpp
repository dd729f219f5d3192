// The command line: reads the four arguments, makes the frame directory,
// and runs the frames and then the encoder; calls util, glitch and ffmpeg.
#include "ffmpeg.hpp"
#include "glitch.hpp"
#include "util.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t MAX_SIZE = 1000000;

void run(int argc, char** argv)
{
    if (argc < 5) {
        print("Usage: glitchvid <source-file> <number-of-copies> <shit-size> <iterations>\n");
        return;
    }
    const std::string sourceFile = argv[1];

    const std::optional<std::int64_t> numCopies = parseDecimal64(argv[2]);
    if (!numCopies || *numCopies <= 0) {
        print("Invalid number of copies. Must be a positive integer.\n");
        return;
    }
    const std::optional<std::int64_t> shitSize = parseDecimal64(argv[3]);
    if (!shitSize || *shitSize <= 0) {
        print("Invalid shit size. Must be a positive integer.\n");
        return;
    }
    if (*shitSize > MAX_SIZE) {
        print("shitSize exceeds maximum size (" + std::to_string(MAX_SIZE) + ")\n");
        return;
    }
    const Iterations iterations = parseIterations(argv[4]);
    check(iterations.failure, "Cannot parse iterations. Must be a positive integer");

    // From here the directory goes on every way out, an exception's too.
    FrameDirectory made;
    const Failure notMade = made.make();
    // Frames written into an existing entry could mix with what is there,
    // and the removal at the end would take the user's files with them.
    if (notMade.error() == EEXIST) {
        print("output already exists here; another run may still be using it, or an interrupted run left it. "
              "Once no run is using it, move it away and run again.\n");
        return;
    }
    if (notMade) {
        check(notMade, "cannot create output here: %w");
        return;
    }
    if (const std::string_view refusal = videoRefusal(sourceFile, made.owner()); !refusal.empty()) {
        print(refusal);
        return;
    }
    generateGlitchedSequence(made.fd(), sourceFile, *numCopies, *shitSize, iterations.value);
    ffmpegGenerateMP4();
    clearOutputDir(made);
}

} // namespace

int main(int argc, char** argv)
{
    setSignalDispositions();
    std::set_terminate([] { stopWithoutUnwinding(waitForTheRunningChild); });
    try {
        run(argc, argv);
    } catch (...) {
        // Only the library throws (out of memory, say); the status stays 0.
        print(UNEXPECTED_FAILURE);
    }
    return 0;
}
