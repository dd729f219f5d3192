#pragma once

#include "util.hpp"

#include <cstdint>
#include <string>

// Writes frames 1 to totalImages into the frame directory, each by a fair
// coin an exact copy of inputFile or a damaged one; a failed frame is
// reported and the sequence goes on.
void generateGlitchedSequence(const std::string& inputFile, std::int64_t totalImages,
                              std::int64_t shitSize, std::int64_t iterations);

// outputFile is a bare frame name; the frame goes into the frame directory.
Failure copyImage(const std::string& inputFile, const std::string& outputFile);

// A copy with `iterations` stretches of shitSize zero bytes written at
// random offsets within the copy's original length.
Failure glitchImage(const std::string& inputFile, const std::string& outputFile,
                    std::int64_t shitSize, std::int64_t iterations);

// A uniform integer in [0, bound), bound >= 1, from the process-wide
// generator seeded from the system's random device.
std::int64_t randomBelow(std::int64_t bound);
