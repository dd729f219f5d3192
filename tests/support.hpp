#pragma once

#include <optional>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes the directory the working directory for the object's lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& directory);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string previous_;
};

// Sends this process's standard output to a file until text() is called.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();

private:
    TempDir dir_;
    int saved_ = -1;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Bytes 1 to 255 repeated, so that any zero byte in a copy is damage.
std::string nonZeroBytes(size_t size);

enum class StdoutKind { File, BrokenPipe };

struct RunOptions {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::string workDir;
    std::vector<std::pair<std::string, std::optional<std::string>>> env; // nullopt unsets
    std::optional<rlim_t> fileSizeLimit;
    bool ignoreFileSizeSignal = false;
    bool ignoreBrokenPipe = false;
    StdoutKind stdoutKind = StdoutKind::File;
};

struct RunResult {
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;
    std::string out;
};

RunResult runProgram(const RunOptions& options);

// Runs the built tool in workDir with the given arguments and PATH.
RunResult runTool(const std::string& workDir, const std::vector<std::string>& arguments,
                  const std::string& path, RunOptions extra = {});

// A directory holding the fake encoder as "ffmpeg".
std::string makeFakeEncoderDir(const TempDir& dir);

std::vector<std::string> splitLines(const std::string& text);
