// qfNetEndpoint: an abstract byte-stream endpoint with read and write buffering, time-outs
// and interruptible waits. qfIPEndpoint implements it over sockets; qfTCPEndpoint fixes the
// socket type to TCP.
//
// Every operation returns a 16-bit error value (qfErrors.h): 0 success, 257 the wait event
// was signalled, 258 time-out, 513 nothing to read (a datagram endpoint that has not sent
// yet), 514 connection closed or broken, 515 not open / unusable address / cannot connect,
// 516 socket error, 517 not supported, 518 name resolution failed.
//
// Buffering. Reads are served from a read buffer that one raw read refills; a request larger
// than half the buffer is read directly into the caller's memory when the buffer is empty.
// Writes collect in a write buffer that flush() sends with one raw write; data larger than
// half the buffer goes out directly, after what is already buffered. A buffer size of 0
// makes the endpoint unbuffered: every read and write is one raw operation.
//
// Reading while writing. A connection whose two sides both write large amounts at once
// would stall for good if each waited in write for the other to read. With a read-ahead
// limit set, a write that has to wait for the socket takes in what arrives meanwhile (into
// the read buffer, up to the limit of unread bytes), so the peer's write goes on and so
// does ours. Off by default: a class that switches its byte transformation mid-stream (a
// handshake in clear, then encryption) turns it on only after the switch.
//
// Waiting. The time-out (milliseconds, -1 for none) bounds one read or write operation.
// The wait event, when set, ends every wait of the endpoint at once with 257; it is how
// the thread that owns the endpoint is asked to stop. The event is not owned and must
// outlive its use by the endpoint; it may be set from any thread. Reading and writing each
// have their own time-out and wait event: setTimeout and setWaitEvent set both,
// setReadTimeout/setReadWaitEvent and setWriteTimeout only one side.
//
// Concurrency: one thread uses an endpoint at a time, except that a stream endpoint may be
// read by one thread while another writes, when each side is configured only through its
// own setters and no read-ahead limit is set while the two overlap (read-ahead is a read
// made by the writing thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/threads/qfEvent.h"
#include "lattix/util/qfIPv6.h"

class qfNetEndpoint {
public:
  enum SocketType : uint8_t {
    sock_none = 0,
    sock_datagram = 1,
    sock_stream = 2,
  };

  static constexpr uint32_t kDefaultBufferSize = 10240;
  static constexpr int32_t kNoTimeout = -1;

  qfNetEndpoint(SocketType inSocketType, qfEvent* inWaitEvent, int32_t inTimeout);
  qfNetEndpoint(const qfNetEndpoint&) = delete;
  qfNetEndpoint& operator=(const qfNetEndpoint&) = delete;
  virtual ~qfNetEndpoint();

  // The virtual operations, in the order derived classes rely on.

  // Connects to an address and port; the endpoint must not be open.
  virtual uint16_t connect(const qfIPv6& inAddress, uint16_t inPort) = 0;
  // Connects to a host name (an address text is connected directly). Default: 517.
  virtual uint16_t connect(const std::string& inHostName, uint16_t inPort);
  // Listens on a port of a local address; the zero (or an invalid) address means every
  // local address of every matching family.
  virtual uint16_t startListen(uint16_t inPort, const qfIPv6& inLocalAddress) = 0;
  // Listens on a local socket name. Default: 517.
  virtual uint16_t startListen(const char* inLocalName);
  // Waits (within the time-out, ended by the wait event) for one incoming connection and
  // returns a new open endpoint for it, or null.
  virtual std::unique_ptr<qfNetEndpoint> accept() = 0;
  // Flushes what is buffered, then releases the connection; the endpoint may be used again.
  virtual void close();
  // Reads exactly inCount bytes. The time-out applies to the whole operation.
  virtual uint16_t read(void* outBuffer, size_t inCount);
  // Reads at least one and at most ioCount bytes; ioCount returns the number read.
  virtual uint16_t readSome(void* outBuffer, size_t& ioCount);
  // Buffered write of inCount bytes.
  virtual uint16_t write(const void* inBuffer, size_t inCount);
  // Sends the buffered bytes.
  virtual uint16_t flush();
  // Sets where datagrams go. Stream endpoints answer false.
  virtual bool setPeerAddress(const qfIPv6& inAddress, uint16_t inPort);
  // The local address and port of the connection (or of the listening endpoint).
  virtual void getLocalAddress(qfIPv6& outAddress, uint16_t& outPort);
  // True while connected or listening.
  virtual bool isOpen() const = 0;
  // Replaces the event that ends waits, reading and writing (null: none).
  virtual void setWaitEvent(qfEvent* inWaitEvent);
  // A new, unopened endpoint of the same class for a connection this listener accepted,
  // configured like this one. accept() gives it the connection.
  virtual std::unique_ptr<qfNetEndpoint> createEndpointForAccept() const = 0;
  // Sends all inCount bytes, waiting for the socket as needed. Buffering sits above this.
  virtual uint16_t rawWrite(const void* inBuffer, size_t inCount) = 0;
  // Receives once: at most ioCount bytes, at least one unless an error is returned.
  virtual uint16_t rawRead(void* outBuffer, size_t& ioCount) = 0;
  // True when a write of inCount bytes and a flush would certainly leave at once, without
  // waiting for the peer to read: few bytes, and nothing of earlier writes still queued.
  // Default: false (no way to tell).
  virtual bool canWriteAtOnce(size_t inCount) const;

