// Runs the built tool as a user would, in a scratch working directory, with
// a fake encoder first on PATH or with the real one.
#include "support.hpp"
#include "util.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tool is run as a child process and judged from outside: by what it prints, its exit status,
// what it leaves in `work`, and what the fake encoder recorded in `capture`. Most tests walk a
// table, where a row sets up files, runs the tool and checks the result; rows share both
// directories, so each has to clear what the one before it left. Where the exit status is checked
// it is 0 for refusals too, so the printed text is what tells the outcomes apart. Tests or rows
// that need root, another user or strace are skipped where these are not to be had. The last test
// leaves the fake aside and encodes with the real ffmpeg.
class Run : public ToolRun {};

TEST_F(Run, RejectedArgumentsPrintOneSentenceAndCreateNothing)
{
    const std::string usage = "Usage: glitchvid <source-file> <number-of-copies> <shit-size> <iterations>\n";
    const std::string copies = "Invalid number of copies. Must be a positive integer.\n";
    const std::string shit = "Invalid shit size. Must be a positive integer.\n";
    const std::string tooLarge = "shitSize exceeds maximum size (1000000)\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The table also fixes the order of the checks: the number of arguments, then the copies, then
    // the size. 1000001 is the smallest size refused as too large, since another test runs with
    // 1000000.
    const Case cases[] = {
        {{}, usage},
        {{"source.jpeg", "3", "10"}, usage},
        {{"source.jpeg", "0", "10", "1"}, copies},
        {{"source.jpeg", "-3", "10", "1"}, copies},
        {{"source.jpeg", "abc", "10", "1"}, copies},
        {{"source.jpeg", "1.5", "10", "1"}, copies},
        {{"source.jpeg", " 5", "10", "1"}, copies},
        {{"source.jpeg", "5 ", "10", "1"}, copies},
        {{"source.jpeg", "9223372036854775808", "10", "1"}, copies},
        {{"source.jpeg", "3", "0", "1"}, shit},
        {{"source.jpeg", "3", "-1", "1"}, shit},
        {{"source.jpeg", "3", "1000001", "1"}, tooLarge},
        {{"source.jpeg", "3", "9223372036854775807", "1"}, tooLarge},
        // Only the first bad argument is told of, whatever follows it.
        {{"source.jpeg", "0", "0", "abc"}, copies},
        {{"source.jpeg", "0", "1000001", "1"}, copies},
        {{"source.jpeg", "0", "10", "abc"}, copies},
        {{"source.jpeg", "3", "0", "abc"}, shit},
        {{"source.jpeg", "3", "1000001", "300"}, tooLarge},
    };
    for (const Case& c : cases) {
        RunResult result = tool(c.arguments);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitStatus, 0);
        // The whole output is compared, so a second sentence or a progress line after the first
        // would fail the row.
        EXPECT_EQ(result.out, c.expected) << testing::PrintToString(c.arguments);
        EXPECT_FALSE(outputLeft());
        EXPECT_FALSE(encoderRan()) << "the encoder ran";
    }
}

TEST_F(Run, IterationsDecideTheDamage)
{
    const std::string sentence = "Cannot parse iterations. Must be a positive integer\n";
    struct Case {
        const char* iterations;
        bool sentence = false;
        // Zero bytes expected in a damaged frame. With 0, no frame may differ from the source.
        size_t writes = 0;
    };
    // A bad value prints the sentence but does not stop the run, which goes on with the clamped
    // number: "300" damages with 127 writes, while "abc" and "200x" go on with 0 and "-300" with a
    // negative count, none of which damages anything.
    const Case cases[] = {
        {.iterations = "3", .writes = 3},
        {.iterations = "abc", .sentence = true},
        {.iterations = "300", .sentence = true, .writes = 127},
        {.iterations = "-300", .sentence = true},
        {.iterations = "0"},
        {.iterations = "-5"},
        {.iterations = "300x", .sentence = true, .writes = 127},
        {.iterations = "200x", .sentence = true},
        {.iterations = "128", .sentence = true, .writes = 127},
        {.iterations = "-128"},
    };
    for (const Case& c : cases) {
        // Frames captured by an earlier row would otherwise be counted with this one's.
        fs::remove_all(capture);
        RunResult result = tool({"source.jpeg", "24", "1", c.iterations});
        EXPECT_EQ(result.exitStatus, 0);
        const std::string opening = c.sentence ? sentence : "";
        // The sentence has to come first, before any progress. It is cut off here so that the rest
        // can be checked in the same way for rows with and without it.
        EXPECT_EQ(result.out.substr(0, opening.size()), opening) << c.iterations;
        progressAround(result.out.substr(opening.size()), SUCCESS_LINE);

        const std::vector<std::string> frames = capturedFrames();
        ASSERT_EQ(frames.size(), 24U) << c.iterations;
        size_t damaged = 0;
        size_t mostZeros = 0;
        for (const std::string& frame : frames) {
            // The tool may leave some copies untouched, so an undamaged frame is no error here.
            // That at least one was damaged is checked after the loop.
            if (frame == source)
                continue;
            ++damaged;
            ASSERT_EQ(frame.size(), source.size());
            // Counting zeros measures the writes only as long as the source holds no zero byte of
            // its own.
            const size_t zeros = static_cast<size_t>(std::count(frame.begin(), frame.end(), '\0'));
            // A repeated offset may take one write's byte; more is vanishingly rare.
            EXPECT_LE(zeros, c.writes) << c.iterations;
            // Up to five repeated offsets are allowed, so 127 writes must leave 122 to 127 zeros.
            // For 3 writes this lower bound holds trivially, and the check on mostZeros below does
            // the work.
            EXPECT_GE(zeros + 5, c.writes) << c.iterations;
            mostZeros = std::max(mostZeros, zeros);
        }
        if (c.writes == 0) {
            EXPECT_EQ(damaged, 0U) << c.iterations;
        } else {
            EXPECT_GT(damaged, 0U) << c.iterations;
            // 127 writes into 200000 bytes repeat an offset in about 4% of
            // frames, so some frame shows every write.
            EXPECT_EQ(mostZeros, c.writes) << c.iterations;
        }
    }
}

