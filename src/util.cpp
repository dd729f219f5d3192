// The house's common ground, in the header's sections and order: failures
// and descriptors, parsing, printing, the frame directory, its removal,
// private files and the held signals. Calls only the system and the
// standard library.
#include "util.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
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

// ---- Failures and descriptors ----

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

// A stream on the directory fd, which then owns it; none, and fd still
// fd's own, where one cannot be had.
DirHandle streamOf(UniqueFd& fd) noexcept
{
    DirHandle stream(fd.valid() ? ::fdopendir(fd.get()) : nullptr);
    if (stream)
        (void)fd.release();
    return stream;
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

// ---- Parsing ----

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

// ---- Printing ----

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

std::string dots(std::int64_t count)
{
    return count > 0 ? std::string(static_cast<size_t>(count), '.') : std::string();
}

// ---- The frame directory ----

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

// The next entry, or null at the end and where the read failed: errno
// tells them apart, 0 at the end.
const dirent* readEntry(DIR* dir)
{
    errno = 0;
    return ::readdir(dir);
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
    while (const dirent* entry = readEntry(dir)) {
        if (!isSelfOrParent(static_cast<const char*>(entry->d_name)))
            return taken;
    }
    if (errno != 0)
        return errnoFailure("read", OUTPUT_DIR, errno);
    return {};
}

FrameDirectory::FrameDirectory() noexcept
{
    newestOwned = this;
}

FrameDirectory::~FrameDirectory()
{
    // Registered until it is gone, so that a run ended while it is emptied
    // still takes it away.
    takeAway(RemovalRung::ManyNames);
    FrameDirectory* self = this;
    newestOwned.compare_exchange_strong(self, nullptr);
}

void FrameDirectory::takeAwayOwned() noexcept
{
    if (FrameDirectory* owned = newestOwned.exchange(nullptr))
        owned->takeAway(RemovalRung::WithoutMemory);
}

void FrameDirectory::takeAway(RemovalRung first) noexcept
{
    if (state_ == State::Made) {
        state_ = State::Gone;
        // rmdir refuses it if anything was put in it.
        (void)removeIfStill(AT_FDCWD, OUTPUT_DIR, made_, EntryKind::Directory);
    } else {
        (void)clearFrom(first, RemovalRung::WithoutMemory);
    }
}

int FrameDirectory::fd() const
{
    return stream_ ? ::dirfd(stream_.get()) : -1;
}

Failure FrameDirectory::make()
{
    // Made 0700 whatever the umask, so that it can be opened and proved
    // ours before anyone else can enter it; the umask applies once it is.
    const mode_t userMask = ::umask(077);
    const int madeError = ::mkdir(OUTPUT_DIR, 0700) == 0 ? 0 : errno;
    ::umask(userMask);
    if (madeError != 0)
        return Failure(systemReason(madeError), madeError);
    // Every way out from here takes it away again.
    if (const std::optional<FileId> made = idOf(AT_FDCWD, OUTPUT_DIR)) {
        made_ = *made;
        state_ = State::Made;
    }
    if (Failure failure = open())
        return failure;
    if (Failure failure = prove(userMask))
        return failure;
    // Taken from the frames' share only, and none where memory is short
    // already. NOLINTNEXTLINE(cppcoreguidelines-owning-memory): make_unique throws
    reserve_.reset(new (std::nothrow) Reserve);
    return {};
}

Failure FrameDirectory::open()
{
    UniqueFd dir(::open(OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return openFailure(errno);
    // Swapped in since: not ours to change, use or remove, whoever owns it.
    if (state_ != State::Made || idOf(dir.get()) != made_) {
        state_ = State::Gone;
        return Failure("another directory took its place");
    }
    stream_ = streamOf(dir);
    if (!stream_)
        return errnoFailure("open", OUTPUT_DIR, errno);
    return {};
}

Failure FrameDirectory::prove(mode_t userMask)
{
    // Someone who can write here could have put their own directory in
    // place of ours before it was opened; the name is then theirs to keep.
    const int dirFd = fd();
    const Result<std::optional<uid_t>> own = ownOwner(dirFd);
    if (!own && own.failure().error() == EEXIST)
        return Failure("a directory that is not empty took its place");
    if (!own)
        return own.failure();
    const std::optional<uid_t> newFilesOwner = own.value();
    if (!newFilesOwner) {
        state_ = State::Gone;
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
    owner_ = *newFilesOwner;
    state_ = State::Proved;
    return {};
}

namespace {

// Only one thread ends the run so; any other waits here for it to.
std::atomic_flag stopping;

} // namespace

void stopWithoutUnwinding(void (*waitForTheEncoder)() noexcept) noexcept
{
    if (stopping.test_and_set()) {
        for (;;)
            ::pause();
    }
    waitForTheEncoder();
    FrameDirectory::takeAwayOwned();
    print(UNEXPECTED_FAILURE);
    std::_Exit(0);
}

// ---- Its removal ----

namespace {

// The directory's entries from the first, on a descriptor of its own, so
// that closedir closes it and the held one keeps its place. Null, with
// errno set, when it cannot be read.
DirHandle readFromStart(int dirFd)
{
    UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return streamOf(own);
}

// The directory's entries but "." and "..", and those in `skipped`, at
// most `most` of them; none when it cannot be read, or a read fails.
std::optional<std::vector<std::string>> readNames(int dirFd, const std::set<std::string>& skipped, size_t most)
{
    const DirHandle dir = readFromStart(dirFd);
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    // Names are read before any removal, as readdir may skip entries of a
    // directory that changes under it.
    while (const dirent* entry = readEntry(dir.get())) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (isSelfOrParent(name) || skipped.contains(std::string(name)))
            continue;
        names.emplace_back(name);
        if (names.size() == most)
            return names;
    }
    if (errno != 0)
        return std::nullopt;
    return names;
}

// A file, a link (never followed) or an empty directory; tried as a
// directory even when it cannot be opened.
enum class Removed : std::uint8_t { Nothing, File, Directory };

Removed removeEntryOfAnyKind(int dirFd, const char* name) noexcept
{
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return Removed::File;
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return Removed::Directory;
    return Removed::Nothing;
}

bool removeEntry(int dirFd, const char* name) noexcept
{
    return removeEntryOfAnyKind(dirFd, name) != Removed::Nothing;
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

constexpr NameBudget MANY_NAMES = {.perRead = 16384, .held = 65536, .fewestPerRead = 64};
constexpr NameBudget FEWER_NAMES = {.perRead = 256, .held = 1024, .fewestPerRead = 8};
constexpr NameBudget FEWEST_NAMES = {.perRead = 4, .held = 16, .fewestPerRead = 1};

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
// directory was emptied; a read that fails is never taken for its end.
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
            // One below the top that cannot be read goes if it is empty,
            // and stays, as one left over, if it is not.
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

// Out of memory, what went stays gone.
bool emptiedWithin(int topFd, const NameBudget& budget) noexcept
{
    try {
        return emptyTree(topFd, budget);
    } catch (const std::exception&) {
        return false;
    }
}

// What one read of a directory removed and left.
struct Sweep {
    bool removedAny = false;
    bool removedDirectory = false;
    bool leftAny = false;
    bool readFailed = false;
};
using EntryName = std::array<char, NAME_MAX + 1>;

// Copies an entry's name to `into`, if it fits.
bool takeName(const char* name, EntryName& into) noexcept
{
    const size_t length = std::strlen(name);
    if (length >= into.size())
        return false;
    std::memcpy(into.data(), name, length + 1);
    return true;
}

enum class SweepDepth : std::uint8_t { ThisDirectory, AndOneBelow };

Sweep sweep(DIR* dir, EntryName& staying, SweepDepth depth = SweepDepth::AndOneBelow) noexcept;

// Empties the subdirectory `name` of what can go without going further
// down, so that a row of subdirectories holding files goes in one read of
// their parent, not one way down each.
void emptyOneBelow(int dirFd, const char* name) noexcept
{
    UniqueFd child = openSubdirectory(dirFd, name);
    const DirHandle entered = streamOf(child);
    if (!entered)
        return;
    EntryName ignored{};
    (void)sweep(entered.get(), ignored, SweepDepth::ThisDirectory);
}

Sweep sweep(DIR* dir, EntryName& staying, SweepDepth depth) noexcept
{
    Sweep swept;
    staying[0] = '\0';
    const int dirFd = ::dirfd(dir);
    if (dirFd < 0) {
        swept.readFailed = true;
        return swept;
    }
    ::rewinddir(dir);
    while (const dirent* entry = readEntry(dir)) {
        const char* name = static_cast<const char*>(entry->d_name);
        if (isSelfOrParent(name))
            continue;
        Removed removed = removeEntryOfAnyKind(dirFd, name);
        if (removed == Removed::Nothing && depth == SweepDepth::AndOneBelow && (errno == ENOTEMPTY || errno == EEXIST)) {
            emptyOneBelow(dirFd, name);
            removed = removeEntryOfAnyKind(dirFd, name);
        }
        swept.removedAny = swept.removedAny || removed != Removed::Nothing;
        swept.removedDirectory = swept.removedDirectory || removed == Removed::Directory;
        if (removed != Removed::Nothing)
            continue;
        swept.leftAny = true;
        if (staying[0] == '\0')
            (void)takeName(name, staying);
    }
    swept.readFailed = errno != 0;
    return swept;
}

// The entry after the `passed` ones that stayed in the last sweep of dir.
bool nextStaying(DIR* dir, size_t passed, EntryName& staying) noexcept
{
    ::rewinddir(dir);
    while (const dirent* entry = readEntry(dir)) {
        const char* name = static_cast<const char*>(entry->d_name);
        if (!isSelfOrParent(name) && passed-- == 0)
            return takeName(name, staying);
    }
    return false;
}

// One way down from the top, sweeping each directory on it: through the
// first directory that stays, or the next where one cannot be entered, so
// that one shut to the run cannot hide the others.
struct Descent {
    // What every sweep on the way removed, and whether a read failed;
    // whether anything was left, at the top.
    Sweep along;
    // Where the way ended in a directory it left empty, the next way down
    // removes that directory.
    bool emptiedDeepest = false;
};

Descent descend(DIR* top, EntryName& staying) noexcept
{
    Sweep swept = sweep(top, staying);
    Descent way{.along = swept, .emptiedDeepest = false};
    DirHandle below;
    DIR* current = top;
    size_t passed = 0;
    while (staying[0] != '\0') {
        const int currentFd = ::dirfd(current);
        if (currentFd < 0)
            break;
        UniqueFd child = openSubdirectory(currentFd, staying.data());
        DirHandle entered = streamOf(child);
        if (!entered) {
            if (!nextStaying(current, ++passed, staying))
                break;
            continue;
        }
        below = std::move(entered);
        current = below.get();
        passed = 0;
        swept = sweep(current, staying);
        way.along.removedAny = way.along.removedAny || swept.removedAny;
        way.along.removedDirectory = way.along.removedDirectory || swept.removedDirectory;
        way.along.readFailed = way.along.readFailed || swept.readFailed;
        way.emptiedDeepest = !swept.leftAny && !swept.readFailed;
    }
    return way;
}

// Needs no memory but one stream below the top at a time (the reserve's,
// once freed). Each round goes down from the held stream again and again
// while each way down removes a directory emptied by the one before, so
// that a chain or a row of subdirectories goes within one round; rounds go
// on until one removes nothing. A file the run still holds open on FUSE,
// which renames it anew at each removal, is why the rounds end.
bool emptyInPlace(DIR* top) noexcept
{
    constexpr int MOST_ROUNDS = 64;
    EntryName staying{};
    for (int round = 0; round < MOST_ROUNDS; ++round) {
        Descent way = descend(top, staying);
        bool removedAny = way.along.removedAny;
        while (way.emptiedDeepest) {
            way = descend(top, staying);
            removedAny = removedAny || way.along.removedAny;
            if (!way.along.removedDirectory)
                break;
        }
        if (!removedAny && !way.along.readFailed)
            return !way.along.leftAny;
    }
    return false;
}

// How many names lead to the held directory: 0 once it is removed, none
// when it cannot be looked at. FUSE cannot look at a removed directory by
// its handle; its name being gone too then tells that it has none.
std::optional<nlink_t> namesLeft(int fd) noexcept
{
    struct stat held {};
    if (lookAt(fd, nullptr, held))
        return held.st_nlink;
    struct stat named {};
    if (errno == ENOENT && !lookAt(AT_FDCWD, OUTPUT_DIR, named) && errno == ENOENT)
        return 0;
    return std::nullopt;
}

constexpr std::array<RemovalRung, 5> LADDER = {RemovalRung::ManyNames, RemovalRung::FewerNames,
                                               RemovalRung::FewestNames, RemovalRung::ReserveFreed,
                                               RemovalRung::WithoutMemory};

} // namespace

bool FrameDirectory::emptiedOn(RemovalRung rung) noexcept
{
    switch (rung) {
    case RemovalRung::ManyNames:
        return emptiedWithin(fd(), MANY_NAMES);
    case RemovalRung::FewerNames:
        return emptiedWithin(fd(), FEWER_NAMES);
    case RemovalRung::FewestNames:
        return emptiedWithin(fd(), FEWEST_NAMES);
    case RemovalRung::ReserveFreed:
        reserve_.reset();
        return emptiedWithin(fd(), FEWEST_NAMES);
    case RemovalRung::WithoutMemory:
        // Freeing takes no memory, and gives the pass its stream below the top.
        reserve_.reset();
        return emptyInPlace(stream_.get());
    }
    return false;
}

std::optional<RemovalRung> FrameDirectory::clearFrom(RemovalRung first, RemovalRung last) noexcept
{
    if (state_ != State::Proved && state_ != State::BeingEmptied)
        return std::nullopt;
    // Still claimed while it is emptied, so that a run ended meanwhile
    // without unwinding takes it away all the same.
    state_ = State::BeingEmptied;
    const auto emptying = std::ranges::find_if(
        LADDER, [&](RemovalRung rung) { return rung >= first && rung <= last && emptiedOn(rung); });
    removeName();
    state_ = State::Gone;
    return emptying != LADDER.end() ? std::optional(*emptying) : std::nullopt;
}

void FrameDirectory::removeName() noexcept
{
    // The name goes only while it leads to the directory held; rmdir
    // refuses it while anything is left in it. One with no name left was
    // removed, by the emptying or by someone else, and leaves nothing.
    const std::optional<nlink_t> names = namesLeft(fd());
    const bool removed = names == 0 || (names && removeIfStill(AT_FDCWD, OUTPUT_DIR, made_, EntryKind::Directory));
    if (!removed)
        print("cannot remove directory\n");
}

void clearOutputDir(FrameDirectory& frameDir) noexcept
{
    (void)frameDir.clearFrom(LADDER.front(), LADDER.back());
}

// ---- Private files and the held signals ----

namespace {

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

// Written once at start, before any thread.
bool fileSizeSignalInheritedIgnored = false;

} // namespace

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
