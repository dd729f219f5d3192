/*
 * Exercises the encoder stage from the bottom up: the search-path lookup, starting a command, the
 * encoder's arguments, the refusal of an existing video by its owner, and then the whole stage.
 * The lookup runs against a scratch tree of usable and unusable ffmpeg entries. Stage tests put a
 * fake encoder on PATH, steer it through FAKE_ environment variables and judge what gets printed.
 * For timing, a thread stamps the arrival of output on a pipe, and the encoder's own start and end
 * are read back from a file, so encodeFor must run before progress or sinceEncoderEnded.
 */
#include "ffmpeg.hpp"
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds one directory per kind of ffmpeg entry, so that a search path can be composed from
// directory names and each kind tried in front of a usable program.
class FindProgram : public InScratchDir {
protected:
    FindProgram()
    {
        for (const char* bin : {"abs", "rel", "also"}) {
            fs::create_directories(dir / bin);
            writeFile(dir / bin + "/ffmpeg", "#!/bin/sh\n", 0755);
        }
        fs::create_directories(dir / "empty");
        fs::create_directories(dir / "dirbin/ffmpeg");
        // A link to a directory: taken for what it leads to.
        fs::create_directories(dir / "linkbin");
        fs::create_directory_symlink(dir / "dirbin/ffmpeg", dir / "linkbin/ffmpeg");
        fs::create_directories(dir / "noexec");
        writeFile(dir / "noexec/ffmpeg", "#!/bin/sh\n", 0644);
        // Files that cannot be started whatever their mode: passed over as
        // a directory is.
        fs::create_directories(dir / "fifobin");
        // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function, which a
        // constructor does not allow.
        EXPECT_EQ(::mkfifo((dir / "fifobin/ffmpeg").c_str(), 0755), 0);
        fs::create_directories(dir / "socketbin");
        makeSocket(dir / "socketbin/ffmpeg");
        EXPECT_EQ(::chmod((dir / "socketbin/ffmpeg").c_str(), 0755), 0);
        fs::create_directories(dir / "nullbin");
        fs::create_symlink("/dev/null", dir / "nullbin/ffmpeg");
    }

    // The null device again, made with execute bits, and a link to it:
    // only where this user may make a device.
    [[nodiscard]] bool madeExecutableDevice() const
    {
        fs::create_directories(dir / "devbin");
        fs::create_directories(dir / "devlinkbin");
        struct stat null {};
        // Reusing st_rdev makes the new node the same device as /dev/null. With execute bits
        // present, only the file's type is left as a reason to pass it over. On false the
        // directories stay behind, but no row uses them.
        if (::stat("/dev/null", &null) != 0
            || ::mknod((dir / "devbin/ffmpeg").c_str(), S_IFCHR | 0755, null.st_rdev) != 0)
            return false;
        fs::create_symlink(dir / "devbin/ffmpeg", dir / "devlinkbin/ffmpeg");
        return true;
    }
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
    // In a row such as dir / "dirbin:" + abs the slash binds first, so the colon ends the first
    // entry and abs becomes the second. Unusable entries fall through to abs, whereas a relative
    // entry holding a program fails the whole lookup even though abs follows it.
    const Case cases[] = {
        {abs, abs + "/ffmpeg"},
        {empty + ":" + also + ":" + abs, also + "/ffmpeg"},
        {dir / "dirbin:" + abs, abs + "/ffmpeg"},
        {dir / "linkbin:" + abs, abs + "/ffmpeg"},
        {dir / "noexec:" + abs, abs + "/ffmpeg"},
        {dir / "fifobin:" + abs, abs + "/ffmpeg"},
        {dir / "socketbin:" + abs, abs + "/ffmpeg"},
        {dir / "nullbin:" + abs, abs + "/ffmpeg"},
        {abs + ":", abs + "/ffmpeg"},
        {":" + abs, abs + "/ffmpeg"}, // the working directory holds no ffmpeg
        {"rel:" + abs, std::nullopt},
        {"./rel:" + abs, std::nullopt},
        {empty, std::nullopt},
        {"", std::nullopt},
    };
    // Copied into a vector because the device rows can be appended only where the device could be
    // made.
    std::vector<Case> rows(std::begin(cases), std::end(cases));
    if (madeExecutableDevice()) {
        rows.push_back({dir / "devbin:" + abs, abs + "/ffmpeg"});
        rows.push_back({dir / "devlinkbin:" + abs, abs + "/ffmpeg"});
    } else {
        const std::string why = whyUnavailable(Need::Root);
        // The reason can be empty when root is available but making the device still failed, so a
        // fallback text is given.
        TableRows().skip("a device named ffmpeg with execute bits", why.empty() ? "needs to make a device here" : why);
    }
    for (const Case& c : rows) {
        Result<std::string> result = findProgram("ffmpeg", c.searchPath.c_str());
        // Once this holds, a successful result implies that c.found has a value, so the
        // dereference below is valid.
        ASSERT_EQ(static_cast<bool>(result), c.found.has_value()) << c.searchPath;
        if (result) {
            EXPECT_EQ(result.value(), *c.found) << c.searchPath;
        }
    }
    EXPECT_FALSE(findProgram("ffmpeg", nullptr));
}

