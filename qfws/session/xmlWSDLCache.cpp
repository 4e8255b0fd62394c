/*
 * Keeps the shared model of the central server's command set under a reader-writer lock, beside a
 * temporary model fetched before any login. getWSDL reads under a shared lock and, on a miss,
 * serialises fetches behind a second mutex and checks again, so callers that arrive together share
 * one fetch. loadWSDLIfNeeded runs on a logged-in connection and swaps in a new model when the
 * reference differs, dropping the temporary one. From then on getWSDL returns the cached model
 * whatever server it is asked about.
 */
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
  // An empty server name means the configured default, so getWSDL() and getWSDL with the default's
  // name share one temporary model.
  const std::string server = inServer.empty() ? itsSettings.defaultServer : inServer;
  // The cached model, else the kept temporary one of the same server.
  const auto known = [&]() -> std::shared_ptr<const qfWSDL> {
    std::shared_lock<std::shared_mutex> guard(itsWSDLLock);
    if (itsWSDL)
      return itsWSDL;
    if (itsTemporaryWSDL && qfEqualsNoCase(itsTemporaryServer, server))
      return itsTemporaryWSDL;
    return nullptr;
  };
  if (std::shared_ptr<const qfWSDL> model = known())
    return model;
  // Holding this mutex only serialises fetching, while readers keep using the shared lock on
  // itsWSDLLock without waiting for a fetch.
  std::lock_guard<std::mutex> fetching(itsTemporaryFetchLock);
  if (std::shared_ptr<const qfWSDL> model = known())
    return model; // fetched while this request waited
  auto model = std::make_shared<qfWSDL>();
  try {
    std::string reference;
    // The fetch runs on a connection of its own, not on any session's connection.
    itsConnector.sendOnce(server, std::make_shared<halNReqGetWSDLInstance>(model, kModelSelector),
                          reference);
    qfLog().logFormat(5,
                      "xmlSessionManager::getWSDL - retrieved a temporary WSDL from server: "
                      "\"%s\" with reference \"%s\"",
                      server, reference);
  } catch (const std::exception& error) {
    qfLog().logFormat(0, "Error retrieving a temporary WSDL from server: \"%s\": %s", server,
                      error.what());
    // A failed fetch hands back the still-empty model without storing it, so the next call tries
    // again.
    return model;
  }
  std::unique_lock<std::shared_mutex> guard(itsWSDLLock);
  // If a login cached the real model while this fetch ran, the temporary one is not kept, but this
  // caller still gets the model it fetched.
  if (!itsWSDL) {
    itsTemporaryWSDL = model;
    itsTemporaryServer = server;
  }
  return model;
}

std::shared_ptr<const qfWSDL> xmlWSDLCache::cachedWSDL() const {
  std::shared_lock<std::shared_mutex> guard(itsWSDLLock);
  return itsWSDL;
}

std::string xmlWSDLCache::lastWSDLReference() const {
  std::shared_lock<std::shared_mutex> guard(itsWSDLLock);
  return itsWSDLReference;
}

bool xmlWSDLCache::needsModel(const std::string& inReference) const {
  std::shared_lock<std::shared_mutex> guard(itsWSDLLock);
  // Returns false only when a model is cached, its reference is non-empty, and it equals
  // inReference ignoring case; an empty inReference therefore always needs a model.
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
  auto model = std::make_shared<qfWSDL>();
  try {
    // The model is read on the login's own connection, bounded by the configured reply timeout.
    ioConnection.performRequest(std::make_shared<halNReqGetWSDLInstance>(model, kModelSelector),
                                itsSettings.replyTimeoutMs);
  } catch (const std::exception& error) {
    qfLog().logFormat(0, "Error retrieving a new WSDL from server: \"%s\": %s", inServer,
                      error.what());
    // On failure the cached model, its reference and the temporary model all stay as they were.
    return;
  }
  std::unique_lock<std::shared_mutex> guard(itsWSDLLock);
  // Replacing the model under the exclusive lock leaves earlier holders with their own share of
  // the old model, which stays usable until they release it.
  itsWSDL = std::move(model);
  itsWSDLReference = inReference;
  // The temporary model is dropped because getWSDL now prefers the cached one for every server.
  itsTemporaryWSDL.reset();
  itsTemporaryServer.clear();
}
