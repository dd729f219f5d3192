// Faults met through the built tool, or the library's own pieces where the
// tool cannot be made to meet one: each is reported with its own sentence
// and the run ends with status 0. Calls support, util and ffmpeg.
#include "support.hpp"
#include "ffmpeg.hpp"
#include "util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Faults : public ToolRun {
protected:
    // Every line before the encoder's output is a frame failure ending with
    // `causeEnd`; returns how many there are.
    static std::vector<std::string> linesBeforeTheEncoder(const std::string& out)
    {
        // The encoder may end before the first tick, leaving no progress line.
        const size_t end = std::min({out.find('\r'), out.find(SUCCESS_LINE), out.find(ENCODER_FAILURE)});
        return splitLines(out.substr(0, end));
    }

    static size_t frameFailures(const std::string& out, const std::string& step, const std::string& causeEnd)
    {
        const std::vector<std::string> lines = linesBeforeTheEncoder(out);
        for (const std::string& line : lines) {
            const bool glitch = line.rfind("failed to glitch image: " + step, 0) == 0;
            const bool copy = line.rfind("failed to copy normal image: " + step, 0) == 0;
            EXPECT_TRUE((glitch || copy) && line.ends_with(causeEnd)) << line;
        }
        return lines.size();
    }

    // strace options, with the calls on each of the first `frames` frames
    // traced.
    std::vector<std::string> onEveryFrame(std::vector<std::string> options, int frames) const
    {
        for (int i = 1; i <= frames; ++i) {
            options.emplace_back("-P");
            options.push_back(fs::canonical(work).string() + "/output/" + frameName(i));
        }
        return options;
    }

    void expectFinished(const RunResult& result)
    {
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.out.ends_with(SUCCESS_LINE)) << result.out;
        EXPECT_FALSE(exists(work + "/output"));
    }

    // bindfs, with `options`, over a fresh directory: FUSE, which has no
    // unnamed files. Null, with the reason to skip in `why`, where it
    // cannot be mounted.
    std::unique_ptr<ScopedMount> bindfsMount(const std::string& name, std::vector<std::string> options,
                                             std::string& why) const
    {
        const std::string places = dir / ("places-" + name);
        const std::string mount = dir / ("mount-" + name);
        fs::create_directories(places);
        fs::create_directories(mount);
        options.insert(options.begin(), "bindfs");
        options.push_back(places);
        options.push_back(mount);
        auto bound = std::make_unique<ScopedMount>(options);
        if (!bound->mounted()) {
            why = bound->unavailable();
            return nullptr;
        }
        return bound;
    }
};

// Runs traced on a plain bindfs mount at `mount`, where files are made by
// name.
class TracedOnFuse : public Faults {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_AVAILABLE(Need::Strace);
        std::string whyNot;
        bound_ = bindfsMount("plain", {}, whyNot);
        if (!bound_)
            GTEST_SKIP() << whyNot;
        mount = bound_->mountPoint();
#ifdef O_TMPFILE
        if (const UniqueFd unnamed(::open(mount.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); unnamed.valid())
            GTEST_SKIP() << "bindfs makes unnamed files here: nothing is made by name";
#endif
    }

    std::string mount;

private:
    std::unique_ptr<ScopedMount> bound_;
};

// ---- The frame directory's life: made, proved the run's own, taken away on every way out ----

// strace holds the tool for a while just after its mkdir returns, or just
// before it opens what it made, so that what is put at output then is what
// it opens: the instant a neighbour must win a race for.
TEST_F(Faults, WhatTakesTheNewDirectorysPlaceIsReportedAndKept)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::string said;
        bool atOpen = false;
        // Held once the open has returned instead, as a run that stops
        // early then meets what was planted.
        bool pastOpen = false;
        // The open fails so, as for a directory the user cannot open.
        const char* openFails = nullptr;
    };
    const std::string elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string taken = "cannot create output here: a directory that is not empty took its place\n";
    // Ours goes aside first, as a neighbour's rename would take it.
    auto replaced = [](std::function<void(const std::string&)> plant) {
        return [plant](const std::string& output) {
            fs::rename(output, output + ".ours");
            plant(output);
        };
    };
    std::vector<Case> cases = {
        {.name = "a directory that is not empty",
         .plant = replaced([](const std::string& output) {
             fs::create_directory(output);
             fs::permissions(output, static_cast<fs::perms>(0755));
             writeFile(output + "/notes", "user data");
         }),
         .said = taken},
        {.name = "a link",
         .plant = replaced([&](const std::string& output) { fs::create_directory_symlink(elsewhere, output); }),
         .said = "cannot create output here: a link took its place\n"},
        {.name = "a file",
         .plant = replaced([](const std::string& output) { writeFile(output, "user data"); }),
         .said = "cannot create output here: a file took its place\n"},
        // Only root can write into the 0700 directory the run made.
        {.name = "an entry planted in ours",
         .plant = [](const std::string& output) { writeFile(output + "/planted", "theirs"); },
         .said = taken},
        // Once the run has looked at what it made, even a directory of the
        // user's own is another: it must be neither used nor changed.
        {.name = "another directory of the user's",
         .plant = replaced([](const std::string& output) {
             fs::create_directory(output);
             fs::permissions(output, static_cast<fs::perms>(0755));
         }),
         .said = "cannot create output here: another directory took its place\n",
         .atOpen = true},
        // An early stop removes the name only while it is the directory made.
        {.name = "an empty directory the user cannot open",
         .plant = replaced([](const std::string& output) { fs::create_directory(output); }),
         .said = "cannot create output here: permission denied\n",
         .atOpen = true,
         .openFails = "EACCES"},
        {.name = "an empty directory, once the one made has an entry",
         .plant =
             [](const std::string& output) {
                 writeFile(output + "/planted", "theirs");
                 fs::rename(output, output + ".ours");
                 fs::create_directory(output);
             },
         .said = taken,
         .pastOpen = true},
    };
    if (::geteuid() == 0)
        cases.push_back({.name = "a directory of another owner",
                         .plant = replaced([](const std::string& output) {
                             fs::create_directory(output);
                             fs::permissions(output, static_cast<fs::perms>(0755));
                             setOwner(output, NOBODY, NOBODY);
                         }),
                         .said = "cannot create output here: a directory of another owner took its place\n"});
    for (const Case& c : cases) {
        const std::string place = dir / ("place-" + std::to_string(&c - cases.data()));
        const std::string output = place + "/output";
        fs::create_directories(place);
        writeFile(place + "/source.jpeg", source);
        const std::string trace = place + ".trace";
        std::thread neighbour([&] {
            ASSERT_TRUE(waitUntilExists(output));
            // Once the trace shows the open held: past the look the run
            // takes right after mkdir, however slow the run. strace writes
            // a call as it enters, so a hold past the open is known by the
            // mark it adds once the call has returned.
            if (c.atOpen || c.pastOpen) {
                ASSERT_TRUE(waitUntilTraced(trace, c.pastOpen ? "(DELAYED)\n" : "\"output\""));
            }
            c.plant(output);
        });
        std::string openHold = "inject=/^open:";
        if (c.openFails)
            openHold += std::string("error=") + c.openFails + ":";
        openHold += c.pastOpen ? "delay_exit=500000" : "delay_enter=500000";
        const std::vector<std::string> hold = c.atOpen || c.pastOpen
            ? std::vector<std::string>{"-P", "output", "-e", "trace=/^open", "-e", openHold}
            : std::vector<std::string>{"-e", "trace=/^mkdir", "-e", "inject=/^mkdir:delay_exit=500000"};
        std::vector<std::string> options = {"-o", trace};
        options.insert(options.end(), hold.begin(), hold.end());
        const RunResult result = traced(options, place, {"source.jpeg", "3", "10", "1"});
        neighbour.join();
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        EXPECT_EQ(result.out, c.said) << c.name;
        EXPECT_FALSE(exists(capture + "/argv")) << c.name << ": the encoder ran";
        struct stat left {};
        EXPECT_EQ(::lstat(output.c_str(), &left), 0) << c.name << ": the name was not left alone";
    }
    // Each case's place, found by its name.
    auto outputOf = [&](std::string_view name) {
        const auto found = std::ranges::find_if(cases, [&](const Case& c) { return c.name == name; });
        EXPECT_NE(found, cases.end()) << name;
        return dir / ("place-" + std::to_string(found - cases.begin())) + "/output";
    };
    const std::string notEmpty = outputOf("a directory that is not empty");
    EXPECT_EQ(readFile(notEmpty + "/notes"), "user data");
    // Judged before the run gives what it made its mode.
    EXPECT_EQ(fs::status(notEmpty).permissions(), static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::is_symlink(outputOf("a link")));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(readFile(outputOf("a file")), "user data");
    EXPECT_EQ(readFile(outputOf("an entry planted in ours") + "/planted"), "theirs");
    const std::string usersOther = outputOf("another directory of the user's");
    EXPECT_EQ(fs::status(usersOther).permissions(), static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::is_empty(usersOther));
    for (const char* swappedIn :
         {"an empty directory the user cannot open", "an empty directory, once the one made has an entry"}) {
        EXPECT_TRUE(fs::is_directory(outputOf(swappedIn)) && fs::is_empty(outputOf(swappedIn))) << swappedIn;
    }
    // Empty, and so judged by its owner alone before the run gives it a mode.
    if (::geteuid() == 0) {
        EXPECT_EQ(fs::status(outputOf("a directory of another owner")).permissions(), static_cast<fs::perms>(0755));
    }
}

