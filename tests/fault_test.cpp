// Faults driven through the built tool: each must be reported with its own
// sentence while the run goes on to its end with status 0.
#include "support.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#define THREAD_SANITIZER __has_feature(thread_sanitizer)
#else
#define THREAD_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#define ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define ADDRESS_SANITIZER 0
#endif

namespace {

class Faults : public ToolRun {
protected:
    // Every line before the encoder's output is a frame failure ending with
    // `causeEnd`; returns how many there are.
    static size_t frameFailures(const std::string& out, const std::string& step, const std::string& causeEnd)
    {
        // The encoder may end before the first tick, leaving no progress line.
        const size_t end = std::min({out.find('\r'), out.find(SUCCESS_LINE), out.find(ENCODER_FAILURE)});
        const std::vector<std::string> lines = splitLines(out.substr(0, end));
        for (const std::string& line : lines) {
            const bool glitch = line.rfind("failed to glitch image: " + step, 0) == 0;
            const bool copy = line.rfind("failed to copy normal image: " + step, 0) == 0;
            EXPECT_TRUE((glitch || copy) && line.ends_with(causeEnd)) << line;
        }
        return lines.size();
    }

    void expectFinished(const RunResult& result)
    {
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.out.ends_with(SUCCESS_LINE)) << result.out;
        EXPECT_FALSE(exists(work + "/output"));
    }
};

TEST_F(Faults, BadSourcesFailEveryFrameOrGiveTinyFrames)
{
    fs::create_directory(work + "/a-directory");
    writeFile(work + "/empty.jpeg", "");
    writeFile(work + "/one.jpeg", "\x7f");
    struct Case {
        const char* source;
        std::string step;  // empty: no frame fails
        std::string cause;
        std::function<bool(const std::string&)> frameIsRight;
    };
    const Case cases[] = {
        {"a-directory", "failed to copy file contents: ", ": is a directory", nullptr},
        {"missing.jpeg", "failed to open source file: ",
         "open missing.jpeg: no such file or directory", nullptr},
        {"gone/missing.jpeg", "failed to open source file: ",
         "open gone/missing.jpeg: no such file or directory", nullptr},
        {"empty.jpeg", "", "", [](const std::string& frame) { return frame.empty(); }},
        // One byte: every write lands at offset 0 and runs past the end.
        {"one.jpeg", "", "",
         [](const std::string& frame) { return frame == "\x7f" || frame == std::string(10, '\0'); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(capture);
        RunResult result = tool({c.source, "12", "10", "3"});
        expectFinished(result);
        const size_t failures = frameFailures(result.out, c.step, c.cause);
        if (c.frameIsRight) {
            EXPECT_EQ(failures, 0U) << c.source;
            const std::vector<std::string> frames = capturedFrames();
            EXPECT_EQ(frames.size(), 12U) << c.source;
            for (const std::string& frame : frames)
                EXPECT_TRUE(c.frameIsRight(frame)) << c.source;
        } else {
            EXPECT_EQ(failures, 12U) << c.source;
        }
    }
}

TEST_F(Faults, FullDiskFailsTheWriteAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        rlim_t limit;
        std::string step;
        std::string shitSize;
        bool everyFrameFails; // else only the damaged ones
    };
    const Case cases[] = {
        {"copy", 100000, "failed to copy file contents: ", "10", true},
        {"damage", 210000, "failed to write shit data: write output/img_glitched_", "1000000", false},
    };
    for (const Case& c : cases) {
        RunOptions limited;
        // The signal is left at its default: the tool must not die of it.
        limited.fileSizeLimit = c.limit;
        limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
        RunResult result = tool({"source.jpeg", "16", c.shitSize, "2"}, "exit0", limited);
        expectFinished(result);
        const size_t failures = frameFailures(result.out, c.step, ": file too large");
        if (c.everyFrameFails)
            EXPECT_EQ(failures, 16U) << c.name;
        else
            EXPECT_GT(failures, 0U) << c.name;
    }
}

TEST_F(Faults, SourcesThatCanBeReadOnceGiveEveryFrameTheirContent)
{
    {
        FifoFeeder feeder(work + "/pipe", source);
        expectFinished(tool({"pipe", "12", "10", "0"}));
    }
    const std::vector<std::string> frames = capturedFrames();
    EXPECT_EQ(frames, std::vector<std::string>(12, source));

    // Part of a source is never a frame.
    fs::remove_all(capture);
    fs::remove(work + "/pipe");
    RunOptions limited;
    limited.fileSizeLimit = 100000;
    FifoFeeder feeder(work + "/pipe", source);
    RunResult result = tool({"pipe", "12", "10", "0"}, "exit0", limited);
    expectFinished(result);
    EXPECT_TRUE(result.out.starts_with("failed to read source file: write output/.source: file too large\n"))
        << result.out;
    EXPECT_EQ(frameFailures(result.out.substr(result.out.find('\n') + 1), "", ""), 0U);
    EXPECT_TRUE(capturedFrames().empty());
}

// As deep as a small stack could not recurse, with far fewer descriptors
// than levels.
TEST_F(Faults, DeepTreeInTheFrameDirectoryIsRemoved)
{
    RunOptions tight;
    tight.stackLimit = rlim_t{512} << 10;
    tight.openFilesLimit = 32;
    tight.env.emplace_back("FAKE_CAPTURE", std::nullopt);
    expectFinished(tool({"source.jpeg", "2", "10", "1"}, "deep", tight));
}

TEST_F(Faults, BrokenPipeEndsTheToolUnlessTheSignalIsIgnored)
{
    RunOptions broken;
    broken.stdoutKind = StdoutKind::BrokenPipe;
    RunResult killed = tool({"source.jpeg", "3", "10", "1"}, "exit0", broken);
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGPIPE);

    fs::remove_all(work + "/output");
    broken.ignoreBrokenPipe = true;
    RunResult ignored = tool({"source.jpeg", "3", "10", "1"}, "exit0", broken);
    EXPECT_TRUE(ignored.exited);
    EXPECT_EQ(ignored.exitStatus, 0);
    EXPECT_TRUE(exists(capture + "/argv")) << "the encoder did not run";
    EXPECT_FALSE(exists(work + "/output"));
}