// Unlike the table above, where an empty entry was passed over, here the working directory does
// hold an ffmpeg. The paths name that directory by a leading colon, a dot, a double colon and a
// trailing colon.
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
    // The shell kills itself, so it has no exit status. The raw wait status is 9, whose exit-code
    // bits read 0, so a check of those bits alone would take this for success.
    writeFile(dir / "killed", "#!/bin/sh\nkill -9 $$\n", 0755);
    auto command = [&](const std::string& name) {
        Command cmd;
        cmd.path = dir / name;
        cmd.argv = {name};
        return cmd;
    };
    // A Failure converts to true when something went wrong, so false means the command succeeded.
    EXPECT_FALSE(runCommand(command("ok")));
    EXPECT_TRUE(runCommand(command("fails")));
    EXPECT_TRUE(runCommand(command("killed")));
    Failure missing = runCommand(command("missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(), "spawn " + dir / "missing" + ": no such file or directory");

    // The program itself would succeed, as shown above, so the failure can come only from the
    // recorded lookup failure.
    Command notFound = command("ok");
    notFound.lookupFailure = Failure("look up ffmpeg: not found in PATH");
    EXPECT_TRUE(runCommand(notFound));
}

TEST(EncoderCommand, HasTheFixedArgumentsInOrder)
{
    EXPECT_EQ(encoderCommand().argv, ENCODER_ARGV);
}

// An earlier run's video has the owner this user's files get here, which
// a file system that maps owners makes another than the user: that owner,
// as the frame directory proved it, is trusted, and only other owners are
// refused.
class VideoRefusal : public InScratchDir {};

TEST_F(VideoRefusal, TrustsTheOwnerTheFrameDirectoryGot)
{
    // To give entries another owner.
    SKIP_UNLESS_AVAILABLE(Need::Root);
    const std::string theirs = "output.mp4 belongs to another user, who would own the video written into it; "
                               "move it away and run again.\n";
    // The refusal is a view into the string above or into a literal, so that string must outlive
    // the table.
    struct Case {
        uid_t ownOwner;
        uid_t videoOwner;
        std::string_view refusal;
    };
    // Owner 0 is accepted in the third row although new files here get STRANGER; NOBODY in the
    // last row matches neither and is refused.
    const Case cases[] = {
        {.ownOwner = 0, .videoOwner = STRANGER, .refusal = theirs},
        {.ownOwner = STRANGER, .videoOwner = STRANGER, .refusal = ""},
        {.ownOwner = STRANGER, .videoOwner = 0, .refusal = ""},
        {.ownOwner = STRANGER, .videoOwner = NOBODY, .refusal = theirs},
    };
    writeFile("source.jpeg", "photo");
    for (const Case& c : cases) {
        writeFile("output.mp4", "old video");
        // Set anew for each row, so that no row depends on the owner left by the one before.
        setOwner("output.mp4", c.videoOwner);
        EXPECT_EQ(videoRefusal("source.jpeg", c.ownOwner), c.refusal)
            << "files here get " << c.ownOwner << ", video of " << c.videoOwner;
    }
}

// The stage in this process, so that the thread checkers see the runner,
// the ticker and the signal between them.
class EncoderStage : public InScratchDir {
protected:
    EncoderStage() { fs::create_directory("output"); }

    // Runs the stage once with the fake encoder in the given mode and returns what it printed. The
    // text is taken before the capture and the mode variable go out of scope.
    std::string encode(const std::string& mode)
    {
        ScopedEnv fakeMode("FAKE_MODE", mode);
        StdoutCapture out;
        ffmpegGenerateMP4();
        return out.text();
    }

    // Initialised after the base class, which provides dir, and before the constructor body runs.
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
    // Replaces the fake encoder's PATH, so even a mode that would succeed must end in the failure
    // sentence.
    ScopedEnv noEncoder("PATH", dir / "output");
    progressAround(encode("exit0"), ENCODER_FAILURE, true);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs the stage with standard output on a pipe and notes when each print
// arrives, and when the fake encoder really started and ended.
class TimedEncoderStage : public EncoderStage {
protected:
    struct Print {
        Clock::time_point at;
        std::string text;
    };

    void encodeFor(int sleepMs)
    {
        ScopedEnv sleep("FAKE_SLEEP_MS", std::to_string(sleepMs));
        ScopedEnv times("FAKE_TIMES", dir / "times");
        ScopedEnv fakeMode("FAKE_MODE", "sleep");
        int fds[2] = {-1, -1};
        ASSERT_EQ(::pipe(fds), 0);
        // The reader starts before the stage, so prints are stamped as they arrive and a full pipe
        // cannot block the stage. It ends when read returns 0, which needs every write end closed.
        std::thread reader([this, readEnd = fds[0]] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0)
                prints.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(got))});
            ::close(readEnd);
        });
        // After the two calls below, standard output is the only write end left in this process.
        // Restoring the saved descriptor closes it, which gives the reader its end of file; a
        // leftover copy would make the join hang.
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        stageStart = Clock::now();
        ffmpegGenerateMP4();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        // The reader fills prints without a lock, so prints may be read only after this join.
        reader.join();
        // The file holds raw steady clock counts, comparable with the stamps taken here because
        // both processes read the same clock. A missing file leaves both at 0 and fails the check
        // below.
        std::istringstream(readFile(dir / "times")) >> encoderStart >> encoderEnd;
        ASSERT_GT(encoderEnd, encoderStart);
    }

    // The progress prints; the success line must close them.
    std::vector<Print> progress()
    {
        std::string all;
        for (const Print& print : prints)
            all += print.text;
        // The text is checked as a whole because one read may hold part of a print or several; the
        // counts must run 0, 1, 2 and so on without a gap.
        const std::vector<size_t> counts = progressAround(all, SUCCESS_LINE);
        for (size_t i = 0; i < counts.size(); ++i)
            EXPECT_EQ(counts[i], i);
        std::vector<Print> ticks = prints;
        // Dropped only when it arrived by itself; a read that also carries a tick is kept for its
        // arrival time.
        if (!ticks.empty() && ticks.back().text == SUCCESS_LINE)
            ticks.pop_back();
        return ticks;
    }

    milliseconds sinceEncoderEnded(Clock::time_point at) const
    {
        // Negative before the encoder's end and positive after it: a print 300 ms early gives
        // -300.
        return std::chrono::duration_cast<milliseconds>(at.time_since_epoch() - Clock::duration(encoderEnd));
    }

    std::vector<Print> prints;
    Clock::time_point stageStart;
    Clock::rep encoderStart = 0;
    Clock::rep encoderEnd = 0;
};

