// Net objects: the two halves of every exchange on a net-object connection. The asking side
// sends a qfNetRequest; the answering side's handler creates the matching qfNetResponse
// through its response factory. Each object has a type id, a reference id that pairs the
// halves on one connection, an error message, and a payload it writes with qfNetWriter and
// reads with qfNetReader.
//
// Ownership: objects are held by std::shared_ptr. A request belongs to the code that created
// it (create it with std::make_shared) and is shared with the handler while registered; a
// response belongs to its handler alone and is released, and so destroyed, when it completes.
// Status changes and queue moves happen on the handler thread under the handler's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lattix/core/qfMessage.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/threads/qfThread.h"
#include "lattix/threads/qfTimer.h"
#include "lattix/util/qfByteBuffer.h"

class qfNetObjectHandler;

class qfNetObject : public std::enable_shared_from_this<qfNetObject> {
public:
  enum Status : int {
    status_idle = 0,
    status_queued = 1,
    status_delayed = 2,
    status_completed = 3,
    status_cancelling = 4,
    status_aborted = 5,
    status_failed = 6,
  };
  // Next actions: what the handler does with the object next. Besides these, a next action
  // may be a status to apply (3 to 6).
  enum NextAction : int {
    next_none = 0,
    next_send = 1,
    next_delay = 2,
  };
  using CompletionCallback = std::function<void(qfNetObject&)>;

  // The receive limit of objects that name none (see maxReceiveSize).
  static constexpr uint32_t kDefaultMaxReceiveSize = 76u * 1024 * 1024;

  static bool isTerminal(int inStatus) {
    return inStatus == status_completed || inStatus == status_aborted || inStatus == status_failed;
  }

  qfNetObject();
  qfNetObject(const qfNetObject&) = delete;
  qfNetObject& operator=(const qfNetObject&) = delete;
  // Asserts that the object is no longer registered (reference id 0).
  virtual ~qfNetObject();