// A neighbour who can rename entries in the working directory (a shared,
// non-sticky one) moves output away and a directory of the user's in.
TEST_F(Faults, OutputSwappedForAUsersDirectoryKeepsEveryFileOfTheirs)
{
    const std::string thesis = dir / "thesis";
    const std::string output = work + "/output";
    const std::string moved = work + "/output.old";
    auto makeThesis = [&] {
        fs::create_directories(thesis + "/chapter");
        writeFile(thesis + "/chapter/one", "user data");
        writeFile(thesis + "/notes", "more");
    };
    auto expectThesisIn = [&](const std::string& where) {
        EXPECT_EQ(readFile(where + "/chapter/one"), "user data") << where;
        EXPECT_EQ(readFile(where + "/notes"), "more") << where;
        EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 2) << where;
    };

    // While the encoder runs: the frames go, the name is left to the user.
    makeThesis();
    RunOptions swap;
    swap.env = {{"FAKE_SWAP_DIR", thesis}, {"FAKE_CAPTURE", std::nullopt}};
    RunResult during = tool({"source.jpeg", "3", "10", "1"}, "swap", swap);
    EXPECT_EQ(during.exitStatus, 0);
    EXPECT_TRUE(during.out.ends_with(SUCCESS_LINE + "cannot remove directory\n")) << during.out;
    expectThesisIn(output);
    EXPECT_TRUE(fs::is_empty(moved)) << "the frames stayed";
    fs::remove(moved);
    fs::rename(output, thesis);

    // Right after output appears: before the tool opens it, or after.
    bool swapped = false;
    std::thread swapper([&] {
        waitUntilExists(output);
        // A slow thread (under emulation, say) may find the run over.
        std::error_code gone;
        fs::rename(output, moved, gone);
        if (!gone) {
            fs::rename(thesis, output);
            swapped = true;
        }
    });
    RunOptions noCapture;
    noCapture.env.emplace_back("FAKE_CAPTURE", std::nullopt);
    RunResult early = tool({"source.jpeg", "200", "10", "1"}, "exit0", noCapture);
    swapper.join();
    EXPECT_TRUE(early.exited);
    EXPECT_EQ(early.exitStatus, 0);
    if (!swapped) {
        expectThesisIn(thesis);
        GTEST_SKIP() << "the run was over before output could be swapped: " << early.out;
    }
    const bool refused = early.out == "cannot create output here: a directory that is not empty took its place\n"
        || early.out == "cannot create output here: another directory took its place\n"
        || early.out == "cannot create output here: no such file or directory\n";
    EXPECT_TRUE(refused || early.out.ends_with(SUCCESS_LINE + "cannot remove directory\n")) << early.out;
    expectThesisIn(output);
}

// Planted while the tool waits for its source: every kind of entry at a
// frame's name that is not a plain file of one link fails that frame alone.
TEST_F(Faults, EntriesPlantedAtFrameNamesAreNeverWrittenThrough)
{
    const std::string precious = dir / "precious";
    writeFile(precious, "user data");
    const std::string output = work + "/output/img_glitched_";
    auto plant = [&] {
        fs::create_hard_link(precious, output + "1.jpeg");
        ASSERT_EQ(::mkfifo((output + "2.jpeg").c_str(), 0644), 0);
        writeFile(output + "3.jpeg", std::string(300000, 'x'));
        fs::create_symlink(precious, output + "4.jpeg");
    };
    RunResult result;
    {
        FifoFeeder feeder(work + "/pipe", source, plant);
        result = tool({"pipe", "5", "10", "0"});
    }
    expectFinished(result);
    std::vector<std::string> causes;
    for (const std::string& line : linesBeforeTheEncoder(result.out)) {
        for (const char* writer : {"failed to glitch image: ", "failed to copy normal image: "}) {
            if (line.starts_with(writer))
                causes.push_back(line.substr(std::string_view(writer).size()));
        }
    }
    const std::string create = "failed to create output file: open output/img_glitched_";
    EXPECT_EQ(causes, (std::vector<std::string>{create + "1.jpeg: too many links",
                                                create + "2.jpeg: not a regular file",
                                                create + "4.jpeg: " + systemReason(ELOOP)}))
        << result.out;
    EXPECT_EQ(readFile(precious), "user data");
    // A plain file is truncated and replaced, as any earlier frame would be.
    EXPECT_EQ(readFile(capture + "/frames/img_glitched_3.jpeg"), source);
    EXPECT_EQ(readFile(capture + "/frames/img_glitched_5.jpeg"), source);
}

// A run the runtime ends without unwinding while the encoder runs, from
// one thread or from two at once, as the tool's own handler takes it: the
// frames stay until the encoder has ended, then go, the run says so once,
// and the status stays 0.
TEST_F(Faults, RunEndedWithoutUnwindingWaitsForTheEncoderThenTakesItsFramesAway)
{
    for (const int enders : {1, 2})
        expectAnEndWithoutUnwindingToWaitForTheEncoder(enders, {}, std::to_string(enders) + " ending");
}

