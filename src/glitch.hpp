// The frames of a run: where their bytes come from, the share of the free
// space each may take, and the writers of exact and damaged copies.
// Needs util only.
#pragma once

#include "util.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/statvfs.h>

// How a copy whose end its size does not tell shares the free space where
// the frames go: the free space, with the copy's own bytes so far counted
// in and what the frames may grow taken out, must hold `copies` copies of
// what it has read; `frames` of them may each grow by `growth` bytes.
struct SpaceShare {
    std::uint64_t copies = 1;
    std::uint64_t frames = 0;
    std::uint64_t growth = 0;

    // With `frames` frames still to make: room for each of them and for
    // one more copy, so that even the last frame cannot fill the file
    // system.
    static SpaceShare forFrames(std::uint64_t frames, std::uint64_t growth)
    {
        return {.copies = frames + 1, .frames = frames, .growth = growth};
    }
};

// Where every frame's bytes come from: the source, opened once for the
// whole run, or a private copy of a source that can be read only once (a
// pipe, a device). Every frame reads it from its first byte at offsets of
// its own, so frames never share a position and a source replaced by name
// meanwhile changes nothing.
class FrameSource {
public:
    // `size` bytes, what the source's size tells, are read without a look
    // at the free space; past them each frame keeps to its share, and may
    // grow by `frameGrowth` bytes once made. A private copy that had to
    // keep its name gives it up as this goes.
    FrameSource(std::string path, UniqueFd fd, std::uint64_t size, std::int64_t frameGrowth, OwnName copyName = {})
        : path_(std::move(path)), fd_(std::move(fd)), copyName_(std::move(copyName)), size_(size),
          growth_(static_cast<std::uint64_t>(std::max<std::int64_t>(frameGrowth, 0)))
    {
    }
    // A source that could not be opened: every frame fails with this.
    FrameSource(std::string path, Failure openFailure)
        : path_(std::move(path)), openFailure_(std::move(openFailure)) {}

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] std::uint64_t frameGrowth() const { return growth_; }
    // Set when there is nothing to read: "failed to open source file: %w".
    [[nodiscard]] const Failure& openFailure() const { return openFailure_; }

private:
    std::string path_;
    UniqueFd fd_;
    OwnName copyName_;
    std::uint64_t size_ = 0;
    std::uint64_t growth_ = 0;
    Failure openFailure_;
};

// What the frames learn of their source as they are made, handed from each
// frame to the next: how many are still to be made, this one among them,
// and, once one has read past its share, the failure every later one gives
// at once rather than fill a share of its own again.
struct FramesToCome {
    std::uint64_t count = 1;
    Failure pastShare;

    static FramesToCome of(std::int64_t frames)
    {
        return {.count = static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 1)), .pastShare = {}};
    }
};

// The bytes the file system these figures are of can still take: at most
// 2^64 − 1, however many blocks it reports, and where it reports no size
// at all (ramfs, tmpfs mounted with size=0) it lives in memory, so the
// free memory.
std::uint64_t spaceLeft(const struct statvfs& figures);

// Opens inputFile once and reads a source that is not a regular file or a
// directory into a private file in frameDir (see createPrivateFile), no larger
// than the free space can hold once for it and once for each of
// totalImages frames, each up to frameGrowth bytes longer; the free space
// is looked at again every MiB as the copy grows, so that runs at once
// stop each other. A frame of a regular file that reads past the file's
// size is held to its share the same way. Fails only when that read does;
// a source that cannot be opened is a FrameSource that fails every frame.
Result<FrameSource> frameSource(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                                std::int64_t frameGrowth = 0);

// Writes frames 1 to totalImages into frameDir, each by a fair coin an exact
// copy of inputFile or a damaged one; a failed frame is reported and the
// sequence goes on.
void generateGlitchedSequence(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                              std::int64_t shitSize, std::int64_t iterations);

// outputFile is a bare frame name, created in frameDir and never through a
// link. The frame is counted in toCome as made.
Failure copyImage(const FrameSource& inputFile, FramesToCome& toCome, int frameDir, const std::string& outputFile);

// A copy with `iterations` stretches of shitSize zero bytes written at
// random offsets within the copy's original length.
Failure glitchImage(const FrameSource& inputFile, FramesToCome& toCome, int frameDir, const std::string& outputFile,
                    std::int64_t shitSize, std::int64_t iterations);

// A uniform integer in [0, bound), bound >= 1, from the process-wide
// generator seeded from the system's random device.
std::int64_t randomBelow(std::int64_t bound);
