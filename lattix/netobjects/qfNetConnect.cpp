/*
 * Opens net-object connections. ConnectInfo reads and writes the Connect reply record;
 * qfNetReqConnect and qfNetResConnect carry the two sides of the Connect exchange. connectToServer
 * connects one secure endpoint, starts a handler, runs Connect and checks the protocol version.
 * connectToAnyServer picks one of three paths: a preset or literal address goes straight to
 * connectToServer, one address or one address per family is connected directly, and any other set
 * of several addresses goes to connectInParallel. connectInParallel runs one qfMultiConnector
 * thread per address, and each thread calls connectToServer.
 */
#include "lattix/netobjects/qfNetConnect.h"

#include <map>
#include <stdexcept>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfPlaintextPolicy.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

// "$s" is replaced by the argument passed with 's' (the server name), e.g. Unable to connect to
// the server "central".
constexpr const char kTextUnableToConnect[] = "Unable to connect to the server \"$s\".";
constexpr const char kTextServerNewer[] =
    "The server is a newer version. Please download a new program from Quillfen.";

// Throws when the cancel event is set: the caller gave up.
void throwIfCancelled(qfEvent* inCancelEvent) {
  // A null event is never cancelled; the exception carries qfErr_waitInterrupted (257) with empty
  // text.
  if (inCancelEvent != nullptr && inCancelEvent->isSet())
    throw qfException(qfErr_waitInterrupted, "");
}

// Returns an invalid address when the text is not a literal, so callers fall back to connecting by
// name.
qfIPv6 parseLiteral(const std::string& inText) {
  qfIPv6 address;
  return address.parse(inText) ? address : qfIPv6();
}

} // namespace

// Order must match write. For example, the bytes 10 40 01 03 "os" 00 02 give version 0x1040 =
// 4160, hasFingerprint true, peerType 3, osVersion "os" and peerMode 2; the later fields keep
// their defaults.
void ConnectInfo::read(qfNetReader& ioReader) {
  protocolVersion = ioReader.getUInt16();
  hasFingerprint = ioReader.getBool();
  peerType = ioReader.getUInt8();
  osVersion = ioReader.getConstString();
  peerMode = ioReader.getUInt8();
  if (ioReader.remaining() > 0)
    productVersion = ioReader.getConstString();
  if (ioReader.remaining() > 0)
    optionFlag = ioReader.getBool();
  if (ioReader.remaining() > 0)
    buildNumber = ioReader.getUInt32();
  if (ioReader.remaining() > 0)
    notReady = ioReader.getBool();
  if (ioReader.remaining() > 0)
    instanceId = ioReader.getConstString();
  if (ioReader.remaining() > 0)
    peerFlag = ioReader.getBool();
  ioReader.skipRest();
}

// Always writes all eleven fields, in the order read expects, so any reader sees the full record.
void ConnectInfo::write(qfNetWriter& ioWriter) const {
  ioWriter.putUInt16(protocolVersion);
  ioWriter.putBool(hasFingerprint);
  ioWriter.putUInt8(peerType);
  ioWriter.putString(osVersion);
  ioWriter.putUInt8(peerMode);
  ioWriter.putString(productVersion);
  ioWriter.putBool(optionFlag);
  ioWriter.putUInt32(buildNumber);
  ioWriter.putBool(notReady);
  ioWriter.putString(instanceId);
  ioWriter.putBool(peerFlag);
}

// Example: "one - 10.5.0 - 4160".
std::string ConnectInfo::wsdlReference() const {
  return instanceId + " - " + productVersion + " - " + std::to_string(protocolVersion);
}

// The request payload is this single bool.
qfNetReqConnect::qfNetReqConnect(bool inWantsFlag) : itsWantsFlag(inWantsFlag) {
  writer().putBool(inWantsFlag);
}

// A short reply becomes qfErr_unexpectedData instead of an exception. itsInfo is copied only after
// a complete read, so a failed reply never overwrites the caller's record.
int32_t qfNetReqConnect::readPayload(qfNetReader& ioReader) {
  ConnectInfo received;
  try {
    received.read(ioReader);
  } catch (const std::out_of_range&) {
    return qfErr_unexpectedData;
  }
  if (!ioReader.good())
    return qfErr_unexpectedData;
  itsBothFlags = itsWantsFlag && received.peerFlag;
  if (itsInfo != nullptr)
    *itsInfo = received;
  return 0;
}