// ---- The removal: all of output goes, nothing outside it, and what stays is reported ----

// One read of output that fails, at the proof or at any read of its
// removal, is never taken for its end: the proof refuses the directory,
// and the removal goes on to its next rung and takes every frame. Reads 3
// to 6 are the first of each rung that holds names; read 7, with those
// failed, the pass without memory's first.
TEST_F(Faults, FailedReadOfTheFrameDirectoryIsNeverItsEnd)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    const std::string output = fs::canonical(work).string() + "/output";
    const std::string refused = "cannot create output here: read output: ";
    for (const char* error : {"EIO", "ENOMEM", "EINTR"}) {
        for (const std::string reads : {"1", "2", "3", "4", "5", "6", "3..6", "3..7"}) {
            const std::string what = std::string(error) + " at read " + reads;
            fs::remove_all(capture);
            const RunResult result = traced({"-o", "/dev/null", "-P", output, "-e", "trace=getdents64", "-e",
                                             "inject=getdents64:error=" + std::string(error) + ":when=" + reads},
                                            work, {"source.jpeg", "3", "10", "1"});
            EXPECT_TRUE(result.exited && result.exitStatus == 0) << what;
            if (reads == "1" || reads == "2") {
                EXPECT_TRUE(result.out.starts_with(refused)) << what << ": " << result.out;
            } else {
                EXPECT_EQ(result.out.find("cannot remove directory"), std::string::npos) << what << ": " << result.out;
                progressAround(result.out, SUCCESS_LINE);
                EXPECT_EQ(capturedFrames().size(), 3U) << what;
            }
            EXPECT_FALSE(exists(work + "/output")) << what;
        }
    }
}

// Where what the run holds cannot be looked at once it is emptied, nothing
// tells that it went: that is said. So too where FUSE says it has gone
// (ENOENT) while a name is still there. strace fails the last look, which a
// run like it made before shows.
TEST_F(Faults, FrameDirectoryThatCannotBeLookedAtAtTheEndIsReported)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    const std::string output = fs::canonical(work).string() + "/output";
    const std::string trace = dir / "looks";
    std::vector<std::string> looking = {"-o", trace, "-P", output, "-e", "trace=newfstatat,fstat"};
    expectFinished(traced(looking, work, {"source.jpeg", "3", "10", "1"}));
    // strace counts each call apart, and a sanitizer's runtime may use
    // either: the last look is the last call of its own kind.
    std::vector<std::string> looks = splitLines(readFile(trace));
    std::erase_if(looks, [](const std::string& call) { return call.find("stat") == std::string::npos; });
    ASSERT_FALSE(looks.empty()) << readFile(trace);
    const std::string call = looks.back().substr(0, looks.back().find('(') + 1);
    const auto last = std::ranges::count_if(looks, [&](const std::string& look) { return look.starts_with(call); });
    for (const char* error : {"EIO", "ENOENT"}) {
        std::vector<std::string> options = looking;
        options.insert(options.end(), {"-e", "inject=" + call.substr(0, call.size() - 1) + ":error=" + error
                                                 + ":when=" + std::to_string(last)});
        fs::remove_all(capture);
        const RunResult result = traced(options, work, {"source.jpeg", "3", "10", "1"});
        EXPECT_TRUE(result.exited && result.exitStatus == 0) << error;
        progressAround(result.out, SUCCESS_LINE + "cannot remove directory\n");
        EXPECT_TRUE(fs::is_empty(work + "/output")) << error << ": the frames stayed";
        fs::remove_all(work + "/output");
    }
}

// As deep as a small stack could not recurse, with far fewer descriptors
// than levels.
TEST_F(Faults, DeepTreeInTheFrameDirectoryIsRemoved)
{
    RunOptions tight;
    tight.stackLimit = rlim_t{512} << 10;
    tight.openFilesLimit = 32;
    tight.env.emplace_back("FAKE_CAPTURE", std::nullopt);
    expectFinished(tool({"source.jpeg", "2", "10", "1"}, "deep", tight));
}

TEST_F(Faults, RemovalTakesALinkPlantedInTheFrameDirectoryButNotItsTarget)
{
    const std::string userFiles = dir / "user";
    fs::create_directories(userFiles + "/nested");
    writeFile(userFiles + "/nested/precious", "user data");
    RunOptions plant;
    plant.env.emplace_back("FAKE_PLANT_TARGET", userFiles);
    expectFinished(tool({"source.jpeg", "3", "10", "1"}, "plant", plant));
    EXPECT_EQ(readFile(userFiles + "/nested/precious"), "user data");
}

// The working directory turned read-only while the encoder ran: the frames
// go, output stays, and that is reported. Root would pass the permission
// check, so another user runs it.
TEST_F(Faults, OutputThatCannotBeRemovedAtTheEndIsReported)
{
    const AnotherUser other;
    if (!other.unavailable().empty())
        GTEST_SKIP() << other.unavailable();
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    // Only its owner may change its mode: as root, nobody, whom the run
    // becomes.
    if (::geteuid() == 0) {
        ASSERT_NO_FATAL_FAILURE(setOwner(work, NOBODY, NOBODY));
    }
    RunOptions sealing;
    sealing.env.emplace_back("FAKE_MODE", "seal-cwd");
    RunResult result = other.runTool(work, {"source.jpeg", "3", "10", "1"}, sealing);
    fs::permissions(work, fs::perms::owner_all);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    progressAround(result.out, SUCCESS_LINE + "cannot remove directory\n");
    EXPECT_TRUE(fs::is_directory(work + "/output") && fs::is_empty(work + "/output"));
}

// The removal holds a bounded number of names however many frames there
// are: all of these would not fit in this address space at once.
TEST_F(Faults, ManyFramesAreRemovedInASmallAddressSpace)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    writeFile(work + "/one.jpeg", "\x7f");
    RunOptions limited;
    limited.addressSpaceLimit = rlim_t{32} << 20;
    limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
    expectFinished(tool({"one.jpeg", "200000", "1", "0"}, "exit0", limited));
}

// ---- Sources, read once or not, their bound, and the seed that damages them ----

