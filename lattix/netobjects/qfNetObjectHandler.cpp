#include "lattix/netobjects/qfNetObjectHandler.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

constexpr const char kSourcePath[] = "lattix/netobjects/qfNetObjectHandler";
// The line the handler's internal-error texts name.
constexpr int kInternalErrorLine = 312;

constexpr const char kTextUnexpectedData[] =
    "Got unexpected data while handling the request. The server and the client might be "
    "incompatible.";
constexpr const char kTextInternalErrorWithText[] =
    "An internal error \"$e\" occurred.  Please notify Quillfen Technical Support "
    "at " QF_SUPPORT_ADDRESS ".";
constexpr const char kTextConnectionBroken[] = "Network connection was unexpectedly broken.";
constexpr const char kTextNetworkError[] = "Network error \"$e\" occurred.";
constexpr const char kTextInvalidAuthority[] = "Invalid authority for user \"$u\".";
constexpr const char kTextIncomingDisabled[] =
    "Incoming requests have been disabled on this server. Please select a server that is in "
    "a mode that accepts incoming requests and try again.";
constexpr const char kTextUnknownFailure[] = "Request failed with unknown error.";
constexpr const char kTextNoReply[] = "No reply from $p within $t ms.";
constexpr const char kTextTooManyRequests[] =
    "Too many requests are open on this connection. Please try again later.";

std::string formatPeerText(const qfNetEndpoint& inEndpoint) {
  const std::string address = inEndpoint.peerAddress().toText();
  const std::string port = std::to_string(inEndpoint.peerPort());
  return inEndpoint.peerAddress().isIPv4() ? address + ":" + port : "[" + address + "]:" + port;
}

// A peer that has not logged in can make the handler refuse a request type with every
// packet it sends, and each refusal is an error line. Of each burst only the first lines are
// logged; the rest are counted and the count is logged with the first line of the next
// window. Shared by every connection of the process.
class UnsupportedLogLimit {
public:
  static constexpr uint32_t kLinesPerWindow = 5;

  void log(const qfErrorMessage& inMessage) {
    uint32_t suppressed = 0;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      if (itsWindow.elapsed() >= itsWindowMs) {
        suppressed = itsSuppressed;
        itsSuppressed = 0;
        itsLogged = 0;
        itsWindow.restart();
      }
      if (itsLogged >= kLinesPerWindow) {
        ++itsSuppressed;
        return;
      }
      ++itsLogged;
    }
    qfInfoLog& log = qfInfoLog::get();
    if (suppressed > 0)
      log.logFormat(0, "%u more requests of types that are not supported were not logged.",
                    suppressed);
    log.log(0, inMessage);
  }
  void setWindow(uint32_t inMilliseconds) {
    std::lock_guard<std::mutex> guard(itsLock);
    itsWindowMs = inMilliseconds;
  }

private:
  std::mutex itsLock;
  qfTimer itsWindow;
  uint32_t itsWindowMs = 60000;
  uint32_t itsLogged = 0;
  uint32_t itsSuppressed = 0;
};

UnsupportedLogLimit& unsupportedLogLimit() {
  static UnsupportedLogLimit theLimit;
  return theLimit;
}

template <typename Container, typename Value>
void eraseValue(Container& ioContainer, const Value& inValue) {
  ioContainer.erase(std::remove(ioContainer.begin(), ioContainer.end(), inValue),
                    ioContainer.end());
}

} // namespace

qfNetObjectHandler::qfNetObjectHandler(std::unique_ptr<qfNetEndpoint> inEndpoint,
                                       bool inCompression, uint32_t inMaxDataSize)
    : qfThread("qfNetObjectHandler"), itsReadWaitEvents({&itsWakeUp, &stopEvent()}),
      itsMaxDataSize(inMaxDataSize), itsPacketBuffer(inMaxDataSize + 16) {
  itsPeerText = formatPeerText(*inEndpoint);
  itsPeerLabel = "anonymous " + itsPeerText;
  inEndpoint->setWaitEvent(&stopEvent());
  itsPacketLayer = std::make_unique<qfNetPacketLayer>(std::move(inEndpoint), inCompression);
  // The thread polls these two with its socket: their descriptors are made now, so that a
  // process out of descriptors refuses the connection here (the accept loop then pauses)
  // rather than on the new thread.
  (void)itsWakeUp.fd();
  (void)stopEvent().fd();
}

qfNetObjectHandler::~qfNetObjectHandler() {
  stop();
  if (state() == state_created)
    afterRun(); // never started: still release every object
}

bool qfNetObjectHandler::isConnected() const {
  qfStMutex guard(itsLock);
  return itsPacketLayer && itsPacketLayer->isConnected();
}

bool qfNetObjectHandler::isEncrypted() const {
  qfStMutex guard(itsLock);
  const auto* secure = dynamic_cast<const qfSecureTCPEndpoint*>(itsPacketLayer->endpoint());
  return secure != nullptr && secure->isEncrypted();
}

void qfNetObjectHandler::addResponseFactory(uint16_t inType, ResponseFactory inFactory) {
  qfStMutex guard(itsLock);
  itsResponseFactory[inType] = std::move(inFactory);
}

