// Endpoints with no socket under them, for tests and fuzz targets that drive the classes
// above qfNetEndpoint from memory. Header only: the fuzz build has no test library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/net/qfNetEndpoint.h"

namespace qftest {

// A stream endpoint that is always open and never connects, listens or accepts (those
// answer qfErr_notSupported or nothing). A subclass supplies rawRead and rawWrite.
class DetachedEndpoint : public qfNetEndpoint {
public:
  DetachedEndpoint() : qfNetEndpoint(sock_stream, nullptr, kNoTimeout) {}

  uint16_t connect(const qfIPv6&, uint16_t) override { return qfErr_notSupported; }
  uint16_t startListen(uint16_t, const qfIPv6&) override { return qfErr_notSupported; }
  using qfNetEndpoint::startListen;
  std::unique_ptr<qfNetEndpoint> accept() override { return nullptr; }
  bool isOpen() const override { return true; }
  std::unique_ptr<qfNetEndpoint> createEndpointForAccept() const override { return nullptr; }
};

// Serves a script in reads of at most itsChunk bytes; after the script, endless itsFill bytes
// when itsFill is set, else itsEndResult (a closed connection unless changed). Each read
// first records the endpoint's time-out and waits itsDelay. Writes are collected in
// itsWritten, or fail with itsWriteResult when that is set. Nothing is counted in
// bytesRead() or bytesWritten().
class ScriptEndpoint : public DetachedEndpoint {
public:
  explicit ScriptEndpoint(std::string inData) : itsData(std::move(inData)) {}
  // The same, with the peer address a connection from inPeer:inPeerPort would have.
  ScriptEndpoint(std::string inData, const qfIPv6& inPeer, uint16_t inPeerPort)
      : ScriptEndpoint(std::move(inData)) {
    setPeer(inPeer, inPeerPort);
  }

  uint16_t rawWrite(const void* inBuffer, size_t inCount) override {
    if (itsWriteResult != 0)
      return itsWriteResult;
    itsWritten.append(static_cast<const char*>(inBuffer), inCount);
    return 0;
  }
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override {
    itsReadTimeouts.push_back(timeout());
    if (itsDelay.count() > 0)
      std::this_thread::sleep_for(itsDelay);
    char* theOut = static_cast<char*>(outBuffer);
    if (itsPosition >= itsData.size()) {
      if (itsFill == '\0') {
        ioCount = 0;
        return itsEndResult;
      }
      ioCount = std::min(ioCount, itsChunk);
      std::fill(theOut, theOut + ioCount, itsFill);
      return 0;
    }
    ioCount = std::min({ioCount, itsChunk, itsData.size() - itsPosition});
    itsData.copy(theOut, ioCount, itsPosition);
    itsPosition += ioCount;
    return 0;
  }

  std::string itsData;
  size_t itsPosition = 0;
  size_t itsChunk = std::numeric_limits<size_t>::max();
  char itsFill = '\0';
  uint16_t itsEndResult = qfErr_connectionClosed;
  std::chrono::milliseconds itsDelay{0};
  std::vector<int32_t> itsReadTimeouts;
  std::string itsWritten;
  uint16_t itsWriteResult = 0;
};

// One readSome of up to inCount bytes: the bytes read, and its result in outResult.
inline std::string readSome(qfNetEndpoint& ioEndpoint, size_t inCount, uint16_t& outResult) {
  std::string theText(inCount, '\0');
  size_t theCount = inCount;
  outResult = ioEndpoint.readSome(theText.data(), theCount);
  theText.resize(theCount);
  return theText;
}

} // namespace qftest
