/*
 * Opens connections to the central server and sends requests over them, outside any session's own
 * connection. connectAndSend resolves and connects within the configured limits, and the connect
 * can be interrupted by the calling thread's stop event. It then registers a handler for server
 * message objects and performs a single request through perform. perform applies the reply timeout
 * and turns a timeout on a connection that has dropped into NoReply. sendOnce calls connectAndSend
 * for one request and closes the connection afterwards.
 */
#include "qfws/session/xmlCentralConnector.h"

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/threads/qfThread.h"
#include "qfws/session/halRequests.h"

namespace {

constexpr char kTextConnectionBroken[] = "Network connection was unexpectedly broken.";

} // namespace

xmlCentralConnector::NoReply::NoReply()
    : qfException(qfErr_connectionClosed, kTextConnectionBroken) {}

std::unique_ptr<qfNetObjectHandler>
xmlCentralConnector::connectAndSend(const std::string& inServer, uint16_t inPort,
                                    const std::shared_ptr<qfNetRequest>& ioRequest,
                                    std::string& outReference, bool inCloseAfter) {
  // Cleared first, so a failed connect or request leaves no reference from an earlier call.
  outReference.clear();
  ConnectInfo info;
  qfThread* caller = qfThread::currentThread();
  std::unique_ptr<qfNetObjectHandler> connection =
      connectToAnyServer(inServer, qfIPv6(), inPort, inServer, &caller->stopEvent(), 0, info, true,
                         itsSettings.connectLimits);
  // A failed connect is reported as null rather than thrown; sendOnce passes inCloseAfter false,
  // so for it null can only mean no connection.
  if (!connection)
    return nullptr;
  try {
    outReference = info.wsdlReference();
    // Registered before the request, so a message object that arrives while the request waits for
    // its reply can be decoded.
    connection->addResponseFactory(auNResMessage::auNResMessage_type,
                                   [] { return std::make_shared<auNResMessage>(); });
    perform(*connection, ioRequest);
  } catch (...) {
    // A request that throws must not leave the connection open: it is stopped here before the
    // error is passed on.
    connection->stop();
    throw;
  }
  if (inCloseAfter) {
    connection->stop();
    return nullptr;
  }
  return connection;
}

void xmlCentralConnector::sendOnce(const std::string& inServer,
                                   const std::shared_ptr<qfNetRequest>& ioRequest,
                                   std::string& outReference) {
  std::unique_ptr<qfNetObjectHandler> connection =
      connectAndSend(inServer, itsSettings.centralServerPort, ioRequest, outReference, false);
  if (!connection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's', inServer);
  connection->stop();
}

void xmlCentralConnector::perform(qfNetObjectHandler& ioConnection,
                                  const std::shared_ptr<qfNetRequest>& ioRequest) {
  try {
    ioConnection.performRequest(ioRequest, itsSettings.replyTimeoutMs);
  } catch (const qfException& error) {
    // A timeout only becomes NoReply once the connection has dropped; a timeout on a connection
    // that is still up, and every other error, is thrown unchanged.
    if (error.errorValue() != qfErr_timeout || ioConnection.isConnected())
      throw;
    throw NoReply();
  }
}
