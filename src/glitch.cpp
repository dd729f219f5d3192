#include "glitch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mt19937_64 seededGenerator()
{
    try {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    } catch (const std::exception&) {
        // No random device: the clock and the process still make every
        // run differ.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::seed_seq seed{static_cast<unsigned long long>(now),
                           static_cast<unsigned long long>(::getpid())};
        return std::mt19937_64(seed);
    }
}

Failure writeAll(int fd, const char* data, size_t size, const std::string& path)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errnoFailure("write", path, errno);
        data += written;
        size -= static_cast<size_t>(written);
    }
    return {};
}

Failure copyByReadWrite(int from, int to, const std::string& fromPath, const std::string& toPath)
{
    static constexpr size_t BUFFER_SIZE = size_t{128} * 1024;
    std::vector<char> buffer(BUFFER_SIZE);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errnoFailure("read", fromPath, errno);
        if (got == 0)
            return {};
        if (Failure failure = writeAll(to, buffer.data(), static_cast<size_t>(got), toPath))
            return failure;
    }
}

// Streams the rest of `from` into `to`. On Linux the kernel copies (and
// clones where the file system can); anything it refuses goes on with the
// portable loop from where it stopped.
Failure copyContents(int from, int to, const std::string& fromPath, const std::string& toPath)
{
#ifdef __linux__
    static constexpr size_t CHUNK = size_t{1} << 30;
    bool copiedAny = false;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, CHUNK, 0);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        // Some special files report 0 at once; the loop below tells an end
        // from a file the kernel cannot copy.
        if (copied == 0) {
            if (copiedAny)
                return {};
            break;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
            || error == EPERM || error == ETXTBSY || error == EBADF)
            break;
        return errnoFailure("copy " + fromPath + " to", toPath, error);
    }
#endif
    return copyByReadWrite(from, to, fromPath, toPath);
}

struct FreeDeleter {
    void operator()(char* block) const
    {
        std::free(block); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    }
};

// Members in this order so that the frame closes before the source.
struct OpenedFrame {
    UniqueFd source;
    UniqueFd frame;
};

Result<OpenedFrame> copyToFrame(const std::string& inputFile, const std::string& outputFilePath)
{
    OpenedFrame opened;
    opened.source.reset(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.source.valid())
        return errnoFailure("open", inputFile, errno).wrap("failed to open source file: %w");
    opened.frame.reset(
        ::open(outputFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!opened.frame.valid())
        return errnoFailure("open", outputFilePath, errno).wrap("failed to create output file: %w");
    if (Failure failure = copyContents(opened.source.get(), opened.frame.get(), inputFile, outputFilePath))
        return failure.wrap("failed to copy file contents: %w");
    return opened;
}

std::string framePath(const std::string& outputFile)
{
    return std::string(OUTPUT_DIR) + "/" + outputFile;
}

Failure damageFrame(int frame, const std::string& path, std::int64_t shitSize, std::int64_t iterations)
{
    struct stat info {};
    if (::fstat(frame, &info) != 0)
        return errnoFailure("stat", path, errno).wrap("failed to get file info: %w");
    const std::int64_t fileSize = info.st_size;
    // An empty copy has no offset to draw; it stays empty.
    if (iterations <= 0 || fileSize <= 0)
        return {};
    // calloc: it fails without throwing (at the edge of memory the runtime
    // may have no room left to throw with), and large zeroed blocks come
    // from the system untouched.
    const std::unique_ptr<char, FreeDeleter> shit(
        static_cast<char*>(std::calloc(static_cast<size_t>(shitSize), 1))); // NOLINT(cppcoreguidelines-no-malloc)
    if (!shit)
        return Failure("out of memory");
    for (std::int64_t i = 0; i < iterations; ++i) {
        const std::int64_t offset = randomBelow(fileSize);
        if (::lseek(frame, static_cast<off_t>(offset), SEEK_SET) < 0)
            return errnoFailure("seek", path, errno).wrap("failed to seek to random offset: %w");
        if (Failure failure = writeAll(frame, shit.get(), static_cast<size_t>(shitSize), path))
            return failure.wrap("failed to write shit data: %w");
    }
    return {};
}

// The library may still throw (out of memory, say); such a frame fails like
// any other.
template <typename Writer>
Failure guarded(Writer writer)
{
    try {
        return writer();
    } catch (const std::bad_alloc&) {
        return Failure("out of memory");
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

} // namespace

std::int64_t randomBelow(std::int64_t bound)
{
    static std::mt19937_64 generator = seededGenerator();
    return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(generator);
}

Failure copyImage(const std::string& inputFile, const std::string& outputFile)
{
    return guarded([&] { return copyToFrame(inputFile, framePath(outputFile)).failure(); });
}

Failure glitchImage(const std::string& inputFile, const std::string& outputFile,
                    std::int64_t shitSize, std::int64_t iterations)
{
    return guarded([&]() -> Failure {
        const std::string path = framePath(outputFile);
        Result<OpenedFrame> opened = copyToFrame(inputFile, path);
        if (!opened)
            return opened.failure();
        return damageFrame(opened.value().frame.get(), path, shitSize, iterations);
    });
}

void generateGlitchedSequence(const std::string& inputFile, std::int64_t totalImages,
                              std::int64_t shitSize, std::int64_t iterations)
{
    // Counted from 0, so that a count of INT64_MAX cannot overflow.
    for (std::int64_t before = 0; before < totalImages; ++before) {
        const std::int64_t i = before + 1;
        const std::string outputFileName = "img_glitched_" + std::to_string(i) + ".jpeg";
        if (randomBelow(2) == 0)
            check(glitchImage(inputFile, outputFileName, shitSize, iterations), "failed to glitch image: %w");
        else
            check(copyImage(inputFile, outputFileName), "failed to copy normal image: %w");
    }
}
