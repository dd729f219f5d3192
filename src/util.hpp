#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr const char* OUTPUT_DIR = "output";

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

// Creates the frame directory, 0700 under the umask, and opens it, never
// through a link, so that frames go into the directory this run made even
// if the name is swapped later. The failure's error() is EEXIST when an
// entry was already there. A run that fails after making the directory
// takes it away again, while the name is still that empty directory.
Result<UniqueFd> makeOutputDir();

// A private file in dirFd that no name leads to: unnamed where the system
// can make one, else made as fallbackName and unlinked at once.
Result<UniqueFd> createUnnamedFile(int dirFd, const char* fallbackName);

// Whether `name` in dirFd, not followed if a link, is the very file that fd
// holds: checked before a name is removed, as it may have been swapped.
bool nameHolds(int dirFd, const char* name, int fd);

// Success when the opened directory is as a fresh mkdir leaves it: no
// entries and no subdirectories.
Failure checkNewDirectory(int dirFd);

// Empties the held frame directory without following a link, at any depth
// and width, with a few descriptors and no recursion, then removes the name
// ./output while it still is that directory.
void clearOutputDir(int frameDir);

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
