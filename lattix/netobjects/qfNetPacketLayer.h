// qfNetPacketLayer: cuts a connection's byte stream into net-object packets.
//
//   0  1  marker: '<' plain payload, '(' zlib-compressed payload
//   1  4  payload length L as sent, big-endian
//   5  L  payload: object header and payload slice
//   5+L 1 trailer '>'
//
// Packets of 1000 bytes or more are compressed when the connection negotiated compression,
// and sent compressed only when that makes them smaller. Reading is resumable: a partial
// packet stays in the layer between calls, so callers may read with short time-outs. A
// framing error breaks the layer for good (every later call returns 516).
//
// The layer owns its endpoint. One thread reads packets (the connection's handler); writes
// may come from another thread than the reader, one at a time, because reading and writing
// use separate state (and the endpoint's separate read and write settings). It keeps one
// deflate and one inflate stream for the life of the connection and resets them for each
// packet, so every compressed packet is still a zlib stream of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lattix/net/qfNetEndpoint.h"
#include "lattix/threads/qfTimer.h"

class qfNetPacketLayer {
public:
  // The prefix (marker and length) before the payload, and the trailer after it.
  static constexpr uint32_t kPrefixSize = 5;
  static constexpr uint32_t kFrameSize = 6;
  static constexpr uint32_t kCompressionThreshold = 1000;
  static constexpr uint32_t kInitialReceiveBuffer = 11270;
  // No peer sends payloads anywhere near this; larger announced or inflated lengths are a
  // broken or hostile stream (516).
  static constexpr uint32_t kMaxPayload = 1024 * 1024;

  enum ReadState : int {
    read_expectPrefix = 0,
    read_prefixRead = 1,
    read_lengthKnown = 2,
    read_bodyRead = 3,
    read_broken = 4,
  };

  qfNetPacketLayer(std::unique_ptr<qfNetEndpoint> inEndpoint, bool inCompression);
  qfNetPacketLayer(const qfNetPacketLayer&) = delete;
  qfNetPacketLayer& operator=(const qfNetPacketLayer&) = delete;
  ~qfNetPacketLayer();

  // Sends a packet: the caller has put inCount net-object bytes at offset 5 of ioBuffer,
  // which holds at least inCount + 6 bytes. The prefix and trailer are written around them
  // (and the bytes compressed when that pays). Returns an error value. With inFlush false
  // the packet may wait in the endpoint's write buffer for the next packet or flush(), so
  // that a run of small packets leaves in one write; the caller flushes before it waits.
  int32_t writePacket(uint8_t* ioBuffer, uint32_t inCount, bool inFlush = true) {
    bool tryCompression = true;
    return writePacket(ioBuffer, inCount, inFlush, tryCompression);
  }
  // The same for one packet of an object of many. ioTryCompression comes in false when an
  // earlier packet of the object did not shrink, and the packet is then sent plain without
  // trying; it goes out false when this packet was deflated and did not shrink, so that the
  // rest of the object (an archive, a signed package) is not deflated in vain. Each packet
  // carries its own marker, so the peer sees no difference.
  int32_t writePacket(uint8_t* ioBuffer, uint32_t inCount, bool inFlush, bool& ioTryCompression);
  // Sends what packets written without a flush left in the endpoint's buffer.
  int32_t flush();
  // True when a packet of inCount net-object bytes, written and flushed now, would leave
  // at once without waiting for the peer (see qfNetEndpoint::canWriteAtOnce).
  bool canWriteAtOnce(uint32_t inCount) const {
    return itsEndpoint && !itsBroken && itsEndpoint->canWriteAtOnce(inCount + kFrameSize);
  }
  // Reads one packet within inTimeoutMs (-1: no limit). On success (0) the net-object bytes
  // are at offset 5 of ioBuffer, grown as needed, and outCount tells how many. 257, 258 and
  // 513 mean no complete packet yet; 514 the peer closed; 516 a broken stream. A plain
  // packet is handed over by exchanging ioBuffer with the layer's receive buffer, so the
  // caller's buffer may come back as a different allocation.
  int32_t readPacket(std::vector<uint8_t>& ioBuffer, uint32_t& outCount, int32_t inTimeoutMs);

  // The time one packet write may take, in milliseconds (-1, the default: no limit).
  void setWriteTimeout(int32_t inTimeout) { itsWriteTimeout = inTimeout; }

  bool isConnected() const { return itsEndpoint && itsEndpoint->isOpen(); }
  void close();
  qfNetEndpoint* endpoint() const { return itsEndpoint.get(); }
  int state() const { return itsState; }
  bool compressionEnabled() const { return itsCompression; }
  // For a layer built before its endpoint's handshake settled the compression.
  void setCompression(bool inCompression) { itsCompression = inCompression; }
  // Restarted at every packet write, and whenever bytes arrive.
  const qfTimer& sendTimer() const { return itsSendTimer; }
  const qfTimer& receiveTimer() const { return itsReceiveTimer; }
  uint64_t bytesSavedOnSend() const { return itsSavedOnSend; }
  uint64_t bytesSavedOnReceive() const { return itsSavedOnReceive; }
  // Packets deflated so far (whether or not they were then sent compressed).
  uint64_t compressionAttempts() const { return itsCompressionAttempts.load(); }

private:
  struct ZStreams;

  int32_t breakWith(int32_t inError);
  // Deflates inCount bytes into itsCompressBuffer at offset 5; the compressed size, or 0 when
  // it would not be smaller.
  uint32_t compress(const uint8_t* inData, uint32_t inCount);
  int32_t finishPacket(std::vector<uint8_t>& ioBuffer, uint32_t& outCount);

  std::unique_ptr<qfNetEndpoint> itsEndpoint;
  int itsState = read_expectPrefix;
  // Set with read_broken, for the writing side, which may be another thread.
  std::atomic<bool> itsBroken{false};
  uint32_t itsExpectedLength = 0;
  uint32_t itsPending = 0;
  uint32_t itsCursor = 0;
  std::vector<uint8_t> itsReceiveBuffer;
  bool itsCompressed = false;
  qfTimer itsReceiveTimer;
  qfTimer itsSendTimer;
  bool itsCompression;
  int32_t itsWriteTimeout = qfNetEndpoint::kNoTimeout;
  std::vector<uint8_t> itsCompressBuffer;
  std::unique_ptr<ZStreams> itsZStreams;
  uint64_t itsSavedOnSend = 0;
  uint64_t itsSavedOnReceive = 0;
  // Counted by the writing thread, read by anyone.
  std::atomic<uint64_t> itsCompressionAttempts{0};
};
