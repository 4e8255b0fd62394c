/*
 * Receives an upload in two phases. receiveData runs for each packet on the handler thread,
 * collecting bytes until the description is complete and then streaming everything after it into
 * the spool. work runs afterwards on the response thread. It rereads the description from the kept
 * receive buffer, then stores and verifies the package, and for Update installs it under the same
 * update lock.
 */
#include "qfupdater/uaNResUpload.h"

#include "lattix/core/qfException.h"
#include "lattix/core/qfMemMutex.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfupdater/uaInstall.h"
#include "qfupdater/uaServer.h"

int32_t uaNResUploadBase::receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) {
  if (!itsHeaderDone) {
    // The description stays in the receive buffer: the response thread reads it from there.
    const size_t before = itsReceiveBuffer.size();
    itsReceiveBuffer.append(inData, inLength);
    // completeLength returns 0 until the whole description has arrived. A packet may hold part of
    // the description, all of it, or all of it followed by file data.
    const size_t length =
        uaUploadHeader::completeLength(itsReceiveBuffer.data(), itsReceiveBuffer.size());
    if (length == 0) {
      if (itsReceiveBuffer.size() > kMaxHeaderLength)
        throw qfException(qfErr_unexpectedData,
                          "Got unexpected data while handling the request. The server and the "
                          "client might be incompatible.");
      return inIsLast ? qfThreadedNetResponse::receiveData(inData, 0, true) : 0;
    }
    itsHeaderDone = true;
    qfNetReader reader(itsReceiveBuffer.data(), static_cast<uint32_t>(length));
    uaUploadHeader header;
    header.read(reader);
    itsSpool.begin(server().packageFolder(), header.fileSize, uaPackage::kMaxFileSize);
    // The description's end minus what was buffered before this packet is the number of this
    // packet's bytes that belong to it. For example, with 10 bytes buffered, a 25-byte description
    // and a 40-byte packet, 15 bytes are description and 25 go to the spool.
    const size_t consumed = length - before;
    itsSpool.append(inData + consumed, inLength - consumed);
    // Trimming the buffer to the description keeps file bytes out of what work reads.
    itsReceiveBuffer.resize(length);
  } else {
    itsSpool.append(inData, inLength);
  }
  if (!inIsLast)
    return 0;
  itsSpool.finish();
  return qfThreadedNetResponse::receiveData(inData, 0, true);
}

void uaNResUploadBase::work(qfNetReader& ioReader, qfResponseThread& /*ioThread*/) {
  logPeerMessage(3, arrivalText());
  uaUploadHeader header;
  header.read(ioReader);
  // The installation follows the upload without letting another upload in between.
  qfStMutex updateGuard(server().updateLock());
  const std::string peer = getNetObjectHandler()->peerLabel();
  const std::string signature = uaPackage::upload(server(), header, itsSpool, stopEvent(), peer);
  if (installsPackage())
    uaInstaller(server(), stopEvent(), peer).doUpdate(signature);
}
