#include "lattix/netobjects/qfNetPacketLayer.h"

#include <zlib.h>

#include <cstring>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"

namespace {

constexpr uint8_t kMarkerPlain = '<';
constexpr uint8_t kMarkerCompressed = '(';
constexpr uint8_t kTrailer = '>';

void putLength(uint8_t* outBytes, uint32_t inLength) {
  outBytes[0] = static_cast<uint8_t>(inLength >> 24);
  outBytes[1] = static_cast<uint8_t>(inLength >> 16);
  outBytes[2] = static_cast<uint8_t>(inLength >> 8);
  outBytes[3] = static_cast<uint8_t>(inLength);
}

// Deflates in zlib format (level 6, 15-bit window). Returns the compressed size, or 0 when
// it did not fit into inCapacity.
uint32_t deflateZlib(const uint8_t* inData, uint32_t inSize, uint8_t* outData,
                     uint32_t inCapacity) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  stream.next_in = const_cast<uint8_t*>(inData);
  stream.avail_in = inSize;
  stream.next_out = outData;
  stream.avail_out = inCapacity;
  const int result = deflate(&stream, Z_FINISH);
  const uint32_t produced = static_cast<uint32_t>(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? produced : 0;
}

} // namespace

qfNetPacketLayer::qfNetPacketLayer(std::unique_ptr<qfNetEndpoint> inEndpoint, bool inCompression)
    : itsEndpoint(std::move(inEndpoint)), itsReceiveBuffer(kInitialReceiveBuffer),
      itsCompression(inCompression) {}

qfNetPacketLayer::~qfNetPacketLayer() = default;

void qfNetPacketLayer::close() {
  if (itsEndpoint)
    itsEndpoint->close();
}

int32_t qfNetPacketLayer::breakWith(int32_t inError) {
  itsState = read_broken;
  return inError;
}

int32_t qfNetPacketLayer::writePacket(uint8_t* ioBuffer, uint32_t inCount) {
  if (!itsEndpoint || itsState == read_broken)
    return qfErr_socket;
  itsEndpoint->setTimeout(itsWriteTimeout);
  itsSendTimer.restart();

  uint8_t marker = kMarkerPlain;
  uint32_t length = inCount;
  if (itsCompression && inCount >= kCompressionThreshold) {
    // Only a result smaller than the input is worth sending.
    itsCompressBuffer.resize(inCount);
    const uint32_t compressed =
        deflateZlib(ioBuffer + kPrefixSize, inCount, itsCompressBuffer.data(), inCount - 1);
    if (compressed > 0 && compressed < inCount) {
      std::memcpy(ioBuffer + kPrefixSize, itsCompressBuffer.data(), compressed);
      itsSavedOnSend += inCount - compressed;
      marker = kMarkerCompressed;
      length = compressed;
    }
  }
  ioBuffer[0] = marker;
  putLength(ioBuffer + 1, length);
  ioBuffer[kPrefixSize + length] = kTrailer;
  const uint16_t written = itsEndpoint->write(ioBuffer, length + kFrameSize);
  if (written != 0)
    return written;
  return itsEndpoint->flush();
}

int32_t qfNetPacketLayer::readPacket(std::vector<uint8_t>& ioBuffer, uint32_t& outCount,
                                     int32_t inTimeoutMs) {
  outCount = 0;
  if (!itsEndpoint || itsState == read_broken)
    return qfErr_socket;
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
          wait = inTimeoutMs - static_cast<int32_t>(elapsed);
        }
      }
      itsEndpoint->setTimeout(wait);
      size_t count = itsPending;
      const uint16_t result = itsEndpoint->readSome(itsReceiveBuffer.data() + itsCursor, count);
      tried = true;
      if (result != 0) {
        const bool transient = result == qfErr_waitInterrupted || result == qfErr_timeout ||
                               result == qfErr_nothingToRead;
        if (!transient)
          itsState = read_broken;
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
      if (itsExpectedLength > kMaxPayload)
        return breakWith(qfErr_socket);
      itsState = read_lengthKnown;
      break;
    }
    case read_lengthKnown:
      if (itsReceiveBuffer.size() < itsExpectedLength + kFrameSize)
        itsReceiveBuffer.resize(itsExpectedLength + kFrameSize);
      itsCursor = kPrefixSize;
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
  if (itsReceiveBuffer[kPrefixSize + itsExpectedLength] != kTrailer) {
    qfAssert(false);
    return breakWith(qfErr_socket);
  }
  const uint8_t* payload = itsReceiveBuffer.data() + kPrefixSize;
  if (!itsCompressed) {
    if (ioBuffer.size() < itsExpectedLength + kFrameSize)
      ioBuffer.resize(itsExpectedLength + kFrameSize);
    std::memcpy(ioBuffer.data() + kPrefixSize, payload, itsExpectedLength);
    outCount = itsExpectedLength;
    itsState = read_expectPrefix;
    return 0;
  }

  z_stream stream{};
  if (inflateInit2(&stream, 15) != Z_OK)
    return breakWith(qfErr_socket);
  stream.next_in = const_cast<uint8_t*>(payload);
  stream.avail_in = itsExpectedLength;
  uint32_t produced = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    if (ioBuffer.size() < kPrefixSize + produced + kFrameSize + 1) {
      const size_t grown = std::max<size_t>(ioBuffer.size() * 2, kInitialReceiveBuffer);
      ioBuffer.resize(std::min<size_t>(grown, kPrefixSize + kMaxPayload + kFrameSize));
    }
    const size_t room = ioBuffer.size() - kFrameSize - kPrefixSize - produced;
    if (room == 0)
      break; // would inflate beyond the bound
    stream.next_out = ioBuffer.data() + kPrefixSize + produced;
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced = static_cast<uint32_t>(stream.total_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0)
      break; // truncated stream
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || stream.avail_in != 0)
    return breakWith(qfErr_socket);
  if (produced > itsExpectedLength)
    itsSavedOnReceive += produced - itsExpectedLength;
  outCount = produced;
  itsState = read_expectPrefix;
  return 0;
}
