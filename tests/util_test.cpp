// util's pieces on their own: printing, descriptors, the frame directory
// as it is made, and its removal rung by rung, with no memory too. Calls
// support and util.
#include "support.hpp"
#include "util.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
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

// A number that nothing has open, so that closing it fails with EBADF.
int unopenedDescriptor()
{
    const int fd = ::dup(STDIN_FILENO);
    ::close(fd);
    return fd;
}

TEST(UniqueFd, ClosingLeavesErrnoAsItWas)
{
    {
        const UniqueFd held(unopenedDescriptor());
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT) << systemReason(errno);
    UniqueFd replaced(unopenedDescriptor());
    errno = EACCES;
    replaced.reset(-1);
    EXPECT_EQ(errno, EACCES) << systemReason(errno);
}

TEST(UniqueFd, CloseReportsTheErrnoOfAFailedClose)
{
    UniqueFd held(unopenedDescriptor());
    EXPECT_EQ(held.close(), EBADF);
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(held.close(), 0) << "nothing is left to close";
}

constexpr int NO_ADDRESS_SPACE_LIMIT = 3;

// For a child: limits its address space to about what it uses and spends
// the rest. 0 when done, 2 where the limit cannot be set, or
// NO_ADDRESS_SPACE_LIMIT where it is taken but not applied (an emulator).
int spendAllMemory()
{
    std::array<char, 64> statm{};
    const UniqueFd sizes(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (::read(sizes.get(), statm.data(), statm.size() - 1) <= 0)
        return 2;
    const rlim_t inUse = std::strtoull(statm.data(), nullptr, 10) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::min(inUse + (rlim_t{1} << 20), limit.rlim_max);
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    if (::mmap(nullptr, size_t{8} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED)
        return NO_ADDRESS_SPACE_LIMIT;
    // Volatile, so that the compiler cannot drop allocations never used.
    void* volatile held = nullptr;
    for (const size_t size : {size_t{65536}, size_t{4096}, size_t{64}, size_t{1}}) {
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): held until the child exits
        do
            held = std::malloc(size);
        while (held != nullptr);
    }
    return 0;
}

// Runs body in a child once it has spent all its memory; the child exits
// with NO_ADDRESS_SPACE_LIMIT where that cannot be done.
RunResult runWithNoMemoryLeft(const std::function<int()>& body)
{
    return runInChild([&body] {
        const int status = spendAllMemory();
        return status != 0 ? status : body();
    });
}

class RemoveIfStill : public InScratchDir {};

// A name goes only while it leads to the very file held: another file
// system's file with the same inode number is another file.
TEST_F(RemoveIfStill, TakesOnlyTheFileHeld)
{
    struct Case {
        const char* held;
        EntryKind kind;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a file", EntryKind::File, [] { writeFile("entry", "x"); }},
        {"a directory", EntryKind::Directory, [] { fs::create_directory("entry"); }},
    };
    for (const Case& c : cases) {
        c.make();
        const std::optional<FileId> held = idOf(AT_FDCWD, "entry");
        ASSERT_TRUE(held) << c.held;
        const FileId sameNumberElsewhere{.device = held->device + 1, .inode = held->inode};
        const FileId otherNumberHere{.device = held->device, .inode = held->inode + 1};
        EXPECT_FALSE(removeIfStill(AT_FDCWD, "entry", sameNumberElsewhere, c.kind)) << c.held;
        EXPECT_FALSE(removeIfStill(AT_FDCWD, "entry", otherNumberHere, c.kind)) << c.held;
        EXPECT_TRUE(exists("entry")) << c.held;
        EXPECT_TRUE(removeIfStill(AT_FDCWD, "entry", *held, c.kind)) << c.held;
        EXPECT_FALSE(exists("entry")) << c.held;
    }
}

class ClearOutputDir : public InScratchDir {
protected:
    static std::string printedByClearing(FrameDirectory& frameDir)
    {
        StdoutCapture out;
        clearOutputDir(frameDir);
        return out.text();
    }

    // Many frames beside a nested tree, as an encoder could leave it.
    static void makeFramesAndATree()
    {
        for (int i = 1; i <= 3000; ++i)
            writeFile("output/" + frameName(i), "frame");
        fs::create_directories("output/made/by/the/encoder");
        fs::create_directories("output/made/empty");
        writeFile("output/made/by/the/encoder/log", "log");
        writeFile("output/made/by/notes", "notes");
    }
};

struct NamedRung {
    const char* name;
    RemovalRung rung;
};
const NamedRung RUNGS[] = {{"many names", RemovalRung::ManyNames},
                           {"fewer names", RemovalRung::FewerNames},
                           {"fewest names", RemovalRung::FewestNames},
                           {"the reserve freed", RemovalRung::ReserveFreed},
                           {"without memory", RemovalRung::WithoutMemory}};

// Each rung alone takes the whole tree.
TEST_F(ClearOutputDir, EachRungAloneRemovesFramesAndANestedTree)
{
    for (const NamedRung& start : RUNGS) {
        std::optional<RemovalRung> emptiedBy;
        {
            MadeFrameDirectory frameDir;
            makeFramesAndATree();
            StdoutCapture out;
            emptiedBy = frameDir.clearFrom(start.rung, start.rung);
            EXPECT_EQ(out.text(), "") << start.name;
        }
        EXPECT_EQ(emptiedBy, start.rung) << start.name;
        EXPECT_FALSE(exists("output")) << start.name;
    }
}

// A rung that runs out of memory hands the removal to the one below it.
TEST_F(ClearOutputDir, RungThatRunsOutOfMemoryHandsOnToTheNext)
{
    if (!allocationsCanBeFailed())
        GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail";
    struct Case {
        const char* dropped;
        size_t failingFrom;
        RemovalRung takesOver;
    };
    // A batch of names grows by doubling: many names need 64 KiB and more,
    // fewer names 4 KiB, the fewest a few hundred bytes, and the reserve
    // freed does not help an allocator that fails by size.
    const Case cases[] = {
        {"nothing", SIZE_MAX, RemovalRung::ManyNames},
        {"many names", size_t{64} << 10, RemovalRung::FewerNames},
        {"many and fewer names", size_t{4} << 10, RemovalRung::FewestNames},
        {"every rung that allocates", 1, RemovalRung::WithoutMemory},
    };
    for (const Case& c : cases) {
        MadeFrameDirectory frameDir;
        makeFramesAndATree();
        StdoutCapture out;
        std::optional<RemovalRung> emptiedBy;
        {
            const FailedAllocations failing(c.failingFrom);
            emptiedBy = frameDir.clearFrom(RemovalRung::ManyNames, RemovalRung::WithoutMemory);
        }
        EXPECT_EQ(out.text(), "") << c.dropped;
        EXPECT_EQ(emptiedBy, c.takesOver) << c.dropped;
        EXPECT_FALSE(exists("output")) << c.dropped;
    }
}

// Each way down of the pass without memory removes what the one before
// emptied, so that neither a deep chain nor a wide row of subdirectories
// outlasts its rounds.
TEST_F(ClearOutputDir, PassWithoutMemoryTakesADeepChainAndAWideRow)
{
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {.name = "a chain 300 deep",
         .make = [] {
             std::string chain = "output";
             for (int level = 0; level < 300; ++level)
                 chain += "/d";
             fs::create_directories(chain);
             writeFile(chain + "/frame", "x");
         }},
        {.name = "300 subdirectories, each with a frame",
         .make = [] {
             for (int i = 0; i < 300; ++i) {
                 fs::create_directories("output/sub" + std::to_string(i));
                 writeFile("output/sub" + std::to_string(i) + "/frame", "x");
             }
         }},
    };
    for (const Case& c : cases) {
        MadeFrameDirectory frameDir;
        c.make();
        StdoutCapture out;
        (void)frameDir.clearFrom(RemovalRung::WithoutMemory, RemovalRung::WithoutMemory);
        EXPECT_EQ(out.text(), "") << c.name;
        EXPECT_FALSE(exists("output")) << c.name;
        fs::remove_all("output");
    }
}