TEST_F(Faults, BadSourcesFailEveryFrameOrGiveTinyFrames)
{
    fs::create_directory(work + "/a-directory");
    writeFile(work + "/empty.jpeg", "");
    writeFile(work + "/one.jpeg", "\x7f");
    struct Case {
        const char* source;
        std::string step;  // empty: no frame fails
        std::string cause;
        std::function<bool(const std::string&)> frameIsRight;
    };
    const Case cases[] = {
        {"a-directory", "failed to copy file contents: ", ": is a directory", nullptr},
        {"missing.jpeg", "failed to open source file: ",
         "open missing.jpeg: no such file or directory", nullptr},
        {"gone/missing.jpeg", "failed to open source file: ",
         "open gone/missing.jpeg: no such file or directory", nullptr},
        {"empty.jpeg", "", "", [](const std::string& frame) { return frame.empty(); }},
        // One byte: every write lands at offset 0 and runs past the end.
        {"one.jpeg", "", "",
         [](const std::string& frame) { return frame == "\x7f" || frame == std::string(10, '\0'); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(capture);
        RunResult result = tool({c.source, "12", "10", "3"});
        expectFinished(result);
        const size_t failures = frameFailures(result.out, c.step, c.cause);
        if (c.frameIsRight) {
            EXPECT_EQ(failures, 0U) << c.source;
            const std::vector<std::string> frames = capturedFrames();
            EXPECT_EQ(frames.size(), 12U) << c.source;
            for (const std::string& frame : frames)
                EXPECT_TRUE(c.frameIsRight(frame)) << c.source;
        } else {
            EXPECT_EQ(failures, 12U) << c.source;
        }
    }
}

TEST_F(Faults, SourcesThatCanBeReadOnceGiveEveryFrameTheirContent)
{
    {
        FifoFeeder feeder(work + "/pipe", source);
        expectFinished(tool({"pipe", "12", "10", "0"}));
    }
    const std::vector<std::string> frames = capturedFrames();
    EXPECT_EQ(frames, std::vector<std::string>(12, source));

    // Part of a source is never a frame.
    fs::remove_all(capture);
    fs::remove(work + "/pipe");
    RunOptions limited;
    limited.fileSizeLimit = 100000;
    FifoFeeder feeder(work + "/pipe", source);
    RunResult result = tool({"pipe", "12", "10", "0"}, "exit0", limited);
    expectFinished(result);
    EXPECT_TRUE(result.out.starts_with("failed to read source file: write output/.source: file too large\n"))
        << result.out;
    EXPECT_EQ(frameFailures(result.out.substr(result.out.find('\n') + 1), "", ""), 0U);
    EXPECT_TRUE(capturedFrames().empty());

    // A file planted at the private copy's name while the tool waits for a
    // writer is never taken for the copy; being longer, its tail would
    // outlast the source in every frame. Planted before the tool has looked
    // into its new output, it makes the run refuse instead: then again,
    // later each time, as the tool waits for the writer however long it
    // takes (a slow machine or an emulator needs more than a fast one).
    const std::string refused = "cannot create output here: a directory that is not empty took its place\n";
    bool pastTheCheck = false;
    for (int attempt = 0; attempt < 14 && !pastTheCheck; ++attempt) {
        fs::remove_all(capture);
        fs::remove(work + "/pipe");
        fs::remove_all(work + "/output");
        const auto delay = std::chrono::milliseconds(attempt == 0 ? 0 : 1 << (attempt - 1));
        auto plant = [&] {
            if (!waitUntilExists(work + "/output"))
                return;
            std::this_thread::sleep_for(delay);
            writeFile(work + "/output/.source", std::string(source.size() + 100000, 'p'));
        };
        RunResult planted;
        {
            FifoFeeder writer(work + "/pipe", source, {}, plant);
            planted = tool({"pipe", "12", "10", "0"});
        }
        if (planted.out == refused)
            continue;
        pastTheCheck = true;
        expectFinished(planted);
        const std::vector<std::string> frames = capturedFrames();
        EXPECT_EQ(std::count(frames.begin(), frames.end(), source), std::ssize(frames))
            << "a frame holds the planted bytes";
    }
    EXPECT_TRUE(pastTheCheck) << "every plant came before the tool looked into output";
}

// A name would let a neighbour rename the copy out of reach of its unlink,
// or an interrupt leave it behind.
TEST_F(Faults, PrivateCopyNeverHasAName)
{
#ifndef O_TMPFILE
    GTEST_SKIP() << "the system has no unnamed files; the copy is unlinked as soon as it is made";
#else
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    const std::string calls = dir / "calls";
    FifoFeeder feeder(work + "/pipe", source);
    expectFinished(traced({"-o", calls, "-e", "trace=/^(open|creat|mknod|link|rename)"}, work, {"pipe", "3", "10", "0"}));
    EXPECT_EQ(capturedFrames(), std::vector<std::string>(3, source));
    const std::string traced = readFile(calls);
    EXPECT_NE(traced.find("O_TMPFILE"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(".source"), std::string::npos) << traced;
#endif
}

TEST_F(Faults, SourceReplacedDuringTheRunChangesNoFrame)
{
    const std::string original = nonZeroBytes(4000);
    writeFile(work + "/photo.jpeg", original);
    writeFile(dir / "other.jpeg", std::string(4000, 'o'));
    std::atomic<bool> lastFrameWasThere = false;
    std::thread replacer([&] {
        waitUntilExists(work + "/output/img_glitched_1.jpeg");
        lastFrameWasThere = exists(work + "/output/img_glitched_2000.jpeg");
        fs::rename(dir / "other.jpeg", work + "/photo.jpeg");
    });
    expectFinished(tool({"photo.jpeg", "2000", "10", "0"}));
    replacer.join();
    if (lastFrameWasThere)
        GTEST_SKIP() << "every frame was made before the source could be replaced";
    const std::vector<std::string> frames = capturedFrames();
    EXPECT_EQ(frames.size(), 2000U);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), original), 2000);
}

TEST_F(Faults, LargeCountsKeepEveryFrameWithinTheBound)
{
    writeFile(work + "/tiny.jpeg", nonZeroBytes(10));
    expectFinished(tool({"tiny.jpeg", "20000", "4", "3"}));
    const std::vector<std::string> many = capturedFrames();
    EXPECT_EQ(many.size(), 20000U);
    for (const std::string& frame : many)
        ASSERT_TRUE(frame.size() >= 10 && frame.size() <= 13) << frame.size();

    fs::remove_all(capture);
    writeFile(work + "/small.jpeg", nonZeroBytes(1000));
    expectFinished(tool({"small.jpeg", "6", "1000000", "127"}));
    for (const std::string& frame : capturedFrames())
        EXPECT_TRUE(frame.size() == 1000 || (frame.size() >= 1000000 && frame.size() <= 1000999)) << frame.size();
}

// The seed comes from the operating system: getentropy's getrandom, which
// blocks until the system has entropy (glibc's own draw at start does not),
// or else the device file. With neither, the run still ends normally. Each
// run differs from the one before.
TEST_F(Faults, SeedComesFromTheSystemsRandomDevice)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    const std::string calls = dir / "calls";
    const std::regex getrandom(R"((^|\n)getrandom\(.*, [0-9]+, 0\) = [0-9]+\n)");
    const std::regex deviceFile(R"((^|\n)openat?\([^\n]*"/dev/urandom", [^\n]*\) = [0-9]+\n)");
    const std::vector<std::string> noGetrandom = {"-e", "inject=getrandom:error=ENOSYS"};
    struct Case {
        const char* name;
        std::vector<std::string> inject;
        std::vector<std::string> launcher;
        const std::regex* seen; // null: neither source is there
    };
    std::vector<Case> cases = {
        {"getrandom", {}, {}, &getrandom},
        {"no getrandom", noGetrandom, {}, &deviceFile},
    };
    // The device file too is useless once /dev/null is mounted over it, in
    // a mount namespace of the run's own.
    if (::geteuid() == 0 && exists("/usr/bin/unshare"))
        cases.push_back({"no getrandom, no device", noGetrandom,
                         {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                          "/bin/mount --bind /dev/null /dev/urandom && exec \"$@\"", "sh"},
                         nullptr});
    std::vector<std::string> previous;
    for (const Case& c : cases) {
        fs::remove_all(capture);
        std::vector<std::string> options = {"-o", calls, "-e", "trace=getrandom,open,openat"};
        options.insert(options.end(), c.inject.begin(), c.inject.end());
        expectFinished(traced(options, work, {"source.jpeg", "12", "10", "3"}, "exit0", {}, c.launcher));
        const std::string trace = readFile(calls);
        if (c.seen != nullptr) {
            EXPECT_TRUE(std::regex_search(trace, *c.seen)) << c.name << ":\n" << trace;
        }
        const std::vector<std::string> frames = capturedFrames();
        EXPECT_EQ(frames.size(), 12U) << c.name;
        EXPECT_NE(frames, previous) << c.name << ": the same frames as the run before";
        previous = frames;
    }
}

