#include "lattix/platform/qfPlatform.h"

#include <sys/utsname.h>

#include <fstream>

namespace {

std::string prettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0)
      continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

std::string kernelMajorMinor() {
  struct utsname name {};
  if (uname(&name) != 0)
    return "";
  const std::string release(name.release);
  const size_t first = release.find('.');
  if (first == std::string::npos)
    return release;
  size_t second = first + 1;
  while (second < release.size() && isdigit(static_cast<unsigned char>(release[second])))
    ++second;
  return release.substr(0, second);
}

} // namespace

std::string qfPlatformText() {
  const std::string pretty = prettyName();
  const std::string kernel = kernelMajorMinor();
  if (pretty.empty() && kernel.empty())
    return "";
  return "Linux " + pretty + " v" + kernel;
}

const char* qfArchitectureText() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}