TEST_F(ClearOutputDir, RemovesANestedTreeButNotWhatALinkPointsAt)
{
    const std::string outside = dir / "keep";
    fs::create_directories(outside + "/inner");
    writeFile(outside + "/inner/precious", "user data");
    MadeFrameDirectory frameDir;
    fs::create_directories("output/a/b/c");
    writeFile("output/img_glitched_1.jpeg", "frame");
    writeFile("output/a/b/c/deep", "deep");
    writeFile("output/a/readonly", "x", 0444);
    fs::create_directory_symlink(outside, "output/link-to-dir");
    fs::create_directory_symlink(outside, "output/a/b/link-to-dir");
    fs::create_symlink("nowhere", "output/dangling");

    EXPECT_EQ(printedByClearing(frameDir), "");
    EXPECT_FALSE(exists("output"));
    EXPECT_EQ(readFile(outside + "/inner/precious"), "user data");
}

// Someone who can rename entries here swapped something of their own in
// while the encoder ran: only the frames go, and the name stays theirs.
TEST_F(ClearOutputDir, EmptiesTheHeldDirectoryAndLeavesWhatTookItsName)
{
    const std::string user = dir / "thesis";
    fs::create_directories(user + "/chapter");
    writeFile(user + "/chapter/one", "user data");
    struct Case {
        const char* swap;
        std::function<void()> putInPlace;
        bool holdsTheirFile = true;
        std::function<void()> putBack = [] { fs::remove("output"); };
    };
    const Case cases[] = {
        {.swap = "their directory",
         .putInPlace = [&] { fs::rename(user, "output"); },
         .putBack = [&] { fs::rename("output", user); }},
        {.swap = "their empty directory",
         .putInPlace = [] { fs::create_directory("output"); },
         .holdsTheirFile = false},
        {.swap = "a link to their directory", .putInPlace = [&] { fs::create_directory_symlink(user, "output"); }},
    };
    for (const Case& c : cases) {
        MadeFrameDirectory frameDir;
        writeFile("output/img_glitched_1.jpeg", "frame");
        fs::rename("output", "moved");
        c.putInPlace();

        EXPECT_EQ(printedByClearing(frameDir), "cannot remove directory\n") << c.swap;
        EXPECT_TRUE(fs::is_empty("moved")) << c.swap;
        EXPECT_TRUE(fs::exists("output")) << c.swap;
        if (c.holdsTheirFile) {
            EXPECT_EQ(readFile("output/chapter/one"), "user data") << c.swap;
        }
        fs::remove("moved");
        c.putBack();
    }
}

