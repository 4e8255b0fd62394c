#include "lattix/netobjects/qfNetObjectHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "tests/support/qfTestLog.h"

namespace {

using qftest::LogCapture;

const qfIPv6 kLoopback("127.0.0.1");

// A connected pair of plain TCP endpoints on loopback.
struct EndpointPair {
  std::unique_ptr<qfNetEndpoint> client;
  std::unique_ptr<qfNetEndpoint> server;
};

EndpointPair connectPair() {
  qfTCPEndpoint listener;
  EXPECT_EQ(listener.startListen(0, kLoopback), 0);
  EndpointPair pair;
  auto client = std::make_unique<qfTCPEndpoint>();
  EXPECT_EQ(client->connect(kLoopback, listener.localPort()), 0);
  pair.client = std::move(client);
  pair.server = listener.accept();
  EXPECT_NE(pair.server, nullptr);
  return pair;
}

// A request carrying a text; the reply is a text too.
class TextRequest : public qfNetRequest {
public:
  TextRequest(uint16_t inType, std::string inText) : itsType(inType) { writer().putString(inText); }
  uint16_t getType() const override { return itsType; }
  int32_t readPayload(qfNetReader& ioReader) override {
    itsReply = ioReader.getConstString();
    return 0;
  }
  std::string itsReply;

private:
  uint16_t itsType;
};

// Answers a text with the text reversed (a large text spans several packets both ways).
class ReverseResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_XMLCommand; }
  int32_t readPayload(qfNetReader& ioReader) override {
    std::string text = ioReader.getConstString();
    std::reverse(text.begin(), text.end());
    writer().putString(text);
    return 0;
  }
};

// Needs no authority, like Connect and Login.
class OpenResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_Connect; }
  bool needsAuthority() const override { return false; }
  int32_t readPayload(qfNetReader& ioReader) override {
    writer().putString(ioReader.getConstString());
    return 0;
  }
};

// Works on its own thread until it is released or stopped.
class SlowResponse : public qfThreadedNetResponse {
public:
  static inline std::atomic<int> theStarted{0};
  static inline std::atomic<int> theFinishedStatus{-1};
  static inline qfSingleEvent* theRelease = nullptr;

  uint16_t getType() const override { return qfNOT_GetWSDL; }
  int32_t execute(qfNetReader& ioReader, qfResponseThread& ioThread) override {
    const std::string text = ioReader.getConstString();
    ++theStarted;
    qfMultiEvent events({&ioThread.stopEvent(), theRelease});
    events.wait(kInfinite);
    writer().putString("slow " + text);
    return 0;
  }
  void onFinished(int inStatus) override { theFinishedStatus = inStatus; }
};

// Fails with a value of its own choosing.
class FailingResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_GetWSDLDoc; }
  int32_t readPayload(qfNetReader& ioReader) override {
    ioReader.getConstString();
    throw qfException(515, "Unable to locate the server \"$s\".", 's', "central");
  }
};

// Sends inCount short texts from worker inWorker and counts the replies that come back
// reversed.
int reverseShortTexts(qfNetObjectHandler& ioHandler, int inWorker, int inCount) {
  int good = 0;
  for (int i = 0; i < inCount; ++i) {
    const std::string text = "w" + std::to_string(inWorker) + "-" + std::to_string(i);
    auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, text);
    ioHandler.performRequest(request);
    good += request->itsReply == std::string(text.rbegin(), text.rend());
  }
  return good;
}

// Whether the client's requesting thread took the socket more often than inBefore within a
// second.
bool requesterRead(qfNetObjectHandler& inHandler, uint64_t inBefore) {
  const qfTimer timer;
  while (inHandler.requesterReads() == inBefore && timer.elapsed() < 1000)
    waitOrStop(1);
  return inHandler.requesterReads() > inBefore;
}

// Two handlers talking over loopback.
class HandlerPairTest : public ::testing::Test {
protected:
  void SetUp() override {
    EndpointPair pair = connectPair();
    itsClient = std::make_unique<qfNetObjectHandler>(std::move(pair.client), true);
    itsServer = std::make_unique<qfNetObjectHandler>(std::move(pair.server), true);
    itsServer->addResponseFactory(qfNOT_XMLCommand,
                                  [] { return std::make_shared<ReverseResponse>(); });
    itsServer->addResponseFactory(qfNOT_Connect, [] { return std::make_shared<OpenResponse>(); });
    itsServer->addResponseFactory(qfNOT_GetWSDL, [] { return std::make_shared<SlowResponse>(); });
    itsServer->addResponseFactory(qfNOT_GetWSDLDoc,
                                  [] { return std::make_shared<FailingResponse>(); });
    itsServer->setLoggedIn(true);
    SlowResponse::theStarted = 0;
    SlowResponse::theFinishedStatus = -1;
    SlowResponse::theRelease = &itsRelease;
  }
  void TearDown() override {
    itsClient.reset();
    itsServer.reset();
  }
  void startBoth() {
    itsClient->start();
    itsServer->start();
  }
  // Sends a request for the slow response and returns once the server has begun it.
  std::shared_ptr<TextRequest> sendSlow(const std::string& inText) {
    const int theStartedBefore = SlowResponse::theStarted;
    auto theRequest = std::make_shared<TextRequest>(qfNOT_GetWSDL, inText);
    theRequest->send(itsClient.get());
    while (SlowResponse::theStarted == theStartedBefore)
      waitOrStop(1);
    return theRequest;
  }

