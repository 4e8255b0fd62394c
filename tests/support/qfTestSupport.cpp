/*
 * Implements the shared helpers declared in tests/support/qfTestSupport.h, each a free function
 * with no state shared between them except the folder counter of makeTempDir.
 */
#include "tests/support/qfTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "lattix/net/qfTCPEndpoint.h"

namespace qftest {

uint16_t freePort() {
  qfTCPEndpoint probe;
  // Port 0 asks the system for any free port; localPort then reads back the one it chose, and the
  // probe's listener goes away with the probe at the end of this function.
  const uint16_t result = probe.startListen(0, qfIPv6("127.0.0.1"));
  EXPECT_EQ(result, 0) << "no loopback listener for a free port";
  return result == 0 ? probe.localPort() : 0;
}

std::string makeTempDir(const std::string& inPrefix) {
  static int counter = 0;
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) /
      (inPrefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  // Clearing first means a folder left by an earlier process with the same pid and counter starts
  // empty again.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string readFile(const std::filesystem::path& inPath) {
  std::ifstream file(inPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string runCommand(const std::string& inCommand, int* outStatus) {
  std::string output;
  FILE* pipe = ::popen(inCommand.c_str(), "r");
  if (pipe == nullptr) {
    if (outStatus != nullptr)
      *outStatus = -1;
    return output;
  }
  std::array<char, 4096> buffer;
  size_t count;
  // fread returns 0 at end of output or on a read error; either way the loop ends and pclose
  // collects the shell.
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  if (outStatus != nullptr)
    *outStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string withoutLineEnd(std::string inText) {
  while (!inText.empty() && (inText.back() == '\n' || inText.back() == '\r'))
    inText.pop_back();
  return inText;
}

} // namespace qftest
