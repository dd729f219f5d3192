// Stands in for the encoder in the tests. FAKE_MODE picks how it ends;
// FAKE_CAPTURE, when set, names a directory that receives what it saw: its
// argv, its working directory, its standard streams and the frames.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool isNullDevice(int fd)
{
    struct stat stream {};
    struct stat null {};
    return ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null) == 0
        && S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev;
}

void capture(const fs::path& dir, int argc, char** argv)
{
    fs::create_directories(dir / "frames");
    std::ofstream args(dir / "argv");
    for (int i = 0; i < argc; ++i)
        args << argv[i] << '\n';
    std::ofstream(dir / "cwd") << fs::current_path().string() << '\n';
    std::ofstream(dir / "stdio") << isNullDevice(0) << isNullDevice(1) << isNullDevice(2) << '\n';
    for (const auto& entry : fs::directory_iterator("output"))
        fs::copy(entry.path(), dir / "frames" / entry.path().filename(),
                 fs::copy_options::copy_symlinks);
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* dir = std::getenv("FAKE_CAPTURE"))
        capture(dir, argc, argv);
    const std::string mode = std::getenv("FAKE_MODE") ? std::getenv("FAKE_MODE") : "exit0";
    if (mode == "exit1")
        return 1;
    if (mode == "signal")
        std::raise(SIGKILL);
    if (mode == "sleep")
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    if (mode == "partial") {
        std::ofstream("output.mp4") << "partial";
        return 1;
    }
    if (mode == "plant")
        fs::create_directory_symlink(std::getenv("FAKE_PLANT_TARGET"), "output/planted");
    return 0;
}
