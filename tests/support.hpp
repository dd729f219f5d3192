// What the tests share: scratch directories, running the tool and other
// programs, mounts that go with the test, skips, and the fake encoder's
// settings. Calls the system, GoogleTest and util, nothing else of the tool.
#pragma once

#include <atomic>
#include <cstdint>
#include "util.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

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

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The frame directory as a run makes it, in the working directory and in
// place; the test fails where it cannot be made.
struct MadeFrameDirectory : FrameDirectory {
    MadeFrameDirectory()
    {
        const Failure failure = make();
        EXPECT_FALSE(failure) << failure.message();
    }
};

// Makes the directory the working directory for the object's lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& directory);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string previous_;
};

// A test that runs in a fresh scratch directory of its own, `dir`.
class InScratchDir : public testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
};

// Sends this process's standard output to a file until text() is called.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();

private:
    TempDir dir_;
    int saved_ = -1;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Spins until something is at `path`, so that a race is met at its start;
// gives up after 20 s. Returns whether it came.
bool waitUntilExists(const std::string& path);
// Bytes 1 to 255 repeated, so that any zero byte in a copy is damage.
std::string nonZeroBytes(size_t size);
// Bound and left: a socket file stays after its descriptor is closed.
void makeSocket(const std::string& path);

enum class StdoutKind { File, BrokenPipe };

struct RunOptions {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::string workDir;
    // The first setting of a name wins; nullopt unsets it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<rlim_t> fileSizeLimit;
    std::optional<rlim_t> stackLimit;
    std::optional<rlim_t> addressSpaceLimit;
    std::optional<rlim_t> openFilesLimit;
    bool ignoreChildSignal = false;
    bool ignoreBrokenPipe = false;
    bool ignoreFileSizeSignal = false;
    std::optional<mode_t> umask;
    // Blocked when the program starts, as a parent may leave them.
    std::vector<int> blockedSignals;
    // As root, run as nobody, whom permissions stop; AnotherUser puts what
    // such a run needs where nobody can reach it.
    bool unprivileged = false;
    StdoutKind stdoutKind = StdoutKind::File;
};

struct RunResult {
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;
    std::string out;
};

RunResult runProgram(const RunOptions& options);
// Runs argv as it stands, in workDir when one is given.
RunResult runCommandLine(std::vector<std::string> argv, const std::string& workDir = {});

// Runs the built tool in workDir with the given arguments and PATH.
RunResult runTool(const std::string& workDir, const std::vector<std::string>& arguments,
                  const std::string& path, RunOptions extra = {});

// runTool under strace with `straceOptions`. LeakSanitizer, which cannot
// work under a tracer, is turned off. `launcher`, when given, starts strace.
RunResult runToolTraced(const std::vector<std::string>& straceOptions, const std::string& workDir,
                        const std::vector<std::string>& arguments, const std::string& path, RunOptions extra = {},
                        const std::vector<std::string>& launcher = {});

// Spins until the trace file holds `text`, so that a hold is met at its
// start; gives up after 20 s. Returns whether it came.
bool waitUntilTraced(const std::string& trace, const std::string& text);

// What a test may need that a machine may lack.
enum class Need : std::uint8_t { Root, Strace, Bindfs };

// Why a test that needs `need` cannot run here, always in the one form
// "needs <what> (<how to get it>)"; empty where it can.
std::string whyUnavailable(Need need);

// Skips the running test with the reason unless what it needs is here.
#define SKIP_UNLESS_AVAILABLE(need)                                                                         \
    if (const std::string whyNot = whyUnavailable(need); !whyNot.empty())                                 \
    GTEST_SKIP() << whyNot

// Says which rows of a table could not run here, each by name and why, so
// that a table of which some rows ran is not reported skipped as a whole.
class TableRows {
public:
    void skip(std::string_view row, std::string_view reason);
    void ran() { ++ran_; }
    [[nodiscard]] bool noneRan() const { return ran_ == 0; }
    [[nodiscard]] std::string summary() const;

private:
    int ran_ = 0;
    int skipped_ = 0;
};

