// xmlWSDLCache: the model of the central server's command set that requests are typed with.
//
// One model is cached for every request: the one fetched on the first Login, replaced when a
// later Login reaches a server whose WSDL reference (instance, product and protocol version)
// differs. Models are immutable and handed out as shares; a replaced model lives until its
// last holder lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/xml/qfWSDL.h"
#include "qfws/session/xmlCentralConnector.h"
#include "qfws/session/xmlSessionSettings.h"

class xmlWSDLCache {
public:
  // Both outlive the cache.
  xmlWSDLCache(const xmlSessionSettings& inSettings, xmlCentralConnector& ioConnector)
      : itsSettings(inSettings), itsConnector(ioConnector) {}
  xmlWSDLCache(const xmlWSDLCache&) = delete;
  xmlWSDLCache& operator=(const xmlWSDLCache&) = delete;

  // The model requests are typed with: the cached one, or (before any Login) a temporary one
  // fetched from inServer (the default server when empty) over a connection of its own and
  // never cached. The last temporary model that was read completely is kept for its server
  // until a Login brings the real one, so that requests before the first Login do not fetch
  // the whole description each. A temporary fetch that fails is logged, kept nowhere, and
  // gives an empty model, whose lookups all find nothing, so conversions leave requests and
  // replies as they are. Never null; never throws a qfException.
  std::shared_ptr<const qfWSDL> getWSDL(const std::string& inServer = {});
  // The cached model, or null before the first successful fetch.
  std::shared_ptr<const qfWSDL> cachedWSDL() const;
  // The reference of the cached model; empty before the first successful fetch.
  std::string lastWSDLReference() const;
  // True unless the cached model has inReference (ASCII case ignored).
  bool needsModel(const std::string& inReference) const;
  // Run after every Login (also a re-login) with the reference of the connection's server,
  // once the session store found the connection usable: fetches a new model on it unless the
  // cached one has the same reference. A failed fetch is logged and keeps the cache.
  void loadWSDLIfNeeded(qfNetObjectHandler& ioConnection, const std::string& inServer,
                        const std::string& inReference);

private:
  const xmlSessionSettings& itsSettings;
  xmlCentralConnector& itsConnector;
  mutable std::shared_mutex itsWSDLLock; // guards itsWSDL and itsWSDLReference
  std::shared_ptr<const qfWSDL> itsWSDL;
  std::string itsWSDLReference;
  // Serialises temporary fetches, so that requests arriving together before the first Login
  // wait for one fetch instead of each making its own.
  std::mutex itsTemporaryFetchLock;
  std::shared_ptr<const qfWSDL> itsTemporaryWSDL; // guarded by itsWSDLLock
  std::string itsTemporaryServer;                 // the server itsTemporaryWSDL came from
};
