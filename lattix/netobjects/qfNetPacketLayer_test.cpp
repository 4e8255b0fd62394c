// The packet layer over loopback: wire layout and framing errors seen through a plain
// endpoint on the other side, round trips over a pair of encrypting endpoints.
#include "lattix/netobjects/qfNetPacketLayer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

const qfIPv6 kLoopback(127, 0, 0, 1);
constexpr int32_t kTestTimeout = 5000;
constexpr uint32_t kPrefix = qfNetPacketLayer::kPrefixSize;

using Bytes = std::vector<uint8_t>;

Bytes lengthBytes(uint32_t inLength) {
  return {static_cast<uint8_t>(inLength >> 24), static_cast<uint8_t>(inLength >> 16),
          static_cast<uint8_t>(inLength >> 8), static_cast<uint8_t>(inLength)};
}

// A packet as it appears on the wire.
Bytes frame(uint8_t inMarker, const Bytes& inPayload) {
  Bytes theFrame = {inMarker};
  const Bytes theLength = lengthBytes(static_cast<uint32_t>(inPayload.size()));
  theFrame.insert(theFrame.end(), theLength.begin(), theLength.end());
  theFrame.insert(theFrame.end(), inPayload.begin(), inPayload.end());
  theFrame.push_back('>');
  return theFrame;
}

Bytes zlibOf(const Bytes& inData) {
  uLongf theSize = compressBound(static_cast<uLong>(inData.size()));
  Bytes theOut(theSize);
  EXPECT_EQ(Z_OK, compress2(theOut.data(), &theSize, inData.data(),
                            static_cast<uLong>(inData.size()), 6));
  theOut.resize(theSize);
  return theOut;
}

// Bytes that do not compress (a simple generator is enough to defeat deflate).
Bytes noise(size_t inCount, uint32_t inSeed) {
  Bytes theBytes(inCount);
  uint32_t theState = inSeed * 2654435761u + 1;
  for (uint8_t& byte : theBytes) {
    theState = theState * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(theState >> 24);
  }
  return theBytes;
}

// The caller's packet buffer: the payload at offset 5, room for the trailer after it.
Bytes packetBuffer(const Bytes& inPayload) {
  Bytes theBuffer(kPrefix + inPayload.size() + 1 + 16);
  std::copy(inPayload.begin(), inPayload.end(), theBuffer.begin() + kPrefix);
  return theBuffer;
}

int32_t writePacket(qfNetPacketLayer& ioLayer, const Bytes& inPayload) {
  Bytes theBuffer = packetBuffer(inPayload);
  return ioLayer.writePacket(theBuffer.data(), static_cast<uint32_t>(inPayload.size()));
}

// Reads one packet; outPayload is what the layer delivered at offset 5.
int32_t readPacket(qfNetPacketLayer& ioLayer, Bytes& outPayload) {
  std::vector<uint8_t> theBuffer;
  uint32_t theCount = 0;
  const int32_t theResult = ioLayer.readPacket(theBuffer, theCount, kTestTimeout);
  outPayload.assign(theBuffer.begin() + (theResult == 0 ? kPrefix : 0),
                    theResult == 0 ? theBuffer.begin() + kPrefix + theCount : theBuffer.begin());
  return theResult;
}

Bytes readRaw(qfNetEndpoint& ioEndpoint, size_t inCount) {
  Bytes theBytes(inCount);
  EXPECT_EQ(0, ioEndpoint.read(theBytes.data(), inCount));
  return theBytes;
}

void writeRaw(qfNetEndpoint& ioEndpoint, const Bytes& inBytes) {
  ASSERT_EQ(0, ioEndpoint.write(inBytes.data(), inBytes.size()));
  ASSERT_EQ(0, ioEndpoint.flush());
}

// A packet layer (with or without compression) on one end of a plain TCP connection, and
// the plain endpoint of the other end for looking at, or forging, the wire.
struct PlainWire {
  qfTCPEndpoint listener{nullptr, kTestTimeout};
  std::unique_ptr<qfNetPacketLayer> layer;
  std::unique_ptr<qfNetEndpoint> wire;

  explicit PlainWire(bool inCompression) {
    EXPECT_EQ(0, listener.startListen(0, kLoopback));
    auto theClient = std::make_unique<qfTCPEndpoint>(nullptr, kTestTimeout);
    EXPECT_EQ(0, theClient->connect(kLoopback, listener.localPort()));
    wire = listener.accept();
    EXPECT_NE(nullptr, wire);
    layer = std::make_unique<qfNetPacketLayer>(std::move(theClient), inCompression);
  }
};

