// The requests the central server sends to an update agent, and the package signing it does
// before an upload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

// One request of the agent protocol: its type and names, a payload written before sending,
// and a reader for the reply (which must consume the reply exactly).
class qfcAgentRequest : public qfNetRequest {
public:
  using ReplyReader = std::function<void(qfNetReader&)>;

  // The payload is written into writer() by the caller before the request is sent.
  explicit qfcAgentRequest(uint16_t inType, ReplyReader inReader = {});

  uint16_t getType() const override { return itsType; }
  const char* getTypeName() const override;
  const char* getName() const override;
  bool needsAuthority() const override { return itsType != qfNOT_Login; }
  int32_t readPayload(qfNetReader& ioReader) override;

private:
  uint16_t itsType;
  ReplyReader itsReader;
};

// The fields that head an upload request.
struct qfcUploadDescription {
  uint8_t updateType = 3;
  std::string originalFileName;
  std::string additionalArgs;
  std::string signature;
  uint32_t fileSize = 0;
};

// Writes the head of an upload request's payload: the description. The package's bytes
// follow it (qfcAppendFile), except for a package already on the agent's host.
void qfcWriteUploadHead(qfNetWriter& ioWriter, const qfcUploadDescription& inDescription);

// Appends the bytes of a file, at most inLimit of them, to the writer: read in blocks straight
// into a payload sized once, so that the package is held in memory only once. Returns the
// number of bytes appended; throws std::runtime_error when the file cannot be read.
uint64_t qfcAppendFile(qfNetWriter& ioWriter, const std::string& inFile,
                       uint64_t inLimit = UINT64_MAX);

// The upper-case hexadecimal RSASSA-PKCS1-v1_5 / SHA-256 signature of a file's bytes with the
// private key in a PEM file. Throws std::runtime_error with the reason.
std::string qfcSignFile(const std::string& inFile, const std::string& inKeyFile);
