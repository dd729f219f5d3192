#include "glitch.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FrameWriters : public InScratchDir {
protected:
    void writeSource(const std::string& content) { writeFile("source.jpeg", content); }
    static std::string frame() { return readFile("output/img.jpeg"); }

    FrameSource held(const std::string& source)
    {
        Result<FrameSource> opened = frameSource(frameDir.fd(), source, 1);
        EXPECT_TRUE(opened) << opened.failure().message();
        return opened ? std::move(opened.value()) : FrameSource(source, opened.failure());
    }
    Failure copy(const std::string& source = "source.jpeg")
    {
        FramesToCome toCome;
        return copyImage(held(source), toCome, frameDir.fd(), "img.jpeg");
    }
    Failure glitch(std::int64_t shitSize, std::int64_t iterations, const std::string& source = "source.jpeg")
    {
        FramesToCome toCome;
        return glitchImage(held(source), toCome, frameDir.fd(), "img.jpeg", shitSize, iterations);
    }

    MadeFrameDirectory frameDir;
};

// Every byte of the frame is the source's byte or a zero, and anything past
// the source's end is a zero; returns how many bytes are zero.
size_t zerosOverSource(const std::string& frame, const std::string& source)
{
    size_t zeros = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const bool zero = frame[i] == '\0';
        EXPECT_TRUE(zero || (i < source.size() && frame[i] == source[i])) << "byte " << i;
        zeros += zero ? 1 : 0;
    }
    return zeros;
}

TEST_F(FrameWriters, CopyIsByteIdentical)
{
    const std::string source = nonZeroBytes(300000);
    writeSource(source);
    ASSERT_FALSE(copy());
    EXPECT_EQ(frame(), source);
}

#ifdef __linux__
// The kernel copies nothing from /proc, nor across file systems (a photo on
// a USB stick, say), and nothing at all in a build without its copy: the
// portable loop then reads every frame from that frame's own offset, never
// from the position the held descriptor shares.
TEST_F(FrameWriters, CopyFallsBackForFilesTheKernelCannotCopy)
{
    const auto expectEveryFrame = [&](const std::string& source, const std::string& content) {
        StdoutCapture out;
        generateGlitchedSequence(frameDir.fd(), source, 5, 1, 0);
        EXPECT_EQ(out.text(), "") << source;
        for (int i = 1; i <= 5; ++i) {
            const std::string frame = readFile("output/img_glitched_" + std::to_string(i) + ".jpeg");
            EXPECT_TRUE(frame == content) << source << ", frame " << i << ": " << frame.size() << " bytes of "
                                          << content.size();
        }
    };
    const std::string version = readFile("/proc/version");
    ASSERT_FALSE(version.empty());
    expectEveryFrame("/proc/version", version);

    std::unique_ptr<TempDir> elsewhere;
    try {
        const ScopedEnv onTmpfs("TMPDIR", "/dev/shm");
        elsewhere = std::make_unique<TempDir>();
    } catch (const std::exception&) {
    }
    struct stat photoSystem {};
    struct stat frameSystem {};
    if (!elsewhere || ::stat(elsewhere->path().c_str(), &photoSystem) != 0
        || ::fstat(frameDir.fd(), &frameSystem) != 0 || photoSystem.st_dev == frameSystem.st_dev)
        GTEST_SKIP() << "no file system other than the frames' at /dev/shm";
    const std::string photo = nonZeroBytes(5000);
    writeFile(*elsewhere / "photo.jpeg", photo);
    expectEveryFrame(*elsewhere / "photo.jpeg", photo);
}
#endif

TEST_F(FrameWriters, NewFramesAreReadableAndWritableByAllUnderTheUmask)
{
    writeSource("data");
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        fs::remove("output/img.jpeg");
        const mode_t previous = ::umask(mask);
        const Failure copied = copy();
        ::umask(previous);
        ASSERT_FALSE(copied);
        EXPECT_EQ(fs::status("output/img.jpeg").permissions(), static_cast<fs::perms>(0666 & ~mask)) << mask;
    }
}

