#include "util.hpp"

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

void UniqueFd::reset(int fd)
{
    // Never retried after EINTR: the descriptor is gone by then, and a
    // second close could take one that another thread has just opened.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

void print(std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void check(const Failure& failure, std::string_view message)
{
    if (!failure)
        return;
    std::string line = failure.wrappedIn(message);
    line += '\n';
    print(line);
}

void setSignalDispositions()
{
    struct sigaction child {};
    if (::sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN)
        ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGXFSZ, SIG_IGN);
}

sigset_t changedSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGXFSZ);
    return signals;
}

Result<UniqueFd> makeOutputDir()
{
    if (::mkdir(OUTPUT_DIR, 0755) != 0)
        return Failure(systemReason(errno), errno);
    UniqueFd dir(::open(OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        // Made under a umask that shuts the owner out, say; rmdir still works.
        ::rmdir(OUTPUT_DIR);
        return Failure(systemReason(error), error);
    }
    // Someone who can write here could have put their own directory in
    // place of ours before it was opened.
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0)
        return Failure(systemReason(errno), errno);
    if (info.st_uid != ::geteuid())
        return Failure("another user's directory took its place");
    return dir;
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

std::optional<FileId> fileId(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return FileId{.device = info.st_dev, .inode = info.st_ino};
}

// A directory on the way down: its name in its parent, the parent it was
// entered from, and the entries in it that could not be removed.
struct Level {
    std::string name;
    std::optional<FileId> parent;
    // cppcheck-suppress unusedStructMember ; used through levels.back()
    std::set<std::string> leftOver;
};

// Bounds the memory a huge directory takes: it is read and emptied in
// batches of at most this many names.
constexpr size_t NAMES_PER_READ = 16384;

std::vector<std::string> readNames(int dirFd, const std::set<std::string>& leftOver)
{
    std::vector<std::string> names;
    // A descriptor of its own: closedir closes it, and the read starts afresh.
    UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid())
        return names;
    DirHandle dir(::fdopendir(own.get()));
    if (!dir)
        return names;
    (void)own.release();
    // Names are read before any removal, as readdir may skip entries of a
    // directory that changes under it.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name == "." || name == ".." || leftOver.contains(std::string(name)))
            continue;
        names.emplace_back(name);
        if (names.size() == NAMES_PER_READ)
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

// The parent of the current directory: through "..", unless the tree was
// moved meanwhile, then by walking down again from the root by name.
UniqueFd openParent(int currentFd, const std::optional<FileId>& expected, int rootFd,
                    const std::vector<Level>& levels)
{
    UniqueFd up(::openat(currentFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.valid() && expected && fileId(up.get()) == expected)
        return up;
    UniqueFd walked;
    int at = rootFd;
    for (const Level& level : levels) {
        walked = openSubdirectory(at, level.name.c_str());
        if (!walked.valid())
            return walked;
        at = walked.get();
    }
    if (!walked.valid() || !expected || fileId(walked.get()) != expected)
        return {};
    return walked;
}

// Depth first, holding only the directory being emptied and its parent
// on the way up, however deep the tree is. Entries that cannot be removed
// are passed over so that as much as possible goes.
void removeTree(int rootFd, const char* top)
{
    if (removeEntry(rootFd, top))
        return;
    UniqueFd current = openSubdirectory(rootFd, top);
    if (!current.valid())
        return;
    std::vector<Level> levels;
    levels.push_back({top, std::nullopt, {}});
    // Ends once the top has been emptied and removed, or the way back is lost.
    for (;;) {
        const std::vector<std::string> names = readNames(current.get(), levels.back().leftOver);
        UniqueFd child;
        for (const std::string& name : names) {
            if (removeEntry(current.get(), name.c_str()))
                continue;
            child = openSubdirectory(current.get(), name.c_str());
            if (child.valid()) {
                levels.push_back({name, fileId(current.get()), {}});
                break;
            }
            levels.back().leftOver.insert(name);
        }
        if (child.valid()) {
            current = std::move(child);
            continue;
        }
        // A batch may not have been the whole directory: read on.
        if (!names.empty())
            continue;
        const Level done = std::move(levels.back());
        levels.pop_back();
        if (levels.empty()) {
            ::unlinkat(rootFd, top, AT_REMOVEDIR);
            return;
        }
        current = openParent(current.get(), done.parent, rootFd, levels);
        if (!current.valid())
            return; // the tree moved out of reach; what is left is reported
        if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            levels.back().leftOver.insert(done.name);
    }
}

} // namespace

void clearOutputDir()
{
    const char* path = "./output";
    removeTree(AT_FDCWD, path);
    struct stat info {};
    Failure failure;
    if (::lstat(path, &info) == 0)
        failure = Failure("remove ./output: entries are left");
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
