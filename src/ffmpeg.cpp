// The encoder stage: finds ffmpeg on the search path, runs it on the frames
// while the progress line ticks, and judges whether output.mp4 may be
// given to it. Calls util and the system only.
#include "ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::chrono::milliseconds TICK_PERIOD{500};

// The encoder's pid while it runs, -1 while it is being started, else 0.
std::atomic<pid_t> runningChild{0};

// Raised once, seen by every waiter, carrying the run's outcome.
class DoneSignal {
public:
    void raise(bool succeeded)
    {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
            succeeded_ = succeeded;
        }
        changed_.notify_all();
    }

    bool isRaised()
    {
        std::lock_guard lock(mutex_);
        return raised_;
    }

    // The outcome, once raised.
    bool wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return raised_; });
        return succeeded_;
    }

    // Sleeps for the period, or less if the signal is raised meanwhile.
    void sleepFor(std::chrono::milliseconds period)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, period, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
    bool succeeded_ = false;
};

// A posix_spawn setting, destroyed on every way out. One whose init failed
// has its errno in error() and must not be used.
template <typename T, int (*INIT)(T*), int (*DESTROY)(T*)>
class SpawnSetting {
public:
    SpawnSetting() : error_(INIT(&value_)) {}
    ~SpawnSetting()
    {
        if (error_ == 0)
            DESTROY(&value_);
    }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;
    SpawnSetting(SpawnSetting&&) = delete;
    SpawnSetting& operator=(SpawnSetting&&) = delete;
    T* get() { return &value_; }
    [[nodiscard]] int error() const { return error_; }

private:
    T value_{};
    int error_;
};

using SpawnFileActions = SpawnSetting<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                      ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The encoder starts with the defaults of the signals the tool changed;
// every other disposition, SIGPIPE's among them, is inherited as it was.
int resetChangedSignals(SpawnAttributes& attributes)
{
    const sigset_t signals = changedSignals();
    const int error = ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
    return error != 0 ? error : ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);
}

// Only a regular file, after links, is one the process may execute: a
// named pipe, a socket or a device with execute bits fails to start
// (EACCES), and the lookup goes on past it as past a directory.
bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Failure waitForExit(pid_t pid, const std::string& path)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return errnoFailure("wait for", path, errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return Failure(path + " exited with status " + std::to_string(WEXITSTATUS(status)));
    if (WIFSIGNALED(status))
        return Failure(path + " was ended by signal " + std::to_string(WTERMSIG(status)));
    return Failure(path + " ended abnormally");
}

void runEncoder(const Command& cmd, DoneSignal& done) noexcept
{
    bool succeeded = false;
    try {
        Failure failure = runCommand(cmd);
        succeeded = !failure;
        check(failure, "cannot run ffmpeg command!");
    } catch (const std::exception&) {
        print("cannot run ffmpeg command!\n");
    }
    done.raise(succeeded);
}

void tick(DoneSignal& done) noexcept
{
    const std::string msg = "Generating MP4";
    for (std::int64_t c = 0; !done.isRaised(); ++c) {
        try {
            print("\r" + msg + dots(c));
        } catch (const std::exception&) {
            // Out of memory for a longer row of dots: the progress line stops.
            return;
        }
        done.sleepFor(TICK_PERIOD);
    }
}

// The progress line is only a courtesy: without a thread for it, the encode
// goes on.
std::thread startTicker(DoneSignal& done)
{
    try {
        return std::thread(tick, std::ref(done));
    } catch (const std::exception&) {
        return {};
    }
}

bool encodeWithProgress()
{
    DoneSignal done;
    std::thread runner(runEncoder, encoderCommand(), std::ref(done));
    std::thread ticker = startTicker(done);
    const bool succeeded = done.wait();
    // Both end at once now: the ticker's sleep is woken by the signal.
    runner.join();
    if (ticker.joinable())
        ticker.join();
    return succeeded;
}

// A hard or symbolic link to the source counts as the source. Only a
// regular file can be overwritten and lost.
bool videoIsSource(const std::string& sourceFile, const struct stat& videoEntry)
{
    struct stat source {};
    if (::stat(sourceFile.c_str(), &source) != 0 || !S_ISREG(source.st_mode))
        return false;
    if (!S_ISLNK(videoEntry.st_mode))
        return FileId::of(source) == FileId::of(videoEntry);
    struct stat ledTo {};
    return ::stat(VIDEO_FILE, &ledTo) == 0 && FileId::of(source) == FileId::of(ledTo);
}