TEST_F(FrameWriters, ExistingFrameIsTruncatedAndKeepsItsMode)
{
    writeSource("short");
    writeFile("output/img.jpeg", std::string(5000, 'x'), 0600);
    ASSERT_FALSE(copy());
    EXPECT_EQ(frame(), "short");
    EXPECT_EQ(fs::status("output/img.jpeg").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    writeFile("output/img.jpeg", std::string(5000, 'x'));
    ASSERT_FALSE(glitch(1, 0));
    EXPECT_EQ(frame(), "short");
}

// However few bytes a file at the frame's name has, none of them outlasts
// a source shorter than it, an empty one too.
TEST_F(FrameWriters, NoByteOfAnExistingFrameOutlastsAShorterSource)
{
    struct Case {
        size_t existing;
        std::string source;
    };
    const Case cases[] = {{1, ""}, {2, ""}, {2, "s"}, {3, "so"}};
    for (const Case& c : cases) {
        writeSource(c.source);
        for (const bool damaging : {false, true}) {
            writeFile("output/img.jpeg", std::string(c.existing, 'x'));
            ASSERT_FALSE(damaging ? glitch(1, 0) : copy());
            EXPECT_EQ(frame(), c.source) << "length " << c.existing << " before, "
                                         << (damaging ? "glitched" : "copied");
        }
    }
}

TEST_F(FrameWriters, LinkAtAFrameNameFailsTheFrameAndKeepsItsTarget)
{
    writeSource("frame data");
    writeFile("precious", "user data");
    fs::create_symlink(dir / "precious", "output/img.jpeg");
    const std::string expected = "failed to create output file: open output/img.jpeg: " + systemReason(ELOOP);
    for (const Failure& failure : {copy(), glitch(1, 1)}) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure.message(), expected);
    }
    EXPECT_EQ(readFile("precious"), "user data");
}