TEST_F(Faults, RemovalTakesALinkPlantedInTheFrameDirectoryButNotItsTarget)
{
    const std::string userFiles = dir / "user";
    fs::create_directories(userFiles + "/nested");
    writeFile(userFiles + "/nested/precious", "user data");
    RunOptions plant;
    plant.env.emplace_back("FAKE_PLANT_TARGET", userFiles);
    expectFinished(tool({"source.jpeg", "3", "10", "1"}, "plant", plant));
    EXPECT_EQ(readFile(userFiles + "/nested/precious"), "user data");
}

// glibc sizes a new thread's stack by the stack limit, so a huge limit makes
// every thread fail to start.
TEST_F(Faults, ThreadsThatCannotStartAreAnEncoderFailure)
{
#if !defined(__GLIBC__) || THREAD_SANITIZER
    GTEST_SKIP() << "needs glibc's thread stacks; ThreadSanitizer cannot map such a stack limit";
#endif
    RunOptions hugeStacks;
    hugeStacks.stackLimit = rlim_t{1} << 40;
    RunResult result = tool({"source.jpeg", "3", "10", "1"}, "exit0", hugeStacks);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, ENCODER_FAILURE);
    EXPECT_FALSE(exists(capture + "/argv")) << "the encoder ran";
    EXPECT_FALSE(exists(work + "/output"));
}