// A file system mounted for the object's lifetime by `command`, a program
// looked up on PATH with the mount point last, as mount and bindfs take it;
// unmounted with the object, and on every other way out too: the first
// mount moves the test process into a mount namespace of its own, which
// goes with it even when its timeout kills it, and bindfs runs in the
// foreground as a child that dies with the test. Needs root; unavailable()
// says why it is not mounted.
class ScopedMount {
public:
    explicit ScopedMount(std::vector<std::string> command);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // Whether the command succeeded.
    bool mounted() const { return unavailable_.empty(); }
    const std::string& unavailable() const { return unavailable_; }
    const std::string& mountPoint() const { return mountPoint_; }

private:
    std::string mountPoint_;
    std::string unavailable_;
    pid_t daemon_ = -1;
};

// For each address-space limit from `lowest` up to `highest`: `atLimit`
// runs the tool under it and says whether it could start. Coarsely until
// it first starts, then finely from one coarse step below that through
// `fineSpan` above it, where each step of the run in turn runs out, then
// coarsely again.
struct AddressSpaceSweep {
    rlim_t lowest;
    rlim_t highest;
    rlim_t coarseStep;
    rlim_t fineStep;
    rlim_t fineSpan;
};
void sweepAddressSpace(const AddressSpaceSweep& sweep, const std::function<bool(rlim_t)>& atLimit);

// The test binary's operator new can fail on request, but not under a
// sanitizer, whose allocator must stay.
bool allocationsCanBeFailed();
// The next operator new ends the process by std::terminate, as the runtime
// does where there is no memory even for an exception.
void terminateAtNextAllocation();
// While this lives, operator new fails every allocation of `fromBytes` or
// more with std::bad_alloc.
class FailedAllocations {
public:
    explicit FailedAllocations(size_t fromBytes);
    ~FailedAllocations();
    FailedAllocations(const FailedAllocations&) = delete;
    FailedAllocations& operator=(const FailedAllocations&) = delete;
};

// A directory holding the fake encoder as "ffmpeg".
std::string makeFakeEncoderDir(const TempDir& dir);

// Runs the tool as another user: nobody when the tests run as root, else
// the user running them, whom permissions already stop. The build may sit
// where only its owner can enter (a checkout under a 0700 home), so the
// tool and the fake encoder are copied into a fresh directory that user can
// reach, which goes with the object.
class AnotherUser {
public:
    AnotherUser();
    AnotherUser(const AnotherUser&) = delete;
    AnotherUser& operator=(const AnotherUser&) = delete;

    // Why no such run can be made here; empty when one can.
    const std::string& unavailable() const { return unavailable_; }
    // With the copied encoder alone on PATH.
    RunResult runTool(const std::string& workDir, const std::vector<std::string>& arguments,
                      RunOptions extra = {}) const;

private:
    TempDir dir_;
    std::string tool_;
    std::string encoderDir_;
    std::string unavailable_;
};

std::vector<std::string> splitLines(const std::string& text);

// Whom a run as root becomes to give up root, and a user who is neither.
inline constexpr uid_t NOBODY = 65534;
inline constexpr uid_t STRANGER = 4242;

// Gives up root in a child process, so that permissions apply; returns false
// when that cannot be done.
bool dropRoot();

// Gives the entry at `path`, never what a link leads to, to `owner` (and
// `group`, when one is given); needs root.
void setOwner(const std::string& path, uid_t owner, gid_t group = static_cast<gid_t>(-1));

// Runs `body` in a child process that exits with what it returns (124 if it
// throws); `out` is left empty.
RunResult runInChild(const std::function<int()>& body);
// The same once the child has given up root, or exited with
// ROOT_KEPT when it could not.
inline constexpr int ROOT_KEPT = 125;
RunResult runInChildWithoutRoot(const std::function<int()>& body);
// Why a test skips where its child kept root.
inline constexpr std::string_view WHY_ROOT_KEPT =
    "needs to give up root, to become nobody (run as root with the right to change user and group)";

// For a thread that writes to pipes: a reader that goes early must not end
// the test process.
void blockBrokenPipeInThisThread();