// ---- File systems: FUSE, mapped owners, failures at close, and the tests' own mounts ----

// FUSE mounts have no unnamed files; with hard_remove, a file whose name
// has gone cannot even be looked at or read there. Runs from a file and from
// a pipe go there as on any other file system, and so does the end of a run
// whose encoder took output away: silent where output went altogether,
// reported where it was only moved, the frames gone either way.
TEST_F(Faults, FuseMountsWithoutUnnamedFilesRunLikeAnyOther)
{
    for (const char* place : {"", "plain", "hard_remove"}) {
        std::string whyNot;
        std::unique_ptr<ScopedMount> bound;
        if (*place != '\0') {
            bound = bindfsMount(place, std::string_view(place) == "hard_remove"
                                           ? std::vector<std::string>{"-o", "hard_remove"}
                                           : std::vector<std::string>{},
                                whyNot);
            if (!bound)
                GTEST_SKIP() << whyNot;
        }
        const std::string& at = bound ? bound->mountPoint() : work;
        writeFile(at + "/source.jpeg", source);
        struct Case {
            const char* name;
            const char* file;
            const char* encoder;
            std::string closing;
        };
        const Case cases[] = {
            {"a file", "source.jpeg", "exit0", SUCCESS_LINE},
            {"a pipe", "pipe", "exit0", SUCCESS_LINE},
            {"an encoder that removes output", "source.jpeg", "remove", SUCCESS_LINE},
            {"an encoder that moves output away", "source.jpeg", "move", SUCCESS_LINE + "cannot remove directory\n"},
        };
        for (const Case& c : cases) {
            const std::string what = (*place != '\0' ? place : "the working directory") + std::string(", ") + c.name;
            fs::remove_all(capture);
            RunResult result;
            {
                std::optional<FifoFeeder> feeder;
                if (std::string_view(c.file) == "pipe")
                    feeder.emplace(at + "/pipe", source);
                result = tool({c.file, "3", "10", "0"}, c.encoder, {}, at);
            }
            EXPECT_TRUE(result.exited && result.exitStatus == 0) << what;
            progressAround(result.out, c.closing);
            EXPECT_EQ(capturedFrames(), std::vector<std::string>(3, source)) << what;
            EXPECT_FALSE(exists(at + "/output")) << what;
            std::error_code ignored;
            EXPECT_TRUE(fs::is_empty(at + "/output.old", ignored) || !exists(at + "/output.old")) << what;
            fs::remove(at + "/output.old", ignored);
            fs::remove(at + "/pipe", ignored);
        }
    }
}

// Where the private copy is made by name (FUSE), an interrupt, quit,
// hang-up or termination that comes as it is made waits until the name has
// gone again: the run ends by it, and output holds no copy of the source.
TEST_F(TracedOnFuse, SignalAsThePrivateCopyIsMadeLeavesNoName)
{
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGQUIT, "SIGQUIT"},
                                       std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGTERM, "SIGTERM"}}) {
        fs::remove_all(mount + "/output");
        fs::remove(mount + "/pipe");
        RunResult result;
        {
            FifoFeeder feeder(mount + "/pipe", source);
            result = traced({"-o", "/dev/null", "-P", ".source", "-e", std::string("inject=/^open:signal=") + name},
                            mount, {"pipe", "3", "10", "0"});
        }
        EXPECT_FALSE(result.exited) << name;
        EXPECT_EQ(result.signal, signal) << name;
        ASSERT_TRUE(fs::is_directory(mount + "/output")) << name << " came too late to tell";
        EXPECT_FALSE(fs::exists(fs::symlink_status(mount + "/output/.source"))) << name;
    }
    // The hold adds to what the tool's parent blocked and gives it back: a
    // signal blocked from the start stays blocked through it.
    fs::remove_all(mount + "/output");
    fs::remove(mount + "/pipe");
    RunOptions blocked;
    blocked.blockedSignals = {SIGUSR1};
    RunResult result;
    {
        FifoFeeder feeder(mount + "/pipe", source);
        result = traced({"-o", "/dev/null", "-P", ".source", "-e", "inject=/^open:signal=SIGUSR1"}, mount,
                        {"pipe", "3", "10", "0"}, "exit0", blocked);
    }
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << "signal " << result.signal;
    progressAround(result.out, SUCCESS_LINE);
    EXPECT_FALSE(exists(mount + "/output"));
}

// A file made by name, the owner's probe or the copy of a pipe, that cannot
// be looked at, or whose name cannot be removed at first, fails the run with
// what failed, and leaves nothing.
TEST_F(TracedOnFuse, FileMadeByNameThatFailsLeavesNothing)
{
    writeFile(mount + "/source.jpeg", source);
    struct Case {
        const char* made;
        const char* inject;
        std::string out;
    };
    const std::string refused = "cannot create output here: ";
    const std::string unread = "failed to read source file: ";
    const Case cases[] = {
        {".owner", "newfstatat:error=EIO:when=1", refused + "stat output/.owner: input/output error\n"},
        {".owner", "newfstatat:error=EIO:when=2", refused + "remove output/.owner: input/output error\n"},
        {".owner", "unlinkat:error=EIO:when=1", refused + "remove output/.owner: input/output error\n"},
        {".source", "newfstatat:error=EIO:when=1", unread + "stat output/.source: input/output error\n"},
        {".source", "unlinkat:error=EIO:when=1", unread + "remove output/.source: input/output error\n"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.made) + " " + c.inject;
        RunResult result;
        {
            FifoFeeder feeder(mount + "/pipe", source);
            result = traced({"-o", "/dev/null", "-P", c.made, "-P", mount + "/output/" + c.made, "-e",
                             std::string("inject=") + c.inject},
                            mount, {"pipe", "3", "10", "1"});
        }
        EXPECT_TRUE(result.out.starts_with(c.out)) << what << ":\n" << result.out;
        EXPECT_FALSE(exists(mount + "/output")) << what;
        fs::remove_all(mount + "/output");
        fs::remove(mount + "/pipe");
    }
}

