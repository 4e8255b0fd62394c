#include "qfws/xmlServer.h"

xmlServer::xmlServer()
    : qfProcess("Quillfen Web Services", "Quillfen Web Services", "Web Services"),
      itsDescription(
          "Provides web service capability for the Quillfen Suite.  If this service is "
          "stopped, users will no longer be able to use the Quillfen Suite web services, such "
          "as SOAP/XML, JSON-RPC or REST API.") {}

bool xmlServer::parseOptions(qfOptionList& ioOptions) {
  for (size_t i = 0; i < ioOptions.size(); ++i)
    if (!parseLogOption(ioOptions, i))
      return false;
  return true;
}

void xmlServer::serve() {
  mainThreadEvent().wait(kInfinite);
}