  // Completed without an error.
  virtual bool isSucceeded() const;
  virtual uint16_t getType() const = 0;
  virtual const char* getTypeName() const { return "NetObject"; }
  virtual const char* getName() const { return "NetObject"; }
  // A response that needs authority is refused on a connection that has not logged in.
  virtual bool needsAuthority() const { return true; }
  virtual bool isRequest() const = 0;
  // Clears the error message, the status and the next action.
  virtual void reset();
  virtual void setNetObjectHandler(qfNetObjectHandler* inHandler) { itsHandler = inHandler; }
  // Stores the status; a terminal one (3, 5, 6) calls onFinished, then the completion
  // callback.
  virtual void setStatus(int inStatus);
  virtual void setNextAction(int inAction) { itsNextAction = inAction; }
  virtual uint16_t getRefId() const { return itsRefId; }
  virtual void setRefId(uint16_t inRefId) { itsRefId = inRefId; }
  virtual void onFinished(int /*inStatus*/) {}
  // Milliseconds until a delayed object is due.
  virtual uint32_t timeUntilDue() const { return 0; }
  // One incoming packet payload; returns an error value (0 = fine). A single-packet object
  // is parsed in place; a multi-packet one once its last packet arrived.
  virtual int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast);
  // Parses a complete payload; returns an error value. Throws std::out_of_range on a short
  // payload.
  virtual int32_t readPayload(qfNetReader& /*ioReader*/) { return 0; }
  // Copies the next slice of the outgoing payload into outBuffer (at most inMax bytes).
  // Returns the bytes copied; outError takes the object's error value and outAllSent tells
  // whether this copy emptied the payload.
  virtual uint32_t sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                            bool& outAllSent);
  // Freezes the writer's contents as the outgoing payload and sets next action 1.
  virtual void prepareSend();
  // Payload bytes prepared for sending that sendData has not handed out yet.
  uint32_t bytesLeftToSend() const { return itsBytesLeft; }
  // Bytes of an incoming packet consumed before the payload.
  virtual uint32_t receivePrefix(const uint8_t* /*inData*/, uint32_t /*inLength*/) { return 0; }
  // Sees the reader over a complete payload before a threaded response's thread starts.
  virtual void readerHook(qfNetReader& /*ioReader*/) {}
  // Bytes written into an outgoing packet before the payload slice.
  virtual uint32_t sendPrefix(uint8_t* /*outBuffer*/, uint32_t /*inMax*/) { return 0; }
  // The most payload bytes this object takes in over all its packets; the handler refuses
  // a packet that would pass it with 772. Objects a peer may send before it logged in
  // (Connect, Login) keep this small.
  virtual uint32_t maxReceiveSize() const { return kDefaultMaxReceiveSize; }
  // Called by the handler, under its lock, once it has finished its own bookkeeping for
  // the object's last incoming packet. A threaded response starts its thread here, so that
  // the thread never runs while the handler still reads or writes the object.
  virtual void receiveCompleted() {}
  // Called by the handler outside its lock before it lets go of a retired object: work the
  // object runs on a thread of its own is stopped and waited for here, while the object is
  // still whole.
  virtual void stopWork() {}

  // Asserts that a handler is set.
  qfNetObjectHandler* getNetObjectHandler() const;
  qfNetObjectHandler* handlerOrNull() const { return itsHandler; }
  int status() const { return itsStatus.load(); }
  int nextAction() const { return itsNextAction; }
  qfErrorMessage& errorMessage() { return itsErrorMessage; }
  const qfErrorMessage& errorMessage() const { return itsErrorMessage; }
  void setErrorMessage(const qfErrorMessage& inMessage) { itsErrorMessage = inMessage; }
  qfDynamicNetWriter& writer() { return itsWriter; }
  void setCompletionCallback(CompletionCallback inCallback) {
    itsCompletionCallback = std::move(inCallback);
  }
  int packetsReceived() const { return itsPacketsReceived; }
  int packetsSent() const { return itsPacketsSent; }
  // Counts one incoming packet of inBytes payload bytes; inIsLast marks the receive
  // complete (further packets for the object are refused).
  void countPacketReceived(uint32_t inBytes = 0, bool inIsLast = false) {
    ++itsPacketsReceived;
    itsBytesReceived += inBytes;
    if (inIsLast)
      itsReceiveComplete = true;
  }
  void countPacketSent() { ++itsPacketsSent; }
  void resetPacketCounts() {
    itsPacketsReceived = itsPacketsSent = 0;
    itsBytesReceived = 0;
    itsReceiveComplete = false;
    itsTryCompression = true;
  }
  // Whether the handler still deflates this object's packets: false once one of them did
  // not shrink (see qfNetPacketLayer::writePacket). Used by the handler under its lock.
  bool& tryCompression() { return itsTryCompression; }
  uint64_t bytesReceived() const { return itsBytesReceived; }
  bool isReceiveComplete() const { return itsReceiveComplete; }

protected:
  // Parses a complete payload with readPayload; a payload that was not consumed entirely
  // is unexpected data (772).
  int32_t parsePayload(const uint8_t* inData, uint32_t inLength);
  void storeStatus(int inStatus) { itsStatus.store(inStatus); }
  void runCompletionCallback();

  // The packets of a multi-packet payload, joined.
  qfByteBuffer itsReceiveBuffer;

private:
  qfNetObjectHandler* itsHandler = nullptr;
  qfDynamicNetWriter itsWriter;
  // Read by the thread that owns a request (send) while the handler thread changes it.
  std::atomic<uint16_t> itsRefId{0};
  std::atomic<int> itsStatus{status_idle};
  int itsNextAction = next_none;
  CompletionCallback itsCompletionCallback;
  int itsPacketsReceived = 0;
  int itsPacketsSent = 0;
  uint64_t itsBytesReceived = 0;
  bool itsReceiveComplete = false;
  bool itsTryCompression = true;
  uint32_t itsBytesLeft = 0;
  const uint8_t* itsSendCursor = nullptr;
  qfErrorMessage itsErrorMessage;
};

class qfNetRequest : public qfNetObject {
public:
  // Replies larger than this are refused; a request that expects more overrides
  // maxReceiveSize.
  static constexpr uint32_t kMaxReplySize = 256u * 1024 * 1024;

