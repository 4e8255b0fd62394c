// xmlGatewayCore: everything a request reaches below the front, built once from the session
// settings and handed down by reference: the connector to the central server, the WSDL
// cache, the session store, the request runner with its styles, the descriptions and the
// external sign-in callback. The gateway's server owns one; the C library owns its own.
#pragma once

#include "qfws/session/xmlCentralConnector.h"
#include "qfws/session/xmlSessionManager.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/session/xmlSignInCallback.h"
#include "qfws/session/xmlWSDLCache.h"
#include "qfws/styles/xmlDescriptions.h"
#include "qfws/styles/xmlRequestRunner.h"
#include "qfws/styles/xmlStyleRequest.h"

class xmlGatewayCore {
public:
  // inSettings outlives the core.
  explicit xmlGatewayCore(const xmlSessionSettings& inSettings)
      : itsSettings(inSettings), itsCentral(inSettings), itsWSDL(inSettings, itsCentral),
        itsSessions(inSettings, itsCentral, itsWSDL), itsContext{inSettings, itsCentral, itsWSDL,
                                                                 itsSessions},
        itsRunner(itsContext), itsDescriptions(itsContext),
        itsSignIn(inSettings, itsCentral, itsSessions) {}
  xmlGatewayCore(const xmlGatewayCore&) = delete;
  xmlGatewayCore& operator=(const xmlGatewayCore&) = delete;

  const xmlSessionSettings& settings() const { return itsSettings; }
  xmlCentralConnector& central() { return itsCentral; }
  xmlWSDLCache& wsdl() { return itsWSDL; }
  xmlSessionManager& sessions() { return itsSessions; }
  xmlRequestRunner& runner() { return itsRunner; }
  xmlDescriptions& descriptions() { return itsDescriptions; }
  xmlSignInCallback& signIn() { return itsSignIn; }

private:
  const xmlSessionSettings& itsSettings;
  xmlCentralConnector itsCentral;
  xmlWSDLCache itsWSDL;
  xmlSessionManager itsSessions;
  xmlStyleContext itsContext;
  xmlRequestRunner itsRunner;
  xmlDescriptions itsDescriptions;
  xmlSignInCallback itsSignIn;
};
