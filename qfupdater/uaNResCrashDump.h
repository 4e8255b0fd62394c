// CrashDump: writes a crash dump of the agent on request and names the file.
//
// The request is empty; the reply is the dump's path (putString) and the file's local date and
// time as seconds since 1 January 1970 (putUInt32). Runs on the connection's handler thread,
// which is stopped for the moment the dump takes (well under a second for a normal dump).
// Errors, each also logged at level 0 as "CrashDump: <text>":
//   261  "The crash dumper is not initialized."   no process-wide dumper
//   4096 "Crash dumping is not enabled."          the "CrashDumpEnabled" preference is 0
//   261  "Crash dumping failed."                  the dump could not be written
//   1537 "The crash dump file was not found."     the dump vanished before it was looked at
#pragma once

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

class uaServer;

class uaNResCrashDump : public qfNetResponse {
public:
  static constexpr uint16_t kType = qfNOT_CrashDump;
  static constexpr int32_t kErrNotEnabled = 4096;
  static constexpr int32_t kErrFileNotFound = 1537;

  explicit uaNResCrashDump(uaServer& inServer) : itsServer(inServer) {}

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "qfNOT_CrashDump"; }
  const char* getName() const override { return "CrashDump"; }
  int32_t readPayload(qfNetReader& ioReader) override;

private:
  // Sets the error reply and logs it.
  int32_t fail(int32_t inError, const char* inText);

  uaServer& itsServer;
};