// An empty payload gives false. The reply record is written only after the request has been read.
int32_t qfNetResConnect::readPayload(qfNetReader& ioReader) {
  itsWantsFlag = ioReader.remaining() > 0 && ioReader.getBool();
  ioReader.skipRest();
  itsInfo.write(writer());
  return 0;
}

// Every failure leaves by exception; the handler returns only after Connect succeeded and the
// version matched.
std::unique_ptr<qfNetObjectHandler>
connectToServer(const qfIPv6& inAddress, uint16_t inPort, const std::string& inDisplayName,
                qfEvent* inCancelEvent, uint16_t inRequiredVersion, ConnectInfo& outInfo,
                bool inCompress, const qfConnectLimits& inLimits) {
  const qfMessage::Value server(inDisplayName);
  auto request = std::make_shared<qfNetReqConnect>(false);
  // The reply is copied into outInfo by readPayload, which is how the version check below sees it.
  request->setConnectInfo(&outInfo);

  auto endpoint =
      std::make_unique<qfSecureTCPEndpoint>(inCancelEvent, inLimits.endpointTimeoutMs, inCompress);
  if (inLimits.resolver)
    endpoint->setResolver(inLimits.resolver);
  // An explicit allowUnencrypted overrides the installed policy.
  endpoint->setPlaintextAllowed(inLimits.allowUnencrypted ? *inLimits.allowUnencrypted
                                                          : qfPlaintextPolicy::allowed());
  qfIPv6 address = inAddress;
  if (!address.isValid())
    address = parseLiteral(inDisplayName);
  // Without a valid or literal address, the endpoint connects by the display name and resolves it
  // with the configured resolver.
  const uint16_t connected = address.isValid() ? endpoint->connect(address, inPort)
                                               : endpoint->connect(inDisplayName, inPort);
  // Cancellation is checked before the connect result, so a cancelled connect reports 257 and not
  // 515.
  throwIfCancelled(inCancelEvent);
  if (connected == qfErr_resolve)
    throw qfException(qfErr_resolve, kTextResolve, 's', server);
  if (connected != 0 || !endpoint->isOpen())
    throw qfException(qfErr_protocol, kTextUnableToConnect, 's', server);

  // Read before the endpoint is moved into the handler.
  const bool compression = endpoint->compressionNegotiated();
  auto handler = std::make_unique<qfNetObjectHandler>(std::move(endpoint), compression,
                                                      qfNetObjectHandler::kMaxDataSize);
  // The handler must be running before the request is sent over it.
  handler->start();
  try {
    request->send(handler.get());
    // Exceptions here are not final: success is judged by isSucceeded just below.
    request->waitForCompletion(-1, inCancelEvent);
  } catch (const qfException&) {
    // The connection ended before the request could be sent (for example the server turned
    // it away at once): the handler's error tells why, below.
  }
  throwIfCancelled(inCancelEvent);
  if (!request->isSucceeded()) {
    // Stopped before the throw; the unique_ptr then destroys it.
    handler->stop();
    // The refusal can come from either place: the handler's connection error, or the request's own
    // error.
    if (handler->errorMessage().errorValue() == qfErr_tooManyConnections ||
        request->errorMessage().errorValue() == qfErr_tooManyConnections)
      throw qfException(qfErr_tooManyConnections, kTextTooManyConnections, 's', server);
    throw qfException(qfErr_protocol, kTextUnableToConnect, 's', server);
  }
  // A required version of 0 skips both checks. Example with a server at 4160: required 4000 gives
  // kTextServerNewer, required 5000 gives kTextClientNewer, and both carry 775.
  if (inRequiredVersion != 0 && inRequiredVersion < outInfo.protocolVersion)
    throw qfException(qfErr_clientNewer, kTextServerNewer);
  if (inRequiredVersion != 0 && inRequiredVersion > outInfo.protocolVersion)
    throw qfException(qfErr_clientNewer, kTextClientNewer, 's', server);
  return handler;
}

