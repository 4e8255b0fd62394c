#include "qfws/session/xmlWSDLCache.h"

#include <exception>
#include <mutex>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "qfws/session/halRequests.h"

namespace {

// The selector of the WSDL-instance request that asks for the whole model.
constexpr uint8_t kModelSelector = 1;

} // namespace

std::shared_ptr<const qfWSDL> xmlWSDLCache::getWSDL(const std::string& inServer) {
  if (std::shared_ptr<const qfWSDL> theCached = cachedWSDL())
    return theCached;
  auto theModel = std::make_shared<qfWSDL>();
  const std::string theServer = inServer.empty() ? itsSettings.defaultServer : inServer;
  try {
    std::string theReference;
    itsConnector.sendOnce(theServer,
                          std::make_shared<halNReqGetWSDLInstance>(theModel, kModelSelector),
                          theReference);
    qfLog().logFormat(5,
                      "xmlSessionManager::getWSDL - retrieved a temporary WSDL from server: "
                      "\"%s\" with reference \"%s\"",
                      theServer, theReference);
  } catch (const std::exception& theError) {
    qfLog().logFormat(0, "Error retrieving a temporary WSDL from server: \"%s\": %s", theServer,
                      theError.what());
  }
  return theModel;
}

std::shared_ptr<const qfWSDL> xmlWSDLCache::cachedWSDL() const {
  std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
  return itsWSDL;
}

std::string xmlWSDLCache::lastWSDLReference() const {
  std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
  return itsWSDLReference;
}

bool xmlWSDLCache::needsModel(const std::string& inReference) const {
  std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
  return !(itsWSDL && !itsWSDLReference.empty() && qfEqualsNoCase(itsWSDLReference, inReference));
}

void xmlWSDLCache::loadWSDLIfNeeded(qfNetObjectHandler& ioConnection, const std::string& inServer,
                                    const std::string& inReference) {
  if (!needsModel(inReference))
    return;
  qfLog().logFormat(5,
                    "xmlSessionManager::loadWSDLIfNeeded - retrieving a new WSDL from server: "
                    "\"%s\" with reference \"%s\"",
                    inServer, inReference);
  auto theModel = std::make_shared<qfWSDL>();
  try {
    ioConnection.performRequest(std::make_shared<halNReqGetWSDLInstance>(theModel, kModelSelector));
  } catch (const std::exception& theError) {
    qfLog().logFormat(0, "Error retrieving a new WSDL from server: \"%s\": %s", inServer,
                      theError.what());
    return;
  }
  std::unique_lock<std::shared_mutex> theGuard(itsWSDLLock);
  itsWSDL = std::move(theModel);
  itsWSDLReference = inReference;
}