// The cadence is read from the gaps between arrivals, which a slow start of
// the encoder (a Mac scans a new binary first) does not change.
TEST_F(TimedEncoderStage, TicksTwiceASecondFromTheStartUntilTheEncoderEnds)
{
    encodeFor(2200);
    const std::vector<Print> ticks = progress();
    // Ticks near 0, 500, 1000, 1500 and 2000 ms fit into 2200 ms, so asking for four leaves room
    // for one to be missing.
    ASSERT_GE(ticks.size(), 4U);
    EXPECT_LT(ticks.front().at - stageStart, milliseconds(200)) << "no print before the first sleep";
    std::vector<milliseconds> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<milliseconds>(ticks[i].at - ticks[i - 1].at));
        EXPECT_GE(gaps.back(), milliseconds(450)) << "tick " << i;
    }
    // The middle gap is judged, so a single stall does not fail the test: 500, 500, 501 and 900
    // give index 2, which is 501.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const milliseconds middle = gaps[gaps.size() / 2];
    EXPECT_GE(middle, milliseconds(470));
    EXPECT_LE(middle, milliseconds(560));
    // Ticking went on until the encoder ended, and stopped there.
    EXPECT_GT(sinceEncoderEnded(ticks.back().at), -milliseconds(600));
    EXPECT_LT(sinceEncoderEnded(ticks.back().at), milliseconds(100));
}

TEST_F(TimedEncoderStage, ShortEncodeGivesOneTick)
{
    encodeFor(250);
    const std::vector<Print> ticks = progress();
    ASSERT_FALSE(ticks.empty());
    // A second tick is due about 500 ms after the first. The encoder sleeps 250 ms, so a start
    // delayed by more than about 200 ms puts its end too close to that tick to judge.
    if (sinceEncoderEnded(ticks.front().at) < -milliseconds(450)) {
        GTEST_SKIP() << "the encoder took too long to start for a second tick to be ruled out";
    }
    EXPECT_EQ(ticks.size(), 1U);
}

} // namespace