void qfNetObjectHandler::run() {
  if (itsHandshakePending) {
    itsHandshakePending = false;
    if (auto* secure = dynamic_cast<qfSecureTCPEndpoint*>(itsPacketLayer->endpoint())) {
      const uint16_t result = secure->serverHandshake();
      if (result != 0)
        throw qfException(result, kTextNetworkError, 'e', result);
      itsPacketLayer->setCompression(secure->compressionNegotiated());
    }
  }
  if (itsRefusal != 0) {
    sendConnectionError(itsRefusal);
    return;
  }
  // Only now that the handshake is over may bytes be read ahead. Reads end when a request
  // is registered (the wake-up) or the thread is to stop; writes only on the latter, so
  // that no packet is ever left half written.
  itsPacketLayer->endpoint()->setReadAheadLimit(kReadAheadLimit);
  itsPacketLayer->endpoint()->setReadWaitEvent(&itsReadWaitEvents);
  {
    qfStMutex guard(itsLock);
    itsDirectWrites = true;
  }
  while (!isStopRequested()) {
    {
      qfStMutex guard(itsLock);
      if (!itsDirectWriteFailure.isEmpty())
        throw qfException(itsDirectWriteFailure);
      // While a requesting thread reads, it alone writes too (its dispatch answers what it
      // reads); work waits until it has handed the socket back.
      if (itsReader != reader_requester) {
        processCancelAndProcessLists();
        processDelayedList();
        sendNext();
        if (itsPacketLayer->sendTimer().elapsed() >= itsKeepAliveInterval) {
          qfNetObjectHeader keepAlive;
          keepAlive.type = qfNOT_KeepAlive;
          keepAlive.flags = qfNetObjectHeader::flag_last;
          writeHeaderOnly(keepAlive);
        }
      }
    }
    releaseRetired();

    int32_t wait = 0;
    bool readSocket = false;
    {
      qfStMutex guard(itsLock);
      itsWakeUp.reset();
      const uint32_t sinceSend = itsPacketLayer->sendTimer().elapsed();
      uint32_t left = sinceSend < itsKeepAliveInterval ? itsKeepAliveInterval - sinceSend : 0;
      if (itsReader == reader_requester) {
        if (hasWork() || left == 0) {
          itsReaderYield.set(); // the wake-up follows when the socket is back
          itsLoneStreak = 0;
        }
        left = std::min<uint32_t>(itsStandAsidePeriod, itsKeepAliveInterval);
      } else {
        if (!hasWork()) {
          flushOrThrow(); // nothing may wait in the write buffer while the thread waits
          if (!itsDelayedList.empty())
            left = std::min(left, itsDelayedList.front()->timeUntilDue());
        } else {
          left = 0;
        }
        if (itsReader == reader_none) {
          const uint32_t aside = itsStandAsideTimer.elapsed();
          const uint32_t period = itsStandAsidePeriod;
          // One request under way is left to its own thread, which is about to read.
          const bool loneRequest = itsOwnRequests.size() == 1 && itsPeerRequests.empty() &&
                                   itsPacketLayer->state() == qfNetPacketLayer::read_expectPrefix &&
                                   itsPacketLayer->endpoint()->bufferedReadBytes() == 0;
          if (aside >= period || (needsReader() && !loneRequest) || hasWork())
            itsReader = reader_handler;
          else
            left = std::min(left, period - aside);
        }
        readSocket = itsReader == reader_handler;
      }
      if (const uint32_t deadline = itsLoginDeadline; deadline != 0 && !itsLoggedIn) {
        const uint32_t lived = itsLifeTimer.elapsed();
        left = std::min(left, lived < deadline ? deadline - lived : 0);
      }
      wait = static_cast<int32_t>(std::min<uint32_t>(left, INT32_MAX));
    }

    if (readSocket) {
      try {
        checkReading(wait);
      } catch (...) {
        releaseRetired();
        throw;
      }
      releaseRetired();
      qfStMutex guard(itsLock);
      if (itsStandAsideWanted && itsOwnRequests.empty() && !needsReader() && !hasWork()) {
        // The lone exchange that asked is over: after a few in a row, leave the socket to
        // the next one.
        itsStandAsideWanted = false;
        if (++itsLoneStreak >= kLoneExchangesBeforeStandingAside) {
          itsReader = reader_none;
          itsStandAsideTimer.restart();
        }
      }
    } else {
      // Only work or a stop request ends this wait; the socket is someone else's.
      itsReadWaitEvents.wait(static_cast<uint32_t>(wait));
    }

    // The receive timer belongs to whoever reads: checked only after a read of our own.
    if (readSocket && itsPacketLayer->receiveTimer().elapsed() >= itsDeadPeerLimit)
      throw qfException(qfErr_handlerNotRunning, kTextHandlerNotRunning);
    if (const uint32_t deadline = itsLoginDeadline;
        deadline != 0 && !itsLoggedIn && itsLifeTimer.elapsed() >= deadline) {
      qfInfoLog::get().logFormat(2, "Closing the connection from [%s]: no login within %u ms.",
                                 itsPeerLabel, deadline);
      throw qfException(qfErr_handlerNotRunning, kTextHandlerNotRunning);
    }
  }
}

void qfNetObjectHandler::afterRun() {
  {
    qfStMutex guard(itsLock);
    itsStopping = true;
    itsDirectWrites = false;
    // A requesting thread may be reading: it hands the socket back before it is closed.
    while (itsReader == reader_requester) {
      itsReaderYield.set();
      guard.unlock();
      itsReaderReturned.wait();
      guard.relock();
    }
    itsReader = reader_handler;
    abortAll();
    if (itsPacketLayer->isConnected())
      itsPacketLayer->close();
  }
  releaseRetired();
  if (itsOnClose)
    itsOnClose();
}

bool qfNetObjectHandler::hasWork() const {
  if (!itsCancelList.empty() || !itsProcessList.empty() || !itsSendQueue.empty())
    return true;
  return !itsDelayedList.empty() && itsDelayedList.front()->timeUntilDue() == 0;
}