TEST_F(ClearOutputDir, DirectoryRemovedMeanwhileIsSilentSuccess)
{
    MadeFrameDirectory frameDir;
    fs::create_directories("output/sub");
    fs::remove_all("output");
    EXPECT_EQ(printedByClearing(frameDir), "");
}

// Someone who can rename entries here moves output/a/b into the working
// directory while the removal is inside b: the way back up through ".."
// then leads out of output, and the removal must find a again from the top.
// Every entry of b is a link to one file, whose falling count tells that the
// removal is in there; a count still above one after the move proves it had
// not left b.
TEST_F(ClearOutputDir, SubdirectoryMovedOutWhileBeingEmptiedTakesNothingOutside)
{
    // One level below the test's own directory, so that a removal that
    // climbs out blindly still stays within it.
    const std::string work = dir / "work";
    const std::string photo = work + "/photo.jpeg";
    const std::string witness = work + "/witness";
    constexpr nlink_t LINKS = 10000;
    fs::create_directory(work);
    const ScopedCwd inWork(work);
    bool movedInside = false;
    // The move may come too late on a loaded machine: then again.
    for (int attempt = 0; attempt < 3 && !movedInside; ++attempt) {
        fs::remove_all(work + "/output");
        fs::remove_all(work + "/b");
        writeFile(photo, "user photo");
        writeFile(witness, "user data");
        MadeFrameDirectory frameDir;
        fs::create_directories("output/a/b");
        writeFile("output/img_glitched_1.jpeg", "frame");
        for (nlink_t i = 0; i < LINKS; ++i)
            fs::create_hard_link(witness, "output/a/b/" + std::to_string(i));
        std::atomic<bool> removalEnded = false;
        std::thread mover([&] {
            struct stat info {};
            while (!removalEnded && ::stat(witness.c_str(), &info) == 0 && info.st_nlink == LINKS + 1) {
            }
            std::error_code error;
            fs::rename(work + "/output/a/b", work + "/b", error);
            movedInside = !error && ::stat(witness.c_str(), &info) == 0 && info.st_nlink > 1;
        });
        // On its first rung alone, so that the way back is found there and
        // not by a rung below reading the top again.
        std::optional<RemovalRung> emptiedBy;
        std::string printed;
        {
            StdoutCapture out;
            emptiedBy = frameDir.clearFrom(RemovalRung::ManyNames, RemovalRung::ManyNames);
            printed = out.text();
        }
        removalEnded = true;
        mover.join();
        if (!movedInside)
            continue;
        EXPECT_EQ(emptiedBy, RemovalRung::ManyNames);
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(exists(work + "/output"));
        EXPECT_EQ(readFile(photo), "user photo");
        EXPECT_EQ(readFile(witness), "user data");
    }
    EXPECT_TRUE(movedInside) << "the removal had always left b before it could be moved";
}

