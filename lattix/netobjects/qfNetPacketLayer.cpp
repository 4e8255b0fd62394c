/*
 * Frames net-object packets on an owned endpoint. writePacket wraps the caller's bytes in a
 * marker, a 4-byte big-endian length and a trailer, deflating them first when compression is on
 * and it pays. readPacket reassembles incoming packets through a resumable state machine that
 * keeps a partial packet between calls. Plain packets reach the caller by swapping buffers, while
 * compressed ones are inflated into the caller's buffer up to kMaxPayload. Any framing, length or
 * zlib error goes through breakWith, after which reads and writes return qfErr_socket.
 */
#include "lattix/netobjects/qfNetPacketLayer.h"

#include <zlib.h>

#include <cstring>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"

namespace {

constexpr uint8_t kMarkerPlain = '<';
constexpr uint8_t kMarkerCompressed = '(';
constexpr uint8_t kTrailer = '>';

// Big-endian, matching the decode in readPacket: a length of 1000 becomes 00 00 03 E8.
void putLength(uint8_t* outBytes, uint32_t inLength) {
  outBytes[0] = static_cast<uint8_t>(inLength >> 24);
  outBytes[1] = static_cast<uint8_t>(inLength >> 16);
  outBytes[2] = static_cast<uint8_t>(inLength >> 8);
  outBytes[3] = static_cast<uint8_t>(inLength);
}

} // namespace

// One deflate and one inflate stream per connection, made on first use and reset for each
// packet: a reset stream writes the same bytes as a new one, without the set-up cost.
struct qfNetPacketLayer::ZStreams {
  z_stream itsDeflater{};
  z_stream itsInflater{};
  bool itsDeflaterMade = false;
  bool itsInflaterMade = false;

  ZStreams() = default;
  ZStreams(const ZStreams&) = delete;
  ZStreams& operator=(const ZStreams&) = delete;
  // Only streams whose init succeeded are ended.
  ~ZStreams() {
    if (itsDeflaterMade)
      deflateEnd(&itsDeflater);
    if (itsInflaterMade)
      inflateEnd(&itsInflater);
  }

