// Feeds an arbitrary packet stream to a qfNetObjectHandler, as a peer would send it after
// the handshake: long runs of packets without the last flag, packets after an object's last
// one, reused ids, cancels and error values for ids nobody knows, unknown types, and
// requests that need a login. The first input byte chooses whether the connection is logged
// in (bit 0) and compressed (bit 1); the rest is the stream.
#include <memory>
#include <string>

#include "fuzz/qfFuzzAccept.h"
#include "fuzz/qfMemoryEndpoint.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"

namespace {

// Answers a text with the same text (type 10, needs a login).
class EchoResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_XMLCommand; }
  int32_t readPayload(qfNetReader& ioReader) override {
    writer().putString(ioReader.getConstString());
    return 0;
  }
};

// Works on its own thread (type 11, needs a login).
class ThreadedEcho : public qfThreadedNetResponse {
public:
  uint16_t getType() const override { return qfNOT_GetWSDL; }
  int32_t execute(qfNetReader& ioReader, qfResponseThread& /*ioThread*/) override {
    writer().putString(ioReader.getConstString());
    return 0;
  }
};

// Takes little and needs no login, like Login (type 1).
class SmallOpenResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_Login; }
  bool needsAuthority() const override { return false; }
  uint32_t maxReceiveSize() const override { return kSmallRequestSize; }
  int32_t readPayload(qfNetReader& ioReader) override {
    ioReader.getConstString();
    ioReader.getUInt32();
    return 0;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  const uint8_t options = inData[0];
  qfNetObjectHandler handler(std::make_unique<qfMemoryEndpoint>(inData + 1, inSize - 1),
                             (options & 2) != 0);
  handler.setLoggedIn((options & 1) != 0);
  // A packet that gets as far as making a response has been framed, read and dispatched.
  handler.addResponseFactory(qfNOT_Connect, [] {
    qfFuzzAccepted();
    return std::make_shared<qfNetResConnect>(ConnectInfo{});
  });
  handler.addResponseFactory(qfNOT_Login, [] {
    qfFuzzAccepted();
    return std::make_shared<SmallOpenResponse>();
  });
  handler.addResponseFactory(qfNOT_XMLCommand, [] {
    qfFuzzAccepted();
    return std::make_shared<EchoResponse>();
  });
  handler.addResponseFactory(qfNOT_GetWSDL, [] {
    qfFuzzAccepted();
    return std::make_shared<ThreadedEcho>();
  });
  // The thread body, run here: it ends when the stream does (a closed connection) or on
  // the first error that ends a connection.
  try {
    handler.run();
  } catch (const qfException&) {
  }
  handler.afterRun();
  return 0;
}