  bool isRequest() const override { return true; }
  uint32_t maxReceiveSize() const override { return kMaxReplySize; }
  // On the last packet of a good reply: next action 3 (complete).
  int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override;
  // Also signals the completion event on a terminal status (after onFinished, before the
  // callback); the request stays alive across the call.
  void setStatus(int inStatus) override;
  // A request that sent all its payload waits for the reply (next action 0).
  uint32_t sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                    bool& outAllSent) override;

  // Writes the payload and registers with the handler, which queues it. Throws 773 when the
  // handler's connection is down (the request is aborted first). A request that is still
  // registered (sent and not yet finished) cannot be sent again: that throws 261 and leaves
  // the pending exchange untouched.
  virtual void send(qfNetObjectHandler* inHandler);
  // Asks the handler to cancel the request; ignored when it is not registered.
  virtual void cancel();
  // Fills the payload at every send. Requests whose payload never changes write it once in
  // their constructor instead; one that writes here rewinds the writer first.
  virtual void writeRequest() {}

  // Waits until the status is terminal, up to inTimeoutMs (-1 = no limit), or until
  // inExtraEvent is set. Returns true when the status is terminal.
  bool waitForCompletion(int32_t inTimeoutMs = -1, qfEvent* inExtraEvent = nullptr);
  // The completion event, created on first use (set at once when already terminal); shared
  // so that a waiter may outlive the request's signal.
  std::shared_ptr<qfSingleEvent> completionEvent();
  const qfTimer& timer() const { return itsTimer; }

private:
  std::mutex itsEventLock;
  std::shared_ptr<qfSingleEvent> itsCompletionEvent;
  qfTimer itsTimer;
};

class qfNetResponse : public qfNetObject {
public:
  static constexpr uint32_t kDefaultDelayPeriod = 500;
  // The largest request a peer may send: a package upload (at most 75 MiB of file) with its
  // header fields.
  static constexpr uint32_t kMaxRequestSize = kDefaultMaxReceiveSize;
  // For requests a peer may send before it logged in.
  static constexpr uint32_t kSmallRequestSize = 64u * 1024;

  bool isRequest() const override { return false; }
  uint32_t maxReceiveSize() const override { return kMaxRequestSize; }
  // First packet: onFirstPacket. Last packet: logCompletion, and on success prepareSend so
  // that the reply is queued.
  int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override;
  // Status 2 (delayed) counts the delay, restarts the timer and makes the object due for
  // sending after the delay period.
  void setStatus(int inStatus) override;
  uint32_t timeUntilDue() const override;
  // A response that sent all its payload completes (next action 3).
  uint32_t sendData(uint8_t* outBuffer, uint32_t inMax, int32_t& outError,
                    bool& outAllSent) override;

  virtual void onFirstPacket(qfNetObjectHandler* /*inHandler*/) {}
  // Logs "<name> executed in <n> msec." at level 5.
  virtual void logCompletion();

  int delayCount() const { return itsDelayCount; }
  uint32_t delayPeriod() const { return itsDelayPeriod; }
  void setDelayPeriod(uint32_t inMilliseconds) { itsDelayPeriod = inMilliseconds; }

protected:
  qfTimer itsTimer;

private:
  int itsDelayCount = 0;
  uint32_t itsDelayPeriod = kDefaultDelayPeriod;
};

class qfThreadedNetResponse;

// The thread that runs one threaded response's work.
class qfResponseThread : public qfThread {
public:
  qfResponseThread(std::string inName, qfThreadedNetResponse& inResponse)
      : qfThread(std::move(inName)), itsResponse(inResponse) {}
  ~qfResponseThread() override { stop(); }

  void run() override;
  void afterRun() override;
  // True when the response's work should end early (the thread is being stopped).
  bool needsToStop() const { return isStopRequested(); }

private:
  qfThreadedNetResponse& itsResponse;
};

// A response whose work runs on its own thread, so that long work (installing a package)
// does not hold up the connection's other objects.
class qfThreadedNetResponse : public qfNetResponse {
public:
  ~qfThreadedNetResponse() override;

  // Collects every packet; after the last one the handler calls receiveCompleted, which
  // starts the response thread over the whole payload.
  int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override;
  void receiveCompleted() override;
  // Stops the response thread and waits for it.
  void stopWork() override;
  // The work, on the response thread; returns an error value.
  virtual int32_t execute(qfNetReader& /*ioReader*/, qfResponseThread& /*ioThread*/) { return 0; }

  qfResponseThread* responseThread() const { return itsThread.get(); }

private:
  friend class qfResponseThread;
  // Called on the response thread when its body ended (also after an exception).
  void finishOnThread(qfResponseThread& ioThread);

  std::unique_ptr<qfNetReader> itsReaderPtr;
  std::unique_ptr<qfResponseThread> itsThread;
  bool itsStartPending = false;
  // execute's result, written by the response thread and read by it alone.
  int32_t itsResult = 0;
};
