#include "util.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string Failure::wrappedIn(std::string_view format) const
{
    std::string text(format);
    if (auto at = text.find("%w"); at != std::string::npos)
        text.replace(at, 2, message());
    return text;
}

Failure errnoFailure(std::string_view operation, std::string_view path, int error)
{
    std::string reason = std::strerror(error);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += reason;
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

Failure makeOutputDir()
{
    if (::mkdir(OUTPUT_DIR, 0755) != 0)
        return errnoFailure("mkdir", OUTPUT_DIR, errno);
    return {};
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::vector<std::string> entryNames(DIR* dir)
{
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

// Depth first; links are removed as links. Entries that cannot be removed
// are passed over so that as much as possible goes.
void removeTree(int parentFd, const char* name)
{
    if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT)
        return;
    // O_NOFOLLOW: a directory swapped for a link after the unlink failed
    // must not lead the removal outside the tree.
    UniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return;
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir)
        return;
    (void)fd.release();
    // Names are read in full before any removal, as readdir may skip
    // entries of a directory that changes under it.
    for (const std::string& entry : entryNames(dir.get()))
        removeTree(::dirfd(dir.get()), entry.c_str());
    dir.reset();
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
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
        return {0, Failure(quoted + "invalid syntax")};
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return {0, Failure(quoted + "invalid syntax")};
        magnitude = magnitude * 10 + (c - '0');
        // Past 255 no 8-bit value can come of it, so the rest is not read.
        if (magnitude > 255)
            return {negative ? MIN : MAX, Failure(quoted + "value out of range")};
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > MAX)
        return {MAX, Failure(quoted + "value out of range")};
    if (value < MIN)
        return {MIN, Failure(quoted + "value out of range")};
    return {value, {}};
}