TEST_F(FrameWriters, FramesGoIntoTheDirectoryTheRunMadeAfterItsNameIsSwapped)
{
    writeSource("frame data");
    fs::rename("output", "moved");
    fs::create_directory("output");
    writeFile("precious", "user data");
    fs::create_symlink(dir / "precious", "output/img_glitched_1.jpeg");
    StdoutCapture out;
    generateGlitchedSequence(frameDir.fd(), "source.jpeg", 3, 1, 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(readFile("moved/img_glitched_1.jpeg"), "frame data");
    EXPECT_EQ(readFile("precious"), "user data");
    EXPECT_TRUE(fs::is_symlink("output/img_glitched_1.jpeg"));
}

// Several pipe buffers long, so that one read cannot take it all.
TEST_F(FrameWriters, SourceThatCanBeReadOnceGivesEveryFrameItsContent)
{
    const std::string source = nonZeroBytes(300000);
    FifoFeeder feeder(dir / "pipe", source);
    StdoutCapture out;
    generateGlitchedSequence(frameDir.fd(), dir / "pipe", 6, 1, 0);
    EXPECT_EQ(out.text(), "");
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(readFile("output/img_glitched_" + std::to_string(i) + ".jpeg"), source) << i;
    EXPECT_EQ(std::distance(fs::directory_iterator("output"), fs::directory_iterator()), 6)
        << "the private copy has a name";
}

// A file system of its own, mounted by a test run as root in a temporary
// directory, and unmounted when the object goes.
class ScratchMount {
public:
    ScratchMount(const std::string& type, const std::string& options)
    {
        fs::create_directories(path_);
        mount_.emplace(std::vector<std::string>{"mount", "-t", type, "-o", options, type, path_});
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    const std::string& path() const { return path_; }
    // Why no such mount could be made; empty when it was.
    const std::string& unavailable() const { return mount_->unavailable(); }
    // What it reports free to a user, from the same figures the tool reads.
    std::uint64_t freeBytes() const
    {
        struct statvfs figures {};
        EXPECT_EQ(::statvfs(path_.c_str(), &figures), 0);
        return std::uint64_t{figures.f_bavail} * figures.f_frsize;
    }
    TempDir dir;

private:
    std::string path_ = dir / "mounted";
    std::optional<ScopedMount> mount_;
};

// A source without end must not fill the file system: on a small one of
// its own, a read-once source larger than the free space can hold once for
// the private copy and once for each frame fails every frame at once.
TEST(FrameSourceBound, ReadOnceSourceStopsBeforeTheFreeSpaceRunsOut)
{
    const ScratchMount mounted("tmpfs", "size=8m");
    if (!mounted.unavailable().empty())
        GTEST_SKIP() << mounted.unavailable();
    const TempDir& dir = mounted.dir;
    ScopedCwd cwd(mounted.path());
    const MadeFrameDirectory frameDir;

    // 8 MB for a copy and three frames: 2 MB each at the most.
    const std::string fits = nonZeroBytes(1500000);
    FifoFeeder feeder(dir / "pipe", fits);
    StdoutCapture fitting;
    generateGlitchedSequence(frameDir.fd(), dir / "pipe", 3, 1, 0);
    EXPECT_EQ(fitting.text(), "");
    EXPECT_EQ(readFile("output/img_glitched_3.jpeg"), fits);

    // Damage may make each frame up to shitSize - 1 bytes longer: then it
    // no longer fits.
    const std::regex said("failed to read source file: read .*: more than [0-9]+ bytes, "
                          "too large for every frame to fit in the free space\n");
    fs::remove_all("output");
    MadeFrameDirectory again;
    FifoFeeder grownFeeder(dir / "pipe-again", fits);
    StdoutCapture grown;
    generateGlitchedSequence(again.fd(), dir / "pipe-again", 3, 1000000, 1);
    const std::string grownText = grown.text();
    EXPECT_TRUE(std::regex_match(grownText, said)) << grownText;

    fs::remove_all("output");
    MadeFrameDirectory emptied;
    StdoutCapture endless;
    generateGlitchedSequence(emptied.fd(), "/dev/zero", 3, 1, 0);
    const std::string text = endless.text();
    EXPECT_TRUE(std::regex_match(text, said)) << text;
    EXPECT_TRUE(fs::is_empty("output"));

    // So many frames that their growth alone passes the free space: nothing
    // is left for the source, and an endless one stops at once instead of
    // filling the disk.
    fs::remove_all("output");
    MadeFrameDirectory outgrown;
    const Result<FrameSource> endlessAndGrown = frameSource(outgrown.fd(), "/dev/zero", 100, 999999);
    ASSERT_FALSE(endlessAndGrown);
    const std::string refusal = endlessAndGrown.failure().message();
    EXPECT_TRUE(std::regex_match(refusal, std::regex("read /dev/zero: more than [0-9]+ bytes, too large for every "
                                                     "frame to fit in the free space")))
        << refusal;
}

#ifdef __linux__
// A regular file whose size tells nothing (procfs reports 0) and that reads
// without end: the first frame stops at its share and is left empty, and
// the later ones fail with its sentence instead of each reading a share of
// its own again.
TEST(FrameSourceBound, FrameOfAnEndlessRegularFileStopsAtItsShare)
{
    const ScratchMount mounted("tmpfs", "size=16m");
    if (!mounted.unavailable().empty())
        GTEST_SKIP() << mounted.unavailable();
    const std::string endless = "/proc/self/pagemap";
    struct stat info {};
    const UniqueFd probe(::open(endless.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t entry = 0;
    if (!probe.valid() || ::fstat(probe.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0
        || ::read(probe.get(), &entry, sizeof entry) != sizeof entry)
        GTEST_SKIP() << endless << " is not a readable regular file of size 0 here";
    ScopedCwd cwd(mounted.path());
    const MadeFrameDirectory frameDir;
    StdoutCapture out;
    generateGlitchedSequence(frameDir.fd(), endless, 3, 1, 0);
    const std::vector<std::string> lines = splitLines(out.text());
    ASSERT_EQ(lines.size(), 3U) << out.text();
    const std::regex said("failed to (glitch|copy normal) image: failed to copy file contents: read " + endless
                          + ": (more than [0-9]+ bytes, too large for every frame to fit in the free space)");
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[0], first, said)) << lines[0];
    for (const std::string& line : lines) {
        std::smatch each;
        EXPECT_TRUE(std::regex_match(line, each, said) && each[2] == first[2].str()) << line;
    }
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(fs::file_size("output/img_glitched_" + std::to_string(i) + ".jpeg"), 0U) << i;
}
#endif

// Two runs on one file system, each from a pipe without end, fed in
// lockstep: each sees the other's copy grow and both stop well short of
// full, where a share measured once at the start would let them fill it.
TEST(FrameSourceBound, RunsAtOnceStopEachOtherShortOfFull)
{
    const ScratchMount mounted("tmpfs", "size=16m");
    if (!mounted.unavailable().empty())
        GTEST_SKIP() << mounted.unavailable();
    const std::uint64_t size = mounted.freeBytes();
    const std::vector<std::string> workDirs = {mounted.path() + "/a", mounted.path() + "/b"};
    std::deque<MadeFrameDirectory> frameDirs;
    std::vector<std::string> pipes;
    for (const std::string& work : workDirs) {
        fs::create_directory(work);
        const ScopedCwd cwd(work);
        frameDirs.emplace_back();
        pipes.push_back(work + ".pipe");
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    }
    std::uint64_t leastFree = size;
    std::thread feeder([&] {
        blockBrokenPipeInThisThread();
        std::vector<UniqueFd> writers;
        for (const std::string& pipe : pipes)
            writers.emplace_back(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));
        const std::string chunk(size_t{64} * 1024, 'x');
        for (bool feeding = true; feeding;) {
            feeding = false;
            for (UniqueFd& writer : writers) {
                if (writer.valid() && writeAll(writer.get(), chunk) != 0)
                    writer.reset();
                feeding = feeding || writer.valid();
            }
            leastFree = std::min(leastFree, mounted.freeBytes());
        }
    });
    std::vector<Failure> failures(2);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < 2; ++i)
        runs.emplace_back([&, i] { failures[i] = frameSource(frameDirs[i].fd(), pipes[i], 1).failure(); });
    for (std::thread& run : runs)
        run.join();
    feeder.join();
    const std::regex said("read .*: more than [0-9]+ bytes, too large for every frame to fit in the free space");
    for (const Failure& failure : failures)
        EXPECT_TRUE(std::regex_match(failure.message(), said)) << failure.message();
    EXPECT_GE(leastFree, size / 8) << "of " << size;
    for (size_t i = 0; i < 2; ++i) {
        const ScopedCwd cwd(workDirs[i]);
        clearOutputDir(frameDirs[i]);
    }
}

// ramfs, and tmpfs with size=0, report no size at all: they live in memory,
// and a piped photo is bounded by the free memory, not refused.
TEST(FrameSourceBound, FileSystemThatReportsNoSizeIsBoundedByTheFreeMemory)
{
    struct Case {
        const char* type;
        const char* options;
    };
    TableRows rows;
    for (const Case& c : {Case{"ramfs", "mode=0755"}, Case{"tmpfs", "size=0"}}) {
        SCOPED_TRACE(std::string(c.type) + " " + c.options);
        const ScratchMount mounted(c.type, c.options);
        // Said row by row: one file system may be there without the other.
        if (!mounted.unavailable().empty()) {
            rows.skip(std::string(c.type) + " " + c.options, mounted.unavailable());
            continue;
        }
        rows.ran();
        ScopedCwd cwd(mounted.path());
        {
            const MadeFrameDirectory frameDir;
            const std::string photo = nonZeroBytes(3000);
            FifoFeeder feeder(mounted.dir / "pipe", photo);
            StdoutCapture out;
            generateGlitchedSequence(frameDir.fd(), mounted.dir / "pipe", 3, 1, 0);
            EXPECT_EQ(out.text(), "");
            for (int i = 1; i <= 3; ++i)
                EXPECT_EQ(readFile("output/img_glitched_" + std::to_string(i) + ".jpeg"), photo) << i;
        }
        // So many frames that the share is a few kilobytes of memory: the
        // endless source stops after its first read.
        const MadeFrameDirectory frameDir;
        StdoutCapture out;
        generateGlitchedSequence(frameDir.fd(), "/dev/zero", 1000000, 1, 0);
        const std::string text = out.text();
        EXPECT_TRUE(std::regex_match(text, std::regex("failed to read source file: read /dev/zero: more than [1-9][0-9]* "
                                                      "bytes, too large for every frame to fit in the free space\n")))
            << text;
        EXPECT_TRUE(fs::is_empty("output"));
    }
    if (rows.noneRan())
        GTEST_SKIP() << "neither file system could be mounted here";
}

// A count of blocks whose product with the block size passes 2^64 (a FUSE
// passthrough may report 2^62) must not wrap to a small one.
TEST(FrameSourceBound, FreeSpaceSaturatesInsteadOfWrapping)
{
    struct Case {
        std::uint64_t blocks;
        std::uint64_t blockSize;
        std::uint64_t expected;
    };
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {std::uint64_t{1} << 62, 4096, most},
        {(std::uint64_t{1} << 52) + 1, 4096, most},
        {std::uint64_t{1} << 52, 4096, most},
        {(std::uint64_t{1} << 52) - 1, 4096, most - 4095},
        {1000, 4096, 4096000},
        {0, 4096, 0},
    };
    if (std::numeric_limits<fsblkcnt_t>::max() < cases[0].blocks)
        GTEST_SKIP() << "block counts here are too narrow to pass 2^64 bytes";
    for (const Case& c : cases) {
        struct statvfs figures {};
        figures.f_blocks = c.blocks + 1;
        figures.f_bavail = c.blocks;
        figures.f_frsize = c.blockSize;
        EXPECT_EQ(spaceLeft(figures), c.expected) << c.blocks << " blocks of " << c.blockSize;
    }
}

