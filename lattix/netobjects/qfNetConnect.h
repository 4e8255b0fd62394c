// Opening net-object connections: the Connect exchange that starts every connection, its
// reply record ConnectInfo, and connecting to a server by address or by name (several
// addresses of one name are tried in parallel by qfMultiConnector threads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lattix/net/qfIPEndpoint.h"
#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/util/qfIPv6.h"

// What a server tells a client in answer to Connect. The first five fields are always on the
// wire; the rest are read only while payload bytes remain, and keep their defaults otherwise.
struct ConnectInfo {
  uint16_t protocolVersion = 0;
  bool hasFingerprint = false;
  uint8_t peerType = 0;
  std::string osVersion;
  uint8_t peerMode = 0;
  std::string productVersion;
  bool optionFlag = true;
  uint32_t buildNumber = 0;
  bool notReady = false;
  std::string instanceId;
  bool peerFlag = false;

  // Reads the record; throws std::out_of_range when one of the first five fields is missing.
  // Fields a newer peer sends after the eleven known ones are passed over.
  void read(qfNetReader& ioReader);
  // Writes all eleven fields.
  void write(qfNetWriter& ioWriter) const;
  // "<instanceId> - <productVersion> - <protocolVersion>": the key under which a client
  // caches what it loaded from this server.
  std::string wsdlReference() const;
};

// The Connect request: its payload is the wants flag; the reply is read into a ConnectInfo.
class qfNetReqConnect : public qfNetRequest {
public:
  explicit qfNetReqConnect(bool inWantsFlag = false);

  uint16_t getType() const override { return qfNOT_Connect; }
  const char* getTypeName() const override { return "qfNOT_Connect"; }
  const char* getName() const override { return "Connect"; }
  bool needsAuthority() const override { return false; }
  uint32_t maxReceiveSize() const override { return qfNetResponse::kSmallRequestSize; }
  // 772 when the reply is too short.
  int32_t readPayload(qfNetReader& ioReader) override;
  // The record that receives the reply; not owned, must outlive the exchange.
  virtual void setConnectInfo(ConnectInfo* inInfo) { itsInfo = inInfo; }

  // True when both this side's wants flag and the server's peer flag were set.
  bool bothFlags() const { return itsBothFlags; }

private:
  bool itsWantsFlag;
  ConnectInfo* itsInfo = nullptr;
  bool itsBothFlags = false;
};

// The answering side of Connect: reads the wants flag (optional: an empty payload means
// false; what follows it is passed over) and answers with a ConnectInfo. A peer sends it
// before logging in, so it takes at most kSmallRequestSize bytes.
class qfNetResConnect : public qfNetResponse {
public:
  explicit qfNetResConnect(ConnectInfo inInfo) : itsInfo(std::move(inInfo)) {}

  uint16_t getType() const override { return qfNOT_Connect; }
  const char* getTypeName() const override { return "qfNOT_Connect"; }
  const char* getName() const override { return "Connect"; }
  bool needsAuthority() const override { return false; }
  uint32_t maxReceiveSize() const override { return kSmallRequestSize; }
  int32_t readPayload(qfNetReader& ioReader) override;

  bool wantsFlag() const { return itsWantsFlag; }

protected:
  ConnectInfo itsInfo;

private:
  bool itsWantsFlag = false;
};

// Limits of connecting; tests shorten them.
struct qfConnectLimits {
  uint32_t overallMs = 60000;        // connectToAnyServer with several addresses
  uint32_t retryMs = 5000;           // failed addresses get a new connector after this
  int32_t endpointTimeoutMs = 60000; // connect, resolve and handshake of one endpoint
  qfResolver resolver;               // name resolution; empty = the system's
  // Whether a server that answers without encryption is accepted. Unset: what the installed
  // qfPlaintextPolicy says (the running server's "AllowPlaintextServer" preference, default no).
  std::optional<bool> allowUnencrypted;
};

// Connects to one address (or, without a valid one, to the display name) and runs the
// Connect exchange. Returns the running handler; throws qfException 257 (cancelled), 515,
// 518, 775 or 1030. A server that answers the handshake without encryption counts as one
// that cannot be connected to (515) unless plaintext is allowed.
std::unique_ptr<qfNetObjectHandler>
connectToServer(const qfIPv6& inAddress, uint16_t inPort, const std::string& inDisplayName,
                qfEvent* inCancelEvent, uint16_t inRequiredVersion, ConnectInfo& outInfo,
                bool inCompress, const qfConnectLimits& inLimits = {});

// Connects to a server by name or address. A name with several addresses is tried in
// parallel; a server that answers "not ready" is passed over and asked again later.
std::unique_ptr<qfNetObjectHandler>
connectToAnyServer(const std::string& inServerName, const qfIPv6& inPresetAddress, uint16_t inPort,
                   const std::string& inDisplayName, qfEvent* inCancelEvent,
                   uint16_t inRequiredVersion, ConnectInfo& outInfo, bool inCompress,
                   const qfConnectLimits& inLimits = {});

// One parallel connection attempt to one address.
class qfMultiConnector : public qfThread {
public:
  qfMultiConnector(const qfIPv6& inAddress, uint16_t inPort, std::string inServerName,
                   uint16_t inRequiredVersion, const qfConnectLimits& inLimits);
  // Stops the thread, then a handler it still owns.
  ~qfMultiConnector() override;

  void run() override;

  const qfIPv6& address() const { return itsAddress; }
  ConnectInfo& connectInfo() { return itsInfo; }
  qfNetObjectHandler* handler() const { return itsHandler.get(); }
  std::unique_ptr<qfNetObjectHandler> takeHandler() { return std::move(itsHandler); }
  bool checked() const { return itsChecked; }
  void setChecked() { itsChecked = true; }

private:
  qfIPv6 itsAddress;
  uint16_t itsPort;
  std::string itsServerName;
  uint16_t itsRequiredVersion;
  qfConnectLimits itsLimits;
  ConnectInfo itsInfo;
  std::unique_ptr<qfNetObjectHandler> itsHandler;
  bool itsChecked = false;
};