// The encoder opens output.mp4 by name: a neighbour's pipe there would hold
// it, their link would lead the video into a file of the user's, and their
// file would keep it. Only the entry itself is judged, never what a link
// leads to. Root's entries are trusted, as root could do all that anyway,
// and so are those of the owner this user's files get here, as on a file
// system that maps owners an earlier run's video has that owner. Empty
// when the encoder may have the name.
std::string_view videoEntryRefusal(const struct stat& video, uid_t ownOwner)
{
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

} // namespace

std::string_view videoRefusal(const std::string& sourceFile, uid_t ownOwner)
{
    const Result<struct stat> entry = statusOf(AT_FDCWD, VIDEO_FILE, VIDEO_FILE);
    if (!entry)
        return {};
    const struct stat& video = entry.value();
    // Before the source check, which follows a link: a neighbour's link is
    // refused as theirs, wherever it leads.
    if (const std::string_view refusal = videoEntryRefusal(video, ownOwner); !refusal.empty())
        return refusal;
    // The encoder's -y would replace the photo, and the frames, its only
    // copies, go at the end.
    if (videoIsSource(sourceFile, video))
        return "output.mp4 is the source file, which the video would overwrite; copy it to another name and run "
               "again.\n";
    // Whoever owns it, a name linked to a file elsewhere (one of the
    // user's, or a link of root's) would take the video there too. A
    // directory's links are its subdirectories.
    if (!S_ISDIR(video.st_mode) && video.st_nlink > 1)
        return "output.mp4 has other names, through which the video would overwrite another file; move it away "
               "and run again.\n";
    return {};
}

Result<std::string> findProgram(const std::string& name, const char* searchPath)
{
    if (searchPath == nullptr || *searchPath == '\0')
        return Failure("look up " + name + ": PATH is empty");
    std::string_view entries = searchPath;
    for (;;) {
        const size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        const std::string directory = entry.empty() ? std::string(".") : std::string(entry);
        const std::string candidate = directory + "/" + name;
        if (isExecutableFile(candidate)) {
            if (directory.front() != '/')
                return Failure("look up " + name + ": found through relative PATH entry " + directory);
            return candidate;
        }
        if (colon == std::string_view::npos)
            return Failure("look up " + name + ": not found in PATH");
        entries.remove_prefix(colon + 1);
    }
}

Command encoderCommand()
{
    Command cmd;
    cmd.argv = {"ffmpeg", "-y", "-framerate", "30", "-i", framePattern(),
                "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS*2.0", "-vcodec", "libx264",
                "-pix_fmt", "yuv420p", "-crf", "23", "-preset", "fast", VIDEO_FILE};
    Result<std::string> found = findProgram("ffmpeg", std::getenv("PATH"));
    if (found)
        cmd.path = found.value();
    else
        cmd.lookupFailure = found.failure();
    return cmd;
}

Failure runCommand(const Command& cmd)
{
    if (cmd.lookupFailure)
        return cmd.lookupFailure;
    SpawnFileActions actions;
    int error = actions.error();
    if (error == 0)
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    SpawnAttributes attributes;
    if (error == 0)
        error = attributes.error();
    if (error == 0)
        error = resetChangedSignals(attributes);
    if (error != 0)
        return errnoFailure("prepare", cmd.path, error);

    // The strings outlive the call; posix_spawn does not write to them.
    std::vector<char*> argv(cmd.argv.size() + 1, nullptr);
    std::ranges::transform(cmd.argv, argv.begin(),
                           [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });

    pid_t pid = 0;
    // The child may run before posix_spawn returns its pid: a run ended
    // meanwhile waits until it has the pid.
    runningChild = -1;
    // posix_spawn returns the error number; it does not set errno.
    error = ::posix_spawn(&pid, cmd.path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) {
        runningChild = 0;
        return errnoFailure("spawn", cmd.path, error);
    }
    runningChild = pid;
    Failure exit = waitForExit(pid, cmd.path);
    runningChild = 0;
    return exit;
}

void waitForTheRunningChild() noexcept
{
    pid_t pid = runningChild;
    // Being started: posix_spawn hands back the pid once the child exists.
    while (pid == -1) {
        const timespec pause{.tv_sec = 0, .tv_nsec = 1000000};
        (void)::nanosleep(&pause, nullptr);
        pid = runningChild;
    }
    // Where the run's own wait took its status first, it has ended too.
    while (pid != 0 && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ffmpegGenerateMP4()
{
    bool succeeded = false;
    try {
        succeeded = encodeWithProgress();
    } catch (const std::exception&) {
        // No thread, or no memory, to run the encoder with.
        print("cannot run ffmpeg command!\n");
    }
    if (succeeded)
        print("\nGIF successfully created in ./output.mp4!\n");
}