qfMultiConnector::qfMultiConnector(const qfIPv6& inAddress, uint16_t inPort,
                                   std::string inServerName, uint16_t inRequiredVersion,
                                   const qfConnectLimits& inLimits)
    : qfThread("qfMultiConnector"), itsAddress(inAddress), itsPort(inPort),
      itsServerName(std::move(inServerName)), itsRequiredVersion(inRequiredVersion),
      itsLimits(inLimits) {}

// The thread is stopped first because run assigns itsHandler.
qfMultiConnector::~qfMultiConnector() {
  stop();
  itsHandler.reset();
}

// stopEvent serves as the cancel event, so stopping the thread ends a connect in progress.
// Compression is always requested on this path.
void qfMultiConnector::run() {
  itsHandler = connectToServer(itsAddress, itsPort, itsServerName, &stopEvent(), itsRequiredVersion,
                               itsInfo, /*inCompress=*/true, itsLimits);
}

namespace {

// The parallel connect of a name with several addresses.
std::unique_ptr<qfNetObjectHandler>
connectInParallel(const std::vector<qfIPv6>& inAddresses, uint16_t inPort,
                  const std::string& inServerName, qfEvent* inCancelEvent,
                  uint16_t inRequiredVersion, ConnectInfo& outInfo,
                  const qfConnectLimits& inLimits) {
  qfInfoLog& log = qfInfoLog::get();
  // The map is keyed by address, so duplicate addresses share one slot. A null connector means no
  // attempt is running: either none was started yet, or the last one failed and is waiting for the
  // next restart.
  std::map<qfIPv6, std::unique_ptr<qfMultiConnector>> slots;
  for (const qfIPv6& address : inAddresses)
    slots[address];

  std::unique_ptr<qfNetObjectHandler> chosen;
  const qfTimer overall;
  qfTimer restart;
  bool restartDue = true; // the restart timer starts expired
  while (true) {
    const bool cancelled = inCancelEvent != nullptr && inCancelEvent->isSet();
    // Any of the three ends destroys all remaining connectors before returning. A chosen handler
    // has already been taken out of its connector, so it survives.
    if (chosen || cancelled || overall.elapsed() > inLimits.overallMs) {
      slots.clear(); // stops and destroys every connector still there
      if (chosen)
        return chosen;
      if (cancelled)
        throw qfException(qfErr_waitInterrupted, "");
      throw qfException(qfErr_protocol, kTextUnableToConnect, 's', inServerName);
    }
    // On the first pass, and every retryMs after that, a connector is started for every empty
    // slot; running connectors are left alone.
    if (restartDue || restart.elapsed() >= inLimits.retryMs) {
      for (auto& [address, connector] : slots) {
        if (connector)
          continue;
        connector = std::make_unique<qfMultiConnector>(address, inPort, inServerName,
                                                       inRequiredVersion, inLimits);
        log.logFormat(6, "qfNetObjectHandler::connectToAnyServer connecting to %s",
                      address.toText());
        connector->start();
      }
      restart.restart();
      restartDue = false;
    }

    std::vector<qfEvent*> events;
    if (inCancelEvent != nullptr)
      events.push_back(inCancelEvent);
    // Checked connectors are already stopped and hold an open handler, so only unchecked ones add
    // an event to wake on.
    for (auto& [address, connector] : slots)
      if (connector && !connector->checked())
        events.push_back(&connector->stoppedEvent());
    const uint32_t overallLeft =
        inLimits.overallMs > overall.elapsed() ? inLimits.overallMs - overall.elapsed() : 0;
    const uint32_t retryLeft =
        inLimits.retryMs > restart.elapsed() ? inLimits.retryMs - restart.elapsed() : 0;
    // Waits until whichever limit is nearer, plus 1 ms. Example: with overallMs 1500, retryMs 100
    // and 40 ms since the last restart, the wait is 61 ms.
    qfWaitForAny(events, std::min(overallLeft, retryLeft) + 1);

    for (auto& [address, connector] : slots) {
      if (chosen)
        break;
      // A connector that is still running is left for a later pass.
      if (!connector || connector->state() != qfThread::state_stopped)
        continue;
      qfNetObjectHandler* handler = connector->handler();
      // A failed attempt empties the slot, so the address gets a new connector after the next
      // restart.
      if (handler == nullptr || !handler->isConnected()) {
        connector.reset(); // retried after the next interval
        continue;
      }
      bool healthy = !connector->connectInfo().notReady;
      // A server that first answered "not ready" is only marked checked, and its connection is
      // kept open. On a later pass, Connect is sent again over that same handler, and the reply
      // updates the connector's record.
      if (!healthy && connector->checked()) {
        log.logFormat(6, "qfNetObjectHandler::connectToAnyServer re-checking %s", address.toText());
        auto recheck = std::make_shared<qfNetReqConnect>(false);
        recheck->setConnectInfo(&connector->connectInfo());
        try {
          recheck->send(handler);
          recheck->waitForCompletion(-1, inCancelEvent);
        } catch (const qfException&) {
          connector.reset();
          continue;
        }
        healthy = recheck->isSucceeded() && !connector->connectInfo().notReady;
      }
      // Still not ready: the connector stays, and it is asked again on the next pass.
      if (!healthy) {
        connector->setChecked();
        continue;
      }
      log.logFormat(6, "qfNetObjectHandler::connectToAnyServer found a healthy connection at %s",
                    address.toText());
      outInfo = connector->connectInfo();
      // Taking the handler leaves the connector's destructor nothing to close; chosen is non-null
      // from here, which ends the loop.
      chosen = connector->takeHandler();
    }
  }
}

} // namespace

