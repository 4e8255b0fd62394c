#include "lattix/netobjects/qfNetConnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A net-object server on one address that answers Connect with a given record, or turns
// every connection away with 1030.
class ConnectServer : public qfThread {
public:
  // The listener waits on the thread's stop event, so a blocked accept ends when the thread is
  // stopped. Port 0 lets the system choose; port() reports the chosen port. The listen result is
  // kept for the test to assert on.
  ConnectServer(const qfIPv6& inAddress, uint16_t inPort, ConnectInfo inInfo, bool inRefuse = false)
      : qfThread("ConnectServer"), itsListener(&stopEvent(), qfNetEndpoint::kNoTimeout, true),
        itsInfo(std::move(inInfo)), itsRefuse(inRefuse) {
    itsListenResult = itsListener.startListen(inPort, inAddress);
  }
  // Stopping first means run can no longer add handlers. The swapped vector destroys them when
  // this body ends, after the lock is released.
  ~ConnectServer() override {
    stop();
    // The handlers end outside the lock: a handler may be inside the Connect factory, which
    // takes the lock, and ending a handler waits for its threads.
    std::vector<std::unique_ptr<qfNetObjectHandler>> handlers;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      handlers.swap(itsHandlers);
    }
  }

  uint16_t listenResult() const { return itsListenResult; }
  uint16_t port() const { return itsListener.localPort(); }
  int connections() const { return itsConnections; }
  // Takes effect on the next Connect, because the factory copies itsInfo under the same lock.
  void setNotReady(bool inNotReady) {
    std::lock_guard<std::mutex> guard(itsLock);
    itsInfo.notReady = inNotReady;
  }

  void run() override {
    while (!isStopRequested()) {
      std::unique_ptr<qfNetEndpoint> connection = itsListener.accept();
      // accept gives nothing when it was interrupted or failed; the loop condition decides whether
      // to go on.
      if (!connection)
        continue;
      // Counted on the server thread and read by tests, hence the atomic.
      ++itsConnections;
      const bool compression =
          static_cast<qfSecureTCPEndpoint&>(*connection).compressionNegotiated();
      auto handler = std::make_unique<qfNetObjectHandler>(std::move(connection), compression);
      // A refused connection gets error 1030 and then the handler is dropped without being
      // started.
      if (itsRefuse) {
        handler->sendConnectionError(qfErr_tooManyConnections);
        continue;
      }
      // Each Connect gets a fresh response built from the current record, so a recheck sees a
      // changed notReady.
      handler->addResponseFactory(qfNOT_Connect, [this] {
        std::lock_guard<std::mutex> guard(itsLock);
        return std::make_shared<qfNetResConnect>(itsInfo);
      });
      handler->start();
      std::lock_guard<std::mutex> guard(itsLock);
      itsHandlers.push_back(std::move(handler));
    }
  }

private:
  qfSecureTCPEndpoint itsListener;
  uint16_t itsListenResult = 0;
  std::mutex itsLock;
  ConnectInfo itsInfo;
  bool itsRefuse;
  std::atomic<int> itsConnections{0};
  std::vector<std::unique_ptr<qfNetObjectHandler>> itsHandlers;
};

// 4160 is 0x1040 on the wire; with instance "one" the cache key is "one - 10.5.0 - 4160".
ConnectInfo infoNamed(const std::string& inInstance, bool inNotReady = false) {
  ConnectInfo info;
  info.protocolVersion = 4160;
  info.productVersion = "10.5.0";
  info.instanceId = inInstance;
  info.osVersion = "Linux";
  info.notReady = inNotReady;
  return info;
}

