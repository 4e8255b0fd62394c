#include "qfupdater/uaServer.h"

uaServer::uaServer()
    : qfServer("Quillfen Updater", "Quillfen Updater", "Updater",
               "Allows the Quillfen Suite to perform automatic updating.  If this service is "
               "stopped, the Quillfen Suite will not be able to perform automatic updates.",
               kDefaultPort, kDefaultConnectionLimit) {}