TEST_F(FrameWriters, DamageOnlyZeroesInPlaceWithinTheLengthBound)
{
    const std::string source = nonZeroBytes(1000);
    writeSource(source);
    for (int run = 0; run < 50; ++run) {
        ASSERT_FALSE(glitch(7, 5));
        const std::string damaged = frame();
        EXPECT_GE(damaged.size(), source.size());
        EXPECT_LE(damaged.size(), source.size() + 7 - 1);
        const size_t zeros = zerosOverSource(damaged, source);
        EXPECT_GE(zeros, 7U);
        EXPECT_LE(zeros, 35U);
    }
}

// Offsets come from the whole of [0, size): over 200 runs of 3 writes each
// position is missed with odds of 0.9^600, about 2e-28, so a position never
// hit means a bound is off.
TEST_F(FrameWriters, SingleByteWritesKeepTheLengthAndReachEveryByte)
{
    const std::string source = "0123456789";
    writeSource(source);
    std::string everHit(10, '-');
    for (int run = 0; run < 200; ++run) {
        ASSERT_FALSE(glitch(1, 3));
        const std::string damaged = frame();
        ASSERT_EQ(damaged.size(), 10U);
        const size_t zeros = zerosOverSource(damaged, source);
        EXPECT_GE(zeros, 1U);
        EXPECT_LE(zeros, 3U);
        for (size_t i = 0; i < damaged.size(); ++i)
            everHit[i] = damaged[i] == '\0' ? 'x' : everHit[i];
    }
    EXPECT_EQ(everHit, std::string(10, 'x'));
}