// Picks the path in this order: the preset address, then a literal in inServerName, then the
// addresses the name resolves to.
std::unique_ptr<qfNetObjectHandler>
connectToAnyServer(const std::string& inServerName, const qfIPv6& inPresetAddress, uint16_t inPort,
                   const std::string& inDisplayName, qfEvent* inCancelEvent,
                   uint16_t inRequiredVersion, ConnectInfo& outInfo, bool inCompress,
                   const qfConnectLimits& inLimits) {
  qfIPv6 address = inPresetAddress;
  if (!address.isValid())
    address = parseLiteral(inServerName);
  if (address.isValid())
    return connectToServer(address, inPort, inDisplayName, inCancelEvent, inRequiredVersion,
                           outInfo, inCompress, inLimits);

  std::vector<qfIPv6> addresses;
  if (inLimits.resolver) {
    qfSingleEvent never;
    // A resolver needs an event reference, so a local event that is never set stands in when there
    // is no cancel event.
    addresses = inLimits.resolver(inServerName, qfIPEndpoint::kFamilyAny,
                                  inCancelEvent != nullptr ? *inCancelEvent : never);
  } else {
    try {
      addresses = qfIPEndpoint::getAddressInfo(inServerName);
    } catch (const qfException&) {
      // A resolve failure is reported like an empty result: 518.
      addresses.clear();
    }
  }
  throwIfCancelled(inCancelEvent);
  if (addresses.empty())
    throw qfException(qfErr_resolve, kTextResolve, 's', inServerName);
  if (addresses.size() == 1)
    return connectToServer(addresses.front(), inPort, inDisplayName, inCancelEvent,
                           inRequiredVersion, outInfo, inCompress, inLimits);
  // For exactly one IPv4 and one IPv6 address, connectToServer gets no address and connects by
  // inServerName, so the endpoint resolves the name again and tries the addresses in turn.
  if (addresses.size() == 2 && addresses[0].isValid() && addresses[1].isValid() &&
      addresses[0].isIPv4() != addresses[1].isIPv4())
    return connectToServer(qfIPv6(), inPort, inServerName, inCancelEvent, inRequiredVersion,
                           outInfo, inCompress, inLimits);
  // The parallel path takes no inCompress; each connector requests compression itself.
  return connectInParallel(addresses, inPort, inServerName, inCancelEvent, inRequiredVersion,
                           outInfo, inLimits);
}