void qfNetObjectHandler::registerRequest(const std::shared_ptr<qfNetRequest>& inRequest) {
  qfStMutex guard(itsLock);
  if (itsStopping || !itsPacketLayer->isConnected()) {
    inRequest->setStatus(qfNetObject::status_aborted);
    throw qfException(qfErr_handlerNotRunning, kTextHandlerNotRunning);
  }
  uint16_t id = itsRefCounter;
  int wraps = 0;
  do {
    ++id;
    if (id == 0xFFFF) {
      id = 1;
      if (++wraps == 2) {
        inRequest->setStatus(qfNetObject::status_aborted);
        throw qfException(qfErrorMessage::internalError(kSourcePath, __LINE__));
      }
    }
  } while (itsOwnRequests.count(id) != 0);
  itsRefCounter = id;
  itsOwnRequests[id] = inRequest;
  if (itsOwnRequests.size() > 1)
    itsLoneStreak = 0; // requests overlap: the handler thread keeps (or takes) the socket
  qfAssert(inRequest->getRefId() == 0);
  inRequest->setRefId(id);
  inRequest->resetPacketCounts();
  if (writeDirectly(inRequest))
    return;
  itsProcessList.push_back(inRequest);
  // The thread resets the wake-up before it looks for work under the lock, so the wake-up
  // may as well be set after the lock is released, which keeps its system call out of it.
  guard.unlock();
  itsWakeUp.set();
}

bool qfNetObjectHandler::writeDirectly(const std::shared_ptr<qfNetRequest>& inRequest) {
  // Only on a quiet connection: with other requests of ours under way the handler thread
  // is busy anyway and gathers the packets of many requests into one write, which one
  // write per registering thread, each under the lock, would undo. Not from inside the
  // handler's own work (the lock taken twice), and never ahead of anything the handler
  // still has to send.
  // The packet leaves at once when it and what may still be on its way to the peer fit in
  // the least send buffer a socket has: known from the replies, without asking the socket.
  if (!itsDirectWrites || itsOwnRequests.size() != 1 || itsLock.lockCount() != 1 ||
      !itsSendQueue.empty() || !itsProcessList.empty() || !itsCancelList.empty() ||
      inRequest->bytesLeftToSend() > kDirectWriteLimit ||
      itsUnansweredBytes + kDirectWriteLimit + qfNetObjectHeader::kMaxSize +
              qfNetPacketLayer::kFrameSize >
          kAtOnceLimit ||
      itsReader == reader_requester || itsPacketLayer->endpoint()->bufferedWriteBytes() != 0 ||
      !itsPacketLayer->isConnected())
    return false;
  qfNetEndpoint* endpoint = itsPacketLayer->endpoint();
  // Read-ahead is a read; the handler thread may be reading right now.
  endpoint->setReadAheadLimit(0);
  try {
    itsSendQueue.push_back(inRequest);
    inRequest->setStatus(qfNetObject::status_queued);
    sendNext();
    flushOrThrow();
  } catch (...) {
    // The stream may hold part of a packet: the handler thread ends the connection.
    convertCurrentException(itsDirectWriteFailure);
    itsWakeUp.set();
  }
  endpoint->setReadAheadLimit(kReadAheadLimit);
  if (hasWork() || !itsRetired.empty() || !itsFinished.empty())
    itsWakeUp.set();
  return true;
}

void qfNetObjectHandler::cancel(qfNetRequest* inRequest) {
  if (inRequest == nullptr)
    throw qfException(qfErr_notRegistered, kTextNotRegistered);
  qfStMutex guard(itsLock);
  if (itsStopping || inRequest->getRefId() == 0 || qfNetObject::isTerminal(inRequest->status()))
    return;
  auto found = itsOwnRequests.find(inRequest->getRefId());
  if (found == itsOwnRequests.end() || found->second.get() != inRequest)
    throw qfException(qfErr_notRegistered, kTextNotRegistered);
  if (itsPacketLayer->isConnected()) {
    if (std::find(itsCancelList.begin(), itsCancelList.end(), found->second) == itsCancelList.end())
      itsCancelList.push_back(found->second);
    itsWakeUp.set();
  } else {
    qfInfoLog::get().logFormat(2, "%s", "Trying to cancel but connection not active");
  }
}

void qfNetObjectHandler::handBack(qfNetObject* inObject, const std::function<void()>& inUpdate) {
  qfStMutex guard(itsLock);
  if (inObject == nullptr || inObject->getRefId() == 0 ||
      qfNetObject::isTerminal(inObject->status()))
    return;
  ObjectPtr registered;
  if (inObject->isRequest()) {
    if (itsStopping)
      return;
    auto found = itsOwnRequests.find(inObject->getRefId());
    if (found != itsOwnRequests.end())
      registered = found->second;
  } else {
    auto found = itsPeerRequests.find(inObject->getRefId());
    if (found != itsPeerRequests.end())
      registered = found->second;
  }
  if (registered.get() != inObject)
    return; // not registered here, or stale
  if (inUpdate)
    inUpdate();
  itsProcessList.push_back(registered);
  itsWakeUp.set();
}

bool qfNetObjectHandler::isLoneExchange(const qfNetRequest& inRequest) const {
  return itsDirectWrites && !itsStopping && itsOwnRequests.size() == 1 &&
         itsOwnRequests.begin()->second.get() == &inRequest && inRequest.getRefId() != 0 &&
         itsPeerRequests.empty() && !hasWork() && itsLock.lockCount() == 1;
}