  // Settings and state.
  SocketType socketType() const { return itsSocketType; }
  // The time-out of reads, connects and accepts, and the one of writes.
  int32_t timeout() const { return itsTimeout; }
  int32_t writeTimeout() const { return itsWriteTimeout; }
  void setTimeout(int32_t inTimeout) { itsTimeout = itsWriteTimeout = inTimeout; }
  void setReadTimeout(int32_t inTimeout) { itsTimeout = inTimeout; }
  void setWriteTimeout(int32_t inTimeout) { itsWriteTimeout = inTimeout; }
  // The event that ends reads, connects and accepts, and the one that ends writes.
  qfEvent* waitEvent() const { return itsWaitEvent; }
  qfEvent* writeWaitEvent() const { return itsWriteWaitEvent; }
  void setReadWaitEvent(qfEvent* inWaitEvent) { itsWaitEvent = inWaitEvent; }
  uint32_t bufferSize() const { return itsBufferSize; }
  // Changes the size of both buffers (0: unbuffered). Pending output is flushed first (its
  // result is returned); bytes already read ahead stay readable.
  uint16_t setBufferSize(uint32_t inBufferSize);
  // Bytes read ahead into the read buffer and not yet handed out.
  size_t bufferedReadBytes() const { return itsReadEnd - itsReadCursor; }
  // The most unread bytes a waiting write takes in (0: it takes in none; see above).
  void setReadAheadLimit(size_t inLimit) { itsReadAheadLimit = inLimit; }
  size_t readAheadLimit() const { return itsReadAheadLimit; }
  size_t bufferedWriteBytes() const { return itsWriteCursor; }

  const qfIPv6& peerAddress() const { return itsPeerAddress; }
  uint16_t peerPort() const { return itsPeerPort; }
  const qfIPv6& localAddress() const { return itsLocalAddress; }
  uint16_t localPort() const { return itsLocalPort; }

  // Bytes moved by the raw operations since construction.
  uint64_t bytesWritten() const { return itsBytesWritten; }
  uint64_t bytesRead() const { return itsBytesRead; }

protected:
  void setPeer(const qfIPv6& inAddress, uint16_t inPort) {
    itsPeerAddress = inAddress;
    itsPeerPort = inPort;
  }
  void setLocal(const qfIPv6& inAddress, uint16_t inPort) {
    itsLocalAddress = inAddress;
    itsLocalPort = inPort;
  }
  void countWritten(size_t inCount) { itsBytesWritten += inCount; }
  void countRead(size_t inCount) { itsBytesRead += inCount; }
  // Drops both buffers' contents (after a connection ends).
  void discardBuffers();
  // For a rawWrite that has to wait: true when the read buffer may take in more.
  bool wantsReadAhead() const {
    return itsReadAheadLimit > 0 && bufferedReadBytes() < itsReadAheadLimit;
  }
  // Takes in, without waiting, what the connection has to read, through rawRead (so that a
  // derived class's transformation applies) into the end of the read buffer. Returns the
  // rawRead result (258 when nothing was there).
  uint16_t readAhead();

private:
  qfIPv6 itsPeerAddress;
  uint16_t itsPeerPort = 0;
  qfIPv6 itsLocalAddress;
  uint16_t itsLocalPort = 0;
  SocketType itsSocketType;
  int32_t itsTimeout;
  int32_t itsWriteTimeout;
  qfEvent* itsWaitEvent;
  qfEvent* itsWriteWaitEvent;
  uint64_t itsBytesWritten = 0;
  uint64_t itsBytesRead = 0;
  uint32_t itsBufferSize = kDefaultBufferSize;
  std::vector<uint8_t> itsReadBuffer;
  size_t itsReadCursor = 0;
  size_t itsReadEnd = 0;
  std::vector<uint8_t> itsWriteBuffer;
  size_t itsWriteCursor = 0;
  size_t itsReadAheadLimit = 0;
};
