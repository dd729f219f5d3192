// The encoder stage: the lookup, the command, its run and the checks on
// output.mp4 before it. Needs util only.
#pragma once

#include "util.hpp"

#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

struct Command {
    std::string path;              // where the program was found
    std::vector<std::string> argv; // argv[0] is the bare program name
    Failure lookupFailure;         // set when there is nothing to run
};

// Searches the entries of `searchPath` (a PATH value; null when unset) in
// order for `name` as a regular file (after links) this process may
// execute. A first match through a relative entry fails, so that a program
// planted in the working directory never runs.
Result<std::string> findProgram(const std::string& name, const char* searchPath);

Command encoderCommand();

// Runs the command with the null device on its standard streams; success
// only on a normal exit with status 0.
Failure runCommand(const Command& cmd);
// For a run that ends without unwinding: waits until the command
// runCommand started, if any, has ended, so that its input is not taken
// away beneath it.
void waitForTheRunningChild() noexcept;

// Why the encoder must not be given output.mp4, as a sentence to print, or
// empty. ownOwner is the owner this user's files get here, as the frame
// directory proved it.
std::string_view videoRefusal(const std::string& sourceFile, uid_t ownOwner);

// Runs the encoder on the frames while a progress line ticks, then prints
// the outcome.
void ffmpegGenerateMP4();