TEST(ConnectInfoTest, FiveAndElevenFields) {
  // The five required fields only: optionFlag keeps its default true, and the cache key has empty
  // instance and product parts.
  const Bytes five = {0x10, 0x40, 1, 3, 'o', 's', 0, 2};
  qfNetReader shortReader(five.data(), static_cast<uint32_t>(five.size()));
  ConnectInfo shortInfo;
  shortInfo.read(shortReader);
  EXPECT_TRUE(shortReader.isFullyConsumed());
  EXPECT_EQ(shortInfo.protocolVersion, 4160);
  EXPECT_TRUE(shortInfo.hasFingerprint);
  EXPECT_EQ(shortInfo.peerType, 3);
  EXPECT_EQ(shortInfo.osVersion, "os");
  EXPECT_EQ(shortInfo.peerMode, 2);
  EXPECT_TRUE(shortInfo.optionFlag);
  EXPECT_FALSE(shortInfo.notReady);
  EXPECT_EQ(shortInfo.wsdlReference(), " -  - 4160");

  ConnectInfo full = infoNamed("");
  full.buildNumber = 77;
  full.notReady = true;
  full.peerFlag = true;
  qfDynamicNetWriter writer;
  full.write(writer);
  // Strings end in a NUL and integers are big-endian: "Linux", peerMode 0, "10.5.0", optionFlag 1,
  // buildNumber 00 00 00 4D, notReady 1, an empty instanceId as a single 0, peerFlag 1, 26 bytes
  // in all.
  const Bytes expected = {0x10, 0x40, 0,   0,   'L', 'i', 'n', 'u', 'x', 0,  0, '1', '0',
                          '.',  '5',  '.', '0', 0,   1,   0,   0,   0,   77, 1, 0,   1};
  EXPECT_EQ(Bytes(writer.data(), writer.data() + writer.count()), expected);
  qfNetReader reader(writer.data(), writer.count());
  ConnectInfo read;
  read.read(reader);
  EXPECT_TRUE(reader.isFullyConsumed());
  EXPECT_EQ(read.buildNumber, 77u);
  EXPECT_TRUE(read.notReady);
  EXPECT_TRUE(read.peerFlag);
  EXPECT_EQ(read.wsdlReference(), " - 10.5.0 - 4160");

  // Without peerMode, a required field is missing and read throws.
  const Bytes four = {0x10, 0x40, 1, 3, 'o', 's', 0};
  qfNetReader truncated(four.data(), static_cast<uint32_t>(four.size()));
  EXPECT_THROW(ConnectInfo().read(truncated), std::out_of_range);
}

TEST(ConnectInfoTest, OlderClientsAndNewerServersAreUnderstood) {
  // The answering side: the wants flag is optional, and what follows it is passed over.
  struct RequestCase {
    Bytes payload;
    bool wants;
  };
  // Payloads that are empty, 1, 0, and 1 followed by extra bytes: the flag is read when present,
  // and the rest is skipped.
  const RequestCase requests[] = {{{}, false}, {{1}, true}, {{0}, false}, {{1, 9, 9, 0}, true}};
  for (const RequestCase& c : requests) {
    qfNetResConnect response(infoNamed("agent"));
    // countPacketReceived followed by receiveData is the path that reaches readPayload; a
    // non-empty writer shows the reply record was written.
    response.countPacketReceived(static_cast<uint32_t>(c.payload.size()), true);
    EXPECT_EQ(response.receiveData(c.payload.data(), static_cast<uint32_t>(c.payload.size()), true),
              0)
        << c.payload.size() << " bytes";
    EXPECT_EQ(response.wantsFlag(), c.wants);
    EXPECT_GT(response.writer().count(), 0u);
  }

  // The asking side: a reply with fields after the eleven known ones still connects.
  ConnectInfo newer = infoNamed("newer");
  newer.peerFlag = true;
  qfDynamicNetWriter writer;
  newer.write(writer);
  // Fields after the eleven known ones must be skipped, not rejected.
  writer.putUInt32(0xDEADBEEF);
  writer.putString("a field of tomorrow");
  qfNetReqConnect request(true);
  ConnectInfo received;
  request.setConnectInfo(&received);
  request.countPacketReceived(writer.count(), true);
  EXPECT_EQ(request.receiveData(writer.data(), writer.count(), true), 0);
  EXPECT_EQ(received.instanceId, "newer");
  EXPECT_TRUE(received.peerFlag);
  // Both sides set their flag, so bothFlags is true.
  EXPECT_TRUE(request.bothFlags());
}

