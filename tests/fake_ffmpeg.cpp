// Stands in for the encoder in the tests. FAKE_CAPTURE, when set, names a
// directory that receives what it saw: its argv, its working directory,
// the mode of output and the modes of the frames in it, its umask, its
// standard streams, the descriptors it started with, the dispositions of
// the signals the tool may change, and the frames. FAKE_MODE picks what it
// does then:
//   exit0     exits 0 (also when unset);
//   exit1     exits 1;
//   signal    is killed by SIGKILL;
//   sleep     exits 0 after FAKE_SLEEP_MS (2200 when unset), and writes when
//             it started and ended to the file FAKE_TIMES names, if set;
//   linger    makes FAKE_CAPTURE, writes "started" in it, and captures only
//             after FAKE_SLEEP_MS (2200 when unset), then exits 0;
//   partial   writes a partial output.mp4 and exits 1;
//   plant     puts a link to the directory FAKE_PLANT_TARGET at
//             output/planted, then exits 0;
//   deep      makes a chain of directories 10000 deep in output, then
//             exits 0;
//   seal-cwd  makes the working directory read-only, then exits 0;
//   swap      renames output to output.old and the directory FAKE_SWAP_DIR
//             to output, then exits 0;
//   remove    removes output with the frames, then exits 0;
//   move      renames output to output.old, then exits 0.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool isNullDevice(int fd)
{
    struct stat stream {};
    struct stat null {};
    return ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null) == 0
        && S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev;
}

const char* disposition(int signal)
{
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_IGN ? "ignored" : action.sa_handler == SIG_DFL ? "default" : "handled";
}

// Taken before anything here opens a file. A descriptor the tool let slip
// takes the lowest free number, so the first ones tell.
std::vector<int> openDescriptors()
{
    std::vector<int> open;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            open.push_back(fd);
    }
    return open;
}

// A chain of directories `depth` deep below output, made one level at a
// time so that neither path length nor descriptors limit it.
void makeDeepTree(int depth)
{
    int at = ::open("output", O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < depth && at >= 0; ++level) {
        ::mkdirat(at, "d", 0755);
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
        ::close(at);
        at = next;
    }
    if (at >= 0)
        ::close(at);
}

void capture(const fs::path& dir, const std::vector<int>& descriptors, int argc, char** argv)
{
    fs::create_directories(dir / "frames");
    std::ofstream args(dir / "argv");
    for (int i = 0; i < argc; ++i)
        args << argv[i] << '\n';
    std::ofstream(dir / "cwd") << fs::current_path().string() << '\n';
    std::ofstream(dir / "stdio") << isNullDevice(0) << isNullDevice(1) << isNullDevice(2) << '\n';
    std::ofstream fds(dir / "fds");
    for (const int fd : descriptors)
        fds << fd << '\n';
    struct stat output {};
    ::stat("output", &output);
    std::ofstream(dir / "output-mode") << std::oct << (output.st_mode & 07777) << '\n';
    // Read only by setting it: put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::ofstream(dir / "umask") << std::oct << mask << '\n';
    std::ofstream(dir / "signals") << "CHLD " << disposition(SIGCHLD) << " XFSZ " << disposition(SIGXFSZ)
                                   << " PIPE " << disposition(SIGPIPE) << '\n';
    // Named pipes and the like are left alone: copying one could block.
    std::set<mode_t> frameModes;
    for (const auto& entry : fs::directory_iterator("output")) {
        if (entry.is_regular_file() || entry.is_symlink())
            fs::copy(entry.path(), dir / "frames" / entry.path().filename(), fs::copy_options::copy_symlinks);
        struct stat frame {};
        if (entry.path().filename().string().starts_with("img_glitched_") && entry.is_regular_file()
            && ::lstat(entry.path().c_str(), &frame) == 0)
            frameModes.insert(frame.st_mode & 07777);
    }
    std::ofstream modes(dir / "frame-modes");
    for (const mode_t mode : frameModes)
        modes << std::oct << mode << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> descriptors = openDescriptors();
    const std::string mode = std::getenv("FAKE_MODE") ? std::getenv("FAKE_MODE") : "exit0";
    const char* captureDir = std::getenv("FAKE_CAPTURE");
    if (mode == "linger" && captureDir != nullptr) {
        fs::create_directories(captureDir);
        std::ofstream(fs::path(captureDir) / "started") << "started\n";
        const char* sleepMs = std::getenv("FAKE_SLEEP_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs ? std::atoi(sleepMs) : 2200));
    }
    if (captureDir != nullptr)
        capture(captureDir, descriptors, argc, argv);
    if (mode == "exit1")
        return 1;
    if (mode == "signal")
        std::raise(SIGKILL);
    if (mode == "sleep") {
        const auto started = std::chrono::steady_clock::now();
        const char* sleepMs = std::getenv("FAKE_SLEEP_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs ? std::atoi(sleepMs) : 2200));
        // When it really ran, on the clock the test reads too.
        if (const char* times = std::getenv("FAKE_TIMES"))
            std::ofstream(times) << started.time_since_epoch().count() << ' '
                                 << std::chrono::steady_clock::now().time_since_epoch().count() << '\n';
    }
    if (mode == "partial") {
        std::ofstream("output.mp4") << "partial";
        return 1;
    }
    if (mode == "plant")
        fs::create_directory_symlink(std::getenv("FAKE_PLANT_TARGET"), "output/planted");
    if (mode == "deep")
        makeDeepTree(10000);
    // The working directory turned read-only: output can be emptied but
    // not removed.
    if (mode == "seal-cwd")
        ::chmod(".", 0555);
    // A neighbour who can rename entries in the working directory puts
    // their own directory in place of the frames.
    if (mode == "swap") {
        fs::rename("output", "output.old");
        fs::rename(std::getenv("FAKE_SWAP_DIR"), "output");
    }
    if (mode == "remove")
        fs::remove_all("output");
    if (mode == "move")
        fs::rename("output", "output.old");
    return 0;
}
