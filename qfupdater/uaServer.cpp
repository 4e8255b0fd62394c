#include "qfupdater/uaServer.h"

#include <cstdio>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfCryptor.h"

namespace {

// A random (version 4) GUID in its usual text form.
std::string newGuid() {
  uint8_t bytes[16];
  qfCryptor::randomBytes(bytes, sizeof(bytes));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

} // namespace

uaServer::uaServer()
    : qfServer("Quillfen Updater", "Quillfen Updater", "Updater",
               "Allows the Quillfen Suite to perform automatic updating.  If this service is "
               "stopped, the Quillfen Suite will not be able to perform automatic updates.",
               kDefaultPort, kDefaultConnectionLimit) {}

ConnectInfo uaServer::connectInfo() {
  ConnectInfo info = qfServer::connectInfo();
  info.protocolVersion = kProtocolVersion;
  info.hasFingerprint = true;
  info.notReady = false;
  info.instanceId = instanceGuid();
  return info;
}

std::string uaServer::instanceGuid() {
  qfPreferences& preferences = this->preferences();
  std::string guid;
  if (preferences.findText("GUID", guid))
    return guid;
  try {
    guid = newGuid();
  } catch (const std::exception&) {
    return "";
  }
  // Appended to the file as it stands, never rebuilt from a read that failed; a concurrent
  // first Connect gets the GUID that won.
  std::string stored;
  if (!preferences.addIfMissing("GUID", guid, stored)) {
    qfInfoLog::get().logFormat(2, "Unable to store the GUID in \"%s\".", preferences.path());
    return "";
  }
  guid = stored;
  return guid;
}
