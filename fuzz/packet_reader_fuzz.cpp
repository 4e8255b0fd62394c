// Feeds an arbitrary byte stream to the packet layer's reader, as a peer would send it
// after the handshake: framing, lengths, compressed payloads and trailers.
#include <vector>

#include "fuzz/qfFuzzAccept.h"
#include "fuzz/qfMemoryEndpoint.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetPacketLayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  qfNetPacketLayer layer(std::make_unique<qfMemoryEndpoint>(inData, inSize), true);
  std::vector<uint8_t> buffer;
  for (int packets = 0; packets < 1000; ++packets) {
    uint32_t count = 0;
    // No time-out: the memory endpoint never waits, and a zero time-out would end the read
    // after its first system call, before any packet is whole.
    if (layer.readPacket(buffer, count, -1) != 0)
      break;
    if (count + qfNetPacketLayer::kFrameSize > buffer.size())
      __builtin_trap();
    qfFuzzAccepted();
  }
  return 0;
}