// Where the file system has no unnamed files (FUSE), the owner's probe and
// the private copy are made by name and unlinked at once. strace holds the
// tool just before such a name is made, or just after, while a neighbour
// who can write into output puts something there: it is never taken for
// the tool's own file, nor removed.
TEST_F(TracedOnFuse, EntriesAtTheNamesOfFilesMadeAndUnlinkedAreNeitherTakenNorRemoved)
{
    const std::string longer(source.size() + 100000, 'p');
    // Each plant says whether it could be made: a name already gone means
    // the hold was over.
    auto movedAside = [](const char* name, std::function<bool(const std::string&)> put) {
        return [=](const std::string& output) {
            std::error_code error;
            fs::rename(output + "/" + name, output + "/" + name + ".made", error);
            return !error && put(output + "/" + name);
        };
    };
    auto linkToTheMade = [](const std::string& at) {
        std::error_code error;
        fs::create_symlink(fs::path(at).filename().string() + ".made", at, error);
        return !error;
    };
    auto theirFile = [](const std::string& at) {
        writeFile(at, "theirs");
        return true;
    };
    auto isLink = [](const std::string& at) { return fs::is_symlink(at); };
    auto isTheirFile = [](const std::string& at) { return !fs::is_symlink(at) && readFile(at) == "theirs"; };
    struct Case {
        std::string name;
        // ".owner" for the probe, ".source" for the copy of a read-once source.
        const char* made;
        bool beforeMade = false;
        std::function<bool(const std::string&)> plant;
        std::function<bool(const std::string&)> isTheirs;
        // What the run says, where that is fixed.
        std::string said = "";
    };
    std::vector<Case> cases = {
        // The probe's name taken is the directory taken, not a failed open.
        {.name = "another user's file, before the probe is made",
         .made = ".owner",
         .beforeMade = true,
         .plant =
             [](const std::string& output) {
                 writeFile(output + "/.owner", "theirs");
                 return ::chown((output + "/.owner").c_str(), STRANGER, STRANGER) == 0;
             },
         .isTheirs = isTheirFile,
         .said = "cannot create output here: a directory that is not empty took its place\n"},
        // Its tail would outlast the source in every frame.
        {.name = "a longer file, before the copy is made",
         .made = ".source",
         .beforeMade = true,
         .plant =
             [&](const std::string& output) {
                 writeFile(output + "/.source", longer);
                 return true;
             },
         .isTheirs = [&](const std::string& at) { return readFile(at) == longer; }},
    };
    for (const auto& [made, what] : {std::pair{".owner", "the probe"}, std::pair{".source", "the copy"}}) {
        cases.push_back({.name = std::string("a link to ") + what + ", once made",
                         .made = made,
                         .plant = movedAside(made, linkToTheMade),
                         .isTheirs = isLink});
        cases.push_back({.name = std::string("a file, once ") + what + " is made",
                         .made = made,
                         .plant = movedAside(made, theirFile),
                         .isTheirs = isTheirFile});
    }
    for (const Case& c : cases) {
        // The neighbour must act within the hold: until the held call ends
        // (before it is made) or the next one does (just after), the trace
        // has no new line. A neighbour slowed past it (a loaded machine, an
        // emulator) tries again under a longer one.
        bool inTime = false;
        for (int attempt = 0; attempt < 6 && !inTime; ++attempt) {
            fs::remove_all(capture);
            const std::string name = std::to_string(&c - cases.data()) + "-" + std::to_string(attempt);
            const std::string place = mount + "/place-" + name;
            const std::string output = place + "/output";
            const std::string trace = dir / ("trace-" + name);
            fs::create_directories(place);
            auto tracedLines = [&] {
                const std::string traced = readFile(trace);
                return std::count(traced.begin(), traced.end(), '\n');
            };
            std::thread neighbour([&] {
                if (!waitUntilTraced(trace, c.beforeMade ? std::string("\"") + c.made + "\"" : "(DELAYED)\n"))
                    return;
                const auto held = tracedLines();
                inTime = c.plant(output) && tracedLines() == held;
            });
            RunResult result;
            {
                FifoFeeder feeder(place + "/pipe", source);
                const std::string hold = std::string(c.beforeMade ? "delay_enter" : "delay_exit") + "="
                    + std::to_string(500000 << attempt);
                // Every call naming it is traced, so that the trace shows the tool going on.
                result = traced({"-o", trace, "-P", c.made, "-e", "inject=/^open:" + hold}, place,
                                {"pipe", "3", "10", "0"});
            }
            neighbour.join();
            if (!inTime)
                continue;
            EXPECT_TRUE(result.exited) << c.name;
            EXPECT_EQ(result.exitStatus, 0) << c.name;
            if (!c.said.empty()) {
                EXPECT_EQ(result.out, c.said) << c.name;
            }
            // A run that finds its probe's directory not empty stops and
            // leaves output; one that goes on shows the encoder what is in it.
            const std::string seen = std::string(c.made) == ".owner" ? output : capture + "/frames";
            EXPECT_TRUE(c.isTheirs(seen + "/" + c.made)) << c.name << ": what was put there is gone or was changed";
            const std::vector<std::string> frames = capturedFrames();
            EXPECT_EQ(std::count(frames.begin(), frames.end(), source), std::ssize(frames)) << c.name;
        }
        EXPECT_TRUE(inTime) << c.name << ": the neighbour never acted within the hold";
    }
}

// As on exfat or vfat mounted with uid=, or NFS with root squash: a new
// directory belongs to someone else. The run must still work, and one that
// cannot open what it made must not leave it to refuse the next run.
TEST_F(Faults, OutputOnAFileSystemThatGivesItAnotherOwnerWorks)
{
    SKIP_UNLESS_AVAILABLE(Need::Bindfs);
    const AnotherUser other;
    if (!other.unavailable().empty())
        GTEST_SKIP() << other.unavailable();
    struct Case {
        const char* owner;
        const char* group;
        bool asAnotherUser = false;
        std::optional<mode_t> umask = std::nullopt;
        // Empty: the run ends normally.
        std::string out = "";
        // A file of a third user's at output.mp4, shown with the forced owner.
        bool strangersVideo = false;
    };
    const Case cases[] = {
        {.owner = "nobody", .group = "nogroup"},
        {.owner = "root",
         .group = "root",
         .asAnotherUser = true,
         .umask = 0777,
         .out = "cannot create output here: permission denied\n"},
        // Every entry is the runner's there, so none is refused as another's.
        {.owner = "nobody", .group = "nogroup", .asAnotherUser = true, .strangersVideo = true},
        // Root's files are shown as nobody's there, as is an earlier video.
        {.owner = "nobody", .group = "nogroup", .strangersVideo = true},
    };
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    fs::permissions(work, fs::perms::all);
    for (const Case& c : cases) {
        fs::remove_all(capture);
        fs::remove(work + "/output.mp4");
        if (c.strangersVideo) {
            writeFile(work + "/output.mp4", "theirs", 0666);
            ASSERT_NO_FATAL_FAILURE(setOwner(work + "/output.mp4", STRANGER, STRANGER));
        }
        const std::string mount = dir / ("mount-" + std::string(c.owner));
        fs::create_directories(mount);
        const ScopedMount mounted({"bindfs", "-o", "allow_other", std::string("--force-user=") + c.owner,
                                   std::string("--force-group=") + c.group, work, mount});
        if (!mounted.mounted())
            GTEST_SKIP() << mounted.unavailable();
        RunOptions extra;
        extra.umask = c.umask;
        RunResult result = c.asAnotherUser ? other.runTool(mount, {"source.jpeg", "3", "10", "1"}, extra)
                                           : tool({"source.jpeg", "3", "10", "1"}, "exit0", extra, mount);
        EXPECT_EQ(result.exitStatus, 0) << c.owner;
        if (c.out.empty()) {
            progressAround(result.out, SUCCESS_LINE);
            if (!c.asAnotherUser) {
                EXPECT_EQ(capturedFrames().size(), 3U);
            }
        } else {
            EXPECT_EQ(result.out, c.out) << c.owner;
        }
        EXPECT_FALSE(exists(mount + "/output")) << c.owner;
    }
}