  // Starts performRequest of a slow request on outThread and returns once that thread reads
  // its own reply. The handler thread may be reading at that moment (it takes the socket
  // when it wakes while an exchange is under way); such a try is completed and repeated.
  void startLoneSlow(const std::string& inText, std::shared_ptr<TextRequest>& outRequest,
                     std::thread& outThread) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      ASSERT_EQ(reverseShortTexts(*itsClient, attempt, 2), 2);
      const uint64_t before = itsClient->requesterReads();
      itsRelease.reset();
      outRequest = std::make_shared<TextRequest>(qfNOT_GetWSDL, inText);
      outThread = std::thread([this, request = outRequest] {
        try {
          itsClient->performRequest(request);
        } catch (const qfException&) {
          // Seen in the request's status.
        }
      });
      if (requesterRead(*itsClient, before))
        return;
      itsRelease.set();
      outThread.join();
      ASSERT_EQ(outRequest->itsReply, "slow " + inText);
    }
    FAIL() << "no requesting thread read its own reply";
  }

  qfSingleEvent itsRelease;
  std::unique_ptr<qfNetObjectHandler> itsClient;
  std::unique_ptr<qfNetObjectHandler> itsServer;
};

TEST_F(HandlerPairTest, ConcurrentRequestsInterleave) {
  // Registered before the handlers run, so that neither completes before its id is read.
  auto first = std::make_shared<TextRequest>(qfNOT_XMLCommand, "one");
  auto second = std::make_shared<TextRequest>(qfNOT_XMLCommand, "two");
  first->send(itsClient.get());
  second->send(itsClient.get());
  EXPECT_EQ(first->getRefId(), 1);
  EXPECT_EQ(second->getRefId(), 2);
  startBoth();
  ASSERT_TRUE(first->waitForCompletion(10000));
  ASSERT_TRUE(second->waitForCompletion(10000));
  EXPECT_EQ(first->itsReply, "eno");
  EXPECT_EQ(first->getRefId(), 0);

  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] { good += reverseShortTexts(*itsClient, w, 25); });
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(HandlerPairTest, LargePayloadsSpanPacketsBothWays) {
  startBoth();
  std::string text;
  for (int i = 0; i < 120000; ++i)
    text += static_cast<char>('a' + (i * 7919) % 26);
  auto large = std::make_shared<TextRequest>(qfNOT_XMLCommand, text);
  auto small = std::make_shared<TextRequest>(qfNOT_XMLCommand, "small");
  large->send(itsClient.get());
  small->send(itsClient.get());
  itsClient->performRequest(std::make_shared<TextRequest>(qfNOT_XMLCommand, "x"));
  ASSERT_TRUE(large->waitForCompletion(10000));
  EXPECT_TRUE(large->isSucceeded());
  EXPECT_EQ(large->itsReply, std::string(text.rbegin(), text.rend()));
  EXPECT_GE(large->packetsSent(), 4);
  EXPECT_EQ(small->itsReply, "llams");
}

// Bytes that do not deflate (no NUL, so that they travel as a text).
std::string incompressibleText(size_t inCount, uint32_t inSeed) {
  std::string text(inCount, ' ');
  uint32_t state = inSeed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(1 + (state >> 24) % 255);
  }
  return text;
}

// An object whose first packet does not shrink is deflated once, not once per packet, on
// both sides; one that shrinks is deflated packet by packet. Either way the bytes arrive
// unchanged.
TEST_F(HandlerPairTest, AnObjectThatDoesNotShrinkIsDeflatedOnce) {
  startBoth();
  const struct {
    std::string text;
    bool shrinks;
  } cases[] = {{incompressibleText(145000, 1), false}, {std::string(145000, 'z'), true}};
  for (const auto& [text, shrinks] : cases) {
    const uint64_t clientBefore = itsClient->packetLayer().compressionAttempts();
    const uint64_t serverBefore = itsServer->packetLayer().compressionAttempts();
    auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, text);
    itsClient->performRequest(request);
    EXPECT_EQ(request->itsReply, std::string(text.rbegin(), text.rend()));
    ASSERT_GE(request->packetsSent(), 5);
    const uint64_t clientAttempts = itsClient->packetLayer().compressionAttempts() - clientBefore;
    const uint64_t serverAttempts = itsServer->packetLayer().compressionAttempts() - serverBefore;
    if (shrinks) {
      EXPECT_EQ(clientAttempts, static_cast<uint64_t>(request->packetsSent()));
      EXPECT_EQ(serverAttempts, static_cast<uint64_t>(request->packetsReceived()));
    } else {
      EXPECT_EQ(clientAttempts, 1u);
      EXPECT_EQ(serverAttempts, 1u);
    }
  }
}

// Requests sent one after another, each alone on the connection: after the first two,
// whose replies the handler thread reads (and then stands aside), the requesting threads
// read their own replies.
TEST_F(HandlerPairTest, LoneRequestsReadTheirOwnReplies) {
  itsClient->setStandAsidePeriod(60000);
  startBoth();
  constexpr int kRequests = 30;
  EXPECT_EQ(reverseShortTexts(*itsClient, 0, kRequests), kRequests);
  // The handler thread reads the first two (then stands aside), and may take one back now
  // and then when it happens to look while a request is under way.
  EXPECT_GE(itsClient->requesterReads(), static_cast<uint64_t>(kRequests / 2));
  EXPECT_TRUE(itsClient->isRunning());
}