TEST_F(FrameWriters, WritePastTheEndZeroesToTheNewEnd)
{
    const std::string source = nonZeroBytes(10);
    writeSource(source);
    for (int run = 0; run < 30; ++run) {
        ASSERT_FALSE(glitch(100, 1));
        const std::string damaged = frame();
        ASSERT_GE(damaged.size(), 100U);
        ASSERT_LE(damaged.size(), 109U);
        const size_t offset = damaged.size() - 100;
        EXPECT_EQ(damaged.substr(0, offset), source.substr(0, offset));
        EXPECT_EQ(damaged.substr(offset), std::string(100, '\0'));
    }
}

TEST_F(FrameWriters, NoWritesLeaveAnExactCopy)
{
    const std::string source = nonZeroBytes(5000);
    writeSource(source);
    for (std::int64_t iterations : {0, -1, -128}) {
        ASSERT_FALSE(glitch(1000, iterations));
        EXPECT_EQ(frame(), source) << iterations;
    }
}

TEST_F(FrameWriters, EmptySourceGivesEmptyFrames)
{
    writeSource("");
    ASSERT_FALSE(glitch(1000, 127));
    EXPECT_EQ(frame(), "");
    ASSERT_FALSE(copy());
    EXPECT_EQ(frame(), "");
}