bool qfNetObjectHandler::needsReader() const {
  const qfNetEndpoint* endpoint = itsPacketLayer->endpoint();
  return !itsOwnRequests.empty() || !itsPeerRequests.empty() ||
         itsPacketLayer->state() != qfNetPacketLayer::read_expectPrefix ||
         (endpoint != nullptr && endpoint->bufferedReadBytes() != 0);
}

void qfNetObjectHandler::readOwnReply(const std::shared_ptr<qfNetRequest>& inRequest,
                                      qfEvent& inCallerStop, int32_t inWaitMs) {
  {
    qfStMutex guard(itsLock);
    if (!isLoneExchange(*inRequest) || qfThread::currentThread() == this) {
      if (itsReader == reader_none) {
        // Nobody would read the reply: the handler thread does.
        itsReader = reader_handler;
        itsWakeUp.set();
      }
      return;
    }
    if (itsReader != reader_none) {
      // The handler thread reads this reply; afterwards it stands aside for the next one.
      if (itsReader == reader_handler)
        itsStandAsideWanted = true;
      return;
    }
    // The handler thread writes without flushing and flushes just before it waits, which
    // it does not do while a requesting thread holds the socket: the request may still sit
    // in the write buffer, and the reply would never come.
    if (itsPacketLayer->endpoint()->bufferedWriteBytes() != 0) {
      try {
        flushOrThrow();
      } catch (...) {
        if (itsDirectWriteFailure.isEmpty())
          convertCurrentException(itsDirectWriteFailure); // the handler thread ends with it
        itsReader = reader_handler;
        itsWakeUp.set();
        return;
      }
    }
    itsReader = reader_requester;
    ++itsRequesterReads;
    itsReaderYield.reset();
    itsReaderReturned.reset();
  }
  qfNetEndpoint* endpoint = itsPacketLayer->endpoint();
  qfMultiEvent events({&itsReaderYield, &stopEvent(), &inCallerStop});
  endpoint->setReadWaitEvent(&events);
  qfErrorMessage failure;
  const qfTimer reading;
  try {
    while (true) {
      int32_t wait = -1;
      if (inWaitMs >= 0) {
        const uint32_t spent = reading.elapsed();
        wait = spent < static_cast<uint32_t>(inWaitMs) ? inWaitMs - static_cast<int32_t>(spent) : 0;
      }
      uint32_t count = 0;
      const int32_t result = itsPacketLayer->readPacket(itsReadBuffer, count, wait);
      if (result == qfErr_waitInterrupted || result == qfErr_timeout ||
          result == qfErr_nothingToRead)
        break; // wanted back, or a stop: the handler thread goes on
      if (result == qfErr_connectionClosed)
        throw qfException(qfErr_connectionClosed, kTextConnectionBroken);
      if (result != 0) {
        const qfErrorMessage message(result, kTextNetworkError, 'e', result);
        qfInfoLog::get().log(0, message);
        throw qfException(message);
      }
      dispatchPacket(count);
      qfStMutex guard(itsLock);
      if (inRequest->getRefId() == 0 || !isLoneExchange(*inRequest) || itsReaderYield.isSet())
        break; // answered (or ended), or no longer alone
    }
  } catch (...) {
    convertCurrentException(failure);
  }
  endpoint->setReadWaitEvent(&itsReadWaitEvents);
  {
    qfStMutex guard(itsLock);
    if (!failure.isEmpty() && itsDirectWriteFailure.isEmpty())
      itsDirectWriteFailure = failure; // the handler thread ends the connection with it
    const bool wanted =
        needsReader() || hasWork() || !failure.isEmpty() || itsReaderYield.isSet() || itsStopping;
    itsReader = wanted ? reader_handler : reader_none;
    itsStandAsideTimer.restart();
    if (wanted)
      itsWakeUp.set();
    itsReaderReturned.set();
  }
  // Gives the request its final status here, not on the handler thread.
  releaseRetired();
}

void qfNetObjectHandler::performRequest(const std::shared_ptr<qfNetRequest>& inRequest) {
  performRequest(inRequest, 0);
}

void qfNetObjectHandler::performRequest(const std::shared_ptr<qfNetRequest>& inRequest,
                                        uint32_t inReplyLimitMs) {
  qfThread* caller = qfThread::currentThread();
  const qfTimer waited;
  const auto left = [&]() -> int32_t {
    if (inReplyLimitMs == 0)
      return -1;
    const uint32_t spent = waited.elapsed();
    return static_cast<int32_t>(
        std::min<uint32_t>(spent < inReplyLimitMs ? inReplyLimitMs - spent : 0, INT32_MAX));
  };
  inRequest->send(this);
  readOwnReply(inRequest, caller->stopEvent(), left());
  bool finished = inRequest->waitForCompletion(left(), &caller->stopEvent());
  if (!finished && inReplyLimitMs != 0 && !caller->isStopRequested() && left() == 0) {
    // A cancel would wait for the same silent peer: the connection goes, which ends every
    // exchange on it, this one included.
    qfInfoLog::get().logFormat(2, "No reply from %s to %s within %u ms; closing the connection.",
                               itsPeerText, inRequest->getName(), inReplyLimitMs);
    stop();
    inRequest->waitForCompletion(-1);
    throw qfException(qfErr_timeout, kTextNoReply, 'p', itsPeerText, 't', inReplyLimitMs);
  }
  if (!finished) {
    inRequest->cancel();
    inRequest->waitForCompletion(-1);
  }
  if (caller->isStopRequested())
    throw qfException(qfErr_waitInterrupted, "");
  if (inRequest->isSucceeded())
    return;
  if (!inRequest->errorMessage().isEmpty())
    throw qfException(inRequest->errorMessage());
  if (!errorMessage().isEmpty())
    throw qfException(errorMessage());
  qfAssert(false);
  throw qfException(-1, kTextUnknownFailure);
}

