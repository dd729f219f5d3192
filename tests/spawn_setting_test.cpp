// The system's posix_spawn settings hardly ever fail to be made, so this
// program puts its own in front of them, failing on request. A program of
// its own, so that no other test goes through them.
#include "ffmpeg.hpp"
#include "interpose.hpp"
#include "support.hpp"
#include "util.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Failing { Nothing, FileActions, Attributes };
Failing failing = Failing::Nothing;

// While set, posix_spawn holds on to the pid a while after the child is
// made, as a loaded machine may; `stalling` says it is holding.
std::atomic<bool> stallAfterSpawn = false;
std::atomic<bool> stalling = false;

template <typename T>
int systemInit(const char* name, T* setting)
{
    const auto init = systemCall<int(T*)>(name);
    return init != nullptr ? init(setting) : ENOSYS;
}

} // namespace

extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) SYSTEM_NOTHROW
{
    return failing == Failing::FileActions ? ENOMEM : systemInit("posix_spawn_file_actions_init", actions);
}

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) SYSTEM_NOTHROW
{
    return failing == Failing::Attributes ? ENOMEM : systemInit("posix_spawnattr_init", attributes);
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    using Spawn = int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]);
    const auto spawn = systemCall<Spawn>("posix_spawn");
    const int error = spawn != nullptr ? spawn(pid, path, actions, attributes, argv, envp) : ENOSYS;
    if (stallAfterSpawn) {
        stalling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stalling = false;
    }
    return error;
}

namespace {

class SpawnSettings : public InScratchDir {
protected:
    SpawnSettings() { std::filesystem::create_directory("output"); }
    ~SpawnSettings() override { failing = Failing::Nothing; }

    const std::string capture = dir / "capture";
    ScopedEnv path{"PATH", makeFakeEncoderDir(dir)};
    ScopedEnv captured{"FAKE_CAPTURE", capture};
};

TEST_F(SpawnSettings, OneThatCannotBeMadeFailsTheEncoderRun)
{
    Command encoder = encoderCommand();
    ASSERT_FALSE(encoder.lookupFailure) << encoder.lookupFailure.message();
    const Failure control = runCommand(encoder);
    EXPECT_FALSE(control) << control.message();
    std::filesystem::remove_all(capture);
    for (const Failing setting : {Failing::FileActions, Failing::Attributes}) {
        failing = setting;
        EXPECT_EQ(runCommand(encoder).message(), "prepare " + encoder.path + ": " + systemReason(ENOMEM));
        StdoutCapture out;
        ffmpegGenerateMP4();
        progressAround(out.text(), ENCODER_FAILURE, true);
        EXPECT_FALSE(exists(capture)) << "the encoder ran";
    }
}

// A run the runtime ends without unwinding while the encoder is being
// started, its child running but its pid not yet handed back: the frames
// stay until the encoder has ended, then go, and the status stays 0.
class BeingStarted : public ToolRun {};

TEST_F(BeingStarted, RunEndedMeanwhileWaitsForTheEncoderThenTakesItsFramesAway)
{
    stallAfterSpawn = true;
    // 4: posix_spawn had already returned, and the window was missed.
    expectAnEndWithoutUnwindingToWaitForTheEncoder(1, [] { return stalling ? 0 : 4; }, "being started");
    stallAfterSpawn = false;
}

} // namespace