TEST(NetPacketLayerWire, EmptyPacketIsSixBytes) {
  PlainWire thePair(true);
  ASSERT_EQ(0, writePacket(*thePair.layer, {}));
  EXPECT_EQ((Bytes{'<', 0, 0, 0, 0, '>'}), readRaw(*thePair.wire, 6));

  writeRaw(*thePair.wire, frame('<', {}));
  Bytes thePayload = {1};
  ASSERT_EQ(0, readPacket(*thePair.layer, thePayload));
  EXPECT_TRUE(thePayload.empty());
}

TEST(NetPacketLayerWire, CompressionStartsAtOneThousandBytes) {
  PlainWire thePair(true);
  // 999 zeros would compress well, but stay plain below the threshold.
  ASSERT_EQ(0, writePacket(*thePair.layer, Bytes(999, 0)));
  EXPECT_EQ(frame('<', Bytes(999, 0)), readRaw(*thePair.wire, 999 + 6));

  ASSERT_EQ(0, writePacket(*thePair.layer, Bytes(1000, 0)));
  const Bytes thePrefix = readRaw(*thePair.wire, kPrefix);
  EXPECT_EQ('(', thePrefix[0]);
  const uint32_t theLength =
      (thePrefix[1] << 24) | (thePrefix[2] << 16) | (thePrefix[3] << 8) | thePrefix[4];
  ASSERT_LT(theLength, 1000u);
  const Bytes theBody = readRaw(*thePair.wire, theLength + 1);
  EXPECT_EQ('>', theBody.back());
  Bytes theInflated(1000, 1);
  uLongf theSize = theInflated.size();
  ASSERT_EQ(Z_OK, uncompress(theInflated.data(), &theSize, theBody.data(), theLength));
  EXPECT_EQ(Bytes(1000, 0), theInflated);
  EXPECT_EQ(1000u - theLength, thePair.layer->bytesSavedOnSend());

  // Data that does not shrink goes out plain; without compression nothing is compressed.
  ASSERT_EQ(0, writePacket(*thePair.layer, noise(2000, 1)));
  EXPECT_EQ(frame('<', noise(2000, 1)), readRaw(*thePair.wire, 2006));
  PlainWire theUncompressed(false);
  ASSERT_EQ(0, writePacket(*theUncompressed.layer, Bytes(1000, 0)));
  EXPECT_EQ(frame('<', Bytes(1000, 0)), readRaw(*theUncompressed.wire, 1006));
}

// Text-like bytes that deflate well, different for each seed.
Bytes text(size_t inCount, uint32_t inSeed) {
  static const char* kWords[] = {"zone ", "host ", "10.0.", "lease ", "<item/>", "\n"};
  std::string theText;
  uint32_t theState = inSeed;
  while (theText.size() < inCount) {
    theState = theState * 1103515245u + 12345u;
    theText += kWords[(theState >> 16) % 6];
    theText += std::to_string(theState % 997);
  }
  return Bytes(theText.begin(), theText.begin() + static_cast<std::ptrdiff_t>(inCount));
}

// The layer keeps one deflate stream per connection; every compressed packet must still be
// byte for byte what a fresh zlib stream (level 6, 15-bit window) makes of its payload,
// whatever went before it: peers inflate each packet on its own.
TEST(NetPacketLayerWire, EveryCompressedPacketIsItsOwnZlibStream) {
  PlainWire thePair(true);
  const std::vector<Bytes> thePayloads = {text(30000, 1), text(1000, 2),  noise(5000, 3),
                                          text(500, 4),   text(30000, 1), Bytes(4096, 0),
                                          text(12345, 5)};
  for (size_t i = 0; i < thePayloads.size(); ++i) {
    const Bytes& thePayload = thePayloads[i];
    ASSERT_EQ(0, writePacket(*thePair.layer, thePayload));
    const Bytes theCompressed = zlibOf(thePayload);
    const bool theShrinks = thePayload.size() >= 1000 && theCompressed.size() < thePayload.size();
    const Bytes theExpected = theShrinks ? frame('(', theCompressed) : frame('<', thePayload);
    EXPECT_EQ(theExpected, readRaw(*thePair.wire, theExpected.size())) << "packet " << i;
  }
}

