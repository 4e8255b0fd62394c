// Small helpers the tests share: a free loopback port, a fresh scratch folder, whole files and
// shell commands. Each records nothing and keeps no state beyond what its contract says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qftest {

// A TCP port that was free on 127.0.0.1 a moment ago: the system's choice for a listener that
// is closed again at once. When no listener can be opened, the current test fails and the
// result is 0.
uint16_t freePort();

// A new, empty folder below the test run's temporary folder, named
// "<inPrefix>-<process id>-<counter>" (the counter is per process, so names never repeat
// within a run). Whatever a former run left under that name is removed first. The caller
// removes the folder when it wants it gone.
std::string makeTempDir(const std::string& inPrefix);

// The whole content of a file, byte for byte; "" when it cannot be read.
std::string readFile(const std::filesystem::path& inPath);

// Runs inCommand through /bin/sh and returns what it wrote to standard output (append
// " 2>&1" to the command to have standard error as well). outStatus, when given, receives
// the exit code, or -1 when the shell did not exit normally or could not be started.
std::string runCommand(const std::string& inCommand, int* outStatus = nullptr);

// inText without the line ends ("\n", "\r") at its end: one line a program printed.
std::string withoutLineEnd(std::string inText);

} // namespace qftest
