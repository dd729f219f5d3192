// Makes the frames: opens the source once, copies it into every frame
// within the frame's share of the free space, and damages some copies.
// Calls util and the system only.
#include "glitch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

namespace {

using SeedWords = std::array<std::uint32_t, 8>;

// From the operating system's random device. libstdc++'s default
// random_device takes the processor's own instruction where there is one.
std::optional<SeedWords> systemSeedWords()
{
    SeedWords words{};
#if __has_include(<sys/random.h>)
    if (::getentropy(words.data(), sizeof words) == 0)
        return words;
#endif
    // No getentropy here, or a kernel without its call: the device file.
    try {
        std::random_device device("/dev/urandom");
        std::ranges::generate(words, std::ref(device));
        return words;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::mt19937_64 seededGenerator()
{
    if (const std::optional<SeedWords> words = systemSeedWords()) {
        std::seed_seq seed(words->begin(), words->end());
        return std::mt19937_64(seed);
    }
    // No random device: the clock and the process still make every run
    // differ.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::seed_seq seed{static_cast<unsigned long long>(now), static_cast<unsigned long long>(::getpid())};
    return std::mt19937_64(seed);
}

// Where a copy reads from: at `offset`, which it moves on, or from the
// descriptor's own position when there is none (a pipe).
struct CopyInput {
    int fd = -1;
    off_t* offset = nullptr;
    std::string_view path;
};

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > NO_LIMIT / b ? NO_LIMIT : a * b;
}

// A file system that reports no size lives in memory.
std::uint64_t freeMemory()
{
#ifdef _SC_AVPHYS_PAGES
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
#else
    // macOS tells only how much memory there is, and a file system there
    // that reports no size is rare.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
#endif
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize <= 0)
        return NO_LIMIT;
    return saturatingProduct(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

// Holds a copy to its share of the free space. It looks at the free space
// once it has read `firstLook` bytes, then again every MiB, so that runs
// filling one file system at once see each other, and fails once it has
// read past its share at the last look.
class ShareWatch {
public:
    static constexpr std::uint64_t LOOK_EVERY = std::uint64_t{1} << 20;

    ShareWatch(int dir, const SpaceShare& share, std::uint64_t firstLook)
        : dir_(dir), share_(share), lookAt_(firstLook)
    {
    }

    // How many bytes the next read may ask for, at most `wanted`.
    Result<std::uint64_t> allowed(std::uint64_t wanted, std::string_view path)
    {
        if (copied_ >= lookAt_) {
            const Result<std::uint64_t> fits = look();
            if (!fits)
                return fits.failure();
            limit_ = fits.value();
            lookAt_ = copied_ + LOOK_EVERY;
        }
        if (copied_ > limit_) {
            exceeded_ = true;
            return Failure("read " + std::string(path) + ": more than " + std::to_string(limit_)
                           + " bytes, too large for every frame to fit in the free space");
        }
        return std::min(wanted, lookAt_ - copied_);
    }
    void add(std::uint64_t bytes) { copied_ += bytes; }
    [[nodiscard]] std::uint64_t copied() const { return copied_; }
    [[nodiscard]] bool exceeded() const { return exceeded_; }

private:
    // The copy's own bytes count as free: they are its to take.
    Result<std::uint64_t> look() const
    {
        struct statvfs space {};
        if (::fstatvfs(dir_, &space) != 0)
            return errnoFailure("statvfs", OUTPUT_DIR, errno);
        const std::uint64_t free = std::min(spaceLeft(space), NO_LIMIT - copied_) + copied_;
        const std::uint64_t grown =
            share_.growth != 0 && share_.frames > free / share_.growth ? free : share_.frames * share_.growth;
        return (free - grown) / share_.copies;
    }

    int dir_ = -1;
    SpaceShare share_;
    std::uint64_t lookAt_ = 0;
    std::uint64_t copied_ = 0;
    std::uint64_t limit_ = NO_LIMIT;
    bool exceeded_ = false;
};

Failure copyByReadWrite(const CopyInput& from, ShareWatch& watch, int to, const std::string& toPath)
{
    static constexpr size_t BUFFER_SIZE = size_t{128} * 1024;
    std::vector<char> buffer(BUFFER_SIZE);
    for (;;) {
        const Result<std::uint64_t> wanted = watch.allowed(buffer.size(), from.path);
        if (!wanted)
            return wanted.failure();
        const auto size = static_cast<size_t>(wanted.value());
        const ssize_t got = from.offset != nullptr ? ::pread(from.fd, buffer.data(), size, *from.offset)
                                                   : ::read(from.fd, buffer.data(), size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errnoFailure("read", from.path, errno);
        if (got == 0)
            return {};
        if (from.offset != nullptr)
            *from.offset += got;
        watch.add(static_cast<std::uint64_t>(got));
        if (const int error = writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(got))))
            return errnoFailure("write", toPath, error);
    }
}

// Streams the rest of the input into `to`. Where the kernel copies (and
// clones where the file system can), anything it refuses goes on with the
// portable loop from where it stopped.
Failure copyContents(const CopyInput& from, ShareWatch& watch, int to, const std::string& toPath)
{
#ifdef GLITCHVID_KERNEL_COPY
    static constexpr std::uint64_t CHUNK = std::uint64_t{1} << 30;
    bool copiedAny = false;
    for (;;) {
        const Result<std::uint64_t> wanted = watch.allowed(CHUNK, from.path);
        if (!wanted)
            return wanted.failure();
        const ssize_t copied =
            ::copy_file_range(from.fd, from.offset, to, nullptr, static_cast<size_t>(wanted.value()), 0);
        if (copied > 0) {
            copiedAny = true;
            watch.add(static_cast<std::uint64_t>(copied));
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
        return errnoFailure("copy " + std::string(from.path) + " to", toPath, error);
    }
#endif
    return copyByReadWrite(from, watch, to, toPath);
}

struct FreeDeleter {
    void operator()(char* block) const
    {
        std::free(block); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    }
};

// Never through a link, and never into a file that is not the frame's
// own: a hard link or a named pipe planted at the name is left untouched.
// O_NONBLOCK, so that opening a planted named pipe cannot hang the run.
Result<UniqueFd> createFrame(int frameDir, const std::string& outputFile)
{
    const std::string path = framePath(outputFile);
    UniqueFd frame(::openat(frameDir, outputFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!frame.valid())
        return errnoFailure("open", path, errno);
    const Result<struct stat> info = statusOf(frame.get(), path);
    if (!info)
        return info.failure();
    if (!S_ISREG(info.value().st_mode))
        return Failure("open " + path + ": not a regular file");
    if (info.value().st_nlink > 1)
        return errnoFailure("open", path, EMLINK);
    // Only a file that has bytes: on ext4 a truncate to zero makes the file
    // system write the frame out at close, which a new empty file need not.
    if (info.value().st_size > 0 && ::ftruncate(frame.get(), 0) != 0)
        return errnoFailure("truncate", path, errno);
    return frame;
}

Result<UniqueFd> copyToFrame(const FrameSource& inputFile, FramesToCome& toCome, int frameDir,
                             const std::string& outputFile)
{
    if (inputFile.openFailure())
        return inputFile.openFailure().wrap("failed to open source file: %w");
    Result<UniqueFd> frame = createFrame(frameDir, outputFile);
    if (!frame)
        return frame.failure().wrap("failed to create output file: %w");
    if (toCome.pastShare)
        return toCome.pastShare.wrap("failed to copy file contents: %w");
    const SpaceShare share = SpaceShare::forFrames(toCome.count, inputFile.frameGrowth());
    toCome.count = std::max<std::uint64_t>(toCome.count - 1, 1);
    off_t offset = 0;
    const CopyInput from{.fd = inputFile.fd(), .offset = &offset, .path = inputFile.path()};
    // What the size tells is trusted: an ordinary photo's frame is copied
    // without a look, a MiB past its size at the most.
    ShareWatch watch(frameDir, share, inputFile.size() + ShareWatch::LOOK_EVERY);
    if (Failure failure = copyContents(from, watch, frame.value().get(), framePath(outputFile))) {
        if (watch.exceeded()) {
            // Its bytes are no frame; the space goes back at once, or else
            // with the directory at the end.
            std::ignore = ::ftruncate(frame.value().get(), 0);
            toCome.pastShare = failure;
        }
        return failure.wrap("failed to copy file contents: %w");
    }
    return frame;
}

// A network file system, or a quota, may report a failed write only here.
Failure closeFrame(UniqueFd& frame, const std::string& outputFile)
{
    const int error = frame.close();
    return error != 0 ? errnoFailure("close", framePath(outputFile), error) : Failure();
}

Failure damageFrame(int frame, const std::string& path, std::int64_t shitSize, std::int64_t iterations)
{
    const Result<struct stat> info = statusOf(frame, path);
    if (!info)
        return info.failure().wrap("failed to get file info: %w");
    const std::int64_t fileSize = info.value().st_size;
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
        if (const int error = writeAll(frame, std::string_view(shit.get(), static_cast<size_t>(shitSize))))
            return errnoFailure("write", path, error).wrap("failed to write shit data: %w");
    }
    return {};
}

// The library may still throw (out of memory, say); such a frame fails like
// any other.
template <typename Writer>
std::invoke_result_t<Writer> guarded(Writer writer)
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

std::uint64_t spaceLeft(const struct statvfs& figures)
{
    if (figures.f_blocks == 0)
        return freeMemory();
    return saturatingProduct(figures.f_bavail, figures.f_frsize);
}

Result<FrameSource> frameSource(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                                std::int64_t frameGrowth)
{
    UniqueFd source(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return FrameSource(inputFile, errnoFailure("open", inputFile, errno));
    const Result<struct stat> info = statusOf(source.get(), inputFile);
    if (!info)
        return FrameSource(inputFile, info.failure());
    // A directory fails every frame's copy, with the system's own words.
    if (S_ISREG(info.value().st_mode) || S_ISDIR(info.value().st_mode))
        return FrameSource(inputFile, std::move(source), static_cast<std::uint64_t>(info.value().st_size),
                           frameGrowth);
    // The copy and every frame, grown by its damage, must fit in the free
    // space: a source without end (a link to /dev/zero) must not fill the
    // disk for everyone.
    const SpaceShare share =
        SpaceShare::forFrames(static_cast<std::uint64_t>(totalImages), static_cast<std::uint64_t>(frameGrowth));
    // Private, and goes with the process however the run ends, but where
    // the file system needs its name for it to be used.
    Result<PrivateFile> copy = createPrivateFile(frameDir, SOURCE_COPY, PrivateUse::ReadAndWritten);
    if (!copy)
        return copy.failure();
    ShareWatch watch(frameDir, share, 0);
    if (Failure failure = copyContents(CopyInput{.fd = source.get(), .offset = nullptr, .path = inputFile}, watch,
                                       copy.value().fd.get(), framePath(SOURCE_COPY)))
        return failure;
    return FrameSource(inputFile, std::move(copy.value().fd), watch.copied(), frameGrowth,
                       std::move(copy.value().name));
}

Failure copyImage(const FrameSource& inputFile, FramesToCome& toCome, int frameDir, const std::string& outputFile)
{
    return guarded([&]() -> Failure {
        Result<UniqueFd> frame = copyToFrame(inputFile, toCome, frameDir, outputFile);
        if (!frame)
            return frame.failure();
        return closeFrame(frame.value(), outputFile);
    });
}

Failure glitchImage(const FrameSource& inputFile, FramesToCome& toCome, int frameDir, const std::string& outputFile,
                    std::int64_t shitSize, std::int64_t iterations)
{
    return guarded([&]() -> Failure {
        Result<UniqueFd> frame = copyToFrame(inputFile, toCome, frameDir, outputFile);
        if (!frame)
            return frame.failure();
        if (Failure failure = damageFrame(frame.value().get(), framePath(outputFile), shitSize, iterations))
            return failure;
        return closeFrame(frame.value(), outputFile);
    });
}

void generateGlitchedSequence(int frameDir, const std::string& inputFile, std::int64_t totalImages,
                              std::int64_t shitSize, std::int64_t iterations)
{
    // A write that starts near the end runs past it.
    const std::int64_t frameGrowth = iterations > 0 ? shitSize - 1 : 0;
    Result<FrameSource> source = guarded([&] { return frameSource(frameDir, inputFile, totalImages, frameGrowth); });
    if (!source) {
        // No frame is made from part of the source.
        check(source.failure(), "failed to read source file: %w");
        return;
    }
    FramesToCome toCome = FramesToCome::of(totalImages);
    // Counted from 0, so that a count of INT64_MAX cannot overflow.
    for (std::int64_t before = 0; before < totalImages; ++before) {
        const std::int64_t i = before + 1;
        const bool damaged = randomBelow(2) == 0;
        // Making the name may fail too: that frame's failure, like any other.
        check(guarded([&] {
                  const std::string name = frameName(i);
                  return damaged ? glitchImage(source.value(), toCome, frameDir, name, shitSize, iterations)
                                 : copyImage(source.value(), toCome, frameDir, name);
              }),
              damaged ? "failed to glitch image: %w" : "failed to copy normal image: %w");
    }
}