// The packets of one object share a compression flag: once one of them did not shrink the
// rest go out plain without a deflate, and only the caller's flag says so; the wire stays
// the same format (each packet its own marker) and the bytes read back unchanged.
TEST(NetPacketLayerWire, AnObjectStopsDeflatingAfterAPacketThatDidNotShrink) {
  PlainWire pair(true);
  struct Step {
    Bytes payload;
    bool tryBefore;
    uint8_t marker;
    bool tryAfter;
    uint64_t attempts; // deflates so far
  };
  const std::vector<Step> steps = {
      {text(3000, 1), true, '(', true, 1},   // shrinks: keep trying
      {noise(3000, 2), true, '<', false, 2}, // did not shrink: stop
      {text(3000, 3), false, '<', false, 2}, // would shrink, but is not tried
      {text(500, 4), true, '<', true, 2},    // below the threshold: not tried, flag kept
      {text(3000, 5), true, '(', true, 3},   // another object's flag starts fresh
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    Bytes buffer = packetBuffer(step.payload);
    bool tryCompression = step.tryBefore;
    ASSERT_EQ(0, pair.layer->writePacket(buffer.data(), static_cast<uint32_t>(step.payload.size()),
                                         true, tryCompression));
    EXPECT_EQ(step.tryAfter, tryCompression) << "packet " << i;
    EXPECT_EQ(step.attempts, pair.layer->compressionAttempts()) << "packet " << i;
    const Bytes expected =
        step.marker == '(' ? frame('(', zlibOf(step.payload)) : frame('<', step.payload);
    EXPECT_EQ(expected, readRaw(*pair.wire, expected.size())) << "packet " << i;
  }
}

// Reading hands plain packets over by exchanging buffers and inflates compressed ones into
// the caller's buffer; one buffer read into again and again sees each packet whole.
TEST(NetPacketLayerWire, MixedPacketsReadIntoOneBuffer) {
  PlainWire thePair(true);
  const std::vector<std::pair<uint8_t, Bytes>> thePackets = {
      {'(', text(30000, 7)}, {'<', noise(20000, 8)}, {'<', {}},  {'(', text(1200, 9)},
      {'(', text(30000, 7)}, {'<', text(40000, 10)}, {'<', {42}}};
  for (const auto& [theMarker, thePayload] : thePackets)
    writeRaw(*thePair.wire, frame(theMarker, theMarker == '(' ? zlibOf(thePayload) : thePayload));
  std::vector<uint8_t> theBuffer;
  for (size_t i = 0; i < thePackets.size(); ++i) {
    uint32_t theCount = 0;
    ASSERT_EQ(0, thePair.layer->readPacket(theBuffer, theCount, kTestTimeout)) << "packet " << i;
    ASSERT_GE(theBuffer.size(), kPrefix + theCount);
    EXPECT_EQ(thePackets[i].second,
              Bytes(theBuffer.begin() + kPrefix, theBuffer.begin() + kPrefix + theCount))
        << "packet " << i;
  }
}

TEST(NetPacketLayerWire, FramingErrorsBreakTheLayerForGood) {
  const Bytes theTooLong = [] {
    Bytes thePrefix = {'<'};
    const Bytes theLength = lengthBytes(qfNetPacketLayer::kMaxPayload + 1);
    thePrefix.insert(thePrefix.end(), theLength.begin(), theLength.end());
    return thePrefix;
  }();
  Bytes theBadTrailer = frame('<', {1, 2, 3});
  theBadTrailer.back() = '}';
  struct Case {
    const char* what;
    Bytes wire;
  };
  const std::vector<Case> theCases = {
      {"first byte neither '<' nor '('", frame('[', {1, 2, 3})},
      {"announced length above 1 MiB", theTooLong},
      {"trailer other than '>'", theBadTrailer},
      {"compressed payload that is no zlib stream", frame('(', {1, 2, 3, 4})},
      {"compressed payload inflating beyond 1 MiB",
       frame('(', zlibOf(Bytes(qfNetPacketLayer::kMaxPayload + 1, 0)))},
  };
  for (const Case& c : theCases) {
    SCOPED_TRACE(c.what);
    PlainWire thePair(true);
    writeRaw(*thePair.wire, c.wire);
    writeRaw(*thePair.wire, frame('<', {9})); // a good packet behind it is never read
    Bytes thePayload;
    EXPECT_EQ(qfErr_socket, readPacket(*thePair.layer, thePayload));
    EXPECT_EQ(qfNetPacketLayer::read_broken, thePair.layer->state());
    EXPECT_EQ(qfErr_socket, readPacket(*thePair.layer, thePayload));
    EXPECT_EQ(qfErr_socket, writePacket(*thePair.layer, {1, 2, 3}));
  }
}

