/*
 * Answers a CrashDump request. It checks that a process-wide dumper exists and that the enabled
 * preference is not false, then has the dumper write a dump. The reply is the last dump's path and
 * its file's modification time as local seconds. Each refusal goes through fail, which logs the
 * text and stores the error reply before handing the code back to readPayload.
 */
#include "qfupdater/uaNResCrashDump.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/platform/qfCrashDumper.h"
#include "qfupdater/uaServer.h"

namespace {

constexpr const char kTextNotInitialized[] = "The crash dumper is not initialized.";
constexpr const char kTextNotEnabled[] = "Crash dumping is not enabled.";
constexpr const char kTextFailed[] = "Crash dumping failed.";
constexpr const char kTextNotFound[] = "The crash dump file was not found.";

// A file time as the local date and time counted in seconds from 1970; 0 before 1970 and for
// times that do not fit 32 bits.
uint32_t localSeconds(time_t inTime) {
  struct tm local {};
  if (::localtime_r(&inTime, &local) == nullptr)
    return 0;
  // tm_gmtoff shifts the UTC count to local wall time; e.g. 978393600 in a zone at +3600 gives
  // 978397200.
  const int64_t seconds = static_cast<int64_t>(inTime) + local.tm_gmtoff;
  return seconds <= 0 || seconds > int64_t{UINT32_MAX} ? 0 : static_cast<uint32_t>(seconds);
}

} // namespace

int32_t uaNResCrashDump::fail(int32_t inError, const char* inText) {
  qfInfoLog::get().logFormat(0, "%s: %s", getName(), inText);
  setErrorMessage(qfErrorMessage(inError, inText));
  return inError;
}

int32_t uaNResCrashDump::readPayload(qfNetReader& /*ioReader*/) {
  qfAssert(getNetObjectHandler());
  qfDumper* dumper = qfDumper::current();
  if (dumper == nullptr)
    return fail(qfErr_internal, kTextNotInitialized);
  // The preference defaults to true, so a missing entry leaves dumping on.
  if (!itsServer.preferences().getBool(qfCrashDumper::kKeyEnabled, true))
    return fail(kErrNotEnabled, kTextNotEnabled);
  if (!dumper->writeDump())
    return fail(qfErr_internal, kTextFailed);

  std::string path;
  uint32_t stamp = 0;
  // A dumper that names no last dump still succeeds, and the reply is an empty path with time 0.
  if (dumper->lastDump(path)) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return fail(kErrFileNotFound, kTextNotFound);
    stamp = localSeconds(status.st_mtime);
  }
  writer().putString(path);
  writer().putUInt32(stamp);
  return 0;
}
