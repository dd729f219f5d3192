#include "ffmpeg.hpp"
#include "support.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class FindProgram : public testing::Test {
protected:
    FindProgram()
    {
        for (const char* bin : {"abs", "rel", "also"}) {
            fs::create_directories(dir / bin);
            writeFile(dir / bin + "/ffmpeg", "#!/bin/sh\n", 0755);
        }
        fs::create_directories(dir / "empty");
        fs::create_directories(dir / "dirbin/ffmpeg");
        fs::create_directories(dir / "noexec");
        writeFile(dir / "noexec/ffmpeg", "#!/bin/sh\n", 0644);
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};
};

TEST_F(FindProgram, TakesTheFirstExecutableAndRefusesRelativeEntries)
{
    const std::string abs = dir / "abs";
    const std::string also = dir / "also";
    const std::string empty = dir / "empty";
    struct Case {
        std::string searchPath;
        std::optional<std::string> found; // nullopt: the lookup fails
    };
    const Case cases[] = {
        {abs, abs + "/ffmpeg"},
        {empty + ":" + also + ":" + abs, also + "/ffmpeg"},
        {dir / "dirbin:" + abs, abs + "/ffmpeg"},
        {dir / "noexec:" + abs, abs + "/ffmpeg"},
        {abs + ":", abs + "/ffmpeg"},
        {":" + abs, abs + "/ffmpeg"}, // the working directory holds no ffmpeg
        {"rel:" + abs, std::nullopt},
        {"./rel:" + abs, std::nullopt},
        {empty, std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<std::string> result = findProgram("ffmpeg", c.searchPath.c_str());
        ASSERT_EQ(static_cast<bool>(result), c.found.has_value()) << c.searchPath;
        if (result) {
            EXPECT_EQ(result.value(), *c.found) << c.searchPath;
        }
    }
    EXPECT_FALSE(findProgram("ffmpeg", nullptr));
}

TEST_F(FindProgram, PlantedProgramInTheWorkingDirectoryStopsTheLookup)
{
    writeFile("ffmpeg", "#!/bin/sh\n", 0755);
    const std::string abs = dir / "abs";
    for (const std::string& searchPath : {":" + abs, ".:" + abs, dir / "empty" + "::" + abs, dir / "empty:"}) {
        Result<std::string> result = findProgram("ffmpeg", searchPath.c_str());
        EXPECT_FALSE(result) << searchPath;
    }
}

TEST(RunCommand, SucceedsOnlyOnExitStatusZero)
{
    TempDir dir;
    writeFile(dir / "ok", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(dir / "fails", "#!/bin/sh\nexit 1\n", 0755);
    writeFile(dir / "killed", "#!/bin/sh\nkill -9 $$\n", 0755);
    auto command = [&](const std::string& name) {
        Command cmd;
        cmd.path = dir / name;
        cmd.argv = {name};
        return cmd;
    };
    EXPECT_FALSE(runCommand(command("ok")));
    EXPECT_TRUE(runCommand(command("fails")));
    EXPECT_TRUE(runCommand(command("killed")));
    Failure missing = runCommand(command("missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(), "spawn " + dir / "missing" + ": no such file or directory");

    Command notFound = command("ok");
    notFound.lookupFailure = Failure("look up ffmpeg: not found in PATH");
    EXPECT_TRUE(runCommand(notFound));
}

TEST(EncoderCommand, HasTheFixedArgumentsInOrder)
{
    const std::vector<std::string> expected = {
        "ffmpeg", "-y", "-framerate", "30", "-i", "./output/img_glitched_%d.jpeg", "-vf",
        "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS*2.0", "-vcodec", "libx264", "-pix_fmt",
        "yuv420p", "-crf", "23", "-preset", "fast", "output.mp4"};
    EXPECT_EQ(encoderCommand().argv, expected);
}

} // namespace

namespace {

// The stage in this process, so that the thread checkers see the runner,
// the ticker and the signal between them.
class EncoderStage : public testing::Test {
protected:
    EncoderStage() { fs::create_directory("output"); }

    std::string encode(const std::string& mode)
    {
        ScopedEnv fakeMode("FAKE_MODE", mode);
        StdoutCapture out;
        ffmpegGenerateMP4();
        return out.text();
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};
    ScopedEnv path{"PATH", makeFakeEncoderDir(dir)};
};

TEST_F(EncoderStage, SuccessLineComesLastOnAFreshLine)
{
    progressAround(encode("exit0"), SUCCESS_LINE);
}

TEST_F(EncoderStage, FailuresPrintTheSentenceOnce)
{
    for (const char* mode : {"exit1", "signal"}) {
        const std::string out = encode(mode);
        progressAround(out, ENCODER_FAILURE, true);
        EXPECT_EQ(out.find("GIF"), std::string::npos) << mode;
    }
    ScopedEnv noEncoder("PATH", dir / "output");
    progressAround(encode("exit0"), ENCODER_FAILURE, true);
}

TEST_F(EncoderStage, TicksTwiceASecondUntilTheEncoderEnds)
{
    const std::vector<size_t> counts = progressAround(encode("sleep"), SUCCESS_LINE);
    ASSERT_GE(counts.size(), 4U);
    ASSERT_LE(counts.size(), 6U);
    for (size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], i);
}

} // namespace