// The resolver returns the same list on every call and counts its calls when given a counter. The
// limits are 1500 ms overall and 100 ms between restarts.
qfConnectLimits shortLimits(std::vector<qfIPv6> inAddresses, std::atomic<int>* outCalls) {
  qfConnectLimits limits;
  limits.overallMs = 1500;
  limits.retryMs = 100;
  limits.endpointTimeoutMs = 5000;
  limits.resolver = [inAddresses, outCalls](const std::string&, int32_t, qfEvent&) {
    if (outCalls)
      ++*outCalls;
    return inAddresses;
  };
  return limits;
}

TEST(ConnectTest, ConnectsToALiteralWithoutResolving) {
  ConnectServer server(qfIPv6("127.0.0.1"), 0, infoNamed("one"));
  ASSERT_EQ(server.listenResult(), 0);
  server.start();
  std::atomic<int> calls{0};
  ConnectInfo info;
  auto handler = connectToAnyServer("127.0.0.1", qfIPv6(), server.port(), "127.0.0.1", nullptr, 0,
                                    info, true, shortLimits({}, &calls));
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->isRunning());
  // A literal name never reaches the resolver.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(info.instanceId, "one");
  EXPECT_EQ(info.wsdlReference(), "one - 10.5.0 - 4160");
}

TEST(ConnectTest, VersionChecksAndRefusals) {
  ConnectServer server(qfIPv6("127.0.0.1"), 0, infoNamed("v"));
  ConnectServer refusing(qfIPv6("127.0.0.1"), 0, infoNamed("r"), /*inRefuse=*/true);
  server.start();
  refusing.start();
  struct Case {
    uint16_t port;
    uint16_t required;
    int32_t value;
    std::string text;
  };
  // Against a server at 4160: a required 4000 reports a newer server, and a required 5000 reports
  // a newer client; both carry 775. The refusing server gives 1030 with its own text.
  const Case cases[] = {
      {server.port(), 4000, 775,
       "The server is a newer version. Please download a new program from Quillfen."},
      {server.port(), 5000, 775,
       "The client is a newer version than the server \"central\". Please download a new "
       "program from Quillfen."},
      {refusing.port(), 0, 1030,
       "Unable to connect to the server \"central\". Too many open connections."},
  };
  for (const Case& c : cases) {
    ConnectInfo info;
    try {
      connectToServer(qfIPv6("127.0.0.1"), c.port, "central", nullptr, c.required, info, true);
      ADD_FAILURE() << "connected with required version " << c.required;
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), c.value);
      EXPECT_EQ(e.what(), c.text);
    }
  }
  ConnectInfo info;
  // An equal version passes.
  EXPECT_NE(
      connectToServer(qfIPv6("127.0.0.1"), server.port(), "central", nullptr, 4160, info, true),
      nullptr);
}

TEST(ConnectTest, ParallelConnectPicksTheReadyServer) {
  // Three addresses on one port: not ready, ready, nobody listening.
  ConnectServer notReady(qfIPv6("127.0.0.1"), 0, infoNamed("busy", true));
  ASSERT_EQ(notReady.listenResult(), 0);
  const uint16_t port = notReady.port();
  // Shares the first server's port on another loopback address, so one port number serves every
  // address in the list.
  ConnectServer ready(qfIPv6("127.0.0.2"), port, infoNamed("healthy"));
  if (ready.listenResult() != 0)
    GTEST_SKIP() << "127.0.0.2 is not usable here";
  notReady.start();
  ready.start();
  ConnectInfo info;
  auto handler = connectToAnyServer(
      "central.test", qfIPv6(), port, "central.test", nullptr, 0, info, true,
      shortLimits({qfIPv6("127.0.0.3"), qfIPv6("127.0.0.2"), qfIPv6("127.0.0.1")}, nullptr));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(info.instanceId, "healthy");
  EXPECT_TRUE(handler->isConnected());
}

