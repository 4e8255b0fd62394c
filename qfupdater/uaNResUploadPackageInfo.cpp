/*
 * Replies with one byte, the stored update status; an unknown signature leaves the default record.
 */
#include "qfupdater/uaNResUploadPackageInfo.h"

#include "qfupdater/uaServer.h"

void uaNResUploadPackageInfo::work(qfNetReader& ioReader, qfResponseThread& /*ioThread*/) {
  const std::string signature = ioReader.getConstString();
  uaUpdateRecord record;
  server().updateStore().lookup(signature, record);
  writer().putUInt8(static_cast<uint8_t>(record.updateStatus));
}
