// The system's posix_spawn settings hardly ever fail to be made, so this
// program puts its own in front of them, failing on request. A program of
// its own, so that no other test goes through them.
#include "ffmpeg.hpp"
#include "interpose.hpp"
#include "support.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <spawn.h>

namespace {

enum class Failing { Nothing, FileActions, Attributes };
Failing failing = Failing::Nothing;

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

} // namespace