// With no memory left at all the removal still takes every file, and a
// subdirectory the encoder made: the child spends all the address space it
// may have before it removes.
TEST_F(ClearOutputDir, RemovesEveryFrameWithNoMemoryLeft)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    MadeFrameDirectory frameDir;
    makeFramesAndATree();
    // The reserve is freed only for the last try with names: the rungs
    // above it find no memory, and the one below it is not needed.
    const RunResult child = runWithNoMemoryLeft([&] {
        const std::optional<RemovalRung> emptiedBy = frameDir.clearFrom(RemovalRung::ManyNames, RemovalRung::WithoutMemory);
        if (emptiedBy != RemovalRung::ReserveFreed)
            return 10 + (emptiedBy ? static_cast<int>(*emptiedBy) : 9);
        return ::access("output", F_OK) == 0 ? 1 : 0;
    });
    if (child.exited && child.exitStatus == NO_ADDRESS_SPACE_LIMIT)
        GTEST_SKIP() << "the address-space limit is not applied here";
    EXPECT_TRUE(child.exited && child.exitStatus == 0) << "status " << child.exitStatus << ", signal " << child.signal;
    EXPECT_FALSE(exists("output"));
}

// On FUSE a file still open is renamed anew each time it is removed. A
// run ended without unwinding may still hold a frame open: the removal
// that needs no memory must end all the same and say what is left.
TEST_F(ClearOutputDir, RunEndedWithoutUnwindingWhileAFrameIsOpenOnFuseStillEnds)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    SKIP_UNLESS_AVAILABLE(Need::Bindfs);
    fs::create_directories("beneath");
    fs::create_directories("mount");
    const ScopedMount bound({"bindfs", "beneath", "mount"});
    if (!bound.mounted())
        GTEST_SKIP() << bound.unavailable();
    const ScopedCwd inMount(dir / "mount");
    MadeFrameDirectory frameDir;
    writeFile("output/" + frameName(1), "frame");
    const UniqueFd held(::open(("output/" + frameName(1)).c_str(), O_RDONLY | O_CLOEXEC));
    const std::string printed = dir / "printed";
    const RunResult child = runWithNoMemoryLeft([&] {
        // Past this, it is taken as a removal that never ends.
        ::alarm(60);
        const UniqueFd out(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::dup2(out.get(), STDOUT_FILENO);
        FrameDirectory::takeAwayOwned();
        return 0;
    });
    if (child.exited && child.exitStatus == NO_ADDRESS_SPACE_LIMIT)
        GTEST_SKIP() << "the address-space limit is not applied here";
    EXPECT_TRUE(child.exited && child.exitStatus == 0) << "status " << child.exitStatus << ", signal " << child.signal;
    EXPECT_EQ(readFile(printed), "cannot remove directory\n");
}

// Permissions do not stop root, so as root the tree is made and removed in
// a child that has given up its privileges; returns what the removal on
// the one rung `only` printed.
class UnprivilegedClear : public ClearOutputDir {
protected:
    void SetUp() override
    {
        const RunResult probe = runInChildWithoutRoot([] { return 0; });
        if (probe.exited && probe.exitStatus == ROOT_KEPT)
            GTEST_SKIP() << WHY_ROOT_KEPT;
    }

