// xmlGatewaySettings: the web gateway's configuration as its connection handlers read it.
// The server fills it once while it prepares and never changes it while connections are
// served, so handler threads read it without locks.
#pragma once

#include <cstdint>
#include <string>

#include "lattix/http/qfHTTP.h"
#include "qfws/front/xmlRouting.h"
#include "qfws/signin/xmlAuthorization.h"

class xmlReadiness;

// The sign-in settings (xmlSignInSettings) come first; the rest are the front's own.
struct xmlGatewaySettings : xmlSignInSettings {
  std::string webDirectory;        // static files (-web); empty: none are served
  std::string documentationPath;   // files under "/api/doc"; empty: none
  std::string basePath;            // URL prefix routing removes, without a trailing "/"
  uint32_t maxHeaderSize = 16;     // KiB: the longest request or header line
  uint32_t maxContentSize = 30720; // KiB: the largest request body
  int32_t readTimeout = qfHTTP::kDefaultTimeout;   // ms a connection may stay silent
  xmlRouting::TrustedForwarders trustedForwarders; // whose X-Forwarded-For is believed
  // The server's cached readiness probe (GET /ready); null: /ready answers 503. The object is
  // the server's and synchronises itself.
  xmlReadiness* readiness = nullptr;
};