// A lone request's thread reads while a second request arrives: the second is no longer
// alone, so the socket goes back to the handler thread, which writes the second request and
// reads both replies, whichever comes first.
TEST_F(HandlerPairTest, ASecondRequestArrivesWhileTheFirstReadsItsReply) {
  itsClient->setStandAsidePeriod(60000);
  startBoth();
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<TextRequest> slow;
    std::thread first;
    startLoneSlow("first", slow, first);
    ASSERT_FALSE(HasFatalFailure());
    // Round 0: the second reply comes before the first; round 1: either may come first.
    if (round == 1)
      itsRelease.set();
    auto second = std::make_shared<TextRequest>(qfNOT_XMLCommand, "second");
    itsClient->performRequest(second);
    EXPECT_EQ(second->itsReply, "dnoces");
    itsRelease.set();
    first.join();
    EXPECT_EQ(slow->itsReply, "slow first");
    EXPECT_TRUE(slow->isSucceeded());
  }
  EXPECT_EQ(reverseShortTexts(*itsClient, 9, 5), 5);
}

// While a requesting thread reads, the handler thread wants the socket too: for a keep-alive
// that falls due (every few milliseconds here), or for the request the peer sends meanwhile,
// which the requesting thread reads and then leaves to the handler thread. Replies arrive
// before, during and after the hand-back; every exchange completes and the connection stays
// up.
TEST_F(HandlerPairTest, RepliesArriveWhileTheHandlerThreadWantsToRead) {
  itsClient->setStandAsidePeriod(60000);
  itsClient->setLoggedIn(true);
  itsClient->addResponseFactory(qfNOT_XMLCommand,
                                [] { return std::make_shared<ReverseResponse>(); });
  startBoth();
  for (const bool keepAlives : {false, true}) {
    for (const uint32_t delay : {0u, 1u, 2u, 5u, 10u, 30u}) {
      std::shared_ptr<TextRequest> slow;
      std::thread requester;
      startLoneSlow("lone", slow, requester);
      ASSERT_FALSE(HasFatalFailure());
      if (keepAlives)
        itsClient->setKeepAliveInterval(3);
      // The peer's own request reaches the thread that reads.
      auto fromPeer = std::make_shared<TextRequest>(qfNOT_XMLCommand, "peer");
      fromPeer->send(itsServer.get());
      waitOrStop(delay);
      itsRelease.set();
      requester.join();
      itsClient->setKeepAliveInterval(qfNetObjectHandler::kKeepAliveInterval);
      EXPECT_EQ(slow->itsReply, "slow lone") << "delay " << delay;
      ASSERT_TRUE(fromPeer->waitForCompletion(10000));
      EXPECT_EQ(fromPeer->itsReply, "reep") << "delay " << delay;
    }
  }
  EXPECT_TRUE(itsClient->isRunning());
  EXPECT_TRUE(itsServer->isRunning());
}

// A handler stopped while a requesting thread reads takes the socket back first; the
// request ends aborted.
TEST_F(HandlerPairTest, StoppingWhileARequestingThreadReads) {
  itsClient->setStandAsidePeriod(60000);
  startBoth();
  std::shared_ptr<TextRequest> slow;
  std::thread requester;
  startLoneSlow("never", slow, requester);
  ASSERT_FALSE(HasFatalFailure());
  itsClient->stop();
  requester.join();
  EXPECT_EQ(slow->status(), qfNetObject::status_aborted);
}

// A client endpoint that tells which writes the requesting thread made itself.
class WatchedEndpoint : public qfTCPEndpoint {
public:
  ~WatchedEndpoint() override { close(); }
  uint16_t rawWrite(const void* inBuffer, size_t inCount) override {
    if (std::this_thread::get_id() == itsRequester.load())
      ++itsRequesterWrites;
    return qfTCPEndpoint::rawWrite(inBuffer, inCount);
  }
  std::atomic<std::thread::id> itsRequester{std::this_thread::get_id()};
  std::atomic<uint64_t> itsRequesterWrites{0};
};

class WatchedPairTest : public ::testing::Test {
protected:
  void SetUp() override {
    qfTCPEndpoint listener;
    ASSERT_EQ(listener.startListen(0, kLoopback), 0);
    auto client = std::make_unique<WatchedEndpoint>();
    ASSERT_EQ(client->connect(kLoopback, listener.localPort()), 0);
    itsEndpoint = client.get();
    std::unique_ptr<qfNetEndpoint> server = listener.accept();
    ASSERT_NE(server, nullptr);
    itsClient = std::make_unique<qfNetObjectHandler>(std::move(client), false);
    itsServer = std::make_unique<qfNetObjectHandler>(std::move(server), false);
    itsServer->addResponseFactory(qfNOT_XMLCommand,
                                  [] { return std::make_shared<ReverseResponse>(); });
    itsServer->addResponseFactory(qfNOT_GetWSDLDoc,
                                  [] { return std::make_shared<FailingResponse>(); });
    itsServer->setLoggedIn(true);
    // Every lone request after the first two is read by its own thread.
    itsClient->setStandAsidePeriod(60000);
    itsClient->start();
    itsServer->start();
  }
  WatchedEndpoint* itsEndpoint = nullptr;
  std::unique_ptr<qfNetObjectHandler> itsClient;
  std::unique_ptr<qfNetObjectHandler> itsServer;
};

// A refusal of a request of one packet shows that the peer read it, as a reply does: after
// many refusals in a row the requesting threads still write their small requests
// themselves (without the handler thread's wake-up).
TEST_F(WatchedPairTest, RefusedLoneRequestsAreStillWrittenByTheirOwnThreads) {
  LogCapture log; // each refusal is an error line on the answering side
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    auto request = std::make_shared<TextRequest>(qfNOT_GetWSDLDoc, "refuse me");
    EXPECT_THROW(itsClient->performRequest(request), qfException);
    EXPECT_EQ(request->errorMessage().errorValue(), 515);
  }
  // The first request or two may meet a handler thread that is still starting.
  EXPECT_GE(itsEndpoint->itsRequesterWrites.load(), static_cast<uint64_t>(kRequests - 5));
}