// A named pipe that a thread fills with `content` once a reader opens it,
// then closes. The wait for a reader that never comes ends with the object.
// `beforeOpening` runs first, while a reader cannot yet get past its open;
// `beforeFeeding` runs once the reader is there, while it waits for data.
class FifoFeeder {
public:
    FifoFeeder(std::string path, std::string content, std::function<void()> beforeFeeding = {},
               std::function<void()> beforeOpening = {});
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

private:
    std::string path_;
    std::atomic<bool> stop_ = false;
    std::thread writer_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

inline const std::string SUCCESS_LINE = "\nGIF successfully created in ./output.mp4!\n";
inline const std::string OUTPUT_EXISTS = "output already exists here; another run may still be using it, or an interrupted "
                                         "run left it. Once no run is using it, move it away and run again.\n";
inline const std::string ENCODER_FAILURE = "cannot run ffmpeg command!\n";
// What the encoder is run with, whatever the tool's arguments.
inline const std::vector<std::string> ENCODER_ARGV = {
    "ffmpeg", "-y", "-framerate", "30", "-i", "./output/img_glitched_%d.jpeg", "-vf",
    "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS*2.0", "-vcodec", "libx264", "-pix_fmt",
    "yuv420p", "-crf", "23", "-preset", "fast", "output.mp4"};

// Checks that `out` is progress lines and then `closing`, with at most one
// more progress line after it when `lateTick` is set; returns the dot counts.
std::vector<size_t> progressAround(const std::string& out, const std::string& closing, bool lateTick = false);

// A scratch working directory holding source.jpeg, and a fake encoder first
// on PATH that captures what it sees into `capture`.
class ToolRun : public testing::Test {
protected:
    ToolRun()
    {
        std::filesystem::create_directories(work);
        writeFile(work + "/source.jpeg", source);
    }

    // Settings of the caller's own in `extra` come first and win, PATH's too.
    RunResult tool(const std::vector<std::string>& arguments, const std::string& mode = "exit0",
                   RunOptions extra = {}, const std::string& workDir = {}) const
    {
        return runTool(workDir.empty() ? work : workDir, arguments, fakeBin, withFake(std::move(extra), mode));
    }

    // The same run as `other`, whose encoder can leave what it saw only
    // where letOthersWrite let it.
    RunResult toolAs(const AnotherUser& other, const std::vector<std::string>& arguments,
                     const std::string& mode = "exit0", RunOptions extra = {}, const std::string& workDir = {}) const
    {
        return other.runTool(workDir.empty() ? work : workDir, arguments, withFake(std::move(extra), mode));
    }

    // tool() under strace; see runToolTraced.
    RunResult traced(const std::vector<std::string>& straceOptions, const std::string& workDir,
                     const std::vector<std::string>& arguments, const std::string& mode = "exit0",
                     RunOptions extra = {}, const std::vector<std::string>& launcher = {}) const
    {
        return runToolTraced(straceOptions, workDir, arguments, fakeBin, withFake(std::move(extra), mode), launcher);
    }

    // Lets another user, a neighbour or a run as nobody, through the
    // scratch directory and write into `path`, made if it is missing.
    void letOthersWrite(const std::string& path) const
    {
        std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::all);
    }

    bool encoderRan() const { return exists(capture + "/argv"); }
    bool outputLeft() const { return exists(work + "/output"); }

    // In a child process, as the tool's own handler takes a run that the
    // runtime ends without unwinding: 3000 frames, the lingering fake
    // encoder started by runCommand in a thread, then std::terminate from
    // `enders` threads at once as soon as the encoder has started and
    // `beforeEnding` (when given) returned 0; checks that the frames stayed
    // until the encoder had ended, then went, and that the run said so once
    // with status 0. The child exits with what `beforeEnding` returns else.
    void expectAnEndWithoutUnwindingToWaitForTheEncoder(int enders, const std::function<int()>& beforeEnding = {},
                                                       const std::string& what = {}) const;

    std::vector<std::string> capturedFrames() const
    {
        std::vector<std::string> frames;
        for (int i = 1; exists(capture + "/frames/img_glitched_" + std::to_string(i) + ".jpeg"); ++i)
            frames.push_back(readFile(capture + "/frames/img_glitched_" + std::to_string(i) + ".jpeg"));
        return frames;
    }

    TempDir dir;
    const std::string work = dir / "work";
    const std::string capture = dir / "capture";
    const std::string fakeBin = makeFakeEncoderDir(dir);
    const std::string source = nonZeroBytes(200000);

private:
    RunOptions withFake(RunOptions extra, const std::string& mode) const
    {
        extra.env.emplace_back("FAKE_CAPTURE", capture);
        extra.env.emplace_back("FAKE_MODE", mode);
        return extra;
    }
};

