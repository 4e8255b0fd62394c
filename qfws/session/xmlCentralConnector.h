// xmlCentralConnector: the gateway's connections to the central server. Every part that
// talks to the central server outside a session's own connection (Login, re-login, the
// temporary WSDL, descriptions, pre-login information, the sign-in callback) connects here.
#pragma once

#include <memory>
#include <string>

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfws/session/xmlSessionSettings.h"

class xmlCentralConnector {
public:
  // inSettings outlives the connector.
  explicit xmlCentralConnector(const xmlSessionSettings& inSettings) : itsSettings(inSettings) {}
  xmlCentralConnector(const xmlCentralConnector&) = delete;
  xmlCentralConnector& operator=(const xmlCentralConnector&) = delete;

  // Connects to the central server, performs one request and keeps the connection (returned)
  // or closes it (null). outReference receives the WSDL reference of the server.
  std::unique_ptr<qfNetObjectHandler> connectAndSend(const std::string& inServer, uint16_t inPort,
                                                     const std::shared_ptr<qfNetRequest>& ioRequest,
                                                     std::string& outReference, bool inCloseAfter);

  // Sends one request to a server on the configured port over a connection of its own and
  // closes it; throws what connecting or the request threw, 515 when no connection could be
  // made.
  void sendOnce(const std::string& inServer, const std::shared_ptr<qfNetRequest>& ioRequest,
                std::string& outReference);

private:
  const xmlSessionSettings& itsSettings;
};
