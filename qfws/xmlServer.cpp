/*
 * Builds the web-services process object from its service names, description, default port and
 * connection limit; serving blocks until the main thread event fires.
 */
#include "qfws/xmlServer.h"

xmlServer::xmlServer()
    : qfServer("Quillfen Web Services", "Quillfen Web Services", "Web Services",
               "Provides web service capability for the Quillfen Suite.  If this service is "
               "stopped, users will no longer be able to use the Quillfen Suite web services, "
               "such as SOAP/XML, JSON-RPC or REST API.",
               kDefaultPort, kDefaultConnectionLimit) {}

void xmlServer::serve() {
  mainThreadEvent().wait(kInfinite);
}
