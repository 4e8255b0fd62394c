#include "qfupdater/uaNResCrashDump.h"

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"

int32_t uaNResCrashDump::readPayload(qfNetReader& /*ioReader*/) {
  constexpr const char kText[] = "The crash dumper is not initialized.";
  qfInfoLog::get().logFormat(0, "%s: %s", getName(), kText);
  setErrorMessage(qfErrorMessage(qfErr_internal, kText));
  return qfErr_internal;
}
