#include "qfupdater/uaServer.h"

uaServer::uaServer()
    : qfProcess("Quillfen Updater", "Quillfen Updater", "Updater"),
      itsDescription("Allows the Quillfen Suite to perform automatic updating.  If this service is "
                     "stopped, the Quillfen Suite will not be able to perform automatic updates.") {
}

bool uaServer::parseOptions(qfOptionList& ioOptions) {
  for (size_t i = 0; i < ioOptions.size(); ++i)
    if (!parseLogOption(ioOptions, i))
      return false;
  return true;
}

void uaServer::serve() {
  mainThreadEvent().wait(kInfinite);
}