// A request whose retirement (after a cancel) keeps the handler thread away for a while,
// outside the handler's lock.
class SlowToRetireRequest : public TextRequest {
public:
  using TextRequest::TextRequest;
  void stopWork() override { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

// A text request whose thread dawdles between registering it and reading its reply, so
// that the handler thread takes the request first.
class DawdlingRequest : public TextRequest {
public:
  using TextRequest::TextRequest;
  void send(qfNetObjectHandler* inHandler) override {
    TextRequest::send(inHandler);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// The handler thread writes a request without flushing it and then retires a cancelled one
// outside its lock, before it would flush: the requesting thread takes the socket in
// between. It must send what is buffered before it waits for its reply; otherwise nothing
// is written until the next keep-alive (30 s), and the exchange takes that long.
TEST_F(HandlerPairTest, ARequestingThreadThatTakesTheSocketSendsWhatIsBuffered) {
  itsClient->setStandAsidePeriod(60000);
  startBoth();
  int stalled = 0;
  for (int round = 0; round < 5; ++round) {
    // Lone exchanges until the handler thread stands aside.
    const uint64_t before = itsClient->requesterReads();
    for (int i = 0; i < 200 && itsClient->requesterReads() == before; ++i)
      ASSERT_EQ(reverseShortTexts(*itsClient, i, 1), 1);
    ASSERT_GT(itsClient->requesterReads(), before);
    auto pending = std::make_shared<SlowToRetireRequest>(qfNOT_GetWSDL, "cancelled");
    pending->send(itsClient.get());
    // Large enough that the handler thread writes it (and leaves it in the write buffer).
    const std::string text(qfNetObjectHandler::kDirectWriteLimit + 1000, 'x');
    auto request = std::make_shared<DawdlingRequest>(qfNOT_XMLCommand, text);
    qfSingleEvent done;
    std::thread requester([&] {
      pending->cancel();
      try {
        itsClient->performRequest(request);
      } catch (const qfException&) {
        // Seen in the request's status.
      }
      done.set();
    });
    // A healthy exchange takes a millisecond or two; a stalled one a keep-alive interval.
    if (!done.wait(10000))
      ++stalled;
    itsClient->setKeepAliveInterval(1); // ends a stall at once
    requester.join();
    itsClient->setKeepAliveInterval(qfNetObjectHandler::kKeepAliveInterval);
    EXPECT_TRUE(request->isSucceeded());
    ASSERT_TRUE(pending->waitForCompletion(10000));
  }
  EXPECT_EQ(stalled, 0);
}

TEST_F(HandlerPairTest, ErrorRepliesCarryValueAndText) {
  startBoth();
  struct Case {
    uint16_t type;
    int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {qfNOT_GetWSDLDoc, 515, "Unable to locate the server \"central\"."},
      {qfNOT_GetWSDLInstance, 771,
       "Request of type \"13\" is not supported. The server and the client might be "
       "incompatible."},
  };
  for (const Case& c : cases) {
    auto request = std::make_shared<TextRequest>(c.type, "payload");
    try {
      itsClient->performRequest(request);
      ADD_FAILURE() << "type " << c.type << " succeeded";
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), c.value);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(request->status(), qfNetObject::status_failed);
  }
  // The connection stays usable.
  auto after = std::make_shared<TextRequest>(qfNOT_XMLCommand, "ok");
  itsClient->performRequest(after);
  EXPECT_EQ(after->itsReply, "ko");
}

TEST_F(HandlerPairTest, AuthorityAndIncomingDisabled) {
  itsServer->setLoggedIn(false);
  startBoth();
  auto refused = std::make_shared<TextRequest>(qfNOT_XMLCommand, "x");
  EXPECT_THROW(itsClient->performRequest(refused), qfException);
  EXPECT_EQ(refused->errorMessage().errorValue(), 770);
  EXPECT_EQ(refused->errorMessage().getText().rfind(
                "Invalid authority for user \"anonymous 127.0.0.1:", 0),
            0u)
      << refused->errorMessage().getText();

  auto open = std::make_shared<TextRequest>(qfNOT_Connect, "hello");
  itsClient->performRequest(open);
  EXPECT_EQ(open->itsReply, "hello");

  itsServer->setLoggedIn(true);
  itsServer->setIncomingDisabled(true);
  auto disabled = std::make_shared<TextRequest>(qfNOT_XMLCommand, "x");
  EXPECT_THROW(itsClient->performRequest(disabled), qfException);
  EXPECT_EQ(disabled->errorMessage().errorValue(), 1037);
}

TEST_F(HandlerPairTest, ClientCancelAbortsBothHalves) {
  startBoth();
  auto slow = sendSlow("job");
  slow->cancel();
  ASSERT_TRUE(slow->waitForCompletion(10000));
  EXPECT_EQ(slow->status(), qfNetObject::status_aborted);
  while (SlowResponse::theFinishedStatus == -1)
    waitOrStop(1);
  EXPECT_EQ(SlowResponse::theFinishedStatus.load(), qfNetObject::status_aborted);

  // A threaded response that is allowed to finish answers normally.
  auto released = sendSlow("two");
  itsRelease.set();
  ASSERT_TRUE(released->waitForCompletion(10000));
  EXPECT_EQ(released->itsReply, "slow two");
}

TEST_F(HandlerPairTest, KeepAlivesKeepAnIdleConnection) {
  for (qfNetObjectHandler* handler : {itsClient.get(), itsServer.get()}) {
    handler->setKeepAliveInterval(25);
    handler->setDeadPeerLimit(1000);
  }
  startBoth();
  // Several dead-peer limits pass in silence but for the keep-alives.
  waitOrStop(2500);
  EXPECT_TRUE(itsClient->isRunning());
  EXPECT_TRUE(itsServer->isRunning());
  auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, "alive");
  itsClient->performRequest(request);
  EXPECT_EQ(request->itsReply, "evila");
}

TEST_F(HandlerPairTest, StoppingTheServerAbortsPendingRequests) {
  startBoth();
  auto slow = sendSlow("job");
  itsServer->stop();
  ASSERT_TRUE(slow->waitForCompletion(10000));
  EXPECT_EQ(slow->status(), qfNetObject::status_aborted);
  EXPECT_EQ(slow->errorMessage().errorValue(), 514);
  EXPECT_EQ(itsClient->errorMessage().errorValue(), 514);
  auto late = std::make_shared<TextRequest>(qfNOT_XMLCommand, "x");
  try {
    late->send(itsClient.get());
    ADD_FAILURE() << "registered on a dead connection";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 773);
  }
  EXPECT_EQ(late->status(), qfNetObject::status_aborted);
}

TEST_F(HandlerPairTest, SendingARegisteredRequestAgainThrowsAndLeavesItIntact) {
  auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, "once");
  request->send(itsClient.get());
  try {
    request->send(itsClient.get());
    ADD_FAILURE() << "a registered request was sent again";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 261);
  }
  EXPECT_EQ(request->getRefId(), 1);
  startBoth();
  ASSERT_TRUE(request->waitForCompletion(10000));
  EXPECT_TRUE(request->isSucceeded());
  EXPECT_EQ(request->itsReply, "ecno");
  // Once finished it may be sent again.
  itsClient->performRequest(request);
  EXPECT_EQ(request->itsReply, "ecno");
}

