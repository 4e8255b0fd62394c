// xmlGatewaySettings: the web gateway's configuration as its connection handlers read it.
// The server fills it once while it prepares and never changes it while connections are
// served, so handler threads read it without locks.
#pragma once

#include <cstdint>
#include <string>

#include "lattix/http/qfHTTP.h"
#include "qfws/front/xmlRouting.h"

struct xmlGatewaySettings {
  std::string webDirectory;      // static files (-web); empty: none are served
  std::string documentationPath; // files under "/api/doc"; empty: none
  std::string basePath;          // URL prefix routing removes, without a trailing "/"
  bool basicEnabled = false;
  bool negotiateEnabled = false;
  std::string authorizationHeader; // challenges offered with a 401 ("WWW-Authenticate")
  std::string negotiatePackages;
  std::string principalName;
  std::string acceptorPrincipal;   // "PrincipalName" when set; empty: any key of the keytab
  uint32_t maxHeaderSize = 16;     // KiB: the longest request or header line
  uint32_t maxContentSize = 30720; // KiB: the largest request body
  int32_t readTimeout = qfHTTP::kDefaultTimeout;   // ms a connection may stay silent
  xmlRouting::TrustedForwarders trustedForwarders; // whose X-Forwarded-For is believed
};