// A network file system, or a quota, may report a failed write only when
// the frame is closed: every frame's close fails here, and each is that
// frame's failure, whichever writer made it.
TEST_F(Faults, FailedCloseIsTheFramesFailure)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    constexpr int FRAMES = 16;
    const std::vector<std::string> options = onEveryFrame({"-o", "/dev/null", "-e", "trace=close", "-e", "inject=close:error=EIO"}, FRAMES);
    const RunResult result = traced(options, work, {"source.jpeg", std::to_string(FRAMES), "10", "1"});
    expectFinished(result);
    const std::vector<std::string> lines = linesBeforeTheEncoder(result.out);
    ASSERT_EQ(lines.size(), size_t{FRAMES}) << result.out;
    for (int i = 1; i <= FRAMES; ++i) {
        const std::string cause = "close output/img_glitched_" + std::to_string(i) + ".jpeg: input/output error";
        const std::string& line = lines[static_cast<size_t>(i - 1)];
        EXPECT_TRUE(line == "failed to glitch image: " + cause || line == "failed to copy normal image: " + cause)
            << line;
    }
}

// With hard_remove, FUSE forgets a file whose name has gone: the private
// copy, to be read, is made again and keeps its name, but the owner's
// probe, only looked at, is made once, and no name of it stays.
TEST_F(Faults, OwnerProbeIsMadeOnceWhereFuseForgetsAnUnlinkedFile)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    std::string whyNot;
    const std::unique_ptr<ScopedMount> bound = bindfsMount("forgetting", {"-o", "hard_remove"}, whyNot);
    if (!bound)
        GTEST_SKIP() << whyNot;
    const std::string at = bound->mountPoint();
    writeFile(at + "/source.jpeg", source);
    const std::string trace = dir / "trace";
    const RunResult result = traced({"-o", trace, "-P", OWNER_PROBE, "-e", "trace=/^open"}, at,
                                    {"source.jpeg", "3", "10", "1"});
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    progressAround(result.out, SUCCESS_LINE);
    const std::vector<std::string> calls = splitLines(readFile(trace));
    EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& call) { return call.find("O_CREAT") != std::string::npos; }),
              1)
        << readFile(trace);
    EXPECT_FALSE(exists(at + "/output"));
}

// A file system whose write takes nothing, and would take nothing again,
// fails the frame instead of holding the run in a loop: strace makes every
// write to a frame return 0, and a timeout ends a run that spins.
TEST_F(Faults, WriteThatTakesNothingFailsTheFrame)
{
    SKIP_UNLESS_AVAILABLE(Need::Strace);
    constexpr int FRAMES = 16;
    const std::vector<std::string> options = onEveryFrame({"-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:retval=0"}, FRAMES);
    const RunResult result = traced(options, work, {"source.jpeg", std::to_string(FRAMES), "10", "3"}, "exit0", {},
                                    {"/usr/bin/timeout", "-s", "KILL", "60"});
    expectFinished(result);
#ifdef GLITCHVID_KERNEL_COPY
    // Only the damage writes; the copies are made by the kernel.
    const std::string failedWrite = "failed to write shit data: write output/img_glitched_";
#else
    // The portable copy's writes come first.
    const std::string failedWrite = "failed to copy file contents: write output/img_glitched_";
#endif
    EXPECT_GT(frameFailures(result.out, failedWrite, ": input/output error"), 0U);
}

// What a test mounts goes with it even where its timeout kills it, with
// no chance to unmount: bindfs ends too, and nothing stays mounted.
TEST_F(Faults, MountOfATestKilledByItsTimeoutGoesWithIt)
{
    SKIP_UNLESS_AVAILABLE(Need::Bindfs);
    const std::string places = dir / "places";
    const std::string mount = dir / "mount";
    fs::create_directories(places);
    fs::create_directories(mount);
    const RunResult child = runInChild([&] {
        const ScopedMount bound({"bindfs", places, mount});
        if (!bound.mounted())
            return 2;
        writeFile(mount + "/seen", "through the mount");
        ::kill(::getpid(), SIGKILL);
        return 3;
    });
    if (child.exited && child.exitStatus == 2)
        GTEST_SKIP() << whyUnavailable(Need::Bindfs);
    EXPECT_EQ(child.signal, SIGKILL);
    EXPECT_EQ(readFile(places + "/seen"), "through the mount");
    auto servingIt = [&] {
        for (const auto& process : fs::directory_iterator("/proc")) {
            const std::string line = readFile(process.path().string() + "/cmdline");
            if (line.starts_with("bindfs") && line.find(mount) != std::string::npos)
                return true;
        }
        return false;
    };
    bool gone = false;
    for (int tries = 0; tries < 200 && !gone; ++tries) {
        gone = !servingIt();
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "bindfs still serves " << mount;
    EXPECT_EQ(readFile("/proc/self/mountinfo").find(mount), std::string::npos) << mount << " is still mounted";
}

// ---- Limits and signals: file size, threads, memory, a broken pipe ----

TEST_F(Faults, FullDiskFailsTheWriteAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        rlim_t limit;
        std::string step;
        std::string shitSize;
        bool everyFrameFails = false; // else only the damaged ones
    };
    const Case cases[] = {
        {.name = "copy",
         .limit = 100000,
         .step = "failed to copy file contents: ",
         .shitSize = "10",
         .everyFrameFails = true},
        {.name = "damage",
         .limit = 210000,
         .step = "failed to write shit data: write output/img_glitched_",
         .shitSize = "1000000"},
    };
    for (const Case& c : cases) {
        RunOptions limited;
        // The signal is left at its default: the tool must not die of it.
        limited.fileSizeLimit = c.limit;
        limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
        RunResult result = tool({"source.jpeg", "16", c.shitSize, "2"}, "exit0", limited);
        expectFinished(result);
        const size_t failures = frameFailures(result.out, c.step, ": file too large");
        if (c.everyFrameFails)
            EXPECT_EQ(failures, 16U) << c.name;
        else
            EXPECT_GT(failures, 0U) << c.name;
    }
}

// glibc sizes a new thread's stack by the stack limit, so a huge limit makes
// every thread fail to start.
TEST_F(Faults, ThreadsThatCannotStartAreAnEncoderFailure)
{
#if !defined(__GLIBC__) || THREAD_SANITIZER
    GTEST_SKIP() << "needs glibc's thread stacks; ThreadSanitizer cannot map such a stack limit";
#endif
    RunOptions hugeStacks;
    hugeStacks.stackLimit = rlim_t{1} << 40;
    RunResult result = tool({"source.jpeg", "3", "10", "1"}, "exit0", hugeStacks);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, ENCODER_FAILURE);
    EXPECT_FALSE(exists(capture + "/argv")) << "the encoder ran";
    EXPECT_FALSE(exists(work + "/output"));
}