TEST_F(HandlerPairTest, ThreadedResponsesThatFinishAtOnce) {
  // The thread may end before the handler is done with the packet that started it; the
  // handler must be done with the response before the thread begins.
  itsRelease.set();
  startBoth();
  std::vector<std::shared_ptr<TextRequest>> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back(std::make_shared<TextRequest>(qfNOT_GetWSDL, std::to_string(i)));
    requests.back()->send(itsClient.get());
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(requests[i]->waitForCompletion(20000));
    EXPECT_EQ(requests[i]->itsReply, "slow " + std::to_string(i));
  }
}

// Shrinks the socket buffers of a connected endpoint, so that a few packets fill them.
struct SocketShrinker : qfIPEndpoint {
  static void shrink(qfNetEndpoint& ioEndpoint) {
    auto& endpoint = dynamic_cast<qfIPEndpoint&>(ioEndpoint);
    const int socket = (endpoint.*(&SocketShrinker::socketHandle))();
    const int size = 65536;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
  }
};

// Two handlers over a connection with small socket buffers, each answering text requests
// with the text reversed.
struct ReversingPair {
  std::unique_ptr<qfNetObjectHandler> left;
  std::unique_ptr<qfNetObjectHandler> right;

  ReversingPair() {
    EndpointPair pair = connectPair();
    SocketShrinker::shrink(*pair.client);
    SocketShrinker::shrink(*pair.server);
    left = std::make_unique<qfNetObjectHandler>(std::move(pair.client), false);
    right = std::make_unique<qfNetObjectHandler>(std::move(pair.server), false);
    for (qfNetObjectHandler* handler : {left.get(), right.get()}) {
      handler->setLoggedIn(true);
      handler->addResponseFactory(qfNOT_XMLCommand,
                                  [] { return std::make_shared<ReverseResponse>(); });
    }
  }
};

TEST(qfNetObjectHandlerTest, LargeObjectsStreamBothWaysAtOnce) {
  // Each side writes a large request while the other writes one too. A side that only
  // wrote while its peer only wrote as well would wait for good.
  ReversingPair handlers;
  qfNetObjectHandler& left = *handlers.left;
  qfNetObjectHandler& right = *handlers.right;
  std::string text(2000000, ' ');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::vector<std::shared_ptr<TextRequest>> requests;
  for (qfNetObjectHandler* handler : {&left, &right, &left, &right}) {
    requests.push_back(std::make_shared<TextRequest>(qfNOT_XMLCommand, text));
    requests.back()->send(handler);
  }
  left.start();
  right.start();
  const std::string reversed(text.rbegin(), text.rend());
  for (const auto& request : requests) {
    ASSERT_TRUE(request->waitForCompletion(60000)) << "the two sides wait for each other";
    EXPECT_TRUE(request->isSucceeded());
    EXPECT_TRUE(request->itsReply == reversed);
  }
}

// Small requests from many threads, which their threads may write themselves, mixed with
// large objects that fill the (small) socket buffers both ways: every packet arrives whole
// and in order, whoever wrote it.
TEST(qfNetObjectHandlerTest, SmallRequestsFromManyThreadsWhileLargeObjectsStream) {
  ReversingPair handlers;
  qfNetObjectHandler& left = *handlers.left;
  qfNetObjectHandler& right = *handlers.right;
  left.start();
  right.start();
  std::string large(600000, ' ');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string largeReversed(large.rbegin(), large.rend());

  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (qfNetObjectHandler* handler : {&left, &right}) {
    workers.emplace_back([&, handler] {
      for (int i = 0; i < 4; ++i) {
        auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, large);
        handler->performRequest(request);
        good += request->itsReply == largeReversed;
      }
    });
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&, handler, w] { good += reverseShortTexts(*handler, w, 150); });
  }
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(good.load(), 2 * (4 + 4 * 150));
}