TEST(ConnectTest, NotReadyServerIsAskedAgain) {
  ConnectServer first(qfIPv6("127.0.0.1"), 0, infoNamed("first", true));
  const uint16_t port = first.port();
  ConnectServer second(qfIPv6("127.0.0.2"), port, infoNamed("second", true));
  if (second.listenResult() != 0)
    GTEST_SKIP() << "127.0.0.2 is not usable here";
  first.start();
  second.start();
  // After waitOrStop(400), the first server answers ready, so the recheck over its open connection
  // succeeds.
  std::thread readyLater([&] {
    waitOrStop(400);
    first.setNotReady(false);
  });
  ConnectInfo info;
  qfConnectLimits limits =
      shortLimits({qfIPv6("127.0.0.1"), qfIPv6("127.0.0.2"), qfIPv6("127.0.0.3")}, nullptr);
  // Raised so that the loop outlasts the wait before the first server turns ready.
  limits.overallMs = 5000;
  auto handler = connectToAnyServer("central.test", qfIPv6(), port, "central.test", nullptr, 0,
                                    info, true, limits);
  readyLater.join();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(info.instanceId, "first");
  EXPECT_FALSE(info.notReady);
}

TEST(ConnectTest, AllRefusingFailsAfterTheOverallLimit) {
  // Find a port nobody listens on.
  uint16_t port = 0;
  {
    // The probe's listener closes at the end of the block, leaving a port on which nobody was
    // listening.
    qfTCPEndpoint probe;
    ASSERT_EQ(probe.startListen(0, qfIPv6("127.0.0.1")), 0);
    port = probe.localPort();
  }
  ConnectInfo info;
  const qfTimer timer;
  try {
    // Every address fails and is retried until the 1500 ms overall limit, which ends in 515.
    connectToAnyServer(
        "central.test", qfIPv6(), port, "central.test", nullptr, 0, info, true,
        shortLimits({qfIPv6("127.0.0.1"), qfIPv6("127.0.0.2"), qfIPv6("127.0.0.3")}, nullptr));
    ADD_FAILURE() << "connected to nobody";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 515);
    EXPECT_STREQ(e.what(), "Unable to connect to the server \"central.test\".");
  }
  EXPECT_GE(timer.elapsed(), 1500u);

  std::atomic<int> calls{0};
  try {
    // An empty resolver result ends at once with 518, after exactly one resolver call.
    connectToAnyServer("nowhere.test", qfIPv6(), port, "nowhere.test", nullptr, 0, info, true,
                       shortLimits({}, &calls));
    ADD_FAILURE() << "resolved nothing yet connected";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 518);
    EXPECT_STREQ(e.what(), "Unable to locate the server \"nowhere.test\".");
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ConnectTest, OneAddressOfEachFamilyConnectsByName) {
  ConnectServer server(qfIPv6("127.0.0.1"), 0, infoNamed("dual"));
  server.start();
  std::atomic<int> calls{0};
  ConnectInfo info;
  // The IPv6 address has no listener: the endpoint tries the addresses in turn.
  auto handler =
      connectToAnyServer("dual.test", qfIPv6(), server.port(), "dual.test", nullptr, 0, info, true,
                         shortLimits({qfIPv6("::1"), qfIPv6("127.0.0.1")}, &calls));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(info.instanceId, "dual");
  // One address of each family makes connectToAnyServer connect by name, so the endpoint calls the
  // resolver a second time.
  EXPECT_EQ(calls.load(), 2); // once here, once by the endpoint's connect by name
}

TEST(ConnectTest, CancelEventEndsTheConnect) {
  qfSingleEvent cancel;
  cancel.set();
  ConnectInfo info;
  try {
    // The event is set before the call, so the check that follows name resolution throws 257
    // before any connector starts.
    connectToAnyServer(
        "central.test", qfIPv6(), 1231, "central.test", &cancel, 0, info, true,
        shortLimits({qfIPv6("127.0.0.1"), qfIPv6("127.0.0.2"), qfIPv6("127.0.0.3")}, nullptr));
    ADD_FAILURE() << "not cancelled";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 257);
  }
}

} // namespace
