#include "util.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const std::string& Failure::message() const
{
    static const std::string none;
    return message_ ? *message_ : none;
}

std::string Failure::wrappedIn(std::string_view format) const
{
    std::string text(format);
    if (auto at = text.find("%w"); at != std::string::npos)
        text.replace(at, 2, message());
    return text;
}

std::string systemReason(int error)
{
    std::string reason = std::strerror(error);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

Failure errnoFailure(std::string_view operation, std::string_view path, int error)
{
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += systemReason(error);
    return Failure(std::move(text), error);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    reset(other.release());
    return *this;
}

int UniqueFd::close()
{
    // Never retried after EINTR: the descriptor is gone by then, and a
    // second close could take one that another thread has just opened.
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd)
{
    const int saved = errno;
    (void)close();
    fd_ = fd;
    errno = saved;
}

int writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        // Taking nothing now, it would take nothing again.
        if (written == 0)
            return EIO;
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

void print(std::string_view text)
{
    (void)writeAll(STDOUT_FILENO, text);
}

void check(const Failure& failure, std::string_view message)
{
    if (!failure)
        return;
    std::string line = failure.wrappedIn(message);
    line += '\n';
    print(line);
}

namespace {

// Written once at start, before any thread.
bool fileSizeSignalInheritedIgnored = false;

} // namespace

void setSignalDispositions()
{
    struct sigaction child {};
    if (::sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN)
        ::signal(SIGCHLD, SIG_DFL);
    fileSizeSignalInheritedIgnored = ::signal(SIGXFSZ, SIG_IGN) == SIG_IGN;
}

sigset_t changedSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    if (!fileSizeSignalInheritedIgnored)
        sigaddset(&signals, SIGXFSZ);
    return signals;
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& info)
{
    return FileId{.device = info.st_dev, .inode = info.st_ino};
}

std::optional<FileId> fileId(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return idOf(info);
}

// The directory's entries from the first, on a descriptor of its own, so
// that closedir closes it and the held one keeps its place. Null, with
// errno set, when it cannot be read.
DirHandle readFromStart(int dirFd)
{
    UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid())
        return nullptr;
    DirHandle dir(::fdopendir(own.get()));
    if (dir)
        (void)own.release();
    return dir;
}

// The directory's entries but "." and "..", and those in `skipped`, at
// most `most` of them.
std::vector<std::string> readNames(int dirFd, const std::set<std::string>& skipped, size_t most)
{
    std::vector<std::string> names;
    const DirHandle dir = readFromStart(dirFd);
    if (!dir)
        return names;
    // Names are read before any removal, as readdir may skip entries of a
    // directory that changes under it.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name == "." || name == ".." || skipped.contains(std::string(name)))
            continue;
        names.emplace_back(name);
        if (names.size() == most)
            break;
    }
    return names;
}

