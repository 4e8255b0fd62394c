/*
 * Implements the buffering and time-out bookkeeping of the endpoint base. read and readSome serve
 * bytes from a read buffer that rawRead refills. write and flush gather bytes in a write buffer
 * that rawWrite sends. readAhead lets a waiting write pull incoming bytes onto the end of the read
 * buffer. The unread bytes lie between itsReadCursor and itsReadEnd, and itsWriteCursor is the
 * count of buffered output.
 */
#include "lattix/net/qfNetEndpoint.h"

#include <algorithm>
#include <cstring>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfTimer.h"

qfNetEndpoint::qfNetEndpoint(SocketType inSocketType, qfEvent* inWaitEvent, int32_t inTimeout)
    : itsSocketType(inSocketType), itsTimeout(inTimeout), itsWriteTimeout(inTimeout),
      itsWaitEvent(inWaitEvent), itsWriteWaitEvent(inWaitEvent) {}

qfNetEndpoint::~qfNetEndpoint() = default;

uint16_t qfNetEndpoint::connect(const std::string& /*inHostName*/, uint16_t /*inPort*/) {
  return qfErr_notSupported;
}

uint16_t qfNetEndpoint::startListen(const char* inLocalName) {
  qfAssert(!isOpen() && inLocalName && *inLocalName);
  return qfErr_notSupported;
}

void qfNetEndpoint::close() {
  flush();
  discardBuffers();
}

uint16_t qfNetEndpoint::read(void* outBuffer, size_t inCount) {
  auto* theOut = static_cast<uint8_t*>(outBuffer);
  // The caller's read time-out is saved here because the loop overwrites itsTimeout for each inner
  // call; it is restored on every exit path.
  const int32_t theTimeout = itsTimeout;
  const qfTimer theTimer;
  size_t theDone = 0;
  uint16_t theResult = 0;
  while (theDone < inCount) {
    // The time-out covers the whole read: each further call gets what is left of it.
    if (theDone > 0 && theTimeout >= 0) {
      const uint32_t theElapsed = theTimer.elapsed();
      if (theElapsed > static_cast<uint32_t>(theTimeout)) {
        theResult = qfErr_timeout;
        break;
      }
      // For example, with a 5000 ms time-out, if 20 ms have passed after the first call, the next
      // readSome runs with 4980.
      itsTimeout = theTimeout - static_cast<int32_t>(theElapsed);
    }
    size_t theCount = inCount - theDone;
    // readSome may return fewer bytes than asked; theCount then holds the number it got, and the
    // loop continues until inCount is reached.
    theResult = readSome(theOut + theDone, theCount);
    if (theResult != 0)
      break;
    theDone += theCount;
  }
  itsTimeout = theTimeout;
  return theResult;
}

uint16_t qfNetEndpoint::readSome(void* outBuffer, size_t& ioCount) {
  const size_t theWanted = ioCount;
  ioCount = 0;
  if (theWanted == 0)
    return 0;
  if (itsReadCursor == itsReadEnd) {
    // Both cursors are reset to 0 so that a refill starts at the front of the buffer.
    itsReadCursor = itsReadEnd = 0;
    // With a 16-byte buffer, a 14-byte request is more than half, so it goes straight into the
    // caller's memory. A 4-byte request refills the buffer with a 16-byte raw read.
    if (itsBufferSize == 0 || theWanted > itsBufferSize / 2) {
      size_t theCount = theWanted;
      const uint16_t theResult = rawRead(outBuffer, theCount);
      if (theResult == 0)
        ioCount = theCount;
      return theResult;
    }
    if (itsReadBuffer.size() < itsBufferSize)
      itsReadBuffer.resize(itsBufferSize);
    size_t theCount = itsBufferSize;
    const uint16_t theResult = rawRead(itsReadBuffer.data(), theCount);
    if (theResult != 0)
      return theResult;
    itsReadEnd = theCount;
  }
  // Only what is already buffered is handed out, even when the caller wants more; this is the
  // short read that readSome allows.
  const size_t theCount = std::min(theWanted, itsReadEnd - itsReadCursor);
  std::memcpy(outBuffer, itsReadBuffer.data() + itsReadCursor, theCount);
  itsReadCursor += theCount;
  ioCount = theCount;
  return 0;
}

