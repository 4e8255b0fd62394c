#include "qfws/session/xmlCentralConnector.h"

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/threads/qfThread.h"
#include "qfws/session/halRequests.h"

std::unique_ptr<qfNetObjectHandler>
xmlCentralConnector::connectAndSend(const std::string& inServer, uint16_t inPort,
                                    const std::shared_ptr<qfNetRequest>& ioRequest,
                                    std::string& outReference, bool inCloseAfter) {
  outReference.clear();
  ConnectInfo theInfo;
  qfThread* theCaller = qfThread::currentThread();
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectToAnyServer(inServer, qfIPv6(), inPort, inServer, &theCaller->stopEvent(), 0, theInfo,
                         true, itsSettings.connectLimits);
  if (!theConnection)
    return nullptr;
  try {
    outReference = theInfo.wsdlReference();
    theConnection->addResponseFactory(auNResMessage::auNResMessage_type,
                                      [] { return std::make_shared<auNResMessage>(); });
    theConnection->performRequest(ioRequest);
  } catch (...) {
    theConnection->stop();
    throw;
  }
  if (inCloseAfter) {
    theConnection->stop();
    return nullptr;
  }
  return theConnection;
}

void xmlCentralConnector::sendOnce(const std::string& inServer,
                                   const std::shared_ptr<qfNetRequest>& ioRequest,
                                   std::string& outReference) {
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectAndSend(inServer, itsSettings.centralServerPort, ioRequest, outReference, false);
  if (!theConnection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's', inServer);
  theConnection->stop();
}