// A peer without a handler: writes crafted packets and reads what the handler sends.
class RawPeer {
public:
  explicit RawPeer(std::unique_ptr<qfNetEndpoint> inEndpoint)
      : itsLayer(std::move(inEndpoint), false) {}

  void write(const qfNetObjectHeader& inHeader, const std::vector<uint8_t>& inPayload = {}) {
    std::vector<uint8_t> packet(16 + inPayload.size());
    const uint32_t size = inHeader.write(packet.data() + 5);
    std::copy(inPayload.begin(), inPayload.end(), packet.begin() + 5 + size);
    ASSERT_EQ(itsLayer.writePacket(packet.data(), size + static_cast<uint32_t>(inPayload.size())),
              0);
  }
  // Reads packets until one that is not a keep-alive arrives; false on time-out.
  bool read(qfNetObjectHeader& outHeader, std::vector<uint8_t>& outPayload, int32_t inTimeoutMs) {
    while (true) {
      uint32_t count = 0;
      if (itsLayer.readPacket(itsBuffer, count, inTimeoutMs) != 0)
        return false;
      const uint32_t size = qfNetObjectHeader::parse(itsBuffer.data() + 5, count, outHeader);
      if (size == 0)
        return false;
      outPayload.assign(itsBuffer.begin() + 5 + size, itsBuffer.begin() + 5 + count);
      if (outHeader.type != qfNOT_KeepAlive)
        return true;
    }
  }

private:
  qfNetPacketLayer itsLayer;
  std::vector<uint8_t> itsBuffer;
};

class RawPeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    EndpointPair pair = connectPair();
    itsHandler = std::make_unique<qfNetObjectHandler>(std::move(pair.client), false);
    itsPeer = std::make_unique<RawPeer>(std::move(pair.server));
  }
  std::unique_ptr<qfNetObjectHandler> itsHandler;
  std::unique_ptr<RawPeer> itsPeer;
};

TEST_F(RawPeerTest, RequestPacketsAndCancelOnTheWire) {
  itsHandler->start();
  auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, "abc");
  request->send(itsHandler.get());
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 1);
  EXPECT_EQ(header.type, qfNOT_XMLCommand);
  EXPECT_EQ(header.flags, 0x0B); // request, new, last
  EXPECT_EQ(payload, (std::vector<uint8_t>{'a', 'b', 'c', 0}));

  request->cancel();
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 1);
  EXPECT_EQ(header.flags, 0x0D); // request, cancel, last
  ASSERT_TRUE(request->waitForCompletion(5000));
  EXPECT_EQ(request->status(), qfNetObject::status_aborted);

  // A late answer and the cancel acknowledgement find no object: no reply is sent.
  qfNetObjectHeader late{1, qfNOT_XMLCommand, qfNetObjectHeader::flag_last, 0, 0};
  itsPeer->write(late, {'x', 0});
  qfNetObjectHeader acknowledge{1, qfNOT_XMLCommand, 0x0C, 0, 0};
  itsPeer->write(acknowledge);
  EXPECT_FALSE(itsPeer->read(header, payload, 200));
  EXPECT_TRUE(itsHandler->isRunning());
}

TEST_F(RawPeerTest, PeerCancelOfOurRequestAbortsIt) {
  itsHandler->start();
  auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, "abc");
  request->send(itsHandler.get());
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  itsPeer->write({header.refId, header.type, 0x0C, 0, 0});
  ASSERT_TRUE(request->waitForCompletion(5000));
  EXPECT_EQ(request->status(), qfNetObject::status_aborted);
}

// The peer ends our requests with an error value and no error block: the handler gives the
// request the standard text before it hands the request back, never afterwards, so the
// requesting thread may read and reuse it at once (as a re-sent request is).
TEST_F(RawPeerTest, AFailedRequestIsCompleteWhenItsThreadGetsItBack) {
  itsHandler->start();
  for (int round = 0; round < 50; ++round) {
    auto request = std::make_shared<TextRequest>(qfNOT_XMLCommand, "abc");
    std::thread answer([&] {
      qfNetObjectHeader header;
      std::vector<uint8_t> payload;
      ASSERT_TRUE(itsPeer->read(header, payload, 5000));
      itsPeer->write({header.refId, header.type, qfNetObjectHeader::flag_last, 772, 0});
    });
    try {
      itsHandler->performRequest(request);
      ADD_FAILURE() << "round " << round << " succeeded";
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), 772);
    }
    EXPECT_EQ(request->status(), qfNetObject::status_failed);
    EXPECT_EQ(request->errorMessage().getText(),
              "Got unexpected data while handling the request. The server and the client might "
              "be incompatible.")
        << "round " << round;
    request->reset();
    answer.join();
  }
  EXPECT_TRUE(itsHandler->isRunning());
}

TEST_F(RawPeerTest, UnknownTypeIsAnsweredWith771) {
  itsHandler->setLoggedIn(true);
  itsHandler->start();
  itsPeer->write({9, 200, 0x0B, 0, 0}, {'q', 0});
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 9);
  EXPECT_EQ(header.type, 200);
  EXPECT_EQ(header.flags, 0x08); // an answer: no request bit
  EXPECT_EQ(header.errorValue, 771);
  qfNetReader reader(payload.data(), static_cast<uint32_t>(payload.size()));
  qfErrorMessage message;
  reader.getErrorMessage(message);
  message.setErrorValue(header.errorValue);
  EXPECT_EQ(message.getText(),
            "Request of type \"200\" is not supported. The server and the client might be "
            "incompatible.");
  // A packet of an unknown peer request without the new bit is dropped silently.
  itsPeer->write({10, 200, 0x09, 0, 0});
  EXPECT_FALSE(itsPeer->read(header, payload, 200));
}

