// The share of the free space each frame may take, to the byte: this
// program puts its own fstatvfs in front of the system's, which, while a
// test asks for it, reports a file system of a size the test sets less the
// frames written so far, and notes each look. A program of its own, so that
// no other test sees that file system. The tests with real small file
// systems are in glitch_test.cpp.
#include "glitch.hpp"
#include "interpose.hpp"
#include "support.hpp"

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// Set while a test reports a file system of this many bytes.
std::optional<std::uint64_t> reportedSize;
// The bytes of the frames at each look.
std::vector<std::uint64_t> framesAtLooks;

// The regular files directly in the directory, where the frames are.
std::uint64_t bytesIn(int dirFd)
{
    std::uint64_t bytes = 0;
    DIR* dir = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr)
        return bytes;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        if (::fstatat(dirFd, static_cast<const char*>(entry->d_name), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode))
            bytes += static_cast<std::uint64_t>(info.st_size);
    }
    ::closedir(dir);
    return bytes;
}

} // namespace

extern "C" int fstatvfs(int fd, struct statvfs* figures) SYSTEM_NOTHROW
{
    if (!reportedSize) {
        const auto system = systemCall<int(int, struct statvfs*)>("fstatvfs");
        return system != nullptr ? system(fd, figures) : -1;
    }
    const std::uint64_t frames = bytesIn(fd);
    framesAtLooks.push_back(frames);
    *figures = {};
    figures->f_bsize = 1;
    figures->f_frsize = 1;
    figures->f_blocks = *reportedSize;
    figures->f_bfree = frames < *reportedSize ? *reportedSize - frames : 0;
    figures->f_bavail = figures->f_bfree;
    return 0;
}

namespace {

// A source opened when it held `sizeAtOpen` bytes, then grown: what its
// size told is read without a look, the rest within the frame's share.
class FrameShare : public InScratchDir {
protected:
    ~FrameShare() override { reportedSize.reset(); }

    FrameSource grownSource(std::uint64_t sizeAtOpen, std::uint64_t grownTo, std::int64_t frames)
    {
        const std::string content = nonZeroBytes(grownTo);
        writeFile("source.jpeg", content.substr(0, sizeAtOpen));
        Result<FrameSource> opened = frameSource(frameDir.fd(), "source.jpeg", frames);
        EXPECT_TRUE(opened) << opened.failure().message();
        writeFile("source.jpeg", content);
        return opened ? std::move(opened.value()) : FrameSource("source.jpeg", opened.failure());
    }

    static void reportFileSystemOf(std::uint64_t bytes)
    {
        reportedSize = bytes;
        framesAtLooks.clear();
    }

    MadeFrameDirectory frameDir;
};

// The copy's own bytes count as free, as they are its to take: a frame of
// exactly its share is made, one byte more is refused.
TEST_F(FrameShare, AFrameTakesExactlyItsShareAndNoMore)
{
    const std::uint64_t frame = MIB + MIB / 2;
    struct Case {
        const char* name;
        std::uint64_t fileSystem;
        std::string failure = "";
    };
    // One frame to make: room for it and for one more copy.
    const Case cases[] = {
        {.name = "room for exactly two copies", .fileSystem = 2 * frame},
        {.name = "a byte short of two copies",
         .fileSystem = 2 * frame - 1,
         .failure = "failed to copy file contents: read source.jpeg: more than " + std::to_string(frame - 1)
             + " bytes, too large for every frame to fit in the free space"},
    };
    for (const Case& c : cases) {
        const FrameSource source = grownSource(1000, frame, 1);
        reportFileSystemOf(c.fileSystem);
        FramesToCome toCome = FramesToCome::of(1);
        const Failure failure = copyImage(source, toCome, frameDir.fd(), "img.jpeg");
        EXPECT_EQ(failure.message(), c.failure) << c.name;
        EXPECT_EQ(fs::file_size("output/img.jpeg"), c.failure.empty() ? frame : 0) << c.name;
    }
}

// What the size told is trusted; past it the free space is looked at every
// MiB the frame grows, at that very byte, so that runs filling one file
// system at once see each other.
TEST_F(FrameShare, LooksAtTheFreeSpaceEveryMiBPastWhatTheSizeTold)
{
    struct Case {
        const char* name;
        std::uint64_t sizeAtOpen;
        std::uint64_t grownTo;
        std::vector<std::uint64_t> framesAtLooks;
    };
    const Case cases[] = {
        {.name = "as large as its size told", .sizeAtOpen = 300000, .grownTo = 300000, .framesAtLooks = {}},
        {.name = "grown by less than a MiB", .sizeAtOpen = 1000, .grownTo = 1000 + MIB - 1, .framesAtLooks = {}},
        {.name = "grown by five and a half MiB",
         .sizeAtOpen = 1000,
         .grownTo = 1000 + 5 * MIB + MIB / 2,
         .framesAtLooks = {1000 + MIB, 1000 + 2 * MIB, 1000 + 3 * MIB, 1000 + 4 * MIB, 1000 + 5 * MIB}},
    };
    for (const Case& c : cases) {
        const FrameSource source = grownSource(c.sizeAtOpen, c.grownTo, 1);
        reportFileSystemOf(std::uint64_t{1} << 40);
        FramesToCome toCome = FramesToCome::of(1);
        const Failure failure = copyImage(source, toCome, frameDir.fd(), "img.jpeg");
        EXPECT_FALSE(failure) << c.name << ": " << failure.message();
        EXPECT_EQ(framesAtLooks, c.framesAtLooks) << c.name;
        EXPECT_EQ(fs::file_size("output/img.jpeg"), c.grownTo) << c.name;
    }
}

// Each frame made leaves one fewer to make room for: with room for exactly
// four copies, three frames and one more copy fit, each its own share.
// Once one frame has read past its share, every later one fails with its
// sentence at once, rather than fill a share of its own again.
TEST_F(FrameShare, EveryFrameTakesTheShareOfTheFramesStillToCome)
{
    const std::uint64_t frame = MIB + MIB / 2;
    struct Case {
        const char* name;
        std::uint64_t fileSystem;
        std::vector<std::uint64_t> frameSizes;
        std::string failure = "";
    };
    const Case cases[] = {
        {.name = "room for exactly four copies", .fileSystem = 4 * frame, .frameSizes = {frame, frame, frame}},
        {.name = "a byte short of four copies",
         .fileSystem = 4 * frame - 1,
         .frameSizes = {0, 0, 0},
         .failure = "failed to copy file contents: read source.jpeg: more than " + std::to_string(frame - 1)
             + " bytes, too large for every frame to fit in the free space"},
    };
    for (const Case& c : cases) {
        fs::remove_all("output/img_1.jpeg");
        fs::remove_all("output/img_2.jpeg");
        fs::remove_all("output/img_3.jpeg");
        const FrameSource source = grownSource(1000, frame, 3);
        reportFileSystemOf(c.fileSystem);
        FramesToCome toCome = FramesToCome::of(3);
        for (size_t i = 0; i < c.frameSizes.size(); ++i) {
            const std::string name = "img_" + std::to_string(i + 1) + ".jpeg";
            const Failure failure = copyImage(source, toCome, frameDir.fd(), name);
            EXPECT_EQ(failure.message(), c.failure) << c.name << ", frame " << i + 1;
            EXPECT_EQ(fs::file_size("output/" + name), c.frameSizes[i]) << c.name << ", frame " << i + 1;
        }
        // Each frame looks once, a MiB past the size; one that fails at
        // once does not look.
        EXPECT_EQ(framesAtLooks.size(), c.failure.empty() ? 3U : 1U) << c.name;
    }
}

} // namespace