    std::string clearAfter(const std::function<void()>& makeTree, RemovalRung only = RemovalRung::ManyNames)
    {
        fs::permissions(dir.path(), fs::perms::all);
        const std::string printed = dir / "printed";
        // Never destroyed in the child, so that only the removal asked for
        // removes.
        std::optional<MadeFrameDirectory> frameDir;
        const RunResult child = runInChildWithoutRoot([&] {
            frameDir.emplace();
            makeTree();
            int out = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(out, STDOUT_FILENO);
            emptied = frameDir->clearFrom(only, only).has_value() ? 1 : 0;
            return emptied;
        });
        EXPECT_TRUE(child.exited && child.exitStatus <= 1)
            << "status " << child.exitStatus << ", signal " << child.signal;
        emptied = child.exitStatus == 1;
        return readFile(printed);
    }

    // Whether the rung, in the last clearAfter, said it emptied the tree.
    bool emptied = false;
};

// Many removable entries on both sides of the locked one, whatever order
// the file system lists them in, on every rung: the removal neither stops
// at the entry it cannot remove nor at the directory holding it.
TEST_F(UnprivilegedClear, GoesOnPastADirectoryItCannotEmptyAndReportsIt)
{
    struct Case {
        const char* locked;
        const char* holding;
    };
    const Case cases[] = {{"output/locked", "output/locked"}, {"output/outer/locked", "output/outer"}};
    for (const NamedRung& start : RUNGS) {
        for (const Case& c : cases) {
            const std::string what = std::string(start.name) + ", " + c.locked;
            const std::string printed = clearAfter(
                [&c] {
                    fs::create_directories("output");
                    for (int i = 0; i < 200; ++i) {
                        // Made in the middle: some file systems list in the order of making.
                        if (i == 100) {
                            fs::create_directories(c.locked);
                            writeFile(std::string(c.locked) + "/frame", "x");
                            fs::permissions(c.locked, fs::perms::owner_read | fs::perms::owner_exec);
                        }
                        writeFile("output/removable" + std::to_string(i), "x");
                    }
                },
                start.rung);
            EXPECT_EQ(printed, "cannot remove directory\n") << what;
            EXPECT_FALSE(emptied) << what << ": said emptied with an entry left";
            EXPECT_TRUE(exists(std::string(c.locked) + "/frame")) << what;
            EXPECT_EQ(std::distance(fs::directory_iterator("output"), fs::directory_iterator()), 1)
                << what << ": the removal stopped at the first failure";
            EXPECT_TRUE(fs::is_directory(c.holding)) << what;
            fs::permissions(c.locked, fs::perms::owner_all);
            fs::remove_all("output");
        }
    }
}

// Subdirectories the run can neither enter nor remove, wherever the file
// system lists them, leave every other subdirectory to go on every rung.
TEST_F(UnprivilegedClear, DirectoriesItCannotEnterHideNoOther)
{
    auto shut = [](int i) { return "output/shut" + std::to_string(i); };
    for (const NamedRung& start : RUNGS) {
        const std::string printed = clearAfter(
            [&] {
                for (int i = 0; i < 60; ++i) {
                    const std::string sub = i % 6 == 0 ? shut(i) : "output/open" + std::to_string(i);
                    fs::create_directories(sub);
                    writeFile(sub + "/frame", "x");
                    if (i % 6 == 0)
                        fs::permissions(sub, fs::perms::none);
                }
            },
            start.rung);
        EXPECT_EQ(printed, "cannot remove directory\n") << start.name;
        EXPECT_FALSE(emptied) << start.name;
        EXPECT_EQ(std::distance(fs::directory_iterator("output"), fs::directory_iterator()), 10)
            << start.name << ": a directory shut to the run hid others";
        for (int i = 0; i < 60; i += 6)
            fs::permissions(shut(i), fs::perms::owner_all);
        fs::remove_all("output");
    }
}

// Made under a umask of 0777, say: it cannot be opened, but rmdir works.
TEST_F(UnprivilegedClear, RemovesAnEmptyDirectoryItCannotOpen)
{
    const std::string printed = clearAfter([] {
        fs::create_directories("output/sealed");
        fs::permissions("output/sealed", fs::perms::none);
    });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(exists("output"));
}

