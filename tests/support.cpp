// What the tests share, as support.hpp declares it; calls the system,
// GoogleTest, util and ffmpeg.
#include "support.hpp"

#include "ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif

// Runs the tool under test in forked children and supplies the scoped fixtures the tests build
// around those runs. The tool runs all go through runProgram, which sets up descriptors, signals,
// limits, user and directory in the child, execs, waits, and reads the output back from a file.
// runInChild instead runs a test's own function in a fork without exec, and reports only through
// the exit status. The scoped objects change state of the whole process, such as stdout, working
// directory, environment and allocator, and undo it in their destructors, so nested ones must end
// in reverse order. Near the end the global operator new and delete are replaced, except under the
// address and thread sanitizers.
extern char** environ;

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. The directory
    // gets mode 0700, which AnotherUser has to widen.
    std::string pattern = (fs::temp_directory_path() / "glitchvid-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is not thrown; an exception leaving a destructor would
    // end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// The old directory is read in the initialiser list, before the body changes it. Other threads see
// the change too, since the working directory belongs to the process.
ScopedCwd::ScopedCwd(const std::string& directory) : previous_(fs::current_path().string())
{
    fs::current_path(directory);
}

ScopedCwd::~ScopedCwd()
{
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

// Redirects descriptor 1 itself, so whatever writes to it is caught. The duplicate in saved_ is
// the only way back to the old stdout.
StdoutCapture::StdoutCapture()
{
    int file = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
}

StdoutCapture::~StdoutCapture()
{
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
}

std::string StdoutCapture::text()
{
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // Marks stdout as restored: the destructor then leaves it alone, and a further call to
        // text() only reads the same file again.
        saved_ = -1;
    }
    return readFile(dir_ / "stdout");
}

void writeFile(const std::string& path, const std::string& content, int mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set after writing, so the umask has no say and a mode such as 0444 does not stand in the way
    // of a new file's content.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

void makeSocket(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of sun_path is left to end the string.
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
    // The file bind makes stays after the socket is closed, which leaves a socket at the path with
    // nobody listening.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(socket.valid());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
}

// A file that cannot be opened reads as an empty string. waitUntilTraced relies on this while the
// trace does not exist yet.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

namespace {

// Checks `done` until it holds, resting `pause` between checks; gives up
// after 20 s.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds pause = {})
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tried at least once, even if it is slow, and not again once it held. The
    // waitpid conditions further down need that, because a child can be reaped only once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

} // namespace

bool waitUntilExists(const std::string& path)
{
    // Without a pause this spins, so the file is noticed almost as soon as it appears.
    return waitUntil([&] { return exists(path); });
}

std::string nonZeroBytes(size_t size)
{
    std::string bytes(size, '\0');
    // Values run from 1 to 255 and start again: index 254 gives 255, index 255 gives 1. The period
    // of 255 keeps blocks of 256 bytes from being alike.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(1 + i % 255);
    return bytes;
}

namespace {

std::vector<std::string> childEnvironment(const RunOptions& options)
{
    // A map built from a range keeps the first setting of each name.
    const std::map<std::string, std::optional<std::string>> settings(options.env.begin(), options.env.end());
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Inherited variables named in the settings are left out here, whether they are to be
        // replaced or removed.
        if (!settings.contains(std::string(text.substr(0, text.find('=')))))
            result.emplace_back(text);
    }
    // A setting without a value is not added back, which leaves that variable unset in the child.
    for (const auto& [name, value] : settings) {
        if (value)
            result.push_back(name + "=" + *value);
    }
    return result;
}

// Called in the child between fork and exec: no allocation.
void applyLimit(int resource, std::optional<rlim_t> value)
{
    if (!value)
        return;
    // Soft and hard limit are both set, so an unprivileged child cannot raise its limit again.
    const rlimit limit{*value, *value};
    ::setrlimit(resource, &limit);
}

// Called in the child between fork and exec. Only the standard streams go
// on, so that what the tests' own parent left open (a shell's, a CI
// runner's) cannot pass for a descriptor the tool let slip.
void closeOtherDescriptors()
{
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
    // A kernel older than the C library can still refuse the call; the loop below then does the
    // work.
    if (::close_range(3, ~0U, 0) == 0)
        return;
#endif
#endif
    // An unknown limit (-1) is taken as 1024, and a larger one is cut at 65536, so that a huge
    // limit does not cost millions of calls.
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most < 0 ? 1024 : std::min(most, 65536L)); ++fd)
        ::close(static_cast<int>(fd));
}

