/*
 * Gathers host facts for banners and replies. It builds a platform text from the PRETTY_NAME in
 * /etc/os-release and the kernel's major.minor from uname, and picks the architecture name at
 * compile time. It raises the open-descriptor soft limit to the hard limit, or to fs.nr_open when
 * the hard limit is infinite. It probes for free descriptors by opening eventfds and then closing
 * them.
 */
#include "lattix/platform/qfPlatform.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <vector>

namespace {

std::string prettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 only matches at the start, so this is a prefix test; the 12 in the
    // substr below is the length of "PRETTY_NAME=".
    if (line.rfind("PRETTY_NAME=", 0) != 0)
      continue;
    std::string value = line.substr(12);
    // Strips one pair of matching quotes, so PRETTY_NAME="Debian 12" yields Debian 12; a lone or
    // mismatched quote is kept.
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
  // Keeps the digits after the first dot: for release "6.5.0-14-generic", first is 1, second stops
  // at index 3, and the result is "6.5".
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
  // If only one part is missing, the text is still built, for example "Linux  v6.5".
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

qfDescriptorLimit qfRaiseDescriptorLimit() {
  qfDescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max;
  // The soft limit already equals the hard one, so nothing is set and raised stays false.
  if (limit.rlim_cur >= limit.rlim_max)
    return result;
  rlimit wanted = limit;
  wanted.rlim_cur = limit.rlim_max;
  if (limit.rlim_max == RLIM_INFINITY) {
    // The kernel caps descriptors at fs.nr_open whatever the hard limit says.
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    uint64_t cap = 0;
    // The cap is used only if it reads as a number above the current soft limit; otherwise
    // RLIM_INFINITY itself is requested.
    if (nrOpen >> cap && cap > limit.rlim_cur)
      wanted.rlim_cur = cap;
  }
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    result.error = errno;
    return result;
  }
  result.soft = wanted.rlim_cur;
  result.raised = true;
  return result;
}

bool qfHasFreeDescriptors(unsigned inCount) {
  std::vector<int> opened;
  opened.reserve(inCount);
  // Stops at the first failed eventfd. Every opened descriptor is closed before returning, so the
  // probe leaves the count unchanged; inCount 0 yields true.
  while (opened.size() < inCount) {
    const int descriptor = ::eventfd(0, EFD_CLOEXEC);
    if (descriptor < 0)
      break;
    opened.push_back(descriptor);
  }
  const bool enough = opened.size() == inCount;
  for (const int descriptor : opened)
    ::close(descriptor);
  return enough;
}