// Where the system has no random source (no getrandom, and the null
// device at /dev/urandom, as in a bare chroot), the clock and the process
// still make every run's damage its own.
TEST_F(Run, WithoutARandomDeviceEachRunStillDamagesDifferently)
{
    // Root, to put the null device at /dev/urandom in a mount namespace;
    // strace, to fail getrandom.
    SKIP_UNLESS_AVAILABLE(Need::Root);
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    // A command appended to this list becomes "$@" of the inner shell, the final "sh" being its
    // $0, and exec puts that command in the shell's place. The mount is made in a namespace of its
    // own, so the system's /dev/urandom stays as it is for other processes.
    const std::vector<std::string> noDevice = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", "/usr/bin/mount --bind /dev/null /dev/urandom && exec \"$@\"", "sh"};
    // Tried first with a command that does nothing, since even root may be refused mounts, as in
    // many containers. That is a reason to skip, not a failure of the tool.
    std::vector<std::string> probe = noDevice;
    probe.emplace_back("/bin/true");
    if (runCommandLine(probe).exitStatus != 0)
        GTEST_SKIP() << "cannot put the null device at /dev/urandom in a mount namespace here";
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < 2; ++run) {
        fs::remove_all(capture);
        // strace makes getrandom fail with ENOSYS, as on a kernel without the call, and its trace
        // goes to /dev/null so that it does not mix with the output under test.
        const RunResult result = traced({"-o", "/dev/null", "-e", "inject=getrandom:error=ENOSYS"}, work,
                                        {"source.jpeg", "20", "10", "3"}, "exit0", {}, noDevice);
        EXPECT_EQ(result.exitStatus, 0);
        progressAround(result.out, SUCCESS_LINE);
        runs.push_back(capturedFrames());
        // An incomplete capture would make the two runs differ for the wrong reason, so the count
        // is settled before they are compared.
        ASSERT_EQ(runs.back().size(), 20U);
    }
    // Not EXPECT_NE, which would print every byte of both runs.
    EXPECT_TRUE(runs[0] != runs[1]) << "two runs damaged the same bytes of the same frames";
}

TEST_F(Run, AcceptsSignedCountsTheLimitAndIgnoresExtraArguments)
{
    // The sign in "+5" is accepted and five frames must come out. The size is the largest one
    // allowed, and the two words after the iterations change nothing.
    RunResult result = tool({"source.jpeg", "+5", "1000000", "1", "extra", "more"});
    EXPECT_EQ(result.exitStatus, 0);
    progressAround(result.out, SUCCESS_LINE);
    EXPECT_EQ(capturedFrames().size(), 5U);
    EXPECT_FALSE(outputLeft());
}

