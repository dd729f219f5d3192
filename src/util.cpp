#include "util.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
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

std::string frameName(std::int64_t number)
{
    std::string name(FRAME_PREFIX);
    name += std::to_string(number);
    name += FRAME_SUFFIX;
    return name;
}

std::string framePattern()
{
    std::string pattern = "./";
    pattern += OUTPUT_DIR;
    pattern += '/';
    pattern += FRAME_PREFIX;
    pattern += "%d";
    pattern += FRAME_SUFFIX;
    return pattern;
}

std::string framePath(std::string_view name)
{
    std::string path = OUTPUT_DIR;
    path += '/';
    path += name;
    return path;
}

namespace {

// Sets errno when it fails; allocates nothing, for the removal's sake.
bool lookAt(int fd, const char* name, struct stat& info)
{
    if (name != nullptr)
        return ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    // A directory that was never opened.
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    return ::fstat(fd, &info) == 0;
}

} // namespace

Result<struct stat> statusOf(int fd, std::string_view shownPath, const char* name)
{
    struct stat info {};
    if (!lookAt(fd, name, info))
        return errnoFailure("stat", shownPath, errno);
    return info;
}

std::optional<FileId> idOf(int fd, const char* name)
{
    struct stat info {};
    if (!lookAt(fd, name, info))
        return std::nullopt;
    return FileId::of(info);
}

bool removeIfStill(int dirFd, const char* name, const FileId& held, EntryKind kind)
{
    // Not by owner: file systems that map owners give ours another one.
    // What is removed after this look is what was there at the look, but
    // for a swap in between, which rmdir refuses unless it is empty.
    return idOf(dirFd, name) == held
        && ::unlinkat(dirFd, name, kind == EntryKind::Directory ? AT_REMOVEDIR : 0) == 0;
}

namespace {

bool isSelfOrParent(std::string_view name)
{
    return name == "." || name == "..";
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
// most `most` of them; none when it cannot be read.
std::optional<std::vector<std::string>> readNames(int dirFd, const std::set<std::string>& skipped, size_t most)
{
    const DirHandle dir = readFromStart(dirFd);
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    // Names are read before any removal, as readdir may skip entries of a
    // directory that changes under it.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (isSelfOrParent(name) || skipped.contains(std::string(name)))
            continue;
        names.emplace_back(name);
        if (names.size() == most)
            break;
    }
    return names;
}

// A file, a link (never followed) or an empty directory; tried as a
// directory even when it cannot be opened.
bool removeEntry(int dirFd, const char* name) noexcept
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
// subdirectories. Together they hold at most about `held` names, plus a
// small batch a level where the tree is deeper than that allows.
struct NameBudget {
    size_t perRead;
    size_t held;
    size_t fewestPerRead;

    [[nodiscard]] size_t batchSize(size_t holding) const
    {
        return std::clamp(held - std::min(holding, held), fewestPerRead, perRead);
    }
};

// Where memory runs short, the removal starts again with the next.
constexpr std::array<NameBudget, 3> NAME_BUDGETS = {{
    {.perRead = 16384, .held = 65536, .fewestPerRead = 64},
    {.perRead = 256, .held = 1024, .fewestPerRead = 8},
    {.perRead = 4, .held = 16, .fewestPerRead = 1},
}};

// The parent of the current directory: through "..", unless the tree was
// moved meanwhile, then by walking down again from the top by name.
UniqueFd openParent(int currentFd, const std::optional<FileId>& expected, int topFd,
                    const std::vector<Level>& levels)
{
    UniqueFd up(::openat(currentFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.valid() && expected && idOf(up.get()) == expected)
        return up;
    UniqueFd walked = duplicate(topFd);
    for (size_t i = 1; i < levels.size() && walked.valid(); ++i)
        walked = openSubdirectory(walked.get(), levels[i].name.c_str());
    if (!walked.valid() || !expected || idOf(walked.get()) != expected)
        return {};
    return walked;
}

// Depth first, holding only the directory being emptied and its parent on
// the way up, however deep the tree is. Entries that cannot be removed are
// passed over so that as much as possible goes. Returns whether the top
// directory was emptied.
bool emptyTree(int topFd, const NameBudget& budget)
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
            level.pending = {};
            // A batch may not have been the whole directory: read on.
            std::optional<std::vector<std::string>> names =
                readNames(current.get(), level.leftOver, budget.batchSize(held));
            // One below the top that cannot be read goes if it is empty.
            if (!names && levels.size() == 1)
                return false;
            level.pending = names ? std::move(*names) : std::vector<std::string>{};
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
        Level entered{.name = name, .parent = idOf(current.get()), .pending = {}, .next = 0, .leftOver = {}};
        levels.push_back(std::move(entered));
        current = std::move(child);
    }
}

