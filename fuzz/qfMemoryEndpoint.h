// An endpoint over a byte string, for fuzz targets: reads serve the string in chunks whose
// sizes come from the input itself, writes are discarded, and the end of the string reads
// as a closed connection.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lattix/core/qfErrors.h"
#include "tests/support/qfTestEndpoint.h"

class qfMemoryEndpoint : public qftest::DetachedEndpoint {
public:
  qfMemoryEndpoint(const uint8_t* inData, size_t inSize)
      : itsData(reinterpret_cast<const char*>(inData), inSize) {}

  uint16_t rawWrite(const void*, size_t inCount) override {
    countWritten(inCount);
    return 0;
  }
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override {
    if (itsPosition >= itsData.size()) {
      ioCount = 0;
      return qfErr_connectionClosed;
    }
    // Vary the chunk sizes so that resumable reads are exercised.
    const size_t chunk = 1 + static_cast<unsigned char>(itsData[itsPosition]) % 97;
    const size_t count = std::min({ioCount, chunk, itsData.size() - itsPosition});
    std::memcpy(outBuffer, itsData.data() + itsPosition, count);
    itsPosition += count;
    ioCount = count;
    countRead(count);
    return 0;
  }

private:
  std::string itsData;
  size_t itsPosition = 0;
};
