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

// Writes an upload request's payload: the description, then inData (which may differ from the
// announced size when a test asks for it).
void qfcWriteUpload(qfNetWriter& ioWriter, const qfcUploadDescription& inDescription,
                    const std::vector<uint8_t>& inData);

// The upper-case hexadecimal RSASSA-PKCS1-v1_5 / SHA-256 signature of a file's bytes with the
// private key in a PEM file. Throws std::runtime_error with the reason.
std::string qfcSignFile(const std::string& inFile, const std::string& inKeyFile);