// Needs no memory: the stream held since the directory was made is read
// from the start again after every pass that removed something, until one
// removes nothing. A subdirectory with entries stays, and so does a file
// the run still holds open on FUSE, which renames it anew at each removal.
bool emptyInPlace(DIR* dir) noexcept
{
    constexpr int MOST_PASSES = 64;
    for (int pass = 0; pass < MOST_PASSES; ++pass) {
        bool removedAny = false;
        bool leftAny = false;
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (isSelfOrParent(static_cast<const char*>(entry->d_name)))
                continue;
            const bool removed = removeEntry(::dirfd(dir), static_cast<const char*>(entry->d_name));
            removedAny = removedAny || removed;
            leftAny = leftAny || !removed;
        }
        if (!removedAny)
            return !leftAny;
    }
    return false;
}

// Out of memory, what went stays gone.
bool emptiedWithin(int topFd, const NameBudget& budget) noexcept
{
    try {
        return emptyTree(topFd, budget);
    } catch (const std::exception&) {
        return false;
    }
}

// Whatever is left, for want of memory or of a descriptor, is tried again
// with less.
bool emptiedWithAnyBudget(DIR* dir) noexcept
{
    const auto emptied = [dir](const NameBudget& budget) { return emptiedWithin(::dirfd(dir), budget); };
    return std::ranges::any_of(NAME_BUDGETS, emptied);
}

// What took the place of the directory just made, when it cannot be opened:
// looked up again only to say so. A link to a directory gives ELOOP on some
// systems and ENOTDIR on others.
Failure openFailure(int error)
{
    struct stat info {};
    if (!lookAt(AT_FDCWD, OUTPUT_DIR, info) || S_ISDIR(info.st_mode))
        return Failure(systemReason(error), error);
    return Failure(S_ISLNK(info.st_mode) ? "a link took its place" : "a file took its place", error);
}

// Interrupt, quit, hang-up and termination wait while this lives, and take
// effect as it goes.
class HeldSignals {
public:
    HeldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            sigaddset(&held, signal);
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
    }
    ~HeldSignals()
    {
        if (blocked_)
            (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    HeldSignals(HeldSignals&&) = delete;
    HeldSignals& operator=(HeldSignals&&) = delete;

private:
    sigset_t previous_ {};
    bool blocked_ = false;
};

// Made by name, and looked at while the name leads to it.
Result<PrivateFile> createNamed(int dirFd, const char* name)
{
    const std::string path = framePath(name);
    UniqueFd named(::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.valid())
        return errnoFailure("open", path, errno);
    const Result<struct stat> made = statusOf(named.get(), path);
    if (!made) {
        // Nobody else can write in the run's directory yet: what the name
        // leads to is the file just made, which goes with the failure.
        if (const std::optional<FileId> atName = idOf(dirFd, name))
            (void)OwnName(dirFd, name, *atName).remove();
        return made.failure();
    }
    OwnName own(dirFd, name, FileId::of(made.value()));
    return PrivateFile{.fd = std::move(named), .made = made.value(), .name = std::move(own)};
}

// A file made here by this run gets the owner that this user's files get
// on this file system, whatever mapping it does; a directory of another
// user put in place of ours has another. That owner, when it has it.
Result<std::optional<uid_t>> ownOwner(int dirFd)
{
    const Result<PrivateFile> probe = createPrivateFile(dirFd, OWNER_PROBE, PrivateUse::LookedAt);
    if (!probe)
        return probe.failure();
    const Result<struct stat> directory = statusOf(dirFd, OUTPUT_DIR);
    if (!directory)
        return directory.failure();
    const uid_t owner = probe.value().made.st_uid;
    return directory.value().st_uid == owner ? std::optional(owner) : std::nullopt;
}

// As the removal reads it: on a descriptor of its own.
Failure checkUsable(int dirFd)
{
    if (!UniqueFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid())
        return errnoFailure("read", OUTPUT_DIR, errno);
    // Else every frame would fail, and the encoder would still be run.
    if (::faccessat(dirFd, ".", W_OK, AT_EACCESS) != 0)
        return errnoFailure("write into", OUTPUT_DIR, errno);
    return {};
}

std::atomic<FrameDirectory*> newestOwned{nullptr};

} // namespace

