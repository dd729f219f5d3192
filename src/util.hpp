#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <variant>

// Success, or the text of what went wrong.
class [[nodiscard]] Failure {
public:
    Failure() = default;
    explicit Failure(std::string message, int error = 0)
        : message_(std::move(message)), error_(error) {}

    explicit operator bool() const { return message_.has_value(); }
    // Empty for success.
    [[nodiscard]] const std::string& message() const;
    // The errno behind the failure, or 0.
    [[nodiscard]] int error() const { return error_; }

    // The format's "%w" replaced by this failure's text.
    [[nodiscard]] std::string wrappedIn(std::string_view format) const;
    Failure wrap(std::string_view format) const { return Failure(wrappedIn(format), error_); }

private:
    std::optional<std::string> message_;
    int error_ = 0;
};

// The system's text for an errno, first letter lowercased: "permission denied".
std::string systemReason(int error);

// "open photo.jpeg: no such file or directory", from the given errno.
Failure errnoFailure(std::string_view operation, std::string_view path, int error);

// A value, or the failure that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
public:
    // Implicit, so that a routine can return either a value or a failure.
    // cppcheck-suppress noExplicitConstructor
    Result(T value) : state_(std::move(value)) {}
    // cppcheck-suppress noExplicitConstructor
    Result(Failure failure) : state_(std::move(failure)) {}

    explicit operator bool() const { return std::holds_alternative<T>(state_); }
    // Only when there is one: std::get throws otherwise.
    [[nodiscard]] const T& value() const { return std::get<T>(state_); }
    [[nodiscard]] T& value() { return std::get<T>(state_); }
    // Success when there is a value.
    [[nodiscard]] const Failure& failure() const
    {
        static const Failure none;
        const Failure* failure = std::get_if<Failure>(&state_);
        return failure != nullptr ? *failure : none;
    }

private:
    std::variant<Failure, T> state_;
};

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Leaves errno as it was, so that a failure can still be read from it
    // after the descriptor has gone out of scope.
    void reset(int fd = -1);
    // Closes at once: 0, or the errno of a close that failed.
    [[nodiscard]] int close();

private:
    int fd_ = -1;
};

// Every name a run makes, from one place, so that the frames and the
// pattern the encoder reads them by cannot disagree.
inline constexpr const char* OUTPUT_DIR = "output";
inline constexpr const char* VIDEO_FILE = "output.mp4";
inline constexpr std::string_view FRAME_PREFIX = "img_glitched_";
inline constexpr std::string_view FRAME_SUFFIX = ".jpeg";
// In the frame directory, where a file system has no unnamed files: the
// private copy of a source read once, and the probe of the owner new files
// get.
inline constexpr const char* SOURCE_COPY = ".source";
inline constexpr const char* OWNER_PROBE = ".owner";

// "img_glitched_7.jpeg" for frame 7.
std::string frameName(std::int64_t number);
// "./output/img_glitched_%d.jpeg", for the encoder to expand.
std::string framePattern();
// "output/img_glitched_7.jpeg": how a file in the frame directory is named
// in messages.
std::string framePath(std::string_view name);

// A file as the system knows it, whatever names lead to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
    static FileId of(const struct stat& info) { return {.device = info.st_dev, .inode = info.st_ino}; }
};

// The status of the open file fd or, given a name, of that entry in the
// directory fd (AT_FDCWD for the working directory), never followed if it
// is a link. Fails as "stat <shownPath>: <reason>".
Result<struct stat> statusOf(int fd, std::string_view shownPath, const char* name = nullptr);
std::optional<FileId> idOf(int fd, const char* name = nullptr);

enum class EntryKind : std::uint8_t { File, Directory };

// Removes `name` in dirFd only while it still is the file `held`, so that
// whatever someone swapped in meanwhile stays theirs. Returns whether the
// name went.
bool removeIfStill(int dirFd, const char* name, const FileId& held, EntryKind kind);

// Puts the two dispositions right that the tool relies on: SIGCHLD back to
// its default when it was inherited ignored (else the encoder's status could
// not be waited for), and SIGXFSZ ignored (so that a frame over a file-size
// limit fails with "file too large" instead of ending the run).
void setSignalDispositions();

// The signals a child must get back at their defaults: SIGCHLD, and SIGXFSZ
// unless it was already ignored when the tool started.
sigset_t changedSignals();

// Writes all of data, going on after a short write or EINTR: 0, or the
// errno of the write that failed.
int writeAll(int fd, std::string_view data);

// Writes the whole text to standard output in one write where the system
// allows it; a failed print is ignored.
void print(std::string_view text);

// Prints the message as a line, with the failure's text for "%w", when the
// failure is set.
void check(const Failure& failure, std::string_view message);

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class FrameDirectory;

