#include "ffmpeg.hpp"
#include "glitch.hpp"
#include "util.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t MAX_SIZE = 1000000;

// Links followed: a hard or symbolic link to the source counts as the
// source. Only a regular file can be overwritten and lost.
bool videoIsSource(const std::string& sourceFile)
{
    struct stat source {};
    struct stat video {};
    return ::stat(sourceFile.c_str(), &source) == 0 && S_ISREG(source.st_mode)
        && ::stat("output.mp4", &video) == 0 && source.st_dev == video.st_dev && source.st_ino == video.st_ino;
}

// The encoder opens output.mp4 by name: a neighbour's pipe there would hold
// it, their link would lead the video into a file of the user's, and their
// file would keep it. Only the entry itself is judged, never what a link
// leads to. Root's entries are trusted, as root could do all that anyway,
// and so are those of the owner this user's files get here, as on a file
// system that maps owners an earlier run's video has that owner. Empty
// when the encoder may have the name.
std::string_view videoEntryRefusal(uid_t ownOwner)
{
    struct stat video {};
    if (::lstat("output.mp4", &video) != 0)
        return {};
    if (S_ISFIFO(video.st_mode))
        return "output.mp4 is a named pipe, on which the encoder would wait; move it away and run again.\n";
    if (S_ISSOCK(video.st_mode))
        return "output.mp4 is a socket, which cannot hold the video; move it away and run again.\n";
    if (video.st_uid == ::geteuid() || video.st_uid == 0 || video.st_uid == ownOwner)
        return {};
    if (S_ISLNK(video.st_mode))
        return "output.mp4 is another user's link, which could lead the video into any file of yours; "
               "move it away and run again.\n";
    return "output.mp4 belongs to another user, who would own the video written into it; move it away and run "
           "again.\n";
}

// Why the video cannot be written, or empty. Judged once output is made,
// which shows the owner this user's files get here; the run then takes
// output away again.
std::string_view videoRefusal(const std::string& sourceFile, int frameDir)
{
    struct stat made {};
    const uid_t ownOwner = ::fstat(frameDir, &made) == 0 ? made.st_uid : ::geteuid();
    // Before the source check, which follows links: a neighbour's link is
    // refused as theirs, wherever it leads.
    if (const std::string_view refusal = videoEntryRefusal(ownOwner); !refusal.empty())
        return refusal;
    // The encoder's -y would replace the photo, and the frames, its only
    // copies, go at the end.
    if (videoIsSource(sourceFile))
        return "output.mp4 is the source file, which the video would overwrite; copy it to another name and run "
               "again.\n";
    return {};
}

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

    Result<UniqueFd> frameDir = makeOutputDir();
    // Frames written into an existing entry could mix with what is there,
    // and the removal at the end would take the user's files with them.
    if (!frameDir && frameDir.failure().error() == EEXIST) {
        print("output already exists here; move it away and run again.\n");
        return;
    }
    if (!frameDir) {
        check(frameDir.failure(), "cannot create output here: %w");
        return;
    }
    if (const std::string_view refusal = videoRefusal(sourceFile, frameDir.value().get()); !refusal.empty()) {
        print(refusal);
        clearOutputDir(frameDir.value().get());
        return;
    }
    generateGlitchedSequence(frameDir.value().get(), sourceFile, *numCopies, *shitSize, iterations.value);
    ffmpegGenerateMP4();
    clearOutputDir(frameDir.value().get());
}

} // namespace

int main(int argc, char** argv)
{
    setSignalDispositions();
    try {
        run(argc, argv);
    } catch (...) {
        // Only the library throws (out of memory, say); the status stays 0.
        print("glitchvid stopped: an unexpected failure\n");
    }
    return 0;
}