TEST_F(RawPeerTest, ConnectionErrorPacketEndsTheHandler) {
  itsHandler->start();
  auto pending = std::make_shared<TextRequest>(qfNOT_XMLCommand, "x");
  pending->send(itsHandler.get());
  qfDynamicNetWriter block;
  block.putErrorMessage(qfErrorMessage(
      0, "Unable to connect to the server \"$s\". Too many open connections.", 's', "agent"));
  itsPeer->write({0, qfNOT_ConnectionError, 0x01, 1030, 0},
                 std::vector<uint8_t>(block.data(), block.data() + block.count()));
  itsHandler->join();
  EXPECT_EQ(itsHandler->errorMessage().errorValue(), 1030);
  EXPECT_EQ(itsHandler->errorMessage().getText(),
            "Unable to connect to the server \"agent\". Too many open connections.");
  ASSERT_TRUE(pending->waitForCompletion(1000));
  EXPECT_EQ(pending->status(), qfNetObject::status_aborted);
  EXPECT_EQ(pending->errorMessage().errorValue(), 1030);
}

TEST_F(RawPeerTest, SilentPeerEndsTheHandlerWith773) {
  itsHandler->setKeepAliveInterval(50);
  itsHandler->setDeadPeerLimit(300);
  itsHandler->start();
  itsHandler->join();
  EXPECT_EQ(itsHandler->errorMessage().errorValue(), 773);
  EXPECT_EQ(itsHandler->errorMessage().getText(),
            "Unable to complete operation. Netobject handler not running.");
}

TEST_F(RawPeerTest, ReferenceIdsWrapAndSkipIdsInUse) {
  itsHandler->setKeepAliveInterval(600000);
  // Nobody reads: the requests stay registered while their packets queue up.
  std::vector<std::shared_ptr<TextRequest>> requests;
  itsHandler->setLoggedIn(true);
  std::thread drain([&] {
    qfNetObjectHeader header;
    std::vector<uint8_t> payload;
    while (itsPeer->read(header, payload, 2000)) {
    }
  });
  itsHandler->start();
  for (int i = 0; i < 65534; ++i) {
    requests.push_back(std::make_shared<TextRequest>(qfNOT_XMLCommand, ""));
    requests.back()->send(itsHandler.get());
  }
  EXPECT_EQ(requests.front()->getRefId(), 1);
  EXPECT_EQ(requests.back()->getRefId(), 65534);
  auto overflow = std::make_shared<TextRequest>(qfNOT_XMLCommand, "");
  try {
    overflow->send(itsHandler.get());
    ADD_FAILURE() << "an id was handed out twice";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 261);
  }
  EXPECT_EQ(overflow->status(), qfNetObject::status_aborted);

  requests[4]->cancel(); // frees id 5
  ASSERT_TRUE(requests[4]->waitForCompletion(10000));
  auto reuse = std::make_shared<TextRequest>(qfNOT_XMLCommand, "");
  reuse->send(itsHandler.get());
  EXPECT_EQ(reuse->getRefId(), 5);
  itsHandler->stop();
  drain.join();
  for (const auto& request : requests)
    EXPECT_TRUE(qfNetObject::isTerminal(request->status()));
}

TEST_F(RawPeerTest, AFloodOfOpenRequestsIsBounded) {
  itsHandler->setLoggedIn(true);
  itsHandler->addResponseFactory(qfNOT_XMLCommand,
                                 [] { return std::make_shared<ReverseResponse>(); });
  itsHandler->start();
  // First packets of requests whose last packet never comes: each stays open.
  const size_t limit = qfNetObjectHandler::kMaxPeerRequests;
  for (size_t id = 1; id <= limit + 1; ++id)
    itsPeer->write({static_cast<uint16_t>(id), qfNOT_XMLCommand, 0x03, 0, 0}, {'a'});
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, limit + 1);
  EXPECT_EQ(header.errorValue, 260);
  // The open ones still complete.
  itsPeer->write({1, qfNOT_XMLCommand, 0x09, 0, 0}, {'b', 0});
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 1);
  EXPECT_EQ(header.errorValue, 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'b', 'a', 0}));
}

// Takes at most 100 payload bytes.
class CappedResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_GetWSDLInstance; }
  bool needsAuthority() const override { return false; }
  uint32_t maxReceiveSize() const override { return 100; }
  int32_t readPayload(qfNetReader& ioReader) override {
    ioReader.skipRest();
    writer().putString("taken");
    return 0;
  }
};

TEST_F(RawPeerTest, AnObjectThatGrowsPastItsLimitIsRefusedWith772) {
  itsHandler->addResponseFactory(qfNOT_GetWSDLInstance,
                                 [] { return std::make_shared<CappedResponse>(); });
  itsHandler->addResponseFactory(qfNOT_Connect,
                                 [] { return std::make_shared<qfNetResConnect>(ConnectInfo{}); });
  itsHandler->start();
  struct Case {
    uint16_t type;
    std::vector<uint32_t> packets; // payload sizes; the last one carries the last flag
    uint16_t error;                // 0: answered normally
  };
  const Case cases[] = {
      {qfNOT_GetWSDLInstance, {60, 40}, 0},
      {qfNOT_GetWSDLInstance, {60, 41}, 772},
      {qfNOT_GetWSDLInstance, {101}, 772},
      // Connect needs no login: it must stay small.
      {qfNOT_Connect, {30000, 30000, 30000, 1}, 772},
  };
  uint16_t id = 1;
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.packets.size(); ++i) {
      uint8_t flags = qfNetObjectHeader::flag_request;
      if (i == 0)
        flags |= qfNetObjectHeader::flag_new;
      if (i + 1 == c.packets.size())
        flags |= qfNetObjectHeader::flag_last;
      itsPeer->write({id, c.type, flags, 0, 0}, std::vector<uint8_t>(c.packets[i], 1));
    }
    qfNetObjectHeader header;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(itsPeer->read(header, payload, 5000)) << "case " << id;
    EXPECT_EQ(header.refId, id);
    EXPECT_EQ(header.errorValue, c.error) << "case " << id;
    ++id;
  }
  EXPECT_TRUE(itsHandler->isRunning());
}

