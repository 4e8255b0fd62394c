// qfNetObjectHandler: one thread per net-object connection, on either side.
//
// It owns the connection's packet layer (and through it the endpoint) and multiplexes any
// number of exchanges over it: requests this side sends and waits for, and requests the peer
// sends, for which it creates responses through its response factory. It hands out reference
// ids, interleaves the packets of different objects (one packet per loop turn), cancels in
// both directions, answers failures with error replies, sends keep-alives and gives up on a
// silent peer.
//
// Other threads only register requests (qfNetRequest::send), cancel them, hand objects back
// and wait for completion; those calls take the handler's lock and wake the thread. Writing
// happens under the handler's lock, on the handler thread, with one exception: a small
// request registered while no other request of ours is under way and the handler has
// nothing to send, and whose packet would leave at once (what was written before it and
// may not have reached the peer yet is known from the replies, and is little), is written
// by the registering thread itself, which spares the round trip the wake-up of the handler
// thread.
//
// Reading happens on the handler thread, with one exception too: performRequest of such a
// lone request reads its own reply when the handler thread stands aside, so that the reply
// reaches its waiter without a hand-over between threads. One thread reads at a time: the
// socket is held by the handler thread, by nobody (the handler thread waits only for work
// and stands aside), or by one requesting thread. The handler thread stands aside after two
// lone exchanges in a row whose requesting threads found it reading, and takes the socket
// back after a short idle period, or as soon as it has anything else to do: work of its own
// makes the requesting thread hand the socket back at the next packet boundary, and a
// requesting thread whose exchange is no longer alone on the connection (another request,
// a peer's request) hands it back after the packet that showed it. Whoever reads
// dispatches whatever arrives. On the way out every registered object ends aborted (5)
// carrying the handler's error, so every waiter is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lattix/core/qfMemMutex.h"
#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectHeader.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/netobjects/qfNetPacketLayer.h"
#include "lattix/threads/qfThread.h"
#include "lattix/threads/qfTimer.h"

class qfNetObjectHandler : public qfThread {
public:
  using ResponseFactory = std::function<std::shared_ptr<qfNetResponse>()>;

  static constexpr uint32_t kMaxDataSize = 30000;
  static constexpr uint32_t kKeepAliveInterval = 30000;
  static constexpr uint32_t kDeadPeerLimit = 240000;
  // At most this many of the peer's requests are open at once; more are refused with 260, so
  // that a flooding peer cannot make the handler grow without bound.
  static constexpr size_t kMaxPeerRequests = 1024;
  // While a packet write waits for the peer to read, up to this many incoming bytes are
  // taken in meanwhile (see qfNetEndpoint), so that two sides writing at once never wait
  // for each other for good.
  static constexpr size_t kReadAheadLimit = 4 * 1024 * 1024;
  // Requests of at most this many payload bytes may be written by the thread that
  // registers them (see above).
  static constexpr uint32_t kDirectWriteLimit = 2048;
  // A direct write goes ahead while the bytes that may not have reached the peer, with the
  // packet, stay within this: less than the smallest send buffer the kernel gives a socket.
  static constexpr uint64_t kAtOnceLimit = 4096;
  // How long the handler thread stands aside (leaves the socket to the next lone request)
  // once a lone request's reply has been read; then it reads again itself.
  static constexpr uint32_t kStandAsidePeriod = 100;
  static constexpr int kLoneExchangesBeforeStandingAside = 2;

  // Takes ownership of a connected endpoint. inCompression is the compression the
  // connection negotiated.
  qfNetObjectHandler(std::unique_ptr<qfNetEndpoint> inEndpoint, bool inCompression,
                     uint32_t inMaxDataSize = kMaxDataSize);
  // Stops the thread first.
  ~qfNetObjectHandler() override;

  void run() override;
  // Shuts the connection down once the thread body ended: aborts every object, closes the
  // connection and calls the on-close callback.
  void afterRun() override;

  // Assigns a reference id and queues the request. Throws 773 when the connection is down
  // (the request is aborted first).
  void registerRequest(const std::shared_ptr<qfNetRequest>& inRequest);
  // Cancels a registered request; null throws 774.
  void cancel(qfNetRequest* inRequest);
  // Returns an object that finished work on another thread to the handler. Takes no
  // ownership: the caller (a response thread) must never become the object's last owner.
  // inUpdate, when given, runs under the handler's lock just before the object is queued,
  // and only when the handler still has the object (not cancelled, not aborted): the place
  // to set its reply and error.
  void handBack(qfNetObject* inObject, const std::function<void()>& inUpdate = {});
  // Sends the request and waits for it; throws its error (or 257 when the calling thread is
  // being stopped).
  void performRequest(const std::shared_ptr<qfNetRequest>& inRequest);
  // The same with a limit on the wait for the reply (0: none). A peer that has not answered
  // within inReplyLimitMs is taken for hung, also while it still sends keep-alives: the
  // connection is closed (every other exchange on it ends too) and 258 is thrown. A hung
  // peer otherwise holds the calling thread for as long as it keeps the connection open.
  void performRequest(const std::shared_ptr<qfNetRequest>& inRequest, uint32_t inReplyLimitMs);
  // Sends a connection-error packet (type 5) with inCode and closes the connection. Used on
  // a handler whose thread never started, to turn a connection away.
  void sendConnectionError(uint16_t inCode);