class MakeOutputDir : public InScratchDir {};

// What was opened after mkdir is the run's own only as mkdir leaves it.
TEST_F(MakeOutputDir, TakesOnlyAnEmptyDirectoryForTheOneItMade)
{
    struct Case {
        const char* filling;
        std::function<void()> fill;
        bool taken = false;
    };
    const Case cases[] = {
        {.filling = "nothing", .fill = [] {}, .taken = true},
        {.filling = "a file", .fill = [] { writeFile("output/notes", "user data"); }},
        {.filling = "a hidden file", .fill = [] { writeFile("output/.profile", "user data"); }},
        {.filling = "an empty subdirectory", .fill = [] { fs::create_directory("output/chapter"); }},
    };
    for (const Case& c : cases) {
        fs::remove_all("output");
        fs::create_directory("output");
        c.fill();
        const DirHandle opened(::opendir("output"));
        const Failure failure = checkNewDirectory(opened.get());
        if (c.taken)
            EXPECT_FALSE(failure) << failure.message();
        else
            EXPECT_EQ(failure.message(), "a directory that is not empty took its place") << c.filling;
    }
}

TEST_F(MakeOutputDir, ExceptionThatEndsTheRunTakesItAwayWithTheFrames)
{
    try {
        MadeFrameDirectory frameDir;
        writeFile("output/" + frameName(1), "frame");
        throw std::runtime_error("a stage failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(exists("output"));
}

// A run the runtime ends without unwinding runs no destructor: what it
// owns must go with no memory at all, the frames with it.
TEST_F(MakeOutputDir, RunEndedWithoutUnwindingTakesItsOwnAwayWithTheFrames)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    const RunResult child = runInChild([] {
        MadeFrameDirectory frameDir;
        for (int i = 1; i <= 3000; ++i)
            writeFile("output/" + frameName(i), "frame");
        // The reserve, freed, gives the pass its stream below the top.
        fs::create_directories("output/made/by/the/encoder");
        writeFile("output/made/by/the/encoder/log", "log");
        if (const int status = spendAllMemory(); status != 0)
            return status;
        FrameDirectory::takeAwayOwned();
        // As the runtime ends it: no destructor runs.
        ::_exit(::access("output", F_OK) == 0 ? 1 : 0);
    });
    if (child.exited && child.exitStatus == NO_ADDRESS_SPACE_LIMIT)
        GTEST_SKIP() << "the address-space limit is not applied here";
    EXPECT_TRUE(child.exited && child.exitStatus == 0) << "status " << child.exitStatus << ", signal " << child.signal;
    EXPECT_FALSE(exists("output"));
}

// The emptying may allocate: a run ended without unwinding by its first
// allocation (no memory even for an exception) finds the directory still
// owned, and the frames go all the same.
TEST_F(MakeOutputDir, RunEndedAsItsEmptyingStartsStillTakesItAway)
{
    if (!allocationsCanBeFailed())
        GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail";
    const std::string printed = dir / "printed";
    const RunResult child = runInChild([&] {
        const UniqueFd out(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::dup2(out.get(), STDOUT_FILENO);
        std::set_terminate([] { stopWithoutUnwinding([]() noexcept {}); });
        {
            MadeFrameDirectory frameDir;
            for (int i = 1; i <= 100; ++i)
                writeFile("output/" + frameName(i), "frame");
            fs::create_directories("output/made/by/the/encoder");
            terminateAtNextAllocation();
        }
        return 1;
    });
    EXPECT_TRUE(child.exited && child.exitStatus == 0) << "status " << child.exitStatus << ", signal " << child.signal;
    EXPECT_EQ(readFile(printed), UNEXPECTED_FAILURE);
    EXPECT_FALSE(exists("output"));
}

TEST_F(MakeOutputDir, ReportsAnExistingEntry)
{
    FrameDirectory made;
    ASSERT_FALSE(made.make());
    EXPECT_GE(made.fd(), 0);
    EXPECT_TRUE(fs::is_directory("output"));
    EXPECT_EQ((fs::status("output").permissions() & fs::perms::others_write), fs::perms::none);
    FrameDirectory again;
    EXPECT_EQ(again.make().error(), EEXIST);
}

} // namespace