FrameDirectory::FrameDirectory() noexcept
{
    newestOwned = this;
}

FrameDirectory::FrameDirectory(FrameDirectory&& other) noexcept
    : made_(std::exchange(other.made_, std::nullopt)),
      stream_(std::move(other.stream_)),
      reserve_(std::move(other.reserve_)),
      proved_(std::exchange(other.proved_, false)),
      owner_(other.owner_)
{
    newestOwned = this;
}

FrameDirectory::~FrameDirectory()
{
    FrameDirectory* self = this;
    newestOwned.compare_exchange_strong(self, nullptr);
    takeAway(true);
}

void FrameDirectory::takeAwayOwned() noexcept
{
    if (FrameDirectory* owned = newestOwned.exchange(nullptr))
        owned->takeAway(false);
}

void FrameDirectory::takeAway(bool mayAllocate) noexcept
{
    if (proved_)
        clear(mayAllocate);
    else if (const std::optional<FileId> made = std::exchange(made_, std::nullopt))
        // rmdir refuses it if anything was put in it.
        (void)removeIfStill(AT_FDCWD, OUTPUT_DIR, *made, EntryKind::Directory);
}

int FrameDirectory::fd() const
{
    return stream_ ? ::dirfd(stream_.get()) : -1;
}

Failure FrameDirectory::open()
{
    UniqueFd dir(::open(OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return openFailure(errno);
    // Swapped in since: not ours to change, use or remove, whoever owns it.
    if (!made_ || idOf(dir.get()) != made_) {
        made_.reset();
        return Failure("another directory took its place");
    }
    stream_.reset(::fdopendir(dir.get()));
    if (!stream_)
        return errnoFailure("open", OUTPUT_DIR, errno);
    (void)dir.release();
    return {};
}

Failure FrameDirectory::prove(mode_t userMask)
{
    // Someone who can write here could have put their own directory in
    // place of ours before it was opened; the name is then theirs to keep.
    const int dirFd = fd();
    if (dirFd < 0)
        return errnoFailure("open", OUTPUT_DIR, EBADF);
    const Result<std::optional<uid_t>> own = ownOwner(dirFd);
    if (!own && own.failure().error() == EEXIST)
        return Failure("a directory that is not empty took its place");
    if (!own)
        return own.failure();
    const std::optional<uid_t> proved = own.value();
    if (!proved) {
        made_.reset();
        return Failure("a directory of another owner took its place");
    }
    if (Failure failure = checkNewDirectory(stream_.get()))
        return failure;
    // A file system that keeps no modes may refuse; the directory then
    // stays private.
    (void)::fchmod(dirFd, 0700 & ~userMask);
    // The umask may leave the owner unable to read, enter or write it.
    if (Failure failure = checkUsable(dirFd))
        return failure;
    owner_ = *proved;
    proved_ = true;
    return {};
}

Failure checkNewDirectory(DIR* dir)
{
    Failure taken("a directory that is not empty took its place");
    const Result<struct stat> info = statusOf(::dirfd(dir), OUTPUT_DIR);
    if (!info)
        return info.failure();
    // More links than "." and the parent's entry: it has subdirectories.
    if (info.value().st_nlink > 2)
        return taken;
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isSelfOrParent(static_cast<const char*>(entry->d_name)))
            return taken;
    }
    return {};
}