  // Level 6, 15-bit window, zlib format; null when zlib cannot make the stream.
  z_stream* freshDeflater() {
    // When the reset fails, null makes compress return 0, so the packet goes out plain.
    if (itsDeflaterMade)
      return deflateReset(&itsDeflater) == Z_OK ? &itsDeflater : nullptr;
    // Window bits of 15 give a zlib-wrapped stream with the same bytes compress2 at level 6 makes,
    // which peers inflate per packet.
    if (deflateInit2(&itsDeflater, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return nullptr;
    itsDeflaterMade = true;
    return &itsDeflater;
  }
  z_stream* freshInflater() {
    if (itsInflaterMade)
      return inflateReset(&itsInflater) == Z_OK ? &itsInflater : nullptr;
    if (inflateInit2(&itsInflater, 15) != Z_OK)
      return nullptr;
    itsInflaterMade = true;
    return &itsInflater;
  }
};

qfNetPacketLayer::qfNetPacketLayer(std::unique_ptr<qfNetEndpoint> inEndpoint, bool inCompression)
    : itsEndpoint(std::move(inEndpoint)), itsReceiveBuffer(kInitialReceiveBuffer),
      itsCompression(inCompression), itsZStreams(std::make_unique<ZStreams>()) {}

qfNetPacketLayer::~qfNetPacketLayer() = default;

void qfNetPacketLayer::close() {
  if (itsEndpoint)
    itsEndpoint->close();
}

// Sets the reader's state and also the atomic flag that the writing thread checks. It returns the
// error so callers can write return breakWith(x).
int32_t qfNetPacketLayer::breakWith(int32_t inError) {
  itsState = read_broken;
  itsBroken = true;
  return inError;
}

uint32_t qfNetPacketLayer::compress(const uint8_t* inData, uint32_t inCount) {
  z_stream* stream = itsZStreams->freshDeflater();
  if (stream == nullptr)
    return 0;
  // The buffer holds the prefix, at most inCount - 1 compressed bytes and the trailer, so inCount
  // + 6 suffices; it only grows.
  if (itsCompressBuffer.size() < inCount + kFrameSize)
    itsCompressBuffer.resize(inCount + kFrameSize);
  stream->next_in = const_cast<uint8_t*>(inData);
  stream->avail_in = inCount;
  stream->next_out = itsCompressBuffer.data() + kPrefixSize;
  stream->avail_out = inCount - 1; // only a result smaller than the input is worth sending
  // If the output needs more than inCount - 1 bytes, deflate cannot reach Z_STREAM_END, so a
  // result that would not shrink reads as 0.
  if (deflate(stream, Z_FINISH) != Z_STREAM_END)
    return 0;
  // total_out counts this packet only, because the stream was reset or freshly made.
  return static_cast<uint32_t>(stream->total_out);
}

int32_t qfNetPacketLayer::writePacket(uint8_t* ioBuffer, uint32_t inCount, bool inFlush,
                                      bool& ioTryCompression) {
  // The writer tests the atomic itsBroken rather than itsState, which belongs to the reading
  // thread.
  if (!itsEndpoint || itsBroken)
    return qfErr_socket;
  itsEndpoint->setWriteTimeout(itsWriteTimeout);
  itsSendTimer.restart();

  uint8_t* packet = ioBuffer;
  uint8_t marker = kMarkerPlain;
  uint32_t length = inCount;
  // A 1000-byte payload is deflated here, but a 999-byte one never is, and its ioTryCompression is
  // left as it came.
  if (itsCompression && ioTryCompression && inCount >= kCompressionThreshold) {
    itsCompressionAttempts.fetch_add(1, std::memory_order_relaxed);
    const uint32_t compressed = compress(ioBuffer + kPrefixSize, inCount);
    if (compressed == 0) {
      // Later packets of the same object are then sent plain without a deflate.
      ioTryCompression = false;
    } else {
      // Sent from the compression buffer; the caller's bytes stay as they were.
      packet = itsCompressBuffer.data();
      // For example, 1000 zeros sent as L compressed bytes add 1000 - L.
      itsSavedOnSend += inCount - compressed;
      marker = kMarkerCompressed;
      length = compressed;
    }
  }
  packet[0] = marker;
  putLength(packet + 1, length);
  // The trailer goes at 5 + length. Both buffers have room for it: the compression buffer has at
  // least inCount + 6 bytes, and the caller promises the same for a plain packet.
  packet[kPrefixSize + length] = kTrailer;
  const uint16_t written = itsEndpoint->write(packet, length + kFrameSize);
  if (written != 0 || !inFlush)
    return written;
  return itsEndpoint->flush();
}

int32_t qfNetPacketLayer::flush() {
  if (!itsEndpoint || itsBroken)
    return qfErr_socket;
  // Nothing is buffered, so the flush and its time-out setting are skipped.
  if (itsEndpoint->bufferedWriteBytes() == 0)
    return 0;
  itsEndpoint->setWriteTimeout(itsWriteTimeout);
  return itsEndpoint->flush();
}

int32_t qfNetPacketLayer::readPacket(std::vector<uint8_t>& ioBuffer, uint32_t& outCount,
                                     int32_t inTimeoutMs) {
  // Zeroed so that every failing return leaves outCount at 0.
  outCount = 0;
  if (!itsEndpoint || itsState == read_broken)
    return qfErr_socket;
  // Measures the whole call, so each readSome waits only for what is left of inTimeoutMs.
  const qfTimer timer;
  bool tried = false;
  while (true) {
    if (itsPending > 0) {
      int32_t wait = qfNetEndpoint::kNoTimeout;
      if (inTimeoutMs >= 0) {
        const uint32_t elapsed = timer.elapsed();
        if (elapsed >= static_cast<uint32_t>(inTimeoutMs)) {
          if (tried)
            return qfErr_timeout;
          wait = 0; // nothing tried yet in this call: one attempt without waiting
        } else {
          // With a 500 ms limit and 320 ms elapsed, for example, this read waits 180 ms.
          wait = inTimeoutMs - static_cast<int32_t>(elapsed);
        }
      }
      itsEndpoint->setReadTimeout(wait);
      size_t count = itsPending;
      // Reads up to itsPending bytes at itsCursor; count comes back as the number that arrived,
      // and a partial read leaves the rest pending for the next pass or the next call.
      const uint16_t result = itsEndpoint->readSome(itsReceiveBuffer.data() + itsCursor, count);
      tried = true;
      if (result != 0) {
        // These leave the cursor and state as they are, so the next call resumes the same packet.
        // Any other error, including a peer close, breaks the layer.
        const bool transient = result == qfErr_waitInterrupted || result == qfErr_timeout ||
                               result == qfErr_nothingToRead;
        if (!transient)
          breakWith(result);
        return result;
      }
      if (count > 0)
        itsReceiveTimer.restart();
      itsCursor += static_cast<uint32_t>(count);
      itsPending -= static_cast<uint32_t>(count);
      continue;
    }

    switch (itsState) {
    case read_expectPrefix:
      // The five prefix bytes land at offsets 0 to 4 of the receive buffer.
      itsCursor = 0;
      itsPending = kPrefixSize;
      itsState = read_prefixRead;
      break;
    case read_prefixRead: {
      const uint8_t marker = itsReceiveBuffer[0];
      if (marker != kMarkerPlain && marker != kMarkerCompressed) {
        qfAssert(false);
        return breakWith(qfErr_socket);
      }
      itsCompressed = marker == kMarkerCompressed;
      itsExpectedLength = (static_cast<uint32_t>(itsReceiveBuffer[1]) << 24) |
                          (static_cast<uint32_t>(itsReceiveBuffer[2]) << 16) |
                          (static_cast<uint32_t>(itsReceiveBuffer[3]) << 8) | itsReceiveBuffer[4];
      // An announced length above 1 MiB breaks the layer before any buffer is grown for it.
      if (itsExpectedLength > kMaxPayload)
        return breakWith(qfErr_socket);
      itsState = read_lengthKnown;
      break;
    }
    case read_lengthKnown:
      if (itsReceiveBuffer.size() < itsExpectedLength + kFrameSize)
        itsReceiveBuffer.resize(itsExpectedLength + kFrameSize);
      itsCursor = kPrefixSize;
      // The extra byte reads the trailer along with the payload, which starts at offset 5, where
      // callers expect it.
      itsPending = itsExpectedLength + 1;
      itsState = read_bodyRead;
      break;
    case read_bodyRead:
      return finishPacket(ioBuffer, outCount);
    default:
      return qfErr_socket;
    }
  }
}

int32_t qfNetPacketLayer::finishPacket(std::vector<uint8_t>& ioBuffer, uint32_t& outCount) {
  // A trailer other than the expected byte means the length or the stream is out of step.
  if (itsReceiveBuffer[kPrefixSize + itsExpectedLength] != kTrailer) {
    qfAssert(false);
    return breakWith(qfErr_socket);
  }
  const uint8_t* payload = itsReceiveBuffer.data() + kPrefixSize;
  if (!itsCompressed) {
    // The packet already sits at offset 5 of the receive buffer: hand the buffer over.
    std::swap(itsReceiveBuffer, ioBuffer);
    // The caller's old buffer, possibly empty, becomes the receive buffer and is grown so the next
    // prefix has room.
    if (itsReceiveBuffer.size() < kInitialReceiveBuffer)
      itsReceiveBuffer.resize(kInitialReceiveBuffer);
    outCount = itsExpectedLength;
    itsState = read_expectPrefix;
    return 0;
  }

  z_stream* inflater = itsZStreams->freshInflater();
  if (inflater == nullptr)
    return breakWith(qfErr_socket);
  z_stream& stream = *inflater;
  stream.next_in = const_cast<uint8_t*>(payload);
  stream.avail_in = itsExpectedLength;
  uint32_t produced = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    // Growth happens only when room would be 0. An empty buffer grows to 11270 bytes and then
    // doubles, capped at 5 + 1 MiB + 6.
    if (ioBuffer.size() < kPrefixSize + produced + kFrameSize + 1) {
      const size_t grown = std::max<size_t>(ioBuffer.size() * 2, kInitialReceiveBuffer);
      ioBuffer.resize(std::min<size_t>(grown, kPrefixSize + kMaxPayload + kFrameSize));
    }
    // At the cap, room equals kMaxPayload - produced, so output can never pass 1 MiB.
    const size_t room = ioBuffer.size() - kFrameSize - kPrefixSize - produced;
    // The loop leaves with result still Z_OK, and the check below then breaks the layer.
    if (room == 0)
      break; // would inflate beyond the bound
    stream.next_out = ioBuffer.data() + kPrefixSize + produced;
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced = static_cast<uint32_t>(stream.total_out);
    // Z_BUF_ERROR with no input left means the compressed data ended early.
    if (result == Z_BUF_ERROR && stream.avail_in == 0)
      break; // truncated stream
  }
  // This rejects corrupt data, truncation, a hit bound, and bytes left after the end of the
  // stream.
  if (result != Z_STREAM_END || stream.avail_in != 0)
    return breakWith(qfErr_socket);
  // A packet that inflates to no more than its wire length adds no savings.
  if (produced > itsExpectedLength)
    itsSavedOnReceive += produced - itsExpectedLength;
  outCount = produced;
  itsState = read_expectPrefix;
  return 0;
}
