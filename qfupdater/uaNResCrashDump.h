// CrashDump: writes a crash dump of the agent on request and names the file.
#pragma once

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

class uaServer;

class uaNResCrashDump : public qfNetResponse {
public:
  static constexpr uint16_t kType = qfNOT_CrashDump;

  explicit uaNResCrashDump(uaServer& /*inServer*/) {}

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "qfNOT_CrashDump"; }
  const char* getName() const override { return "CrashDump"; }
  // No crash dumper is set up in this agent yet: answers 261 "The crash dumper is not
  // initialized.".
  int32_t readPayload(qfNetReader& ioReader) override;
};
