// xmlSignInCallback: the external sign-in callback ("/auth_cb..."). It asks the central
// server who the provider's user is, opens a session for that user and answers 307: to the
// web application with the session, to the provider's next step, or to the sign-in page
// with the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"
#include "qfws/session/xmlCentralConnector.h"
#include "qfws/session/xmlSessionManager.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/signin/xmlConnectionInfo.h"

class xmlSignInCallback {
public:
  // All three outlive the callback.
  xmlSignInCallback(const xmlSessionSettings& inSettings, xmlCentralConnector& ioConnector,
                    xmlSessionManager& ioSessions)
      : itsSettings(inSettings), itsConnector(ioConnector), itsSessions(ioSessions) {}

  // Answers the callback request to inPath with its query arguments and body; the reply's
  // status goes into ioStatus, its Location into ioHeaders, and outText stays empty.
  void run(const std::string& inPath, const qfHTTP::Headers& inArguments, std::string_view inBody,
           xmlConnectionInfo& ioConnection, std::string& outText, uint16_t& ioStatus,
           qfHTTP::Headers& ioHeaders);

private:
  const xmlSessionSettings& itsSettings;
  xmlCentralConnector& itsConnector;
  xmlSessionManager& itsSessions;
};
