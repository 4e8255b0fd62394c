// UploadedPackageInfo: how far the package with a given signature has got (its update
// status; 0 when unknown).
#pragma once

#include "lattix/netobjects/qfNetObjectTypes.h"
#include "qfupdater/uaResponse.h"

class uaNResUploadPackageInfo : public uaNResThreaded {
public:
  static constexpr uint16_t kType = uaNOT_UploadedPackageInfo;

  using uaNResThreaded::uaNResThreaded;

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "uaNOT_UploadedPackageInfo"; }
  const char* getName() const override { return "UploadedPackageInfo"; }

protected:
  void work(qfNetReader& ioReader, qfResponseThread& ioThread) override;
};