// Below what the loader needs to map the tool and its libraries, the tool
// never starts: the loader says so on standard error and exits 127.
bool loaderCouldNotStart(const RunResult& result)
{
    return result.exited && result.exitStatus == 127 && result.out.empty();
}

// From the smallest address space the tool can start in upwards, allocations
// fail at every step of the run in turn; each must come out as a sentence
// and the run must still end normally.
TEST_F(Faults, MemoryLimitsNeverEndTheRunAbnormally)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    // Each line is one of the tool's sentences, or progress that the
    // encoder's failure sentence may close.
    const std::set<std::string> sentences = {
        "failed to glitch image: out of memory", "failed to copy normal image: out of memory",
        "cannot run ffmpeg command!", "GIF successfully created in ./output.mp4!",
        "glitchvid stopped: an unexpected failure", "cannot remove directory", ""};
    const std::regex progress("(\rGenerating MP4\\.*)+(cannot run ffmpeg command!)?");
    // The zero buffer, then the copy loop's own buffer: the kernel copies
    // nothing from /proc, so the portable loop does it. Last, plain copies
    // of a regular file, which the kernel makes without a buffer of the
    // tool's own, so that no frame of theirs may run out.
    const std::vector<std::vector<std::string>> runs = {{"source.jpeg", "4", "1000000", "3"},
                                                        {"/proc/version", "4", "10", "0"},
                                                        {"source.jpeg", "4", "10", "0"}};
#ifdef GLITCHVID_KERNEL_COPY
    const size_t bufferless = 2;
#else
    const size_t bufferless = runs.size();
#endif
    std::vector<size_t> outOfMemoryFrames(runs.size(), 0);
    size_t startedRuns = 0;
    // Whether the tool could start at all under the limit.
    auto sweep = [&](rlim_t limit) {
        RunOptions limited;
        limited.addressSpaceLimit = limit;
        limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
        fs::remove_all(work + "/output");
        const RunResult small = tool({"source.jpeg", "1", "1", "1"}, "exit0", limited);
        if (loaderCouldNotStart(small))
            return false;
        EXPECT_TRUE(small.exited && small.exitStatus == 0) << "limit " << limit << ": signal " << small.signal;
        ++startedRuns;
        for (size_t run = 0; run < runs.size(); ++run) {
            fs::remove_all(work + "/output");
            RunResult result = tool(runs[run], "exit0", limited);
            EXPECT_TRUE(result.exited) << "limit " << limit << ": signal " << result.signal;
            EXPECT_EQ(result.exitStatus, 0) << "limit " << limit;
            for (const std::string& line : splitLines(result.out)) {
                EXPECT_TRUE(sentences.contains(line) || std::regex_match(line, progress))
                    << "limit " << limit << ": " << testing::PrintToString(line);
                outOfMemoryFrames[run] += line.ends_with(": out of memory") ? 1 : 0;
            }
            if (run == bufferless) {
                EXPECT_EQ(result.out.find(": out of memory"), std::string::npos)
                    << "limit " << limit << ": " << testing::PrintToString(result.out);
            }
        }
        return true;
    };
    constexpr rlim_t KB = 1024;
    // The copy's 128 KB buffer fails only in a narrow band just above
    // where the tool starts at all: the sweep goes through it finely.
    sweepAddressSpace({.lowest = 2048 * KB,
                       .highest = 48 * 1024 * KB,
                       .coarseStep = 256 * KB,
                       .fineStep = 16 * KB,
                       .fineSpan = 768 * KB},
                      sweep);
    EXPECT_GT(startedRuns, 0U);
    EXPECT_GT(outOfMemoryFrames[0], 0U) << "no limit made the zero buffer run out of memory";
#ifndef _LIBCPP_VERSION
    // Under libc++ something smaller runs out first at every limit, and the
    // run ends with "glitchvid stopped: ...", so the buffer never fails alone.
    EXPECT_GT(outOfMemoryFrames[1], 0U) << "no limit made the copy's buffer run out of memory";
#endif
}

// Whichever step runs out of memory, an exception's way out and the
// removal's own included, output goes as at the normal end, so that the
// next run is not refused. Nothing is removed between runs.
TEST_F(Faults, EveryWayOutUnderAMemoryLimitTakesOutputAway)
{
#if !defined(__linux__) || THREAD_SANITIZER || ADDRESS_SANITIZER
    GTEST_SKIP() << "needs Linux's address-space limit, without a sanitizer's shadow memory";
#endif
    writeFile(work + "/one.jpeg", "\x7f");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"one frame", {"one.jpeg", "1", "1", "0"}},
        {"many frames", {"one.jpeg", "3000", "1", "0"}},
        {"large damage", {"source.jpeg", "8", "1000000", "3"}},
    };
    const std::string output = work + "/output";
    RunOptions limited;
    limited.env.emplace_back("FAKE_CAPTURE", std::nullopt);
    constexpr rlim_t KB = 1024;
    size_t limitsTried = 0;
    const auto expectTakenAway = [&](const Case& c, const RunResult& result, rlim_t limit) {
        EXPECT_TRUE(result.exited && result.exitStatus == 0)
            << c.what << " at " << limit / KB << " KB: signal " << result.signal;
        EXPECT_FALSE(exists(output)) << c.what << " at " << limit / KB << " KB left output after "
                                     << testing::PrintToString(result.out);
    };
    // Finely through the first megabyte above where the tool starts, where
    // each step of the run in turn runs out, then coarsely.
    sweepAddressSpace({.lowest = 2048 * KB,
                       .highest = 12 * 1024 * KB,
                       .coarseStep = 512 * KB,
                       .fineStep = 16 * KB,
                       .fineSpan = 1024 * KB},
                      [&](rlim_t limit) {
                          limited.addressSpaceLimit = limit;
                          const RunResult probe = tool(cases[0].arguments, "exit0", limited);
                          if (loaderCouldNotStart(probe))
                              return false;
                          expectTakenAway(cases[0], probe, limit);
                          ++limitsTried;
                          for (const Case& c : cases)
                              expectTakenAway(c, tool(c.arguments, "exit0", limited), limit);
                          return true;
                      });
    EXPECT_GT(limitsTried, 0U);
    expectFinished(tool(cases[1].arguments));
}

TEST_F(Faults, BrokenPipeEndsTheToolUnlessTheSignalIsIgnored)
{
    RunOptions broken;
    broken.stdoutKind = StdoutKind::BrokenPipe;
    RunResult killed = tool({"source.jpeg", "3", "10", "1"}, "exit0", broken);
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGPIPE);

    fs::remove_all(work + "/output");
    broken.ignoreBrokenPipe = true;
    RunResult ignored = tool({"source.jpeg", "3", "10", "1"}, "exit0", broken);
    EXPECT_TRUE(ignored.exited);
    EXPECT_EQ(ignored.exitStatus, 0);
    EXPECT_TRUE(exists(capture + "/argv")) << "the encoder did not run";
    EXPECT_FALSE(exists(work + "/output"));
}

} // namespace