void qfNetObjectHandler::sendConnectionError(uint16_t inCode) {
  qfStMutex guard(itsLock);
  if (!itsPacketLayer->isConnected())
    return;
  qfNetObjectHeader header;
  header.type = qfNOT_ConnectionError;
  header.flags = qfNetObjectHeader::flag_request;
  header.errorValue = inCode;
  try {
    writeHeaderOnly(header);
  } catch (const qfException&) {
    // The connection is being turned away anyway.
  }
  itsPacketLayer->close();
}

void qfNetObjectHandler::processCancelAndProcessLists() {
  std::vector<std::shared_ptr<qfNetRequest>> cancels;
  cancels.swap(itsCancelList);
  for (const std::shared_ptr<qfNetRequest>& request : cancels) {
    removeFromQueues(request);
    request->setStatus(qfNetObject::status_cancelling);
    qfNetObjectHeader header;
    header.refId = request->getRefId();
    header.type = request->getType();
    header.flags = qfNetObjectHeader::flag_request | qfNetObjectHeader::flag_cancel |
                   qfNetObjectHeader::flag_last;
    writeHeaderOnly(header);
    removeObject(request);
    request->setRefId(0);
    request->setStatus(qfNetObject::status_aborted);
  }
  std::vector<ObjectPtr> process;
  process.swap(itsProcessList);
  for (const ObjectPtr& object : process)
    requeue(object);
}

void qfNetObjectHandler::processDelayedList() {
  while (!itsDelayedList.empty() && itsDelayedList.front()->timeUntilDue() == 0) {
    ObjectPtr object = itsDelayedList.front();
    itsDelayedList.pop_front();
    requeue(object);
  }
}

void qfNetObjectHandler::requeue(const ObjectPtr& inObject) {
  const int action = inObject->nextAction();
  switch (action) {
  case qfNetObject::next_send:
    if (std::find(itsSendQueue.begin(), itsSendQueue.end(), inObject) == itsSendQueue.end())
      itsSendQueue.push_back(inObject);
    inObject->setStatus(qfNetObject::status_queued);
    break;
  case qfNetObject::next_delay: {
    removeFromQueues(inObject);
    inObject->setStatus(qfNetObject::status_delayed);
    const uint32_t due = inObject->timeUntilDue();
    auto position = std::find_if(itsDelayedList.begin(), itsDelayedList.end(),
                                 [due](const ObjectPtr& o) { return o->timeUntilDue() > due; });
    itsDelayedList.insert(position, inObject);
    break;
  }
  case qfNetObject::status_completed:
  case qfNetObject::status_aborted:
  case qfNetObject::status_failed:
    removeObject(inObject);
    inObject->setRefId(0);
    if (inObject->isRequest()) {
      // Its waiter is woken once the lock is released (releaseRetired), so that the
      // threads waiting for the lock do not wait for that system call too.
      itsFinished.emplace_back(std::static_pointer_cast<qfNetRequest>(inObject), action);
    } else {
      inObject->setStatus(action);
    }
    break;
  case qfNetObject::status_cancelling:
    removeFromQueues(inObject);
    inObject->setStatus(qfNetObject::status_cancelling);
    break;
  default:
    inObject->setStatus(qfNetObject::status_idle);
    break;
  }
}

void qfNetObjectHandler::removeFromQueues(const ObjectPtr& inObject) {
  eraseValue(itsSendQueue, inObject);
  itsDelayedList.remove(inObject);
}

void qfNetObjectHandler::removeObject(const ObjectPtr& inObject) {
  removeFromQueues(inObject);
  eraseValue(itsProcessList, inObject);
  if (inObject->isRequest()) {
    eraseValue(itsCancelList, std::static_pointer_cast<qfNetRequest>(inObject));
    auto found = itsOwnRequests.find(inObject->getRefId());
    if (found != itsOwnRequests.end() && found->second == inObject)
      itsOwnRequests.erase(found);
  } else {
    auto found = itsPeerRequests.find(inObject->getRefId());
    if (found != itsPeerRequests.end() && found->second == inObject)
      itsPeerRequests.erase(found);
  }
  itsRetired.push_back(inObject);
}

void qfNetObjectHandler::releaseRetired() {
  std::vector<ObjectPtr> retired;
  std::vector<std::pair<std::shared_ptr<qfNetRequest>, int>> finished;
  {
    qfStMutex guard(itsLock);
    retired.swap(itsRetired);
    finished.swap(itsFinished);
  }
  for (const auto& [request, status] : finished)
    request->setStatus(status);
  finished.clear();
  for (const ObjectPtr& object : retired)
    object->stopWork();
  retired.clear();
}

void qfNetObjectHandler::writePacketOrThrow(uint8_t* ioBuffer, uint32_t inCount, bool inFlush,
                                            bool* ioTryCompression) {
  // A peer that takes nothing for the dead-peer limit is as good as gone.
  itsPacketLayer->setWriteTimeout(
      static_cast<int32_t>(std::min<uint32_t>(itsDeadPeerLimit, INT32_MAX)));
  itsUnansweredBytes += inCount + qfNetPacketLayer::kFrameSize;
  itsBytesAfterLastRequest += inCount + qfNetPacketLayer::kFrameSize;
  bool tryCompression = true;
  const int32_t result = itsPacketLayer->writePacket(
      ioBuffer, inCount, inFlush, ioTryCompression != nullptr ? *ioTryCompression : tryCompression);
  if (result != 0 && result != qfErr_waitInterrupted)
    throw qfException(result, kTextNetworkError, 'e', result);
}