bool OwnName::remove()
{
    // Kept when it fails, so that going tries once more.
    if (!made_ || !removeIfStill(dirFd_, name_, *made_, EntryKind::File))
        return false;
    made_.reset();
    return true;
}

Result<PrivateFile> createPrivateFile(int dirFd, const char* fallbackName, PrivateUse use)
{
#ifdef O_TMPFILE
    UniqueFd unnamed(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (unnamed.valid()) {
        const Result<struct stat> made = statusOf(unnamed.get(), framePath(fallbackName));
        if (!made)
            return made.failure();
        return PrivateFile{.fd = std::move(unnamed), .made = made.value(), .name = {}};
    }
    // Only where the system or the file system has no such files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errnoFailure("create a file in", OUTPUT_DIR, errno);
#endif
    const HeldSignals held;
    Result<PrivateFile> file = createNamed(dirFd, fallbackName);
    if (!file)
        return file;
    if (!file.value().name.remove())
        return errnoFailure("remove", framePath(fallbackName), errno);
    struct stat unnamedNow {};
    if (use == PrivateUse::LookedAt || lookAt(file.value().fd.get(), nullptr, unnamedNow))
        return file;
    // Its bytes went with its name: made again, it keeps the name.
    return createNamed(dirFd, fallbackName);
}

Result<FrameDirectory> makeOutputDir()
{
    // Made 0700 whatever the umask, so that it can be opened and proved
    // ours before anyone else can enter it; the umask applies once it is.
    const mode_t userMask = ::umask(077);
    const int madeError = ::mkdir(OUTPUT_DIR, 0700) == 0 ? 0 : errno;
    ::umask(userMask);
    if (madeError != 0)
        return Failure(systemReason(madeError), madeError);
    // Every way out from here takes it away again.
    FrameDirectory frameDir;
    frameDir.made_ = idOf(AT_FDCWD, OUTPUT_DIR);
    if (Failure failure = frameDir.open())
        return failure;
    if (Failure failure = frameDir.prove(userMask))
        return failure;
    // Taken from the frames' share only, and none where memory is short
    // already. NOLINTNEXTLINE(cppcoreguidelines-owning-memory): make_unique throws
    frameDir.reserve_.reset(new (std::nothrow) FrameDirectory::Reserve);
    return frameDir;
}

bool FrameDirectory::emptyHeld(bool mayAllocate) noexcept
{
    DIR* dir = stream_.get();
    if (mayAllocate && emptiedWithAnyBudget(dir))
        return true;
    if (mayAllocate) {
        reserve_.reset();
        if (emptiedWithin(::dirfd(dir), NAME_BUDGETS.back()))
            return true;
    }
    return emptyInPlace(dir);
}

void clearOutputDir(FrameDirectory& frameDir) noexcept
{
    if (frameDir.proved_)
        frameDir.clear(true);
}

void FrameDirectory::clear(bool mayAllocate) noexcept
{
    // Still claimed while it is emptied, so that a run ended meanwhile
    // without unwinding takes it away all the same.
    const std::optional<FileId> held = made_;
    // The name goes only while it leads to the directory that was emptied;
    // one removed by someone else leaves nothing behind.
    const bool emptied = held && emptyHeld(mayAllocate);
    struct stat info {};
    const bool lookedAt = lookAt(fd(), nullptr, info);
    const int lookError = lookedAt ? 0 : errno;
    const bool removed = emptied && lookedAt
        && (info.st_nlink == 0 || removeIfStill(AT_FDCWD, OUTPUT_DIR, *held, EntryKind::Directory));
    proved_ = false;
    made_.reset();
    // Where a directory that is gone cannot be looked at by its handle
    // (FUSE), its name being gone too is what tells.
    struct stat named {};
    const bool goneAltogether = lookError == ENOENT && !lookAt(AT_FDCWD, OUTPUT_DIR, named) && errno == ENOENT;
    if (!removed && !goneAltogether)
        print("cannot remove directory\n");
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