  // For a connection accepted without its handshake (qfSecureTCPEndpoint::acceptConnection):
  // the thread runs the server handshake first and adopts the compression it settles, so a
  // slow or silent client never holds up the accept loop. A failed handshake ends the thread.
  void setServerHandshakePending() { itsHandshakePending = true; }
  // The thread only turns the connection away: after the handshake it sends a
  // connection-error packet with inCode and ends.
  void setRefusal(uint16_t inCode) { itsRefusal = inCode; }

  void addResponseFactory(uint16_t inType, ResponseFactory inFactory);
  void setOnClose(std::function<void()> inCallback) { itsOnClose = std::move(inCallback); }
  void setIncomingDisabled(bool inDisabled) { itsIncomingDisabled = inDisabled; }
  bool isLoggedIn() const { return itsLoggedIn; }
  void setLoggedIn(bool inLoggedIn) { itsLoggedIn = inLoggedIn; }
  // Shortened by tests; the defaults are 30000 and 240000 ms. A packet write that makes no
  // headway for the dead-peer limit ends the handler too.
  void setKeepAliveInterval(uint32_t inMilliseconds) {
    itsKeepAliveInterval = inMilliseconds;
    itsWakeUp.set(); // the thread's wait follows the new interval
  }
  void setDeadPeerLimit(uint32_t inMilliseconds) { itsDeadPeerLimit = inMilliseconds; }
  // A connection that is not logged in inMilliseconds after the handler was made is closed,
  // whatever it sends meanwhile (0, the default: no limit).
  void setLoginDeadline(uint32_t inMilliseconds) { itsLoginDeadline = inMilliseconds; }
  // Lengthened by tests (default kStandAsidePeriod), so that every lone request after the
  // first is read by its own thread.
  void setStandAsidePeriod(uint32_t inMilliseconds) { itsStandAsidePeriod = inMilliseconds; }
  // How often a requesting thread took the socket to read its own reply.
  uint64_t requesterReads() const { return itsRequesterReads.load(); }

  bool isConnected() const;
  // True when the connection's bytes are encrypted (a secure endpoint whose handshake
  // switched encryption on). Responses that must not run over a plain connection ask this.
  bool isEncrypted() const;
  // "address:port", an IPv6 address in square brackets.
  const std::string& peerText() const { return itsPeerText; }
  // "anonymous <peer text>": the peer's name in log lines until it logged in.
  const std::string& peerLabel() const { return itsPeerLabel; }
  void setPeerLabel(std::string inLabel) { itsPeerLabel = std::move(inLabel); }
  uint32_t maxDataSize() const { return itsMaxDataSize; }
  qfNetPacketLayer& packetLayer() { return *itsPacketLayer; }

  // Converts the exception being handled into outMessage (772 for short payloads, 259 for
  // memory, 261 for anything unexpected); call from a catch block.
  static void convertCurrentException(qfErrorMessage& outMessage);
  // The refusal of an unsupported request type (771) is logged at level 0 for the first
  // five of each window (60000 ms); the others are counted and the count is logged with the
  // next window's first line. Tests shorten the window.
  static void setUnsupportedLogWindow(uint32_t inMilliseconds);
  // Sets the standard text of 259, 261, 264 and 772 on a message that has none.
  static void fillStandardText(qfErrorMessage& ioMessage);

private:
  using ObjectPtr = std::shared_ptr<qfNetObject>;

  void processCancelAndProcessLists();
  void processDelayedList();
  void sendNext();
  // Writes a just registered request from the registering thread when that is safe and
  // sure not to wait; true when it did (see the class comment). Called with the lock held.
  bool writeDirectly(const std::shared_ptr<qfNetRequest>& inRequest);
  // Reads one packet within inWaitMs and dispatches it; returns without a packet when the
  // read was interrupted or timed out.
  void checkReading(int32_t inWaitMs);
  // Acts on one packet of inCount bytes at offset 5 of itsReadBuffer.
  void dispatchPacket(uint32_t inCount);
  // performRequest's lone path: when inRequest is the only exchange on the connection and
  // nobody reads, reads packets on the calling thread until its reply completed it, or
  // until the socket is wanted back. Returns without reading otherwise.
  // inWaitMs bounds the read (-1: none).
  void readOwnReply(const std::shared_ptr<qfNetRequest>& inRequest, qfEvent& inCallerStop,
                    int32_t inWaitMs = -1);
  // Under the lock: inRequest is the only object of the connection, and nothing waits to be
  // sent or processed.
  bool isLoneExchange(const qfNetRequest& inRequest) const;
  // Under the lock, after a requesting thread read: whether the handler thread must read
  // again at once (objects under way, part of a packet or read-ahead bytes pending).
  bool needsReader() const;
  void requeue(const ObjectPtr& inObject);
  void abortAll();
  ObjectPtr createResponse(uint16_t inType, uint16_t inRefId);