void qfNetObjectHandler::flushOrThrow() {
  itsPacketLayer->setWriteTimeout(
      static_cast<int32_t>(std::min<uint32_t>(itsDeadPeerLimit, INT32_MAX)));
  const int32_t result = itsPacketLayer->flush();
  if (result != 0 && result != qfErr_waitInterrupted)
    throw qfException(result, kTextNetworkError, 'e', result);
}

void qfNetObjectHandler::writeHeaderOnly(const qfNetObjectHeader& inHeader) {
  uint8_t packet[qfNetPacketLayer::kPrefixSize + qfNetObjectHeader::kMaxSize + 1];
  const uint32_t size = inHeader.write(packet + qfNetPacketLayer::kPrefixSize);
  writePacketOrThrow(packet, size);
}

void qfNetObjectHandler::writeErrorReply(const qfNetObjectHeader& inHeader,
                                         const qfErrorMessage& inMessage) {
  qfDynamicNetWriter payload;
  payload.putErrorMessage(inMessage);
  std::vector<uint8_t> packet(qfNetPacketLayer::kFrameSize + qfNetObjectHeader::kMaxSize +
                              payload.count());
  const uint32_t headerSize = inHeader.write(packet.data() + qfNetPacketLayer::kPrefixSize);
  std::copy(payload.data(), payload.data() + payload.count(),
            packet.begin() + qfNetPacketLayer::kPrefixSize + headerSize);
  writePacketOrThrow(packet.data(), headerSize + payload.count());
}

void qfNetObjectHandler::sendNext() {
  if (itsSendQueue.empty())
    return;
  const ObjectPtr object = itsSendQueue.front();
  itsSendQueue.pop_front();

  uint8_t* const packet = itsPacketBuffer.data();
  uint8_t* const headerStart = packet + qfNetPacketLayer::kPrefixSize;
  qfNetObjectHeader header;
  header.refId = object->getRefId();
  header.type = object->getType();
  header.flags = object->isRequest() ? qfNetObjectHeader::flag_request : 0;
  const uint32_t headerSize = header.write(headerStart);
  object->countPacketSent();

  uint32_t sent = 0;
  bool allSent = false;
  qfErrorMessage& message = object->errorMessage();
  try {
    int32_t error = 0;
    sent = object->sendData(headerStart + headerSize, itsMaxDataSize, error, allSent);
    if (error != 0)
      message.setErrorValue(error);
  } catch (...) {
    convertCurrentException(message);
  }
  if (message.errorValue() != 0) {
    fillStandardText(message);
    qfNetObjectHeader reply = header;
    reply.flags =
        (object->isRequest() ? qfNetObjectHeader::flag_request : 0) | qfNetObjectHeader::flag_last;
    reply.errorValue = static_cast<uint16_t>(message.errorValue());
    removeObject(object);
    object->setRefId(0);
    object->setStatus(qfNetObject::status_failed);
    writeErrorReply(reply, message);
    return;
  }
  if (sent > 0 || allSent) {
    header.flags = allSent ? qfNetObjectHeader::flag_last : 0;
    if (object->isRequest()) {
      header.flags |= qfNetObjectHeader::flag_request;
      if (object->packetsSent() == 1)
        header.flags |= qfNetObjectHeader::flag_new;
    }
    if (header.write(headerStart) != headerSize)
      throw qfException(qfErr_internal, kTextHeaderMismatch);
    // While more work is pending the packet may wait for the next one: run() flushes
    // before the thread waits.
    writePacketOrThrow(packet, headerSize + sent, false, &object->tryCompression());
    if (allSent && object->isRequest()) {
      itsLastWrittenRequest = header.refId;
      itsBytesAfterLastRequest = 0;
    }
  }
  requeue(object);
}

qfNetObjectHandler::ObjectPtr qfNetObjectHandler::createResponse(uint16_t inType,
                                                                 uint16_t inRefId) {
  if (itsPeerRequests.size() >= kMaxPeerRequests)
    throw qfException(qfErr_resFull, kTextTooManyRequests);
  auto factory = itsResponseFactory.find(inType);
  if (factory == itsResponseFactory.end()) {
    const qfErrorMessage message(qfErr_typeNotSupported, kTextTypeNotSupported, 't', inType);
    unsupportedLogLimit().log(message);
    throw qfException(message);
  }
  std::shared_ptr<qfNetResponse> response = factory->second();
  if (!response)
    throw qfException(qfErrorMessage::internalError(kSourcePath, __LINE__));
  if (response->needsAuthority()) {
    if (!itsLoggedIn)
      throw qfException(qfErr_noAuthority, kTextInvalidAuthority, 'u', itsPeerLabel);
    if (itsIncomingDisabled)
      throw qfException(qfErr_incomingDisabled, kTextIncomingDisabled);
  }
  response->setNetObjectHandler(this);
  itsPeerRequests[inRefId] = response;
  response->setRefId(inRefId);
  return response;
}

