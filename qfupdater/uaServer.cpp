#include "qfupdater/uaServer.h"

uaServer::uaServer()
    : qfNTService("Quillfen Updater", "Quillfen Updater", "Updater",
                  "Allows the Quillfen Suite to perform automatic updating.  If this service is "
                  "stopped, the Quillfen Suite will not be able to perform automatic updates.") {}

bool uaServer::parseOptions(qfOptionList& ioOptions) {
  return qfNTService::parseOptions(ioOptions);
}

void uaServer::serve() {
  mainThreadEvent().wait(kInfinite);
}