  // Removes the object from every list and its map; its release waits until the lock is
  // no longer held (see releaseRetired).
  void removeObject(const ObjectPtr& inObject);
  void removeFromQueues(const ObjectPtr& inObject);
  // Gives finished requests their final status (which wakes their waiters), then drops
  // retired objects, outside the lock: a response's destructor may wait for its thread,
  // which may itself be waiting for the lock.
  void releaseRetired();
  bool hasWork() const;

  // Packet writers; each throws on a write error other than 257.
  void writeHeaderOnly(const qfNetObjectHeader& inHeader);
  void writeErrorReply(const qfNetObjectHeader& inHeader, const qfErrorMessage& inMessage);
  // inFlush false: the packet may wait in the write buffer until the thread is about to
  // wait (flushOrThrow) or another packet pushes it out.
  // ioTryCompression, when given, is the object's own flag (qfNetPacketLayer::writePacket).
  void writePacketOrThrow(uint8_t* ioBuffer, uint32_t inCount, bool inFlush = true,
                          bool* ioTryCompression = nullptr);
  void flushOrThrow();

  std::map<uint16_t, std::shared_ptr<qfNetRequest>> itsOwnRequests;
  std::map<uint16_t, ObjectPtr> itsPeerRequests;
  std::vector<std::shared_ptr<qfNetRequest>> itsCancelList;
  std::vector<ObjectPtr> itsProcessList;
  std::deque<ObjectPtr> itsSendQueue;
  std::list<ObjectPtr> itsDelayedList;
  std::vector<ObjectPtr> itsRetired;
  // Requests that ended in requeue, with their final status, which they are given by
  // releaseRetired.
  std::vector<std::pair<std::shared_ptr<qfNetRequest>, int>> itsFinished;
  std::unique_ptr<qfNetPacketLayer> itsPacketLayer;
  std::map<uint16_t, ResponseFactory> itsResponseFactory;
  mutable qfMemMutex itsLock{"qfNetObjectHandler"};
  qfSingleEvent itsWakeUp;
  qfMultiEvent itsReadWaitEvents;
  uint16_t itsRefCounter = 0;
  std::atomic<bool> itsLoggedIn{false};
  std::string itsPeerText;
  std::string itsPeerLabel;
  uint32_t itsMaxDataSize;
  std::vector<uint8_t> itsPacketBuffer;
  std::vector<uint8_t> itsReadBuffer;
  // Changed by a Login response on the handler thread, or by tests before the start.
  std::atomic<uint32_t> itsKeepAliveInterval{kKeepAliveInterval};
  std::atomic<uint32_t> itsDeadPeerLimit{kDeadPeerLimit};
  std::atomic<uint32_t> itsLoginDeadline{0};
  qfTimer itsLifeTimer;
  std::atomic<bool> itsStopping{false};
  std::function<void()> itsOnClose;
  std::atomic<bool> itsIncomingDisabled{false};
  bool itsHandshakePending = false;
  uint16_t itsRefusal = 0;
  // Under the lock: whether registering threads may write (from the end of the start-up
  // until the thread stops), and the failure of such a write or of a read by a requesting
  // thread, which ends the thread.
  bool itsDirectWrites = false;
  qfErrorMessage itsDirectWriteFailure;
  // Under the lock, for direct writes: the most bytes written that may not have reached the
  // peer yet. A reply to a request tells that everything up to the request's last packet
  // has; so the handler keeps the id of the last request whose last packet it wrote and the
  // bytes written after it.
  uint64_t itsUnansweredBytes = 0;
  uint16_t itsLastWrittenRequest = 0;
  uint64_t itsBytesAfterLastRequest = 0;

  // Who reads the socket (see the class comment); under the lock.
  enum Reader : uint8_t { reader_handler, reader_none, reader_requester };
  Reader itsReader = reader_handler;
  // A requesting thread found the handler thread reading its lone exchange.
  bool itsStandAsideWanted = false;
  // Lone exchanges in a row; the handler thread stands aside only after
  // kLoneExchangesBeforeStandingAside of them, so that a connection with several requests
  // under way at once does not pass its socket back and forth.
  int itsLoneStreak = 0;
  qfTimer itsStandAsideTimer;
  std::atomic<uint32_t> itsStandAsidePeriod{kStandAsidePeriod};
  std::atomic<uint64_t> itsRequesterReads{0};
  // Set to have a requesting thread hand the socket back; it then sets the wake-up and
  // itsReaderReturned.
  qfSingleEvent itsReaderYield;
  qfSingleEvent itsReaderReturned;
};