#ifdef __linux__
// The kernel copies nothing from it, and every read fails: an error, never
// an end of file.
TEST_F(FrameWriters, ReadErrorFailsTheCopy)
{
    const Failure failure = copy("/proc/self/mem");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure.message(), "failed to copy file contents: read /proc/self/mem: input/output error");
}
#endif

TEST_F(FrameWriters, FailuresNameTheStepAndTheCause)
{
    fs::create_directory("a-directory");
    struct Case {
        const char* source;
        std::string expected;
    };
    const Case cases[] = {
        {"missing.jpeg", "failed to open source file: open missing.jpeg: no such file or directory"},
        {"gone/missing.jpeg", "failed to open source file: open gone/missing.jpeg: no such file or directory"},
    };
    for (const Case& c : cases) {
        Failure copied = copy(c.source);
        ASSERT_TRUE(copied) << c.source;
        EXPECT_EQ(copied.message(), c.expected);
        Failure glitched = glitch(10, 3, c.source);
        ASSERT_TRUE(glitched) << c.source;
        EXPECT_EQ(glitched.message(), c.expected);
    }
    EXPECT_FALSE(exists("output/img.jpeg"));

    // Whether the kernel's copy or a read reports it depends on the system.
    Failure fromDirectory = copy("a-directory");
    ASSERT_TRUE(fromDirectory);
    EXPECT_EQ(fromDirectory.message().rfind("failed to copy file contents: ", 0), 0U) << fromDirectory.message();
    EXPECT_NE(fromDirectory.message().find("a-directory"), std::string::npos) << fromDirectory.message();
    EXPECT_TRUE(fromDirectory.message().ends_with(": is a directory")) << fromDirectory.message();

    writeSource("data");
    fs::remove_all("output");
    Failure noDir = copy();
    ASSERT_TRUE(noDir);
    EXPECT_EQ(noDir.message(),
              "failed to create output file: open output/img.jpeg: no such file or directory");
}

TEST_F(FrameWriters, SequenceWritesEveryFrameOfBothKinds)
{
    const std::string source = nonZeroBytes(2000);
    writeSource(source);
    StdoutCapture out;
    generateGlitchedSequence(frameDir.fd(), "source.jpeg", 60, 50, 2);
    EXPECT_EQ(out.text(), "");

    int copies = 0;
    int damaged = 0;
    for (int i = 1; i <= 60; ++i) {
        const std::string content = readFile("output/img_glitched_" + std::to_string(i) + ".jpeg");
        (content == source ? copies : damaged) += 1;
    }
    EXPECT_GT(copies, 0);
    EXPECT_GT(damaged, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator("output"), fs::directory_iterator()), 60);
}

TEST_F(FrameWriters, SequenceReportsEachFailedFrameAndGoesOn)
{
    StdoutCapture out;
    generateGlitchedSequence(frameDir.fd(), "missing.jpeg", 40, 10, 1);
    const std::vector<std::string> lines = splitLines(out.text());
    ASSERT_EQ(lines.size(), 40U);
    const std::string cause = "failed to open source file: open missing.jpeg: no such file or directory";
    for (const std::string& line : lines)
        EXPECT_TRUE(line == "failed to glitch image: " + cause || line == "failed to copy normal image: " + cause)
            << line;
    EXPECT_TRUE(fs::is_empty("output"));
}

} // namespace
