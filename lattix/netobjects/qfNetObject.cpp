/*
 * Moves the payloads of net objects in and out of packets for a handler. On receive, each packet's
 * prefix is skipped. A lone packet is parsed in place; several packets are joined in
 * itsReceiveBuffer and parsed when the last one arrives. On send, the writer's frozen contents go
 * out in slices, each after a per-packet prefix. Requests and responses add next actions on top of
 * this: a request waits after sending and completes on a good reply, while a response queues its
 * reply after parsing and completes once that reply is sent. A threaded response does its parsing
 * work on its own thread and hands the result back through the handler.
 */
#include "lattix/netobjects/qfNetObject.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetObjectHandler.h"

namespace {

constexpr const char kSourcePath[] = "lattix/netobjects/qfNetObject";

} // namespace

qfNetObject::qfNetObject() = default;

qfNetObject::~qfNetObject() {
  qfAssert(itsRefId == 0);
}

bool qfNetObject::isSucceeded() const {
  // A completed object that carries an error value still does not count as succeeded.
  return status() == status_completed && itsErrorMessage.errorValue() == 0;
}

void qfNetObject::reset() {
  itsErrorMessage.clear();
  storeStatus(status_idle);
  itsNextAction = next_none;
}

void qfNetObject::setStatus(int inStatus) {
  storeStatus(inStatus);
  // Statuses 0, 1, 2 and 4 are only stored. For a terminal one, onFinished runs before the
  // callback, so the callback sees its effects.
  if (!isTerminal(inStatus))
    return;
  onFinished(inStatus);
  runCompletionCallback();
}

void qfNetObject::runCompletionCallback() {
  if (itsCompletionCallback)
    itsCompletionCallback(*this);
}

qfNetObjectHandler* qfNetObject::getNetObjectHandler() const {
  qfAssert(itsHandler != nullptr);
  return itsHandler;
}

int32_t qfNetObject::parsePayload(const uint8_t* inData, uint32_t inLength) {
  qfNetReader reader(inData, inLength);
  const int32_t result = readPayload(reader);
  if (result != 0)
    return result;
  // Example: readPayload returns 0 but reads only 8 bytes of a 10-byte payload, so the result is
  // qfErr_unexpectedData.
  if (!reader.isFullyConsumed()) {
    qfAssert(reader.good() && (reader.count() == reader.size()));
    return qfErr_unexpectedData;
  }
  return 0;
}

int32_t qfNetObject::receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) {
  // The clamp keeps inLength from wrapping: a prefix of 12 claimed on an 8-byte packet becomes 8,
  // leaving an empty payload.
  const uint32_t prefix = std::min(receivePrefix(inData, inLength), inLength);
  inData += prefix;
  inLength -= prefix;
  // A first packet that is also the last holds the whole payload, so it is parsed straight from
  // inData without being copied into itsReceiveBuffer.
  if (itsPacketsReceived == 1 && inIsLast)
    return parsePayload(inData, inLength);
  itsReceiveBuffer.append(inData, inLength);
  if (!inIsLast)
    return 0;
  const int32_t result =
      parsePayload(itsReceiveBuffer.data(), static_cast<uint32_t>(itsReceiveBuffer.size()));
  // The joined packets are freed whether parsing succeeded or not.
  itsReceiveBuffer.release();
  return result;
}

uint32_t qfNetObject::sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                               bool& outAllSent) {
  const uint32_t prefix = std::min(sendPrefix(outBuffer, inMax), inMax);
  // Example: inMax 1000, prefix 16 and 5000 bytes left give a slice of 984, leaving 4016, so
  // outAllSent is false.
  const uint32_t slice = std::min(inMax - prefix, itsBytesLeft);
  if (slice > 0)
    std::memcpy(outBuffer + prefix, itsSendCursor, slice);
  itsSendCursor += slice;
  itsBytesLeft -= slice;
  // The object's error value is reported with every slice, not only with the last one.
  outError = itsErrorMessage.errorValue();
  outAllSent = itsBytesLeft == 0;
  return prefix + slice;
}

void qfNetObject::prepareSend() {
  if (!itsWriter.good()) {
    qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
    throw std::bad_alloc();
  }
  // sendData copies straight from the writer's storage through this cursor.
  itsSendCursor = itsWriter.data();
  itsBytesLeft = itsWriter.count();
  setNextAction(next_send);
}