TEST(NetPacketLayerWire, CompressedPayloadOfExactlyTheBoundIsAccepted) {
  PlainWire thePair(true);
  writeRaw(*thePair.wire, frame('(', zlibOf(Bytes(qfNetPacketLayer::kMaxPayload, 7))));
  Bytes thePayload;
  ASSERT_EQ(0, readPacket(*thePair.layer, thePayload));
  EXPECT_EQ(Bytes(qfNetPacketLayer::kMaxPayload, 7), thePayload);
}

TEST(NetPacketLayerWire, PeerClosingBreaksTheLayer) {
  PlainWire thePair(false);
  writeRaw(*thePair.wire, {'<', 0, 0});
  thePair.wire->close();
  Bytes thePayload;
  EXPECT_EQ(qfErr_connectionClosed, readPacket(*thePair.layer, thePayload));
  EXPECT_EQ(qfErr_socket, readPacket(*thePair.layer, thePayload));
}

// Two packet layers over a pair of encrypting endpoints, as the handlers use them.
class NetPacketLayerSecure : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    qfSecureTCPEndpoint theListener(nullptr, kTestTimeout, true);
    ASSERT_EQ(0, theListener.startListen(0, kLoopback));
    auto theClient = std::make_unique<qfSecureTCPEndpoint>(nullptr, kTestTimeout, GetParam());
    uint16_t theClientResult = 0xFFFF;
    std::thread theConnect(
        [&] { theClientResult = theClient->connect(kLoopback, theListener.localPort()); });
    std::unique_ptr<qfNetEndpoint> theServer = theListener.accept();
    theConnect.join();
    ASSERT_EQ(0, theClientResult);
    ASSERT_NE(nullptr, theServer);
    auto& theSecureServer = dynamic_cast<qfSecureTCPEndpoint&>(*theServer);
    ASSERT_TRUE(theSecureServer.isEncrypted());
    // Each side compresses as negotiated.
    const bool theClientCompression = theClient->compressionNegotiated();
    const bool theServerCompression = theSecureServer.compressionNegotiated();
    EXPECT_EQ(GetParam(), theClientCompression);
    EXPECT_EQ(GetParam(), theServerCompression);
    itsClient = std::make_unique<qfNetPacketLayer>(std::move(theClient), theClientCompression);
    itsServer = std::make_unique<qfNetPacketLayer>(std::move(theServer), theServerCompression);
  }

  std::unique_ptr<qfNetPacketLayer> itsClient;
  std::unique_ptr<qfNetPacketLayer> itsServer;
};

TEST_P(NetPacketLayerSecure, PacketsRoundTripBothWays) {
  const std::vector<Bytes> thePayloads = {{},
                                          Bytes(999, 0),
                                          Bytes(1000, 0),
                                          noise(1000, 2),
                                          noise(30001, 3),
                                          Bytes(100000, 'a'),
                                          noise(200000, 4)};
  for (const Bytes& payload : thePayloads) {
    SCOPED_TRACE(payload.size());
    // The large packets exceed what the sockets hold, so the reader runs alongside.
    Bytes theAtServer;
    int32_t theServerResult = -1;
    std::thread theReader([&] { theServerResult = readPacket(*itsServer, theAtServer); });
    EXPECT_EQ(0, writePacket(*itsClient, payload));
    theReader.join();
    ASSERT_EQ(0, theServerResult);
    EXPECT_EQ(payload, theAtServer);

    Bytes theAtClient;
    std::thread theWriter([&] { EXPECT_EQ(0, writePacket(*itsServer, payload)); });
    EXPECT_EQ(0, readPacket(*itsClient, theAtClient));
    theWriter.join();
    EXPECT_EQ(payload, theAtClient);
  }
  if (GetParam()) {
    EXPECT_GT(itsClient->bytesSavedOnSend(), 100000u);
    EXPECT_EQ(itsClient->bytesSavedOnSend(), itsServer->bytesSavedOnReceive());
  } else {
    EXPECT_EQ(0u, itsClient->bytesSavedOnSend());
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, NetPacketLayerSecure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& inInfo) {
                           return inInfo.param ? "Compressed" : "Plain";
                         });

} // namespace
