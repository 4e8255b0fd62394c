/*
 * Answers GetServiceVersion on a response thread. It reads a service name, asks the service
 * manager for that service's program path and strips enclosing quotes from it. It then runs the
 * program with -v under a time limit and parses the output into a version text and a build number.
 * When any step yields nothing, the reply is an empty version with build 0.
 */
#include "qfupdater/uaNResGetServiceVersion.h"

#include <charconv>

#include "lattix/core/qfText.h"
#include "lattix/platform/qfServiceManager.h"
#include "lattix/util/qfExec.h"
#include "lattix/util/qfStream.h"

uaNResGetServiceVersion::Version
uaNResGetServiceVersion::parseVersionOutput(std::string_view inOutput) {
  const std::string_view output = qfTrim(inOutput, qfBlanksAndLineEnds);
  if (output.empty())
    return {};
  // Only the text before the first colon is the version candidate; with no colon, substr(0, npos)
  // takes all of it.
  const size_t colon = output.find(':');
  const std::string_view candidate = qfTrim(output.substr(0, colon), qfBlanksAndLineEnds);
  if (candidate == "InternalVersion")
    return {};
  // Each dot-separated piece must be digits. For example, "1..2" has an empty middle piece, so it
  // falls back.
  for (size_t start = 0;;) {
    const size_t dot = candidate.find('.', start);
    if (!qfIsDigits(candidate.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return {"9.2", 0};
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  Version result{std::string(candidate), 0};
  if (colon != std::string_view::npos) {
    std::string_view rest = output.substr(colon + 1);
    // Only the text up to a second colon counts as the build, so "1.2.3:7:9" gives 7. A build that
    // is not a number, or does not fit 32 bits, leaves 0.
    rest = qfTrim(rest.substr(0, rest.find(':')), qfBlanksAndLineEnds);
    uint32_t build = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), build);
    if (error == std::errc() && end == rest.data() + rest.size())
      result.build = build;
  }
  return result;
}

std::string uaNResGetServiceVersion::unquotePath(std::string_view inPath) {
  if (inPath.size() > 1 && (inPath.front() == '"' || inPath.front() == '\'') &&
      inPath.back() == inPath.front())
    return std::string(inPath.substr(1, inPath.size() - 2));
  return std::string(inPath);
}

void uaNResGetServiceVersion::work(qfNetReader& ioReader, qfResponseThread& /*ioThread*/) {
  logRequest(4, "Request from [$d].");
  const std::string serviceName = ioReader.getConstString();

  std::string path;
  if (auto manager = qfServiceManager::make()) {
    if (auto config = manager->queryConfig(serviceName))
      path = unquotePath(config->programPath);
  }
  Version version;
  if (!path.empty() && qfStream::fileExist(path)) {
    qfExec exec(qfExec::kDefaultPipeSize, qfExec::kDefaultPipeSize);
    std::string output;
    // When run reports failure, the default empty version and build 0 are replied.
    if (exec.run({path, "-v"}, kTimeLimit, stopEvent(), output))
      version = parseVersionOutput(output);
  }
  writer().putString(version.version);
  writer().putUInt32(version.build);
  logRequest(5, "Request from [$d] done.");
}