TEST_F(RawPeerTest, PacketsAfterTheLastOneAreRefusedWith772) {
  qfSingleEvent release;
  SlowResponse::theStarted = 0;
  SlowResponse::theFinishedStatus = -1;
  SlowResponse::theRelease = &release;
  itsHandler->setLoggedIn(true);
  itsHandler->addResponseFactory(qfNOT_GetWSDL, [] { return std::make_shared<SlowResponse>(); });
  itsHandler->start();
  itsPeer->write({3, qfNOT_GetWSDL, 0x0B, 0, 0}, {'a', 0});
  while (SlowResponse::theStarted == 0)
    waitOrStop(1);
  // More data, and a second "last" packet, for the request whose thread is running.
  itsPeer->write({3, qfNOT_GetWSDL, 0x01, 0, 0}, {'b', 0});
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 3);
  EXPECT_EQ(header.flags, 0x08);
  EXPECT_EQ(header.errorValue, 772);
  while (SlowResponse::theFinishedStatus == -1)
    waitOrStop(1);
  EXPECT_EQ(SlowResponse::theFinishedStatus.load(), qfNetObject::status_failed);
  // The exchange is over: a further packet for it is dropped without an answer.
  itsPeer->write({3, qfNOT_GetWSDL, 0x09, 0, 0}, {'c', 0});
  EXPECT_FALSE(itsPeer->read(header, payload, 200));
  EXPECT_EQ(SlowResponse::theStarted.load(), 1);
  EXPECT_TRUE(itsHandler->isRunning());
  itsHandler.reset(); // before the event the response waited on goes away
  SlowResponse::theRelease = nullptr;
}

TEST_F(RawPeerTest, AnErrorOnAPeerRequestIsAnswered) {
  itsHandler->setLoggedIn(true);
  itsHandler->addResponseFactory(qfNOT_XMLCommand,
                                 [] { return std::make_shared<ReverseResponse>(); });
  itsHandler->start();
  itsPeer->write({7, qfNOT_XMLCommand, 0x03, 0, 0}, {'a'});
  qfDynamicNetWriter block;
  block.putErrorMessage(qfErrorMessage(0, "The peer gave up."));
  itsPeer->write({7, qfNOT_XMLCommand, 0x09, 1234, 0},
                 std::vector<uint8_t>(block.data(), block.data() + block.count()));
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.refId, 7);
  EXPECT_EQ(header.flags, 0x08);
  EXPECT_EQ(header.errorValue, 1234);
  qfNetReader reader(payload.data(), static_cast<uint32_t>(payload.size()));
  qfErrorMessage message;
  reader.getErrorMessage(message);
  EXPECT_EQ(message.getText(), "The peer gave up.");
  // The exchange ended: its id is free for a new request.
  itsPeer->write({7, qfNOT_XMLCommand, 0x0B, 0, 0}, {'x', 'y', 0});
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(header.errorValue, 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{'y', 'x', 0}));
}

TEST_F(RawPeerTest, RefusalsOfUnsupportedTypesAreLoggedInBursts) {
  LogCapture log;
  qfNetObjectHandler::setUnsupportedLogWindow(0); // the first refusal opens a fresh window
  itsHandler->start();
  const std::string line = "is not supported. The server and the client";
  itsPeer->write({1, 200, 0x0B, 0, 0});
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  qfNetObjectHandler::setUnsupportedLogWindow(60000);
  const size_t before = log.countContaining(line);
  for (uint16_t id = 2; id <= 41; ++id)
    itsPeer->write({id, 200, 0x0B, 0, 0});
  for (uint16_t id = 2; id <= 41; ++id) {
    ASSERT_TRUE(itsPeer->read(header, payload, 5000));
    EXPECT_EQ(header.refId, id);
    EXPECT_EQ(header.errorValue, 771); // every peer still gets its answer
  }
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(log.countContaining(line), 5u);
  // The next window starts with the count of what was left out.
  qfNetObjectHandler::setUnsupportedLogWindow(0);
  itsPeer->write({42, 200, 0x0B, 0, 0});
  ASSERT_TRUE(itsPeer->read(header, payload, 5000));
  EXPECT_EQ(log.countContaining("36 more requests of types that are not supported"), 1u);
  qfNetObjectHandler::setUnsupportedLogWindow(60000);
}

TEST(qfNetObjectHandlerTest, ConnectionErrorTurnsAConnectionAway) {
  EndpointPair pair = connectPair();
  RawPeer peer(std::move(pair.client));
  qfNetObjectHandler refusing(std::move(pair.server), false);
  refusing.sendConnectionError(1030);
  EXPECT_FALSE(refusing.isConnected());
  qfNetObjectHeader header;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(peer.read(header, payload, 5000));
  EXPECT_EQ(header.refId, 0);
  EXPECT_EQ(header.type, qfNOT_ConnectionError);
  EXPECT_EQ(header.flags, 0x01);
  EXPECT_EQ(header.errorValue, 1030);
  EXPECT_TRUE(payload.empty());
}

} // namespace