TEST_F(Run, HandsTheEncoderItsFixedCommandAndTheNullDeviceAlone)
{
    RunResult result = tool({"source.jpeg", "1", "10", "0"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(splitLines(readFile(capture + "/argv")), ENCODER_ARGV);
    EXPECT_EQ(readFile(capture + "/stdio"), "111\n");
    // No descriptor beyond the standard three may reach the encoder, so whatever else the tool has
    // open must be closed by the time the encoder starts.
    EXPECT_EQ(splitLines(readFile(capture + "/fds")), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(readFile(capture + "/signals"), "CHLD default XFSZ default PIPE default\n");
    // The recorded directory is compared with links resolved, because the path to a temporary
    // directory may itself lead through one.
    EXPECT_EQ(readFile(capture + "/cwd"), fs::canonical(work).string() + "\n");
    // With 0 iterations the single frame has to be the source byte for byte.
    EXPECT_EQ(capturedFrames(), std::vector<std::string>{source});
    EXPECT_FALSE(outputLeft());
}

// Entries named ffmpeg that cannot be started, each in a directory of its
// own below `top`: a directory, a script without execute bits, and a named
// pipe with them.
const std::vector<std::string> UNSTARTABLE = {"dir", "noexec", "pipe"};

// A failed assertion returns from this function alone, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void makeUnstartableEncoders(const std::string& top)
{
    fs::create_directories(top + "/dir/ffmpeg");
    fs::create_directories(top + "/noexec");
    // Without any execute bit not even root can start the script, so the row means the same
    // whoever runs the test.
    writeFile(top + "/noexec/ffmpeg", "#!/bin/sh\nexit 0\n", 0644);
    fs::create_directories(top + "/pipe");
    ASSERT_EQ(::mkfifo((top + "/pipe/ffmpeg").c_str(), 0755), 0);
}

// What cannot be started, early on the search path, is passed over for
// the encoder later on it.
TEST_F(Run, EncoderIsFoundPastWhatCannotBeStartedEarlierOnThePath)
{
    const std::string early = dir / "early";
    ASSERT_NO_FATAL_FAILURE(makeUnstartableEncoders(early));
    for (const std::string& kind : UNSTARTABLE) {
        fs::remove_all(capture);
        RunOptions onPath;
        // The entry that cannot be started comes first and the fake encoder second, so a search
        // that gave up at the first ffmpeg would fail the run.
        onPath.env.emplace_back("PATH", early + "/" + kind + ":" + fakeBin);
        RunResult result = tool({"source.jpeg", "3", "10", "1"}, "exit0", onPath);
        EXPECT_EQ(result.exitStatus, 0) << kind;
        progressAround(result.out, SUCCESS_LINE);
        EXPECT_TRUE(encoderRan()) << kind;
        EXPECT_FALSE(outputLeft()) << kind;
    }
}

TEST_F(Run, EncoderFailureIsReportedOnceAndTheFramesStillGo)
{
    const std::string unusable = dir / "unusable";
    ASSERT_NO_FATAL_FAILURE(makeUnstartableEncoders(unusable));
    // A program planted in the working directory must never run.
    const std::string planted = dir / "planted-ran";
    // If it ever ran, the script would leave the file `planted`, whose absence is checked after
    // each row.
    writeFile(work + "/ffmpeg", "#!/bin/sh\ntouch " + planted + "\n", 0755);
    struct Case {
        const char* name;
        const char* mode;
        std::string path;
    };
    // In a search path an empty entry and "." both mean the working directory, where the planted
    // ffmpeg lies. In those rows the fake encoder follows later on the path and still must not
    // run: such an entry ends in a reported failure, unlike an ffmpeg that cannot be started,
    // which is passed over. The "missing" row points at `capture`, which has just been removed.
    const Case cases[] = {
        {"exit status 1", "exit1", fakeBin},
        {"killed by a signal", "signal", fakeBin},
        {"missing", "exit0", dir / "capture"},
        {"not executable", "exit0", unusable + "/noexec"},
        {"a directory", "exit0", unusable + "/dir"},
        {"a named pipe with execute bits", "exit0", unusable + "/pipe"},
        {"planted, empty entry", "exit0", ":" + fakeBin},
        {"planted, dot entry", "exit0", ".:" + fakeBin},
    };
    for (const Case& c : cases) {
        fs::remove_all(capture);
        RunOptions onPath;
        onPath.env.emplace_back("PATH", c.path);
        RunResult result = tool({"source.jpeg", "3", "10", "1"}, c.mode, onPath);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        // The runner prints before it raises done, so one tick may follow.
        progressAround(result.out, ENCODER_FAILURE, true);
        // The first and last occurrence coincide when the sentence is there once. They also
        // coincide when it is missing, so this line alone does not show that it was printed.
        EXPECT_EQ(result.out.find(ENCODER_FAILURE), result.out.rfind(ENCODER_FAILURE)) << c.name << ": reported twice";
        EXPECT_EQ(result.out.find("GIF"), std::string::npos) << c.name;
        EXPECT_FALSE(outputLeft()) << c.name;
        EXPECT_FALSE(exists(planted)) << c.name;
        // Rows whose path is just fakeBin do start the fake encoder, which then fails, so its
        // traces are expected there.
        if (c.path != fakeBin) {
            EXPECT_FALSE(encoderRan()) << c.name << ": the fake encoder ran";
        }
    }
}

TEST_F(Run, PartialVideoOfAFailedEncodeStays)
{
    RunResult result = tool({"source.jpeg", "2", "10", "1"}, "partial");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find(ENCODER_FAILURE), std::string::npos);
    EXPECT_EQ(result.out.find("GIF"), std::string::npos);
    // What the encoder wrote before failing is kept under its final name. The printed failure is
    // what tells the user that the video is not whole.
    EXPECT_EQ(readFile(work + "/output.mp4"), "partial");
}

TEST_F(Run, ProgressLineTicksWhileTheEncoderRuns)
{
    RunResult result = tool({"source.jpeg", "1", "10", "0"}, "sleep");
    const std::vector<size_t> counts = progressAround(result.out, SUCCESS_LINE);
    // The encoder sleeps in this mode, so several ticks must appear before it ends. The counts
    // have to run 0, 1, 2, 3 and on, with none skipped or repeated.
    ASSERT_GE(counts.size(), 4U) << result.out;
    for (size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], i);
}

TEST_F(Run, ExistingOutputIsLeftAsItWas)
{
    // The target of the link row. It stands outside the working directory and holds one file, so
    // anything written or removed through the link shows up.
    const std::string outside = dir / "elsewhere";
    fs::create_directories(outside);
    writeFile(outside + "/precious", "user data");
    const std::string output = work + "/output";

    struct Case {
        const char* kind;
        std::function<void()> make;
        // Run after the tool to show that the entry is still the one `make` put there. The link
        // rows read the link itself, so one replaced by a real directory would be noticed.
        std::function<void()> expectAsMade;
    };
    const Case cases[] = {
        {.kind = "directory with files",
         .make = [&] { fs::create_directory(output); writeFile(output + "/img_glitched_1.jpeg", "mine"); },
         .expectAsMade = [&] { EXPECT_EQ(readFile(output + "/img_glitched_1.jpeg"), "mine"); }},
        {.kind = "regular file",
         .make = [&] { writeFile(output, "mine"); },
         .expectAsMade = [&] { EXPECT_EQ(readFile(output), "mine"); }},
        {.kind = "link to a directory",
         .make = [&] { fs::create_directory_symlink(outside, output); },
         .expectAsMade = [&] { EXPECT_EQ(fs::read_symlink(output), outside); }},
        {.kind = "dangling link",
         .make = [&] { fs::create_symlink(dir / "nowhere", output); },
         .expectAsMade = [&] { EXPECT_EQ(fs::read_symlink(output), dir / "nowhere"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.make();
        RunResult result = tool({"source.jpeg", "3", "10", "1"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, OUTPUT_EXISTS);
        EXPECT_FALSE(encoderRan()) << "the encoder ran";
        EXPECT_FALSE(exists(work + "/output.mp4"));
        EXPECT_EQ(readFile(outside + "/precious"), "user data");
        // Still exactly one entry: no frame was written through the link into the directory behind
        // it.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        c.expectAsMade();
        // remove_all takes away a link and not what it points to, so `outside` survives for the
        // rows that follow.
        fs::remove_all(output);
    }
}

TEST_F(Run, InheritedSignalStateIsPutRightAndTheEncoderStartsWithDefaults)
{
    RunOptions inherited;
    // An ignored signal stays ignored across exec. With SIGCHLD ignored, the system reaps children
    // by itself and waiting for the encoder would yield no exit status, so the tool has to restore
    // the default before it can tell success from failure.
    inherited.ignoreChildSignal = true;
    inherited.ignoreBrokenPipe = true;
    inherited.ignoreFileSizeSignal = true;
    RunResult result = tool({"source.jpeg", "2", "10", "1"}, "exit0", inherited);
    progressAround(result.out, SUCCESS_LINE);
    // SIGPIPE and SIGXFSZ stay as the tool found them.
    EXPECT_EQ(readFile(capture + "/signals"), "CHLD default XFSZ ignored PIPE ignored\n");
}

TEST_F(Run, VideoThatIsTheSourceStopsTheRun)
{
    const std::string video = work + "/output.mp4";
    // The target of the one link that is allowed, as it leads to a file other than the source.
    writeFile(dir / "other.mp4", "user's video");
    const std::string sentence =
        "output.mp4 is the source file, which the video would overwrite; copy it to another name and run again.\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* sourceArgument = "source.jpeg";
        // Left false where the run must go ahead although output.mp4 already exists.
        bool stops = false;
    };
    // In most stopping rows the two names differ, so comparing the arguments as text would miss
    // them; what counts is the file they lead to. The null device is the same file on both sides
    // too, yet the run goes through.
    const Case cases[] = {
        {.name = "source named output.mp4",
         .make = [&] { writeFile(video, source); },
         .sourceArgument = "output.mp4",
         .stops = true},
        {.name = "hard link", .make = [&] { fs::create_hard_link(work + "/source.jpeg", video); }, .stops = true},
        {.name = "symbolic link", .make = [&] { fs::create_symlink("source.jpeg", video); }, .stops = true},
        {.name = "source through a link",
         .make = [&] { fs::create_hard_link(work + "/source.jpeg", video); },
         .sourceArgument = "alias",
         .stops = true},
        {.name = "link to another file", .make = [&] { fs::create_symlink(dir / "other.mp4", video); }},
        // Nothing can be overwritten.
        {.name = "the null device as both",
         .make = [&] { fs::create_symlink("/dev/null", video); },
         .sourceArgument = "/dev/null"},
    };
    // Made once for the whole table, since the loop removes only the video and the capture.
    fs::create_symlink("source.jpeg", work + "/alias");
    for (const Case& c : cases) {
        fs::remove_all(capture);
        // This removes the name and not what it leads to, so the source and other.mp4 outlast the
        // link rows.
        fs::remove(video);
        c.make();
        RunResult result = tool({c.sourceArgument, "3", "10", "1"});
        EXPECT_EQ(result.exitStatus, 0);
        if (c.stops) {
            EXPECT_EQ(result.out, sentence) << c.name;
            EXPECT_FALSE(encoderRan()) << c.name << ": the encoder ran";
        } else {
            progressAround(result.out, SUCCESS_LINE);
        }
        EXPECT_FALSE(outputLeft()) << c.name;
        // Checked in finished runs as well as stopped ones: the source must come through both
        // unchanged.
        EXPECT_EQ(readFile(work + "/source.jpeg"), source) << c.name;
        EXPECT_EQ(readFile(dir / "other.mp4"), "user's video") << c.name;
    }
}

// Writes no leading zero, so 022 becomes "22" and 0 becomes "0", the form in which the fake
// encoder's records are compared.
std::string octal(mode_t mode)
{
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
}

// The frames are copies of the user's photo: nobody else may read them, or
// add entries among them, while the run lasts.
TEST_F(Run, OutputIsTheUsersAloneUnderTheUmask)
{
    // Each mode is 0700 less the umask. 022 and 0 take nothing from the owner's bits and leave
    // 700, while 0277 takes the owner's write bit and leaves 500.
    std::vector<std::pair<mode_t, std::string>> cases = {{022, "700"}, {0, "700"}};
    // Root writes into a directory whatever its mode; anyone else is
    // refused at once, as OutputThatCannotBeMadeOrOpenedIsReportedOnceAndNotLeft shows.
    if (::geteuid() == 0)
        cases.emplace_back(0277, "500");
    // So that only the mode of output can stop the neighbour.
    letOthersWrite(work);
    bool rootKept = false;
    for (const auto& [mask, mode] : cases) {
        RunOptions extra;
        extra.umask = mask;
        // The encoder lingers so that output is still there when the neighbour tries to get in.
        extra.env.emplace_back("FAKE_SLEEP_MS", "300");
        std::string neighbourGot;
        bool neighbourKeptRoot = false;
        // The neighbour waits for the encoder's first record, because output is sure to exist once
        // the encoder runs. If that never appears, neighbourGot stays empty and the check for
        // "refused" fails when run as root.
        std::thread neighbour([&] {
            if (!waitUntilExists(capture + "/argv"))
                return;
            // A child gives up root, as a neighbour has none.
            const std::string planted = work + "/output/planted";
            // Giving up root is done in a child because this process still needs it for the rows
            // to come. The child's status is 1 if the file could be created and 0 if it was
            // refused.
            const RunResult tried = runInChildWithoutRoot(
                [&] { return ::open(planted.c_str(), O_WRONLY | O_CREAT, 0666) >= 0 ? 1 : 0; });
            // A child that could not give up root says nothing about other users, so its result is
            // set aside and the test is marked as skipped at the end.
            neighbourKeptRoot = tried.exited && tried.exitStatus == ROOT_KEPT;
            neighbourGot = tried.exited && tried.exitStatus == 0 ? "refused" : "in";
        });
        RunResult result = tool({"source.jpeg", "2", "10", "1"}, "sleep", extra);
        // The thread writes to neighbourGot and neighbourKeptRoot, so both may be read only after
        // the join.
        neighbour.join();
        progressAround(result.out, SUCCESS_LINE);
        EXPECT_EQ(readFile(capture + "/output-mode"), mode + "\n") << std::oct << mask;
        // Only output is made under a mask of the tool's own: the frames,
        // and the video the encoder makes, are the user's to share.
        EXPECT_EQ(readFile(capture + "/frame-modes"), octal(0666 & ~mask) + "\n") << std::oct << mask;
        EXPECT_EQ(readFile(capture + "/umask"), octal(mask) + "\n") << std::oct << mask;
        // Without root there is no other user to be the neighbour.
        if (::geteuid() == 0 && !neighbourKeptRoot) {
            EXPECT_EQ(neighbourGot, "refused") << std::oct << mask;
        }
        rootKept = rootKept || neighbourKeptRoot;
        fs::remove_all(capture);
    }
    // Skipping comes last, so the checks on modes and masks above have already been made and can
    // still fail the test.
    if (rootKept)
        GTEST_SKIP() << "the neighbour " << WHY_ROOT_KEPT;
}

TEST_F(Run, VideoNameHeldByAPipeASocketOrAnotherUsersEntryStopsTheRun)
{
    const std::string video = work + "/output.mp4";
    const std::string aPipe =
        "output.mp4 is a named pipe, on which the encoder would wait; move it away and run again.\n";
    const std::string aSocket = "output.mp4 is a socket, which cannot hold the video; move it away and run again.\n";
    const std::string theirLink = "output.mp4 is another user's link, which could lead the video into any file of "
                                  "yours; move it away and run again.\n";
    const std::string theirs = "output.mp4 belongs to another user, who would own the video written into it; "
                               "move it away and run again.\n";
    const std::string otherNames = "output.mp4 has other names, through which the video would overwrite another "
                                   "file; move it away and run again.\n";
    // The file of the user's that another name could expose: the link and hard link rows lead to
    // it, and its content is checked after each row.
    const std::string mine = dir / "mine.mp4";
    writeFile(mine, "user's video");
    struct Case {
        const char* name;
        std::function<void()> make;
        // Empty: used as today, the encoder runs.
        std::string out = "";
        const char* sourceArgument = "source.jpeg";
        // Giving a file to another owner, or running the tool as another user, takes root.
        bool needsRoot = false;
        // Runs the tool as an ordinary user, for whom root is a different owner than himself.
        bool asNobody = false;
    };
    // Ownership stops the run when the entry belongs to neither the user nor root: nobody may use
    // root's file and his own, but not a third user's. For a link the owner of the link itself
    // counts, even when it leads to the user's own file. A regular file of the user's is refused
    // once it has a second name, since writing to one name changes the other.
    const Case cases[] = {
        // Refused whoever made them.
        {.name = "the user's own named pipe",
         .make = [&] { ASSERT_EQ(::mkfifo(video.c_str(), 0666), 0); },
         .out = aPipe},
        {.name = "the user's own socket", .make = [&] { makeSocket(video); }, .out = aSocket},
        {.name = "another user's file",
         .make = [&] { writeFile(video, "theirs", 0666); setOwner(video, STRANGER); },
         .out = theirs,
         .needsRoot = true},
        {.name = "another user's directory",
         .make = [&] { fs::create_directory(video); setOwner(video, STRANGER); },
         .out = theirs,
         .needsRoot = true},
        {.name = "another user's link to a file of the user's",
         .make = [&] { fs::create_symlink(mine, video); setOwner(video, STRANGER); },
         .out = theirLink,
         .needsRoot = true},
        // Refused as theirs, not as the source: one sentence.
        {.name = "another user's link to the source",
         .make = [&] { fs::create_symlink("source.jpeg", video); setOwner(video, STRANGER); },
         .out = theirLink,
         .needsRoot = true},
        {.name = "another user's file given as the source",
         .make = [&] { writeFile(video, source); setOwner(video, STRANGER); },
         .out = theirs,
         .sourceArgument = "output.mp4",
         .needsRoot = true},
        // Put there by whoever could link a file of the user's here.
        {.name = "a hard link to a file of the user's",
         .make = [&] { fs::create_hard_link(mine, video); },
         .out = otherNames},
        {.name = "the user's link to the null device", .make = [&] { fs::create_symlink("/dev/null", video); }},
        {.name = "the user's file", .make = [&] { writeFile(video, "old video"); }},
        // Links to a directory count its subdirectories, not other names:
        // the encoder is given it, says it cannot write there, and the
        // directory stays as it was.
        {.name = "the user's own directory",
         .make = [&] { fs::create_directories(video + "/sub"); writeFile(video + "/kept", "user's"); }},
        {.name = "root's file, as nobody",
         .make = [&] { writeFile(video, "root's", 0666); },
         .needsRoot = true,
         .asNobody = true},
        {.name = "nobody's own file, as nobody",
         .make = [&] { writeFile(video, "old", 0666); setOwner(video, NOBODY); },
         .needsRoot = true,
         .asNobody = true},
        {.name = "a third user's file, as nobody",
         .make = [&] { writeFile(video, "theirs", 0666); setOwner(video, STRANGER); },
         .out = theirs,
         .needsRoot = true,
         .asNobody = true},
    };
    const AnotherUser other;
    // Where nobody can make output and leave what the encoder saw.
    letOthersWrite(work);
    // Keeps account of rows that cannot run here, so that the others still count. The test as a
    // whole is skipped only if none ran.
    TableRows rows;
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            rows.skip(c.name, whyUnavailable(Need::Root));
            continue;
        }
        if (c.asNobody && !other.unavailable().empty()) {
            rows.skip(c.name, other.unavailable());
            continue;
        }
        rows.ran();
        fs::remove_all(capture);
        // An encoder started as nobody has to be able to leave its records, so this is done again
        // after each clearing.
        letOthersWrite(capture);
        // Some rows leave a directory with entries, which a plain remove would refuse. Where the
        // video is a link, the link goes and `mine` stays.
        fs::remove_all(video);
        c.make();
        const std::vector<std::string> arguments = {c.sourceArgument, "3", "10", "1"};
        RunResult result = c.asNobody ? toolAs(other, arguments) : tool(arguments);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        if (c.out.empty()) {
            progressAround(result.out, SUCCESS_LINE);
            EXPECT_TRUE(encoderRan()) << c.name << ": the encoder did not run";
        } else {
            // Comparing the whole output shows that one reason is given and no more, even where
            // the entry is both another user's and the source itself.
            EXPECT_EQ(result.out, c.out) << c.name;
            EXPECT_FALSE(encoderRan()) << c.name << ": the encoder ran";
        }
        EXPECT_FALSE(outputLeft()) << c.name;
        // Whether refused or used, the entry must still be there: the tool does not clear the name
        // for itself.
        EXPECT_TRUE(exists(video)) << c.name;
        // Another user's directory is made without a file `kept`, so the content is checked just
        // for the directory that was accepted.
        if (fs::is_directory(video) && c.out.empty()) {
            EXPECT_EQ(readFile(video + "/kept"), "user's") << c.name;
        }
        EXPECT_EQ(readFile(mine), "user's video") << c.name;
        EXPECT_EQ(readFile(work + "/source.jpeg"), source) << c.name;
    }
    fs::remove_all(video);
    if (rows.noneRan())
        GTEST_SKIP() << rows.summary();
}

TEST_F(Run, OutputThatCannotBeMadeOrOpenedIsReportedOnceAndNotLeft)
{
    // These refusals come from permission checks that root passes, so the tool is run as another
    // user.
    const AnotherUser other;
    if (!other.unavailable().empty())
        GTEST_SKIP() << other.unavailable();
    // Where an encoder that ran would leave its traces.
    letOthersWrite(capture);
    struct Case {
        const char* name;
        // Open to others unless a row says otherwise, so that only the umask or the descriptor
        // limit can be what stops the tool.
        int workMode = 0777;
        std::optional<mode_t> umask = std::nullopt;
        std::optional<rlim_t> openFiles = std::nullopt;
        const char* said;
    };
    // Shared by the masks that take away the owner's read or search bit. Of 0700, a umask of 0777
    // leaves nothing, 0477 leaves 300, 0377 leaves 400 and 0177 leaves 600.
    const char* shut = "cannot create output here: read output: permission denied\n";
    // 0277 and 0200 both leave the owner 500: the directory can be read and searched, and the
    // first thing to fail is writing into it. A limit of four descriptors allows the numbers 0 to
    // 3, so after the standard three there is room for the directory and for no file inside it.
    const Case cases[] = {
        // Root-owned and not writable by others: as nobody, only the mode counts.
        {.name = "unwritable directory", .workMode = 0555, .said = "cannot create output here: permission denied\n"},
        // Made but shut to its owner, who must read and search it: left
        // behind, it would refuse the next run.
        {.name = "umask 0777", .umask = 0777, .said = shut},
        {.name = "umask 0477", .umask = 0477, .said = shut},
        {.name = "umask 0377", .umask = 0377, .said = shut},
        {.name = "umask 0177", .umask = 0177, .said = shut},
        // Readable but not writable: every frame would fail.
        {.name = "umask 0277", .umask = 0277, .said = "cannot create output here: write into output: permission denied\n"},
        {.name = "umask 0200", .umask = 0200, .said = "cannot create output here: write into output: permission denied\n"},
        // The directory is held, but nothing more can be opened to prove it.
        {.name = "four descriptors",
         .openFiles = 4,
         .said = "cannot create output here: create a file in output: too many open files\n"},
    };
    for (const Case& c : cases) {
        fs::permissions(work, static_cast<fs::perms>(c.workMode));
        RunOptions extra;
        extra.umask = c.umask;
        extra.openFilesLimit = c.openFiles;
        // With 1000 copies asked for, a tool that noticed the trouble frame by frame could print
        // it many times over. The output must be the one sentence.
        RunResult result = toolAs(other, {"source.jpeg", "1000", "10", "1"}, "exit0", extra);
        // The directory is opened to its owner again before anything is checked, so that a failed
        // row does not leave it unwritable for the clean-up.
        fs::permissions(work, fs::perms::owner_all);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        EXPECT_EQ(result.out, c.said) << c.name;
        EXPECT_FALSE(encoderRan()) << c.name << ": the encoder ran";
        EXPECT_FALSE(outputLeft()) << c.name;
    }
}

// Runs that find another's output stop; the others must never take another
// run's fresh output for their own that they failed to remove.
TEST_F(Run, RunsSharingADirectoryNeverReportAFalseRemovalFailure)
{
    // A source of 100 bytes keeps each run short, so the four threads meet often over their 240
    // runs.
    writeFile(work + "/tiny.jpeg", nonZeroBytes(100));
    std::mutex mutex;
    std::vector<std::string> outs;
    std::vector<std::thread> runners;
    for (int runner = 0; runner < 4; ++runner) {
        runners.emplace_back([&] {
            for (int run = 0; run < 60; ++run) {
                RunOptions quiet;
                // Runs going on at the same time would otherwise leave their records in one shared
                // place.
                quiet.env.emplace_back("FAKE_CAPTURE", std::nullopt);
                RunResult result = tool({"tiny.jpeg", "1", "1", "1"}, "exit0", quiet);
                // The lock is taken after the tool has ended. Held any earlier, it would make the
                // runs take turns and they would no longer compete for output.
                const std::lock_guard lock(mutex);
                outs.push_back(result.out);
            }
        });
    }
    for (std::thread& runner : runners)
        runner.join();
    size_t finished = 0;
    for (const std::string& out : outs) {
        // Two endings are allowed: output was there already, or the run finished. A complaint
        // about removing output matches neither.
        EXPECT_TRUE(out == OUTPUT_EXISTS || out.ends_with(SUCCESS_LINE)) << testing::PrintToString(out);
        finished += out.ends_with(SUCCESS_LINE) ? 1 : 0;
    }
    // Without this the test would pass even if each run found output in its way and nothing was
    // ever encoded.
    EXPECT_GT(finished, 0U);
    EXPECT_FALSE(outputLeft());
}

// Turns ffprobe's lines into a map, so that "width=62" becomes the value "62" under "width". The
// command runs in a scratch directory, so `video` has to be an absolute path. If ffprobe fails the
// map lacks the fields, and the caller's comparison shows it.
std::map<std::string, std::string> probe(const std::string& video)
{
    TempDir scratch;
    RunResult result = runCommandLine({"/usr/bin/env", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "stream=codec_name,pix_fmt,width,height", "-of",
                                       "default=noprint_wrappers=1", video},
                                      scratch.path());
    std::map<std::string, std::string> fields;
    for (const std::string& line : splitLines(result.out)) {
        if (const size_t equals = line.find('='); equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

TEST(RealEncoder, MakesAnEvenSizedH264Video)
{
    // Passed on to the tool below, so that it finds the same ffmpeg that makes the source and
    // lists the encoders here.
    const char* searchPath = std::getenv("PATH");
    ASSERT_NE(searchPath, nullptr);
    TempDir dir;
    // Both sides are odd on purpose. The yuv420p format stores colour at half the width and
    // height, and libx264 refuses odd sizes for it.
    RunResult made = runCommandLine({"/usr/bin/env", "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=63x47", "-frames:v", "1", "source.jpeg"},
                                    dir.path());
    ASSERT_TRUE(made.exited && made.exitStatus == 0 && exists(dir / "source.jpeg"))
        << "ffmpeg and ffprobe must be installed (Debian: apt-get install ffmpeg)";
    RunResult encoders = runCommandLine({"/usr/bin/env", "ffmpeg", "-hide_banner", "-encoders"}, dir.path());
    // The spaces around the name keep libx264rgb, which the same list may hold, from passing for
    // it.
    ASSERT_NE(encoders.out.find(" libx264 "), std::string::npos)
        << "this ffmpeg has no libx264 encoder (ffmpeg -encoders | grep libx264), which the tool needs;"
           " Debian's and Homebrew's ffmpeg packages have it";

    // No damage, so that every frame decodes and the outcome is certain.
    RunOptions sharing;
    sharing.umask = 022;
    RunResult result = runTool(dir.path(), {"source.jpeg", "12", "100", "0"}, searchPath, sharing);
    EXPECT_EQ(result.exitStatus, 0);
    progressAround(result.out, SUCCESS_LINE);
    EXPECT_FALSE(exists(dir / "output"));
    const std::map<std::string, std::string> fields = probe(dir / "output.mp4");
    // Each odd side loses one pixel: 63 becomes 62 and 47 becomes 46.
    EXPECT_EQ(fields, (std::map<std::string, std::string>{
                          {"codec_name", "h264"}, {"pix_fmt", "yuv420p"}, {"width", "62"}, {"height", "46"}}));
    // Made under the user's umask, not the one output was made under.
    EXPECT_EQ(octal(static_cast<mode_t>(fs::status(dir / "output.mp4").permissions())), "644");
}

} // namespace