// How the child ended; its output is left to the caller.
RunResult waitFor(pid_t pid)
{
    int status = 0;
    // A signal handled in this process can interrupt the wait; it is then taken up again, or the
    // child would stay unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    RunResult result;
    result.exited = WIFEXITED(status);
    // A child killed by a signal gets -1, which no real exit status equals, so a comparison with 0
    // cannot pass by mistake.
    result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// The result points into the strings' own buffers, so the vector passed in must outlive it and
// stay unchanged. The closing null is what exec takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

RunResult runProgram(const RunOptions& options)
{
    TempDir captureDir;
    const std::string outPath = captureDir / "stdout";
    // Both arrays are built before the fork. If another thread held the heap's lock at that
    // moment, an allocation in the child could hang.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = childEnvironment(options);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(env);

    int pipeFds[2] = {-1, -1};
    if (options.stdoutKind == StdoutKind::BrokenPipe && ::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = -1;
        if (options.stdoutKind == StdoutKind::BrokenPipe) {
            ::close(pipeFds[0]); // the reader is gone before the tool writes
            out = pipeFds[1];
        } else {
            out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        ::dup2(out, STDOUT_FILENO);
        ::close(out);
        // Standard input is at its end from the start, so the tool cannot wait on the terminal of
        // whoever runs the tests.
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
        // Only now, with the three standard streams in place, may everything from 3 upwards go.
        closeOtherDescriptors();
        ::signal(SIGPIPE, options.ignoreBrokenPipe ? SIG_IGN : SIG_DFL);
        ::signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
        ::signal(SIGCHLD, options.ignoreChildSignal ? SIG_IGN : SIG_DFL);
        // The signal mask survives exec, as ignored signals do. It is therefore replaced as a
        // whole, and an empty blockedSignals unblocks what this process had blocked.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : options.blockedSignals)
            sigaddset(&blocked, signal);
        ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // Limits come before the change of user, since only a privileged process may raise a hard
        // limit.
        applyLimit(RLIMIT_FSIZE, options.fileSizeLimit);
        applyLimit(RLIMIT_STACK, options.stackLimit);
        applyLimit(RLIMIT_AS, options.addressSpaceLimit);
        // Must follow closeOtherDescriptors, whose loop takes its upper bound from this limit:
        // lowered earlier, it would hide open descriptors with higher numbers.
        applyLimit(RLIMIT_NOFILE, options.openFilesLimit);
        // The child leaves through _exit, so captureDir is not removed under the parent. The
        // status tells how far it got: ROOT_KEPT if root could not be given up, 126 if workDir
        // could not be entered, 127 if the program could not be executed.
        if (options.unprivileged && !dropRoot())
            ::_exit(ROOT_KEPT);
        // Done as the final user, so that user's own permissions decide whether the directory can
        // be entered.
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0)
            ::_exit(126);
        if (options.umask)
            ::umask(*options.umask);
        ::execve(argv[0].c_str(), argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    if (options.stdoutKind == StdoutKind::BrokenPipe) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    RunResult result = waitFor(pid);
    // The output went to a file, so the tool could not block on a full pipe while this process
    // waited. With BrokenPipe that file was never made, and the result is empty.
    result.out = readFile(outPath);
    return result;
}

RunResult runCommandLine(std::vector<std::string> argv, const std::string& workDir)
{
    RunOptions options;
    options.argv = std::move(argv);
    options.workDir = workDir;
    return runProgram(options);
}

namespace {

RunResult runToolAt(const std::string& tool, const std::string& workDir, const std::vector<std::string>& arguments,
                    const std::string& path, RunOptions extra)
{
    extra.argv = {tool};
    extra.argv.insert(extra.argv.end(), arguments.begin(), arguments.end());
    extra.workDir = workDir;
    // Comes last, so a PATH the caller put into extra.env wins: childEnvironment keeps the first
    // setting of each name.
    extra.env.emplace_back("PATH", path);
    return runProgram(extra);
}

std::string copyProgram(const std::string& from, const std::string& to)
{
    // copy_file refuses to overwrite, so a second copy to the same name throws.
    fs::copy_file(from, to);
    fs::permissions(to, static_cast<fs::perms>(0755));
    return to;
}

} // namespace

RunResult runTool(const std::string& workDir, const std::vector<std::string>& arguments,
                  const std::string& path, RunOptions extra)
{
    return runToolAt(GLITCHVID_BINARY, workDir, arguments, path, std::move(extra));
}

RunResult runToolTraced(const std::vector<std::string>& straceOptions, const std::string& workDir,
                        const std::vector<std::string>& arguments, const std::string& path, RunOptions extra,
                        const std::vector<std::string>& launcher)
{
    std::vector<std::string> command = launcher;
    command.insert(command.end(), {"/usr/bin/strace", "-qq"});
    command.insert(command.end(), straceOptions.begin(), straceOptions.end());
    command.emplace_back(GLITCHVID_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    // runToolAt takes the program apart from its arguments, so the first word is split off. With
    // an empty launcher that is strace; otherwise it is the launcher's first word, which must be a
    // path, because execve does not search PATH.
    const std::string program = command.front();
    command.erase(command.begin());
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // LeakSanitizer does not work in a process that is being traced, so it is switched off while
    // the other options stay. If the variable is unset, the value becomes ":detect_leaks=0".
    extra.env.emplace_back("ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0");
    return runToolAt(program, workDir, command, path, std::move(extra));
}

bool waitUntilTraced(const std::string& trace, const std::string& text)
{
    return waitUntil([&] { return readFile(trace).find(text) != std::string::npos; }, std::chrono::milliseconds(1));
}

namespace {

bool canTrace()
{
    // An installed strace may still be forbidden to trace, as in some containers, so it is tried
    // on a harmless program.
    return exists("/usr/bin/strace")
        && runCommandLine({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}).exitStatus == 0;
}

// Once per process: mounts made after this are its own and go with it,
// however it ends. Where it cannot be had (not Linux, or threads already
// share the process's file system view), mounts are made as before.
void enterOwnMountNamespace()
{
#ifdef __linux__
    // Holds a pid instead of a flag: a forked child inherits the value, finds it is not its own,
    // and enters a namespace for itself.
    static pid_t entered = 0;
    // A new namespace still passes mounts on to the old one where "/" is shared; making the whole
    // tree private stops that. If either step fails, the next call tries again.
    if (entered != ::getpid() && ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        entered = ::getpid();
#endif
}

dev_t deviceOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// bindfs in the foreground, as a child that dies with this process, or -1.
pid_t startFuseDaemon(std::vector<std::string> command)
{
    // In the background bindfs would go on under another pid, and the one returned here would end
    // at once.
    command.insert(command.begin() + 1, "-f");
    std::vector<char*> argv = pointers(command);
    // Read before the fork, for the comparison in the child.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Had the parent ended before prctl took effect, its death signal would not come. A changed
    // parent pid shows that, and the child ends itself.
    if (::getppid() != parent)
        ::_exit(127);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

} // namespace

// An empty string means the need is met; anything else is the reason to show.
std::string whyUnavailable(Need need)
{
    switch (need) {
    case Need::Root:
        return ::geteuid() == 0 ? "" : "needs root (run the suite as root)";
    case Need::Strace:
        return canTrace() ? "" : "needs strace, able to trace here (apt-get install strace)";
    // Only root and the files are checked. Whether a mount really succeeds shows when ScopedMount
    // tries it.
    case Need::Bindfs:
        return ::geteuid() == 0 && exists("/usr/bin/bindfs") && exists("/dev/fuse")
            ? ""
            : "needs bindfs, able to mount here (apt-get install bindfs; as root, with FUSE usable)";
    }
    return "needs what this machine cannot say";
}

void TableRows::skip(std::string_view row, std::string_view reason)
{
    std::cout << "[  NOT RUN ] " << row << ": " << reason << std::endl;
    ++skipped_;
}

std::string TableRows::summary() const
{
    return std::to_string(skipped_) + " rows could not run here, " + std::to_string(ran_) + " ran";
}

// In a child process, makes 3000 frames, runs the fake encoder in one thread and calls
// std::terminate from `enders` others. The child must print the failure message and exit with 0,
// with the encoder having captured every frame and no output left. With `enders` 0 the end has to
// come from elsewhere, such as from beforeEnding.
void ToolRun::expectAnEndWithoutUnwindingToWaitForTheEncoder(int enders, const std::function<int()>& beforeEnding,
                                                             const std::string& what) const
{
    constexpr int FRAMES = 3000;
    // A "started" left by an earlier run would satisfy the wait below before this encoder runs.
    std::filesystem::remove_all(capture);
    const std::string printed = dir / "printed";
    const RunResult child = runInChild([&] {
        const ScopedCwd inWork(work);
        const UniqueFd out(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::dup2(out.get(), STDOUT_FILENO);
        ::setenv("FAKE_CAPTURE", capture.c_str(), 1);
        ::setenv("FAKE_MODE", "linger", 1);
        ::setenv("FAKE_SLEEP_MS", "1000", 1);
        // Set inside the fork, so the test program's own terminate handler stays as it was.
        std::set_terminate([] { stopWithoutUnwinding(waitForTheRunningChild); });
        MadeFrameDirectory frameDir;
        for (int i = 1; i <= FRAMES; ++i)
            writeFile("output/" + frameName(i), "frame");
        // runCommand returns only after the encoder has ended, so it needs a thread of its own for
        // the run to be ended meanwhile.
        std::thread encoder([this] {
            (void)runCommand(Command{.path = fakeBin + "/ffmpeg", .argv = {"ffmpeg"}, .lookupFailure = {}});
        });
        if (!waitUntilExists(capture + "/started"))
            return 2;
        if (const int notNow = beforeEnding ? beforeEnding() : 0; notNow != 0)
            return notNow;
        // std::terminate unwinds nothing, so frameDir's destructor does not run. With several
        // enders the terminate handler may be entered by more than one thread at a time.
        std::vector<std::thread> ending;
        for (int i = 0; i < enders; ++i)
            ending.emplace_back([] { std::terminate(); });
        for (std::thread& thread : ending)
            thread.join();
        encoder.join();
        // Reached only if nothing ended the process, and so makes the status check fail.
        return 3;
    });
    EXPECT_TRUE(child.exited && child.exitStatus == 0)
        << what << ": status " << child.exitStatus << ", signal " << child.signal;
    EXPECT_EQ(readFile(printed), UNEXPECTED_FAILURE) << what;
    EXPECT_TRUE(encoderRan()) << what << ": the run ended before the encoder";
    EXPECT_EQ(capturedFrames().size(), size_t{FRAMES}) << what << ": frames went while the encoder ran";
    EXPECT_FALSE(outputLeft()) << what;
}

// The last word of the command must be the mount point. It is copied here because the command
// itself is moved away later.
ScopedMount::ScopedMount(std::vector<std::string> command) : mountPoint_(command.back())
{
    const bool fuse = command.front() == "bindfs";
    if (::geteuid() != 0) {
        unavailable_ = fuse ? whyUnavailable(Need::Bindfs) : whyUnavailable(Need::Root);
        return;
    }
    enterOwnMountNamespace();
    const std::string why = "needs " + command.front() + ", able to mount here";
    if (!fuse) {
        // runProgram does not search PATH for its program, so env is put in front to find the
        // mount command.
        command.insert(command.begin(), "/usr/bin/env");
        if (runCommandLine(std::move(command)).exitStatus != 0)
            unavailable_ = why;
        return;
    }
    // Must be read before bindfs starts, or the new mount could already be the one it is compared
    // with.
    const dev_t before = deviceOf(mountPoint_);
    daemon_ = startFuseDaemon(std::move(command));
    // Mounted once the mount point is on another device; gone if bindfs
    // ended first.
    const bool came = daemon_ > 0 && waitUntil([&] {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            // The child is reaped and its pid may be given to another process, so the destructor
            // must neither wait for it nor signal it. Returning true ends the wait at once instead
            // of after 20 s.
            daemon_ = -1;
            return true;
        }
        return deviceOf(mountPoint_) != before;
    }, std::chrono::milliseconds(5));
    // A general lack, such as missing root or FUSE, is the better reason; if there is none, the
    // mount itself failed.
    if (!came || daemon_ < 0)
        unavailable_ = whyUnavailable(Need::Bindfs).empty() ? why : whyUnavailable(Need::Bindfs);
}

ScopedMount::~ScopedMount()
{
    // Has to precede the wait below, because unmounting is what makes bindfs end.
    if (mounted())
        runCommandLine({"/usr/bin/env", "umount", mountPoint_});
    if (daemon_ > 0) {
        // Unmounted, bindfs ends by itself; one that does not is made to.
        if (!waitUntil([this] { return ::waitpid(daemon_, nullptr, WNOHANG) == daemon_; },
                       std::chrono::milliseconds(5))) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
}

// Goes up in coarse steps to the first limit where atLimit returns true, tries the surroundings
// finely, then goes on coarsely. With lowest 100, highest 200, steps 20 and 5, span 10 and a first
// success at 140, it tries 100, 120, 140, then 120, 125, 130, 135, 145, then 160, 180, 200.
void sweepAddressSpace(const AddressSpaceSweep& sweep, const std::function<bool(rlim_t)>& atLimit)
{
    std::optional<rlim_t> firstStart;
    for (rlim_t limit = sweep.lowest; limit <= sweep.highest; limit += sweep.coarseStep) {
        if (firstStart) {
            // Coarse limits inside the span were covered by the fine pass. With a span of 30 in
            // the example, 160 is below 170 and is left out.
            if (limit >= *firstStart + sweep.fineSpan)
                (void)atLimit(limit);
            continue;
        }
        if (!atLimit(limit))
            continue;
        firstStart = limit;
        // Goes back one coarse step, but not below the lowest limit. rlim_t is unsigned, so a
        // plain subtraction could wrap round to a huge value.
        const rlim_t below = limit - std::min(sweep.coarseStep, limit - sweep.lowest);
        for (rlim_t fine = below; fine < limit + sweep.fineSpan; fine += sweep.fineStep) {
            if (fine != limit)
                (void)atLimit(fine);
        }
    }
}

std::string makeFakeEncoderDir(const TempDir& dir)
{
    const std::string bin = dir / "fakebin";
    fs::create_directories(bin);
    // The copy is named ffmpeg, so a search through a PATH set to this directory finds the fake
    // one.
    copyProgram(FAKE_FFMPEG_BINARY, bin + "/ffmpeg");
    return bin;
}

// Both programs are copied, since another user may be unable to reach the build directory. The
// copies go into dir_, so dir_ must be declared before the other two members.
AnotherUser::AnotherUser()
    : tool_(copyProgram(GLITCHVID_BINARY, dir_ / "glitchvid")), encoderDir_(makeFakeEncoderDir(dir_))
{
    fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
    // A run with no arguments prints the usage line and touches nothing.
    RunOptions probe;
    probe.unprivileged = true;
    // Tries the whole path once: change of user, directory, execution. ROOT_KEPT and 126 come from
    // runProgram's child; any other result without the usage line means the copy could not run.
    const RunResult usage = runToolAt(tool_, dir_.path(), {}, encoderDir_, probe);
    const std::string who = ::geteuid() == 0 ? "nobody" : "this user";
    if (usage.exited && usage.exitStatus == ROOT_KEPT)
        unavailable_ = "cannot become nobody here";
    else if (usage.exited && usage.exitStatus == 126)
        unavailable_ = who + " cannot enter " + dir_.path() + ", a fresh directory of mode 0755";
    else if (!usage.out.starts_with("Usage: "))
        unavailable_ = who + " cannot run the tool copied into " + dir_.path() + " (a noexec mount?)";
}

RunResult AnotherUser::runTool(const std::string& workDir, const std::vector<std::string>& arguments,
                               RunOptions extra) const
{
    extra.unprivileged = true;
    return runToolAt(tool_, workDir, arguments, encoderDir_, std::move(extra));
}

// A final newline adds no empty line, but empty lines in between stay: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool dropRoot()
{
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. Without root there is nothing to drop, and that counts as success.
    return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0);
}

void setOwner(const std::string& path, uid_t owner, gid_t group)
{
    // lchown changes a symbolic link itself, not what it points to.
    ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
}

// Only the status comes back: a failed expectation inside body is recorded in the child and lost,
// so body must return a code for it. _exit also skips exit handlers and the flushing of inherited
// buffers. Status 124 means body threw.
RunResult runInChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Thrown out of the child, it would go on running the tests.
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(124);
        }
    }
    return waitFor(pid);
}

RunResult runInChildWithoutRoot(const std::function<int()>& body)
{
    // body should not return ROOT_KEPT itself, or the caller could not tell the two cases apart.
    return runInChild([&body] { return dropRoot() ? body() : ROOT_KEPT; });
}

// The SIGPIPE of a failed write goes to the writing thread. Blocked there, it leaves write to
// return EPIPE, and the other threads keep their handling.
void blockBrokenPipeInThisThread()
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

FifoFeeder::FifoFeeder(std::string path, std::string content, std::function<void()> beforeFeeding,
                       std::function<void()> beforeOpening)
    : path_(std::move(path))
{
    if (::mkfifo(path_.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");
    writer_ = std::thread([this, content = std::move(content), beforeFeeding = std::move(beforeFeeding),
                           beforeOpening = std::move(beforeOpening)] {
        blockBrokenPipeInThisThread();
        if (beforeOpening)
            beforeOpening();
        // Without a reader a non-blocking open fails, so the wait for one
        // can be given up.
        int fd = -1;
        // A fifo without a reader refuses this open, so it is tried every millisecond until a
        // reader comes or the destructor sets stop_.
        while (!stop_ && (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0)
            return;
        if (beforeFeeding)
            beforeFeeding();
        ::fcntl(fd, F_SETFL, 0);
        // The descriptor is blocking again by now, so write waits when the pipe is full. Still
        // non-blocking, it would fail there and the rest would be dropped.
        std::string_view rest = content;
        while (!rest.empty()) {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            // The reader has closed its end, so the remaining content has nowhere to go.
            if (written <= 0)
                break;
            rest.remove_prefix(static_cast<size_t>(written));
        }
        ::close(fd);
    });
}

FifoFeeder::~FifoFeeder()
{
    // Ends only the wait for a reader. Once the fifo is open, join waits until the content is
    // taken or the reader closes.
    stop_ = true;
    writer_.join();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
{
    // Copied before setenv, which may invalidate the pointer. A variable that was not set leaves
    // previous_ empty, and the destructor then removes it; one set to "" is restored as "".
    if (const char* previous = std::getenv(name_.c_str()))
        previous_ = previous;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Returns the number of dots in each progress line before `closing`. For "\rGenerating
// MP4\rGenerating MP4..DONE" and closing "DONE", the lines have 15 and 17 characters, the head has
// 15, and the result is 0 and 2.
std::vector<size_t> progressAround(const std::string& out, const std::string& closing, bool lateTick)
{
    const std::string head = "\rGenerating MP4";
    const size_t closingAt = out.find(closing);
    EXPECT_NE(closingAt, std::string::npos) << out;
    if (closingAt == std::string::npos)
        return {};
    const std::string after = out.substr(closingAt + closing.size());
    // With lateTick, one more progress line may follow the closing text, but nothing else.
    if (lateTick && !after.empty()) {
        EXPECT_EQ(after.substr(0, head.size()), head) << out;
        EXPECT_EQ(after.find_first_not_of('.', head.size()), std::string::npos) << out;
    } else {
        EXPECT_EQ(after, "") << out;
    }
    std::vector<size_t> counts;
    const std::string progress = out.substr(0, closingAt);
    for (size_t at = 0; at < progress.size();) {
        // Starts one past `at`, which is itself on a carriage return; otherwise the loop would not
        // advance.
        size_t next = progress.find('\r', at + 1);
        if (next == std::string::npos)
            next = progress.size();
        const std::string line = progress.substr(at, next - at);
        EXPECT_EQ(line.substr(0, head.size()), head) << out;
        EXPECT_EQ(line.find_first_not_of('.', head.size()), std::string::npos) << out;
        // A line shorter than the head has already failed the check above; min makes it count 0
        // instead of wrapping round.
        counts.push_back(line.size() - std::min(line.size(), head.size()));
        at = next;
    }
    return counts;
}

// The test binary's own allocator: malloc, but for what a test asked of it.
#if !ADDRESS_SANITIZER && !THREAD_SANITIZER
namespace {

// Atomic, because allocations in any thread read both. They are initialised at compile time, so
// allocations before main find them set.
std::atomic<bool> terminatingAtNextAllocation = false;
std::atomic<size_t> failingFrom = SIZE_MAX;

} // namespace

bool allocationsCanBeFailed()
{
    return true;
}

void terminateAtNextAllocation()
{
    terminatingAtNextAllocation = true;
}

FailedAllocations::FailedAllocations(size_t fromBytes)
{
    // Requests of this size or more fail, in all threads: with 1000, one of 1000 bytes throws and
    // one of 999 succeeds.
    failingFrom = fromBytes;
}

FailedAllocations::~FailedAllocations()
{
    // Goes back to the normal state, not to an earlier threshold, so two of these must not
    // overlap.
    failingFrom = SIZE_MAX;
}

// The standard array form calls this one, so plain new[] is covered as well. At least one byte is
// requested, because malloc(0) may return null, which would look like exhausted memory.
void* operator new(size_t size)
{
    // exchange reads and clears the flag in one step, so a single allocation terminates, and those
    // made by the terminate handler go through.
    if (terminatingAtNextAllocation.exchange(false))
        std::terminate();
    if (size >= failingFrom)
        throw std::bad_alloc();
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): what operator new stands on
    if (void* memory = std::malloc(std::max(size, size_t{1})))
        return memory;
    throw std::bad_alloc();
}

// Never inlined, so that no caller sees free paired with new.
[[gnu::noinline]] void operator delete(void* memory) noexcept
{
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc, cppcoreguidelines-owning-memory)
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, size_t /*size*/) noexcept
{
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc, cppcoreguidelines-owning-memory)
    std::free(memory);
}
#else
// A sanitizer's allocator must stay the one in use.
bool allocationsCanBeFailed()
{
    // Tests must ask this first, since the functions below do nothing in such a build.
    return false;
}

void terminateAtNextAllocation() {}

FailedAllocations::FailedAllocations(size_t /*fromBytes*/) {}

FailedAllocations::~FailedAllocations() = default;
#endif
