// UpdateServer: installs a package that was uploaded earlier, named by its signature.
#pragma once

#include "lattix/netobjects/qfNetObjectTypes.h"
#include "qfupdater/uaResponse.h"

class uaNResUpdateServer : public uaNResThreaded {
public:
  static constexpr uint16_t kType = uaNOT_UpdateServer;

  using uaNResThreaded::uaNResThreaded;

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "uaNOT_UpdateServer"; }
  const char* getName() const override { return "UpdateServer"; }

protected:
  void work(qfNetReader& ioReader, qfResponseThread& ioThread) override;
};