int32_t qfNetRequest::receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) {
  const int32_t result = qfNetObject::receiveData(inData, inLength, inIsLast);
  // Here a status (3) is used as the next action, which makes the handler complete the request.
  if (inIsLast && result == 0)
    setNextAction(status_completed);
  return result;
}

uint32_t qfNetRequest::sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                                bool& outAllSent) {
  const uint32_t copied = qfNetObject::sendData(outBuffer, inMax, outError, outAllSent);
  // Once fully sent, the request has nothing more to do until its reply arrives.
  if (outAllSent)
    setNextAction(next_none);
  return copied;
}

void qfNetRequest::setStatus(int inStatus) {
  // Waiters and callbacks may drop their references while we signal them.
  const std::shared_ptr<qfNetObject> keepAlive = weak_from_this().lock();
  storeStatus(inStatus);
  if (!isTerminal(inStatus))
    return;
  onFinished(inStatus);
  {
    // The status is stored before this lock is taken. So either this call sets an existing event,
    // or a later completionEvent creates one, sees the terminal status and sets it itself.
    std::lock_guard<std::mutex> guard(itsEventLock);
    if (itsCompletionEvent)
      itsCompletionEvent->set();
  }
  runCompletionCallback();
}

void qfNetRequest::send(qfNetObjectHandler* inHandler) {
  qfAssert(inHandler);
  // Sending again while registered would rewind the payload under the handler's feet.
  if (getRefId() != 0)
    throw qfException(qfErrorMessage::internalError(kSourcePath, __LINE__));
  setNetObjectHandler(inHandler);
  // writeRequest fills the writer and prepareSend freezes it. The payload must be complete before
  // the handler can see the request.
  writeRequest();
  prepareSend();
  {
    std::lock_guard<std::mutex> guard(itsEventLock);
    // Clearing a set event from an earlier exchange keeps a new wait from returning at once.
    if (itsCompletionEvent)
      itsCompletionEvent->reset();
  }
  itsTimer.restart();
  // Registration comes last, once payload, event and timer are ready. shared_from_this needs the
  // request to be owned by a std::shared_ptr.
  inHandler->registerRequest(std::static_pointer_cast<qfNetRequest>(shared_from_this()));
}

void qfNetRequest::cancel() {
  if (qfNetObjectHandler* handler = handlerOrNull())
    handler->cancel(this);
}

std::shared_ptr<qfSingleEvent> qfNetRequest::completionEvent() {
  std::lock_guard<std::mutex> guard(itsEventLock);
  if (!itsCompletionEvent) {
    itsCompletionEvent = std::make_shared<qfSingleEvent>();
    if (isTerminal(status()))
      itsCompletionEvent->set();
  }
  return itsCompletionEvent;
}

bool qfNetRequest::waitForCompletion(int32_t inTimeoutMs, qfEvent* inExtraEvent) {
  const std::shared_ptr<qfSingleEvent> event = completionEvent();
  // Holding the event first means a completion after this check still wakes the wait.
  if (isTerminal(status()))
    return true;
  const uint32_t timeout = inTimeoutMs < 0 ? kInfinite : static_cast<uint32_t>(inTimeoutMs);
  std::vector<qfEvent*> events{event.get()};
  if (inExtraEvent != nullptr)
    events.push_back(inExtraEvent);
  qfWaitForAny(events, timeout);
  // A wake by inExtraEvent or a timeout returns false unless the status turned terminal meanwhile.
  return isTerminal(status());
}

int32_t qfNetResponse::receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) {
  if (packetsReceived() == 1)
    onFirstPacket(handlerOrNull());
  const int32_t result = qfNetObject::receiveData(inData, inLength, inIsLast);
  if (inIsLast) {
    logCompletion();
    // The reply is queued only when the request payload parsed cleanly.
    if (result == 0)
      prepareSend();
  }
  return result;
}

uint32_t qfNetResponse::sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                                 bool& outAllSent) {
  const uint32_t copied = qfNetObject::sendData(outBuffer, inMax, outError, outAllSent);
  if (outAllSent)
    setNextAction(status_completed);
  return copied;
}

