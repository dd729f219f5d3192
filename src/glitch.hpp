#pragma once

#include "util.hpp"

#include <cstdint>
#include <string>

// Where every frame's bytes come from: the source file, opened anew for each
// frame, or a private copy of a source that can be read only once (a pipe,
// a device).
class FrameSource {
public:
    explicit FrameSource(std::string path) : path_(std::move(path)) {}
    FrameSource(std::string path, UniqueFd copy) : path_(std::move(path)), copy_(std::move(copy)) {}

    [[nodiscard]] const std::string& path() const { return path_; }
    // A descriptor at the first byte; fails as "failed to open source file: %w".
    [[nodiscard]] Result<UniqueFd> open() const;

private:
    std::string path_;
    UniqueFd copy_;
};

// Reads a source that is not a regular file or a directory once, into a
// private file in frameDir that has no name; any other source, or one that
// cannot be opened, is opened anew by every frame.
Result<FrameSource> frameSource(int frameDir, const std::string& inputFile);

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
