/*
 * Implements the shared execute() of threaded responses. It joins the thread's and the server's
 * stop events, then runs work(). A short request (std::out_of_range) or one with unread bytes
 * becomes qfErr_unexpectedData. Any qfException is logged with the peer label and rethrown. Two
 * helpers fill $d of a message template with the peer label.
 */
#include "qfupdater/uaResponse.h"

#include <stdexcept>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "qfupdater/uaServer.h"

namespace {
constexpr const char kTextUnexpectedData[] =
    "Got unexpected data while handling the request. The server and the client might be "
    "incompatible.";
} // namespace

int32_t uaNResThreaded::execute(qfNetReader& ioReader, qfResponseThread& ioThread) {
  // Joining both lets every wait on stopEvent() in work() end on a thread stop or a server
  // shutdown.
  itsStopEvents.addEvent(&ioThread.stopEvent());
  itsStopEvents.addEvent(itsServer.serverStopEvent());
  try {
    try {
      work(ioReader, ioThread);
    } catch (const std::out_of_range&) {
      throw qfException(qfErr_unexpectedData, kTextUnexpectedData);
    }
    if (!ioReader.isFullyConsumed())
      throw qfException(qfErr_unexpectedData, kTextUnexpectedData);
  } catch (const qfException& e) {
    // The reply's own log line names no peer: a refusal is logged once more with it.
    qfInfoLog::get().logFormat(2, "%s from [%s] refused: %d %s", getName(),
                               getNetObjectHandler()->peerLabel(), static_cast<int>(e.errorValue()),
                               e.what());
    throw;
  }
  return 0;
}

void uaNResThreaded::logRequest(uint8_t inLevel, const char* inTemplate) {
  qfInfoLog& log = qfInfoLog::get();
  if (log.isFiltered(inLevel))
    return;
  const qfMessage message(inTemplate, 'd', getNetObjectHandler()->peerLabel());
  log.logFormat(inLevel, "%s: %s", getName(), message.getText());
}

void uaNResThreaded::logPeerMessage(uint8_t inLevel, const char* inTemplate) {
  qfInfoLog::get().log(inLevel, qfMessage(inTemplate, 'd', getNetObjectHandler()->peerLabel()));
}
