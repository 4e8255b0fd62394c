// UploadToServer and Update: a package arrives in one request, its description first and then
// (usually) the whole file. The file data is not collected in memory: as packets arrive on the
// connection's handler thread, the bytes after the description go straight to a spool file in
// the agent's private temporary folder (see uaUploadSpool). When the last packet is in, the
// response thread runs the upload procedure (uaPackage::upload) and, for Update, installs the
// package.
#pragma once

#include "lattix/netobjects/qfNetObjectTypes.h"
#include "qfupdater/uaPackage.h"
#include "qfupdater/uaResponse.h"

class uaNResUploadBase : public uaNResThreaded {
public:
  // The description may not be longer than this (the texts it holds are short).
  static constexpr size_t kMaxHeaderLength = 1 << 20;

  using uaNResThreaded::uaNResThreaded;

  int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override;

protected:
  void work(qfNetReader& ioReader, qfResponseThread& ioThread) override;
  virtual bool installsPackage() const = 0;
  virtual const char* arrivalText() const = 0;

private:
  bool itsHeaderDone = false;
  uaUploadSpool itsSpool;
};

class uaNResUploadToServer : public uaNResUploadBase {
public:
  static constexpr uint16_t kType = uaNOT_UploadToServer;

  using uaNResUploadBase::uaNResUploadBase;

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "uaNOT_UploadToServer"; }
  const char* getName() const override { return "UploadToServer"; }

protected:
  bool installsPackage() const override { return false; }
  const char* arrivalText() const override { return "Upload request from [$d]."; }
};

class uaNResUpdate : public uaNResUploadBase {
public:
  static constexpr uint16_t kType = qfNOT_Update;

  using uaNResUploadBase::uaNResUploadBase;

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "qfNOT_Update"; }
  const char* getName() const override { return "Update"; }

protected:
  bool installsPackage() const override { return true; }
  const char* arrivalText() const override { return "Upload and update request from [$d]."; }
};