// A file, a link (never followed) or an empty directory; tried as a
// directory even when it cannot be opened.
bool removeEntry(int dirFd, const char* name)
{
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return true;
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

UniqueFd openSubdirectory(int dirFd, const char* name)
{
    // O_NOFOLLOW: an entry swapped for a link must not lead the removal
    // outside the tree.
    return UniqueFd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd duplicate(int fd)
{
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// A directory on the way down: its name in its parent, the parent it was
// entered from, the names read from it and not yet tried, and the entries
// that could not be removed.
struct Level {
    std::string name;
    std::optional<FileId> parent;
    std::vector<std::string> pending;
    size_t next = 0;
    std::set<std::string> leftOver;
};

// A directory is read in batches, and the batches of every level on the
// way down are kept, so that no directory is read again for each of its
// subdirectories. Together they hold at most about NAMES_HELD names, plus a
// small batch a level where the tree is deeper than that allows.
constexpr size_t NAMES_PER_READ = 16384;
constexpr size_t NAMES_HELD = 65536;
constexpr size_t FEWEST_NAMES_PER_READ = 64;

size_t batchSize(size_t held)
{
    return std::clamp(NAMES_HELD - std::min(held, NAMES_HELD), FEWEST_NAMES_PER_READ, NAMES_PER_READ);
}

// The parent of the current directory: through "..", unless the tree was
// moved meanwhile, then by walking down again from the top by name.
UniqueFd openParent(int currentFd, const std::optional<FileId>& expected, int topFd,
                    const std::vector<Level>& levels)
{
    UniqueFd up(::openat(currentFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.valid() && expected && fileId(up.get()) == expected)
        return up;
    UniqueFd walked = duplicate(topFd);
    for (size_t i = 1; i < levels.size() && walked.valid(); ++i)
        walked = openSubdirectory(walked.get(), levels[i].name.c_str());
    if (!walked.valid() || !expected || fileId(walked.get()) != expected)
        return {};
    return walked;
}

// Depth first, holding only the directory being emptied and its parent on
// the way up, however deep the tree is. Entries that cannot be removed are
// passed over so that as much as possible goes. Returns whether the top
// directory was emptied.
bool emptyDirectory(int topFd)
{
    UniqueFd current = duplicate(topFd);
    if (!current.valid())
        return false;
    std::vector<Level> levels(1);
    size_t held = 0;
    // Ends once the top has no entry left to try, or the way back is lost.
    for (;;) {
        Level& level = levels.back();
        if (level.next == level.pending.size()) {
            held -= level.pending.size();
            // A batch may not have been the whole directory: read on.
            level.pending = readNames(current.get(), level.leftOver, batchSize(held));
            level.next = 0;
            held += level.pending.size();
        }
        if (level.pending.empty()) {
            if (levels.size() == 1)
                return level.leftOver.empty();
            const Level done = std::move(levels.back());
            levels.pop_back();
            current = openParent(current.get(), done.parent, topFd, levels);
            if (!current.valid())
                return false;
            if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                levels.back().leftOver.insert(done.name);
            continue;
        }
        const std::string& name = level.pending[level.next++];
        if (removeEntry(current.get(), name.c_str()))
            continue;
        UniqueFd child = openSubdirectory(current.get(), name.c_str());
        if (!child.valid()) {
            level.leftOver.insert(name);
            continue;
        }
        Level entered{.name = name, .parent = fileId(current.get()), .pending = {}, .next = 0, .leftOver = {}};
        levels.push_back(std::move(entered));
        current = std::move(child);
    }
}

// Only while the name is still the directory this run made; rmdir refuses
// it if anything was put in it. Not by owner: file systems that map owners
// give ours another one.
void removeMadeDirectory(const std::optional<FileId>& made)
{
    struct stat info {};
    if (made && ::lstat(OUTPUT_DIR, &info) == 0 && S_ISDIR(info.st_mode) && idOf(info) == *made)
        ::rmdir(OUTPUT_DIR);
}

void removeHeldDirectory(int dirFd)
{
    if (nameHolds(AT_FDCWD, OUTPUT_DIR, dirFd))
        ::rmdir(OUTPUT_DIR);
}

// What took the place of the directory just made, when it cannot be opened:
// looked up again only to say so. A link to a directory gives ELOOP on some
// systems and ENOTDIR on others.
Failure openFailure(int error)
{
    struct stat info {};
    if (::lstat(OUTPUT_DIR, &info) != 0 || S_ISDIR(info.st_mode))
        return Failure(systemReason(error), error);
    return Failure(S_ISLNK(info.st_mode) ? "a link took its place" : "a file took its place", error);
}

// A file made here by this run gets the owner that this user's files get
// on this file system, whatever mapping it does; a directory of another
// user put in place of ours has another.
Result<bool> hasOwnOwner(int dirFd)
{
    Result<UniqueFd> probe = createUnnamedFile(dirFd, ".owner");
    if (!probe)
        return probe.failure();
    struct stat directory {};
    struct stat made {};
    if (::fstat(dirFd, &directory) != 0 || ::fstat(probe.value().get(), &made) != 0)
        return errnoFailure("stat", OUTPUT_DIR, errno);
    return directory.st_uid == made.st_uid;
}

// Made 0700 whatever the umask, so that it can be opened and proved ours
// before anyone else can enter it; the umask applies once it is.
Result<std::pair<UniqueFd, mode_t>> makeAndOpen()
{
    const mode_t userMask = ::umask(077);
    const int madeError = ::mkdir(OUTPUT_DIR, 0700) == 0 ? 0 : errno;
    ::umask(userMask);
    if (madeError != 0)
        return Failure(systemReason(madeError), madeError);
    std::optional<FileId> made;
    struct stat info {};
    if (::lstat(OUTPUT_DIR, &info) == 0)
        made = idOf(info);
    UniqueFd dir(::open(OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        removeMadeDirectory(made);
        return openFailure(error);
    }
    // Swapped in since: not ours to change, use or remove, whoever owns it.
    if (!made || fileId(dir.get()) != made)
        return Failure("another directory took its place");
    return std::pair(std::move(dir), userMask);
}

} // namespace

bool nameHolds(int dirFd, const char* name, int fd)
{
    struct stat named {};
    const std::optional<FileId> held = fileId(fd);
    return held && ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && idOf(named) == *held;
}

Failure checkNewDirectory(int dirFd)
{
    Failure taken("a directory that is not empty took its place");
    struct stat info {};
    if (::fstat(dirFd, &info) != 0)
        return errnoFailure("stat", OUTPUT_DIR, errno);
    // More links than "." and the parent's entry: it has subdirectories.
    if (info.st_nlink > 2)
        return taken;
    const DirHandle dir = readFromStart(dirFd);
    if (!dir)
        return errnoFailure("read", OUTPUT_DIR, errno);
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name != "." && name != "..")
            return taken;
    }
    return {};
}

Result<UniqueFd> createUnnamedFile(int dirFd, const char* fallbackName)
{
#ifdef O_TMPFILE
    UniqueFd unnamed(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (unnamed.valid())
        return unnamed;
    // Only where the system or the file system has no such files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errnoFailure("create a file in", OUTPUT_DIR, errno);
#endif
    UniqueFd named(::openat(dirFd, fallbackName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.valid())
        return errnoFailure("open", std::string(OUTPUT_DIR) + "/" + fallbackName, errno);
    if (nameHolds(dirFd, fallbackName, named.get()))
        ::unlinkat(dirFd, fallbackName, 0);
    return named;
}

Result<UniqueFd> makeOutputDir()
{
    Result<std::pair<UniqueFd, mode_t>> opened = makeAndOpen();
    if (!opened)
        return opened.failure();
    UniqueFd dir = std::move(opened.value().first);
    const mode_t userMask = opened.value().second;
    // Someone who can write here could have put their own directory in
    // place of ours before it was opened; the name is then theirs to keep.
    const Result<bool> own = hasOwnOwner(dir.get());
    if (!own) {
        removeHeldDirectory(dir.get());
        return own.failure();
    }
    if (!own.value())
        return Failure("a directory of another owner took its place");
    // A file system that keeps no modes may refuse; the directory then
    // stays private.
    (void)::fchmod(dir.get(), 0700 & ~userMask);
    // Also where the umask left the owner unable to read it.
    if (Failure failure = checkNewDirectory(dir.get())) {
        removeHeldDirectory(dir.get());
        return failure;
    }
    return dir;
}

void clearOutputDir(int frameDir)
{
    Failure failure;
    struct stat held {};
    if (!emptyDirectory(frameDir))
        failure = Failure("remove ./output: entries are left");
    else if (::fstat(frameDir, &held) != 0)
        failure = errnoFailure("stat", "./output", errno);
    // The name goes only while it leads to the directory that was emptied;
    // rmdir would refuse any other that is not empty.
    else if (held.st_nlink == 0)
        ; // removed by someone else: nothing is left
    else if (!nameHolds(AT_FDCWD, "./output", frameDir))
        failure = Failure("remove ./output: the name no longer leads to the frame directory");
    else if (::unlinkat(AT_FDCWD, "./output", AT_REMOVEDIR) != 0)
        failure = errnoFailure("remove", "./output", errno);
    check(failure, "cannot remove directory");
}

std::string dots(std::int64_t count)
{
    return count > 0 ? std::string(static_cast<size_t>(count), '.') : std::string();
}

std::optional<std::int64_t> parseDecimal64(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars takes "-" but not "+".
    std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

Iterations parseIterations(std::string_view text)
{
    constexpr std::int64_t MAX = 127;
    constexpr std::int64_t MIN = -128;
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);

    std::string quoted = "parse \"" + std::string(text) + "\": ";
    if (digits.empty())
        return {.value = 0, .failure = Failure(quoted + "invalid syntax")};
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return {.value = 0, .failure = Failure(quoted + "invalid syntax")};
        magnitude = magnitude * 10 + (c - '0');
        // Past 255 no 8-bit value can come of it, so the rest is not read.
        if (magnitude > 255)
            return {.value = negative ? MIN : MAX, .failure = Failure(quoted + "value out of range")};
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > MAX)
        return {.value = MAX, .failure = Failure(quoted + "value out of range")};
    if (value < MIN)
        return {.value = MIN, .failure = Failure(quoted + "value out of range")};
    return {.value = value, .failure = {}};
}
