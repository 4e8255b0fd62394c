// xmlCentralConnector: the gateway's connections to the central server. Every part that
// talks to the central server outside a session's own connection (Login, re-login, the
// temporary WSDL, descriptions, pre-login information, the sign-in callback) connects here.
#pragma once

#include <memory>
#include <string>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfws/session/xmlSessionSettings.h"

class xmlCentralConnector {
public:
  // The lost-connection error (514) of a request the central server did not answer within
  // the reply limit; its connection is closed already, so asking again on it is no use.
  class NoReply : public qfException {
  public:
    NoReply();
  };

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

  // Performs a request on a connection to the central server within the reply limit of the
  // settings. A server that does not answer in time fails the request with NoReply and its
  // connection is closed (qfNetObjectHandler::performRequest); every other error is thrown as
  // it came.
  void perform(qfNetObjectHandler& ioConnection, const std::shared_ptr<qfNetRequest>& ioRequest);

private:
  const xmlSessionSettings& itsSettings;
};
