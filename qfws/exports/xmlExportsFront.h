// xmlExportsFront: what the exported C functions (include/qfws.h) run on: a gateway core of
// their own, built from the session settings. The library builds its own front on first use
// (from the gateway's preferences file when the calling program is not one of ours); a
// caller can have the functions run on another one for a while (xmlExports::ScopedFront).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/signin/xmlConnectionInfo.h"
#include "qfws/styles/xmlDescriptions.h"
#include "qfws/styles/xmlGatewayCore.h"

class xmlExportsFront {
public:
  explicit xmlExportsFront(xmlSessionSettings inSettings)
      : itsSettings(std::move(inSettings)), itsCore(itsSettings) {}
  xmlExportsFront(const xmlExportsFront&) = delete;
  xmlExportsFront& operator=(const xmlExportsFront&) = delete;

  // The settings the library's own front is built with: the gateway's preferences file
  // (QF_WS_DATA_DIR, else the gateway's folder of the application-data folder) when the
  // calling program is not one of ours and the file exists, else the defaults.
  static xmlSessionSettings librarySettings();

  // The largest request text (and query or URL text) a function accepts.
  uint64_t maxContentSize() const { return itsSettings.maxContentSize; }
  // Runs one request body (SOAP or JSON-RPC) and returns the reply text.
  std::string request(std::string_view inBody, xmlConnectionInfo& ioConnection);
  // The WSDL or its page for the query and the address the caller was reached at.
  std::string describe(xmlDescriptions::Description inWhich, const std::string& inOriginalUrl,
                       const qfHTTP::Headers& inArguments);
  xmlSessionManager& sessions() { return itsCore.sessions(); }

private:
  xmlSessionSettings itsSettings;
  xmlGatewayCore itsCore;
};