void qfNetResponse::setStatus(int inStatus) {
  if (inStatus == status_delayed) {
    ++itsDelayCount;
    itsTimer.restart();
    setNextAction(next_send);
  }
  qfNetObject::setStatus(inStatus);
}

uint32_t qfNetResponse::timeUntilDue() const {
  const uint32_t elapsed = itsTimer.elapsed();
  // Example: a period of 500 with 120 elapsed gives 380. With 600 elapsed it gives 0.
  return elapsed < itsDelayPeriod ? itsDelayPeriod - elapsed : 0;
}

void qfNetResponse::logCompletion() {
  qfInfoLog& log = qfInfoLog::get();
  // Checking the filter first skips formatting a line nobody will see.
  if (log.isFiltered(5))
    return;
  log.logFormat(5, "%s executed in %i msec.", getName(), static_cast<int>(itsTimer.elapsed()));
}

qfThreadedNetResponse::~qfThreadedNetResponse() {
  stopWork();
}

void qfThreadedNetResponse::stopWork() {
  if (itsThread)
    itsThread->stop();
}

int32_t qfThreadedNetResponse::receiveData(const uint8_t* inData, uint32_t inLength,
                                           bool inIsLast) {
  if (packetsReceived() == 1)
    onFirstPacket(handlerOrNull());
  // Even a single packet is buffered, because the thread reads the payload long after this call
  // returns.
  const uint32_t prefix = std::min(receivePrefix(inData, inLength), inLength);
  itsReceiveBuffer.append(inData + prefix, inLength - prefix);
  if (!inIsLast)
    return 0;
  // The object sits idle while the thread works, until finish sets next action 1.
  setNextAction(next_none);
  itsReaderPtr = std::make_unique<qfNetReader>(itsReceiveBuffer.data(),
                                               static_cast<uint32_t>(itsReceiveBuffer.size()));
  readerHook(*itsReaderPtr);
  // Starting the thread is left to receiveCompleted, which the handler calls once its own
  // bookkeeping for this packet is done.
  itsStartPending = true;
  return 0;
}

void qfThreadedNetResponse::receiveCompleted() {
  if (!itsStartPending)
    return;
  itsStartPending = false;
  // The name joins the response name with the id of the thread that starts it.
  const std::string name =
      std::string(getName()) + " (" + std::to_string(qfCurrentThreadId()) + ")";
  itsThread = std::make_unique<qfResponseThread>(name, *this);
  itsThread->start();
}

void qfResponseThread::run() {
  itsResponse.itsResult = itsResponse.execute(*itsResponse.itsReaderPtr, *this);
}

void qfResponseThread::afterRun() {
  itsResponse.finishOnThread(*this);
}

void qfThreadedNetResponse::finishOnThread(qfResponseThread& ioThread) {
  // A stopped thread hands nothing back, so the handler is not touched during stopWork.
  if (ioThread.isStopRequested())
    return;
  qfAssert(itsReaderPtr && itsReaderPtr->good() &&
           (itsReaderPtr->count() == itsReaderPtr->size() || ioThread.needsToStop()));
  logCompletion();
  // The response's message, payload and next action change under the handler's lock, and
  // only while the handler still has the response: it may have been cancelled meanwhile.
  const auto finish = [this, &ioThread] {
    // execute's result and then the thread's error message are applied only while no error value
    // is set, so the first error wins.
    if (itsResult != 0 && errorMessage().errorValue() == 0)
      errorMessage().setErrorValue(itsResult);
    const qfErrorMessage& threadError = ioThread.errorMessage();
    if (!threadError.isEmpty() && errorMessage().errorValue() == 0) {
      setErrorMessage(threadError);
      qfInfoLog::get().logFormat(0, "%s: %s", getName(), threadError.getText());
    }
    try {
      prepareSend();
    } catch (const std::bad_alloc&) {
      errorMessage() = qfErrorMessage(qfErr_noMemory, kTextNoMemory);
    }
    setNextAction(next_send);
  };
  // No strong reference is taken here: this thread must never end up destroying the
  // response (stopping its work waits for this very thread).
  if (qfNetObjectHandler* handler = handlerOrNull())
    handler->handBack(this, finish);
}