void qfNetObjectHandler::checkReading(int32_t inWaitMs) {
  uint32_t count = 0;
  const int32_t result = itsPacketLayer->readPacket(itsReadBuffer, count, inWaitMs);
  if (result == qfErr_waitInterrupted || result == qfErr_timeout || result == qfErr_nothingToRead)
    return;
  if (result == qfErr_connectionClosed)
    throw qfException(qfErr_connectionClosed, kTextConnectionBroken);
  if (result != 0) {
    const qfErrorMessage message(result, kTextNetworkError, 'e', result);
    qfInfoLog::get().log(0, message);
    throw qfException(message);
  }
  dispatchPacket(count);
}

void qfNetObjectHandler::dispatchPacket(uint32_t inCount) {
  const uint32_t count = inCount;
  const uint8_t* data = itsReadBuffer.data() + qfNetPacketLayer::kPrefixSize;
  qfAssert(count > 0);
  qfNetObjectHeader header;
  const uint32_t headerSize = qfNetObjectHeader::parse(data, count, header);
  if (headerSize == 0) {
    qfAssert(count >= qfNetObjectHeader::kShortSize);
    throw qfException(qfErr_socket, kTextNetworkError, 'e', qfErr_socket);
  }
  const uint8_t* payload = data + headerSize;
  const uint32_t payloadSize = count - headerSize;
  const bool fromRequest = (header.flags & qfNetObjectHeader::flag_request) != 0;
  const bool isCancel = (header.flags & qfNetObjectHeader::flag_cancel) != 0;
  const bool isLast = (header.flags & qfNetObjectHeader::flag_last) != 0;

  if (header.type == qfNOT_KeepAlive) {
    if (fromRequest) {
      qfStMutex guard(itsLock);
      qfNetObjectHeader answer;
      answer.type = qfNOT_KeepAlive;
      answer.flags = qfNetObjectHeader::flag_last;
      writeHeaderOnly(answer);
    }
    return;
  }
  if (header.type == qfNOT_ConnectionError) {
    qfErrorMessage message(header.errorValue);
    if (payloadSize > 0) {
      try {
        qfNetReader reader(payload, payloadSize);
        reader.getErrorMessage(message);
      } catch (const std::out_of_range&) {
        // A bare error value is still the reason the peer gave; a malformed block (cut short,
        // or with more arguments than a message carries) is dropped whole.
        qfInfoLog::get().logFormat(2, "%s: malformed error block of a connection error refused",
                                   itsPeerLabel);
        message = qfErrorMessage(header.errorValue);
      }
    }
    message.setErrorValue(header.errorValue);
    // The peer's text is formatted only here, when the line is written (its length is capped).
    qfInfoLog& log = qfInfoLog::get();
    if (!log.isFiltered(2))
      log.logFormat(2, "%s ended the connection with error %d: %s", itsPeerLabel,
                    static_cast<int>(header.errorValue), message.getText());
    throw qfException(message);
  }

  qfStMutex guard(itsLock);
  ObjectPtr object;
  qfErrorMessage localMessage;
  // The message that takes an error of this packet: the object's own, except where another
  // thread may be using it (a response whose request already arrived whole).
  qfErrorMessage* message = &localMessage;
  bool ended = false;        // the object already ended while handling this packet
  bool completedNow = false; // this packet completed the object's receive
  try {
    if (!fromRequest) {
      auto found = itsOwnRequests.find(header.refId);
      if (found != itsOwnRequests.end())
        object = found->second;
      // The peer read the request to its end: so did it everything written before. A
      // refusal says as much only of a request of one packet (the peer may refuse a longer
      // one at its first packet, while the rest is still on its way).
      if (object && isLast && !isCancel && header.refId == itsLastWrittenRequest &&
          (header.errorValue == 0 || object->packetsSent() == 1)) {
        itsUnansweredBytes = itsBytesAfterLastRequest;
        itsLastWrittenRequest = 0;
      }
    } else {
      auto found = itsPeerRequests.find(header.refId);
      if (found != itsPeerRequests.end()) {
        object = found->second;
      } else if (!isCancel && header.errorValue == 0) {
        if ((header.flags & qfNetObjectHeader::flag_new) == 0)
          return; // dropped silently
        object = createResponse(header.type, header.refId);
      }
    }
    if (object && (object->isRequest() || !object->isReceiveComplete()))
      message = &object->errorMessage();

    if (object) {
      if (isCancel) {
        if (object->isRequest()) {
          removeObject(object);
          object->setRefId(0);
          object->setStatus(qfNetObject::status_aborted);
        } else {
          removeFromQueues(object);
          object->setStatus(qfNetObject::status_cancelling);
          qfNetObjectHeader acknowledge;
          acknowledge.refId = header.refId;
          acknowledge.type = header.type;
          acknowledge.flags = qfNetObjectHeader::flag_cancel | qfNetObjectHeader::flag_last;
          writeHeaderOnly(acknowledge);
          removeObject(object);
          object->setRefId(0);
          object->setStatus(qfNetObject::status_aborted);
        }
        return;
      }
      if (header.errorValue != 0) {
        // The peer ends the exchange with an error; its error block tells why, the header's
        // value is the authority.
        ended = true;
        removeObject(object);
        object->setRefId(0);
        if (payloadSize > 0) {
          qfNetReader reader(payload, payloadSize);
          reader.getErrorMessage(*message);
        }
        message->setErrorValue(header.errorValue);
        // The status change hands the object back to the thread that waits for it, which may
        // reuse it at once: the message is complete before, and only a copy is read after.
        fillStandardText(*message);
        localMessage = *message;
        message = &localMessage;
        object->setStatus(qfNetObject::status_failed);
      } else if (object->isReceiveComplete()) {
        // The object has all it asked for; a further packet would land in a buffer that a
        // response thread may be reading.
        qfInfoLog::get().logFormat(6, "%s: packet after the last one refused (ID: %u)",
                                   object->getName(), header.refId);
        message = &localMessage;
        localMessage = qfErrorMessage(qfErr_unexpectedData, kTextUnexpectedData);
      } else if (object->bytesReceived() + payloadSize > object->maxReceiveSize()) {
        throw qfException(qfErr_unexpectedData, kTextUnexpectedData);
      } else {
        object->countPacketReceived(payloadSize, isLast);
        completedNow = isLast;
        int32_t received = 0;
        if (object->isRequest()) {
          received = object->receiveData(payload, payloadSize, isLast);
        } else {
          // A response's work may take a while: let other threads register meanwhile.
          guard.unlock();
          try {
            received = object->receiveData(payload, payloadSize, isLast);
          } catch (...) {
            guard.relock();
            throw;
          }
          guard.relock();
        }
        if (received != 0)
          message->setErrorValue(received);
      }
    } else {
      qfInfoLog::get().logFormat(6,
                                 "qfNetObjectHandler::CheckReading REMOTE OBJECT NOT AVAILABLE "
                                 "<== ID: %u; type: 0x%02X; status: 0x%02X; error: 0x%02X",
                                 header.refId, header.type, header.flags, header.errorValue);
    }
  } catch (...) {
    convertCurrentException(*message);
    if (object && !object->isRequest()) {
      qfInfoLog::get().logFormat(0, "%s: Error (value %u): %s", object->getName(),
                                 static_cast<uint32_t>(message->errorValue()), message->getText());
    }
  }

  if (message->errorValue() != 0) {
    fillStandardText(*message);
    // After the status change below the object belongs to its owner again.
    const qfErrorMessage failure = *message;
    if (object && !ended) {
      removeObject(object);
      object->setRefId(0);
      object->setStatus(qfNetObject::status_failed);
    }
    if (fromRequest || !(isLast || isCancel)) {
      qfNetObjectHeader reply;
      reply.refId = header.refId;
      reply.type = header.type;
      reply.flags = static_cast<uint8_t>((fromRequest ? 0 : qfNetObjectHeader::flag_request) |
                                         qfNetObjectHeader::flag_last |
                                         (isCancel ? qfNetObjectHeader::flag_cancel : 0));
      reply.errorValue = static_cast<uint16_t>(failure.errorValue());
      writeErrorReply(reply, failure);
    }
  } else if (object && !ended) {
    requeue(object);
    if (completedNow && !qfNetObject::isTerminal(object->status()))
      object->receiveCompleted();
  }
}

