/*
 * Reads a signature and has uaInstaller install the stored package, with the stop event and peer
 * label.
 */
#include "qfupdater/uaNResUpdateServer.h"

#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfupdater/uaInstall.h"

void uaNResUpdateServer::work(qfNetReader& ioReader, qfResponseThread& /*ioThread*/) {
  logPeerMessage(3, "Update request from [$d].");
  const std::string signature = ioReader.getConstString();
  uaInstaller(server(), stopEvent(), getNetObjectHandler()->peerLabel()).doUpdate(signature);
}