uint16_t qfNetEndpoint::write(const void* inBuffer, size_t inCount) {
  if (inCount == 0)
    return 0;
  if (itsBufferSize == 0)
    return rawWrite(inBuffer, inCount);
  const bool theLarge = inCount > itsBufferSize / 2;
  // With a 16-byte buffer holding 9 bytes, 8 more do not fit in the 7 left, so the buffer is
  // flushed first. Large data is also flushed first, so earlier bytes go out before it.
  if (theLarge || inCount > itsBufferSize - itsWriteCursor) {
    const uint16_t theResult = flush();
    if (theResult != 0)
      return theResult;
  }
  if (theLarge)
    return rawWrite(inBuffer, inCount);
  if (itsWriteBuffer.size() < itsBufferSize)
    itsWriteBuffer.resize(itsBufferSize);
  std::memcpy(itsWriteBuffer.data() + itsWriteCursor, inBuffer, inCount);
  itsWriteCursor += inCount;
  return 0;
}

uint16_t qfNetEndpoint::flush() {
  if (itsWriteCursor == 0)
    return 0;
  // The buffer counts as sent whatever the outcome: after a failed or interrupted raw write
  // the stream position is unknown, and sending the same bytes again would corrupt it.
  const size_t theCount = itsWriteCursor;
  itsWriteCursor = 0;
  return rawWrite(itsWriteBuffer.data(), theCount);
}

bool qfNetEndpoint::canWriteAtOnce(size_t /*inCount*/) const {
  return false;
}

bool qfNetEndpoint::setPeerAddress(const qfIPv6& /*inAddress*/, uint16_t /*inPort*/) {
  return false;
}

void qfNetEndpoint::getLocalAddress(qfIPv6& outAddress, uint16_t& outPort) {
  outAddress = itsLocalAddress;
  outPort = itsLocalPort;
}

void qfNetEndpoint::setWaitEvent(qfEvent* inWaitEvent) {
  itsWaitEvent = itsWriteWaitEvent = inWaitEvent;
}

uint16_t qfNetEndpoint::setBufferSize(uint32_t inBufferSize) {
  const uint16_t theResult = flush();
  itsBufferSize = inBufferSize;
  // The unread bytes are moved to the front so that shrinking the buffer cannot cut them off.
  if (itsReadCursor > 0) {
    std::memmove(itsReadBuffer.data(), itsReadBuffer.data() + itsReadCursor,
                 itsReadEnd - itsReadCursor);
    itsReadEnd -= itsReadCursor;
    itsReadCursor = 0;
  }
  // The read buffer never shrinks below itsReadEnd, so bytes already read ahead stay readable.
  if (itsReadBuffer.size() > std::max<size_t>(inBufferSize, itsReadEnd)) {
    itsReadBuffer.resize(std::max<size_t>(inBufferSize, itsReadEnd));
    itsReadBuffer.shrink_to_fit();
  }
  if (itsWriteBuffer.size() > inBufferSize) {
    itsWriteBuffer.resize(inBufferSize);
    itsWriteBuffer.shrink_to_fit();
  }
  return theResult;
}

uint16_t qfNetEndpoint::readAhead() {
  constexpr size_t kChunk = 16384;
  if (itsReadCursor == itsReadEnd) {
    itsReadCursor = itsReadEnd = 0;
  } else if (itsReadCursor > 0 && itsReadBuffer.size() - itsReadEnd < kChunk) {
    std::memmove(itsReadBuffer.data(), itsReadBuffer.data() + itsReadCursor,
                 itsReadEnd - itsReadCursor);
    itsReadEnd -= itsReadCursor;
    itsReadCursor = 0;
  }
  if (itsReadBuffer.size() - itsReadEnd < kChunk)
    itsReadBuffer.resize(itsReadEnd + kChunk);
  size_t theCount = itsReadBuffer.size() - itsReadEnd;
  const int32_t theTimeout = itsTimeout;
  // A zero time-out makes rawRead take only what has already arrived, so the waiting write is not
  // held up.
  itsTimeout = 0;
  const uint16_t theResult = rawRead(itsReadBuffer.data() + itsReadEnd, theCount);
  itsTimeout = theTimeout;
  if (theResult == 0)
    itsReadEnd += theCount;
  return theResult;
}

void qfNetEndpoint::discardBuffers() {
  // Only the cursors are reset; the vectors keep their memory.
  itsReadCursor = itsReadEnd = 0;
  itsWriteCursor = 0;
}