// From the smallest address space the tool can start in upwards, allocations
// fail at every step of the run in turn; each must come out as a sentence
// and the run must still end normally.
TEST_F(Faults, MemoryLimitsNeverEndTheRunAbnormally)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    // Each line is one of the tool's sentences, or progress that the
    // encoder's failure sentence may close.
    const std::set<std::string> sentences = {
        "failed to glitch image: out of memory", "failed to copy normal image: out of memory",
        "cannot run ffmpeg command!", "GIF successfully created in ./output.mp4!",
        "glitchvid stopped: an unexpected failure", "cannot remove directory", ""};
    const std::regex progress("(\rGenerating MP4\\.*)+(cannot run ffmpeg command!)?");
    // The zero buffer, then the copy loop's own buffer: the kernel copies
    // nothing from /proc, so the portable loop does it.
    const std::vector<std::vector<std::string>> runs = {{"source.jpeg", "4", "1000000", "3"},
                                                        {"/proc/version", "4", "10", "0"}};
    std::vector<size_t> outOfMemoryFrames(runs.size(), 0);
    size_t startedRuns = 0;
    // Whether the tool could start at all under the limit.
    auto sweep = [&](rlim_t limit) {
        RunOptions limited;
        limited.addressSpaceLimit = limit;
        limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
        // Below what the C++ runtime needs to report a failure at all (the
        // loader cannot map the program, or an exception cannot be thrown),
        // no program can keep its promises; a small run tells.
        fs::remove_all(work + "/output");
        RunResult small = tool({"source.jpeg", "1", "1", "1"}, "exit0", limited);
        if (!small.exited || small.exitStatus != 0)
            return false;
        ++startedRuns;
        for (size_t run = 0; run < runs.size(); ++run) {
            fs::remove_all(work + "/output");
            RunResult result = tool(runs[run], "exit0", limited);
            EXPECT_TRUE(result.exited) << "limit " << limit << ": signal " << result.signal;
            EXPECT_EQ(result.exitStatus, 0) << "limit " << limit;
            for (const std::string& line : splitLines(result.out)) {
                EXPECT_TRUE(sentences.contains(line) || std::regex_match(line, progress))
                    << "limit " << limit << ": " << testing::PrintToString(line);
                outOfMemoryFrames[run] += line.ends_with(": out of memory") ? 1 : 0;
            }
        }
        return true;
    };
    constexpr rlim_t KB = 1024;
    bool startedBefore = false;
    for (rlim_t limit = 2048 * KB; limit <= 48 * 1024 * KB; limit += 256 * KB) {
        const bool started = sweep(limit);
        // The copy's 128 KB buffer fails only in a narrow band just above
        // where the tool starts at all: go through it finely.
        if (started && !startedBefore) {
            for (rlim_t fine = limit - 256 * KB; fine < limit + 768 * KB; fine += 16 * KB)
                sweep(fine);
        }
        startedBefore = startedBefore || started;
    }
    EXPECT_GT(startedRuns, 0U);
    EXPECT_GT(outOfMemoryFrames[0], 0U) << "no limit made the zero buffer run out of memory";
#ifndef _LIBCPP_VERSION
    // Under libc++ something smaller runs out first at every limit, and the
    // run ends with "glitchvid stopped: ...", so the buffer never fails alone.
    EXPECT_GT(outOfMemoryFrames[1], 0U) << "no limit made the copy's buffer run out of memory";
#endif
}

TEST_F(Faults, LargeCountsKeepEveryFrameWithinTheBound)
{
    writeFile(work + "/tiny.jpeg", nonZeroBytes(10));
    expectFinished(tool({"tiny.jpeg", "20000", "4", "3"}));
    const std::vector<std::string> many = capturedFrames();
    EXPECT_EQ(many.size(), 20000U);
    for (const std::string& frame : many)
        ASSERT_TRUE(frame.size() >= 10 && frame.size() <= 13) << frame.size();

    fs::remove_all(capture);
    writeFile(work + "/small.jpeg", nonZeroBytes(1000));
    expectFinished(tool({"small.jpeg", "6", "1000000", "127"}));
    for (const std::string& frame : capturedFrames())
        EXPECT_TRUE(frame.size() == 1000 || (frame.size() >= 1000000 && frame.size() <= 1000999)) << frame.size();
}

} // namespace