void qfNetObjectHandler::abortAll() {
  const qfErrorMessage& handlerError = errorMessage();
  const auto abortObject = [&](const ObjectPtr& inObject) {
    inObject->setRefId(0);
    // A response whose request arrived whole may be working on a thread of its own, which
    // owns its message until it hands the response back; nobody reads an aborted
    // response's message anyway.
    const bool mayBeWorking = !inObject->isRequest() && inObject->isReceiveComplete();
    if (!handlerError.isEmpty() && !mayBeWorking && inObject->errorMessage().isEmpty())
      inObject->setErrorMessage(handlerError);
    itsRetired.push_back(inObject);
    inObject->setStatus(qfNetObject::status_aborted);
  };
  std::map<uint16_t, std::shared_ptr<qfNetRequest>> own;
  std::map<uint16_t, ObjectPtr> peer;
  own.swap(itsOwnRequests);
  peer.swap(itsPeerRequests);
  for (auto& [id, request] : own)
    abortObject(request);
  for (auto& [id, response] : peer)
    abortObject(response);
  itsCancelList.clear();
  itsProcessList.clear();
  itsSendQueue.clear();
  itsDelayedList.clear();
}

void qfNetObjectHandler::setUnsupportedLogWindow(uint32_t inMilliseconds) {
  unsupportedLogLimit().setWindow(inMilliseconds);
}

void qfNetObjectHandler::fillStandardText(qfErrorMessage& ioMessage) {
  if (!ioMessage.templateText().empty())
    return;
  switch (ioMessage.errorValue()) {
  case qfErr_noMemory:
    ioMessage.setTemplate(kTextNoMemory);
    break;
  case qfErr_internal:
  case 264:
    ioMessage.setTemplate(kTextInternalError);
    ioMessage.addArgument('f', kSourcePath);
    ioMessage.addArgument('l', kInternalErrorLine);
    break;
  case qfErr_unexpectedData:
    ioMessage.setTemplate(kTextUnexpectedData);
    break;
  default:
    break;
  }
}

void qfNetObjectHandler::convertCurrentException(qfErrorMessage& outMessage) {
  try {
    throw;
  } catch (const qfException& e) {
    outMessage = e.errorMessage();
  } catch (const std::out_of_range&) {
    outMessage = qfErrorMessage(qfErr_unexpectedData, kTextUnexpectedData);
  } catch (const std::bad_alloc&) {
    outMessage = qfErrorMessage(qfErr_noMemory, kTextNoMemory);
  } catch (const std::exception& e) {
    outMessage = qfErrorMessage(qfErr_internal, kTextInternalErrorWithText, 'e', e.what());
  } catch (...) {
    outMessage = qfErrorMessage(qfErr_internal, kTextInternalErrorWithText, 'e', "unknown");
  }
  qfAssert(outMessage.errorValue() != qfErr_noError);
  if (outMessage.errorValue() == qfErr_noError)
    outMessage.setErrorValue(qfErr_internal);
}