// Creates the frame directory and opens it, never through a link, so that
// frames go into the directory this run made even if the name is swapped
// later. It is made 0700 and proved the run's own (the one made, of this
// user's owner, empty) before the umask's mode is given to it. The
// failure's error() is EEXIST when an entry was already there.
Result<FrameDirectory> makeOutputDir();

// Empties the frame directory without following a link, at any depth and
// width, with a few descriptors and no recursion, then removes the name
// ./output while it still is that directory; says "cannot remove
// directory" when something is left. Never throws: with less memory it
// holds fewer names at a time, and with none it still removes every file
// directly in it.
void clearOutputDir(FrameDirectory& frameDir) noexcept;

// The frame directory, owned from the moment mkdir made it: whichever way
// the run ends, it goes again as clearOutputDir takes it. Before it is
// proved the run's own it is never emptied, only removed while empty and
// still the one made; once proved another's, it is left alone.
class FrameDirectory {
public:
    FrameDirectory(FrameDirectory&& other) noexcept;
    FrameDirectory& operator=(FrameDirectory&&) = delete;
    FrameDirectory(const FrameDirectory&) = delete;
    FrameDirectory& operator=(const FrameDirectory&) = delete;
    ~FrameDirectory();

    // -1 until opened.
    [[nodiscard]] int fd() const;
    // The owner this user's files get here, as proved.
    [[nodiscard]] uid_t owner() const { return owner_; }

    // For a run the runtime ends without unwinding (std::terminate, where
    // there was no memory even for an exception): takes the newest frame
    // directory still owned away as its owner would, with no memory at all.
    static void takeAwayOwned() noexcept;

private:
    FrameDirectory() noexcept;
    Failure open();
    Failure prove(mode_t userMask);
    // Only files directly in it go when no memory may be taken.
    void takeAway(bool mayAllocate) noexcept;
    void clear(bool mayAllocate) noexcept;
    // Tried with less memory each time, then with the reserve, last with
    // none: whether nothing is left.
    bool emptyHeld(bool mayAllocate) noexcept;

    friend Result<FrameDirectory> makeOutputDir();
    friend void clearOutputDir(FrameDirectory& frameDir) noexcept;

    // What mkdir made, as seen right after; none once the run has no claim.
    std::optional<FileId> made_;
    // Also the stream the removal reads when there is no memory left.
    DirHandle stream_;
    // Kept back once the directory is proved ours, for the removal to go
    // into a subdirectory where there is no memory left for anything else:
    // enough for a stream and a few names.
    using Reserve = std::array<std::byte, size_t{128} * 1024>;
    std::unique_ptr<Reserve> reserve_;
    bool proved_ = false;
    uid_t owner_ = 0;
};

// A name this run made in a directory it holds: removed when this goes (or
// at remove()) while it still leads to the file it was made for.
class OwnName {
public:
    OwnName() = default;
    OwnName(int dirFd, const char* name, const FileId& made) : dirFd_(dirFd), name_(name), made_(made) {}
    OwnName(OwnName&& other) noexcept
        : dirFd_(other.dirFd_), name_(other.name_), made_(std::exchange(other.made_, std::nullopt))
    {
    }
    OwnName& operator=(OwnName&&) = delete;
    OwnName(const OwnName&) = delete;
    OwnName& operator=(const OwnName&) = delete;
    ~OwnName() { (void)remove(); }

    // Gives the name up now: whether it went. One that did not is tried
    // again as this goes.
    bool remove();

private:
    int dirFd_ = -1;
    const char* name_ = nullptr;
    std::optional<FileId> made_;
};

// A file of this run's alone, as it was made, looked at while a name still
// led to it; `name` is held only where it had to stay.
struct PrivateFile {
    UniqueFd fd;
    struct stat made {};
    OwnName name;
};

// What becomes of a private file once made: only its `made` is read, or it
// is read and written.
enum class PrivateUse : std::uint8_t { LookedAt, ReadAndWritten };

// A private file in dirFd that no name leads to: unnamed where the system
// can make one, else made as fallbackName and unlinked at once, with
// interrupt, quit, hang-up and termination held off (no handler; they take
// effect right after) so that they cannot leave the name behind. A file to
// be read and written keeps that name where the file system cannot use a
// file whose name has gone (a FUSE mount with hard_remove), until the
// PrivateFile goes. A name that cannot be removed at once is the failure.
Result<PrivateFile> createPrivateFile(int dirFd, const char* fallbackName, PrivateUse use);

// Success when the directory is as a fresh mkdir leaves it: no entries and
// no subdirectories.
Failure checkNewDirectory(DIR* dir);

// "count" full stops; none when count is 0 or less.
std::string dots(std::int64_t count);

// An optional sign, then one or more decimal digits and nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parseDecimal64(std::string_view text);

struct Iterations {
    std::int64_t value = 0;
    Failure failure;
};

// The signed 8-bit parse of the iterations argument: a failure still carries
// the value the run goes on with (0, or the range's nearer bound).
Iterations parseIterations(std::string_view text);
