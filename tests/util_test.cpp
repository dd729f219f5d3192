#include "support.hpp"
#include "util.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Dots, OneFullStopPerCount)
{
    EXPECT_EQ(dots(-1), "");
    EXPECT_EQ(dots(0), "");
    EXPECT_EQ(dots(1), ".");
    EXPECT_EQ(dots(5), ".....");
}

TEST(Check, PrintsOnlyAFailureWithItsCauseInPlace)
{
    StdoutCapture out;
    check(Failure(), "never printed: %w");
    check(errnoFailure("open", "photo.jpeg", ENOENT), "failed to open source file: %w");
    check(Failure("cause"), "no placeholder");
    EXPECT_EQ(out.text(),
              "failed to open source file: open photo.jpeg: no such file or directory\n"
              "no placeholder\n");
}

class ClearOutputDir : public testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
};

TEST_F(ClearOutputDir, RemovesANestedTreeButNotWhatALinkPointsAt)
{
    const std::string outside = dir / "keep";
    fs::create_directories(outside + "/inner");
    writeFile(outside + "/inner/precious", "user data");
    fs::create_directories("output/a/b/c");
    writeFile("output/img_glitched_1.jpeg", "frame");
    writeFile("output/a/b/c/deep", "deep");
    writeFile("output/a/readonly", "x", 0444);
    fs::create_directory_symlink(outside, "output/link-to-dir");
    fs::create_directory_symlink(outside, "output/a/b/link-to-dir");
    fs::create_symlink("nowhere", "output/dangling");

    StdoutCapture out;
    clearOutputDir();
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(exists("output"));
    EXPECT_EQ(readFile(outside + "/inner/precious"), "user data");
}

TEST_F(ClearOutputDir, TakesALinkNamedOutputAndLeavesItsTarget)
{
    fs::create_directories("target");
    writeFile("target/precious", "user data");
    fs::create_directory_symlink("target", "output");

    clearOutputDir();
    EXPECT_FALSE(exists("output"));
    EXPECT_EQ(readFile("target/precious"), "user data");
}

TEST_F(ClearOutputDir, MissingDirectoryIsSilentSuccess)
{
    StdoutCapture out;
    clearOutputDir();
    EXPECT_EQ(out.text(), "");
}

// Permissions do not stop root, so as root the removal runs in a child that
// has given up its privileges.
TEST_F(ClearOutputDir, ReportsADirectoryItCannotRemove)
{
    fs::permissions(dir.path(), fs::perms::all);
    const std::string printed = dir / "printed";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        fs::create_directories("output/locked");
        writeFile("output/locked/frame", "x");
        writeFile("output/removable", "x");
        fs::permissions("output/locked", fs::perms::owner_read | fs::perms::owner_exec);
        int out = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(out, STDOUT_FILENO);
        clearOutputDir();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(printed), "cannot remove directory\n");
    EXPECT_TRUE(exists("output/locked/frame"));
    EXPECT_FALSE(exists("output/removable")) << "the removal stopped at the first failure";
    fs::permissions("output/locked", fs::perms::owner_all);
}

TEST(MakeOutputDir, ReportsAnExistingEntry)
{
    TempDir dir;
    ScopedCwd cwd(dir.path());
    Result<UniqueFd> made = makeOutputDir();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.value().valid());
    EXPECT_TRUE(fs::is_directory("output"));
    EXPECT_EQ((fs::status("output").permissions() & fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(makeOutputDir().failure().error(), EEXIST);
}

} // namespace
