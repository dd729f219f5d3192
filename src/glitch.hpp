#pragma once

#include "util.hpp"

#include <cstdint>
#include <string>

// Where every frame's bytes come from: the source, opened once for the
// whole run, or a private copy of a source that can be read only once (a
// pipe, a device). Every frame reads it from its first byte at offsets of
// its own, so frames never share a position and a source replaced by name
// meanwhile changes nothing.
class FrameSource {
public:
    FrameSource(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    // A source that could not be opened: every frame fails with this.
    FrameSource(std::string path, Failure openFailure)
        : path_(std::move(path)), openFailure_(std::move(openFailure)) {}

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    // Set when there is nothing to read: "failed to open source file: %w".
    [[nodiscard]] const Failure& openFailure() const { return openFailure_; }

private:
    std::string path_;
    UniqueFd fd_;
    Failure openFailure_;
};

// Opens inputFile once and reads a source that is not a regular file or a
// directory into a private file in frameDir that has no name, no larger
// than the free space can hold once for it and once for each of
// totalImages frames, each up to frameGrowth bytes longer. Fails only when
// that read does; a source that cannot be opened is a FrameSource that
// fails every frame.
Result<FrameSource> frameSource(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                                std::int64_t frameGrowth = 0);

// Writes frames 1 to totalImages into frameDir, each by a fair coin an exact
// copy of inputFile or a damaged one; a failed frame is reported and the
// sequence goes on.
void generateGlitchedSequence(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                              std::int64_t shitSize, std::int64_t iterations);

// outputFile is a bare frame name, created in frameDir and never through a
// link.
Failure copyImage(const FrameSource& inputFile, int frameDir, const std::string& outputFile);

// A copy with `iterations` stretches of shitSize zero bytes written at
// random offsets within the copy's original length.
Failure glitchImage(const FrameSource& inputFile, int frameDir, const std::string& outputFile,
                    std::int64_t shitSize, std::int64_t iterations);

// A uniform integer in [0, bound), bound >= 1, from the process-wide
// generator seeded from the system's random device.
std::int64_t randomBelow(std::int64_t bound);
