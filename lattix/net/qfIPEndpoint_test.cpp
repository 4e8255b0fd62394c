// Endpoints over real loopback sockets on ports the system picks.
#include "lattix/net/qfIPEndpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/threads/qfTimer.h"
#include "tests/support/qfTestEndpoint.h"
#include "tests/support/qfTestLog.h"

namespace {

using qftest::LogCapture;
using qftest::readSome;

const qfIPv6 kLoopback4(127, 0, 0, 1);
const qfIPv6 kLoopback6("::1");

bool ipv6LoopbackAvailable() {
  const int theSocket = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (theSocket < 0)
    return false;
  sockaddr_in6 theAddress{};
  theAddress.sin6_family = AF_INET6;
  theAddress.sin6_addr = in6addr_loopback;
  const bool theResult =
      ::bind(theSocket, reinterpret_cast<sockaddr*>(&theAddress), sizeof(theAddress)) == 0;
  ::close(theSocket);
  return theResult;
}

// A plain blocking IPv4 socket, for peers that must misbehave in ways an endpoint never does.
class RawSocket {
public:
  explicit RawSocket(int inType = SOCK_STREAM) : itsFd(::socket(AF_INET, inType, 0)) {}
  ~RawSocket() { closeNow(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool bindLoopback() {
    sockaddr_in theAddress = loopback(0);
    return ::bind(itsFd, reinterpret_cast<sockaddr*>(&theAddress), sizeof(theAddress)) == 0;
  }
  uint16_t port() const {
    sockaddr_in theAddress{};
    socklen_t theLength = sizeof(theAddress);
    ::getsockname(itsFd, reinterpret_cast<sockaddr*>(&theAddress), &theLength);
    return ntohs(theAddress.sin_port);
  }
  bool connectLoopback(uint16_t inPort) {
    sockaddr_in theAddress = loopback(inPort);
    return ::connect(itsFd, reinterpret_cast<sockaddr*>(&theAddress), sizeof(theAddress)) == 0;
  }
  // Closing with a zero linger time resets the connection instead of ending it.
  void reset() {
    linger theLinger{1, 0};
    ::setsockopt(itsFd, SOL_SOCKET, SO_LINGER, &theLinger, sizeof(theLinger));
    closeNow();
  }
  void closeNow() {
    if (itsFd >= 0)
      ::close(itsFd);
    itsFd = -1;
  }
  int fd() const { return itsFd; }

private:
  static sockaddr_in loopback(uint16_t inPort) {
    sockaddr_in theAddress{};
    theAddress.sin_family = AF_INET;
    theAddress.sin_port = htons(inPort);
    theAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return theAddress;
  }
  int itsFd;
};

// A listener on 127.0.0.1 and one connection to it, seen from both sides.
struct ConnectedPair {
  qfTCPEndpoint listener{nullptr, 5000};
  qfTCPEndpoint client{nullptr, 5000};
  std::unique_ptr<qfNetEndpoint> server;

  void open() {
    ASSERT_EQ(0, listener.startListen(0, kLoopback4));
    ASSERT_EQ(0, client.connect(kLoopback4, listener.localPort()));
    server = listener.accept();
    ASSERT_NE(nullptr, server);
  }
};

size_t openFileCount() {
  size_t theCount = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++theCount;
  return theCount;
}

TEST(qfIPEndpointTest, ConnectAcceptAndTransfer) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(thePair.listener.isListening());
  EXPECT_TRUE(thePair.listener.isListeningIPv4());
  EXPECT_FALSE(thePair.listener.isListeningIPv6());
  EXPECT_NE(0, thePair.listener.localPort());
  EXPECT_TRUE(thePair.client.isConnected());
  EXPECT_EQ(kLoopback4, thePair.client.peerAddress());
  EXPECT_EQ(thePair.listener.localPort(), thePair.client.peerPort());
  EXPECT_EQ(kLoopback4, thePair.server->peerAddress());
  EXPECT_EQ(thePair.client.localPort(), thePair.server->peerPort());
  qfIPv6 theLocal;
  uint16_t theLocalPort = 0;
  thePair.server->getLocalAddress(theLocal, theLocalPort);
  EXPECT_EQ(kLoopback4, theLocal);
  EXPECT_EQ(thePair.listener.localPort(), theLocalPort);
  // The accepted endpoint is of the listener's class and carries its settings.
  EXPECT_NE(nullptr, dynamic_cast<qfTCPEndpoint*>(thePair.server.get()));
  EXPECT_EQ(5000, thePair.server->timeout());

  EXPECT_EQ(0, thePair.client.write("hello", 5));
  EXPECT_EQ(0, thePair.client.flush());
  char theData[5];
  EXPECT_EQ(0, thePair.server->read(theData, sizeof(theData)));
  EXPECT_EQ("hello", std::string(theData, 5));
  EXPECT_EQ(0, thePair.server->write("back", 4));
  EXPECT_EQ(0, thePair.server->flush());
  EXPECT_EQ(0, thePair.client.read(theData, 4));
  EXPECT_EQ("back", std::string(theData, 4));
  EXPECT_EQ(5u, thePair.client.bytesWritten());
  EXPECT_EQ(4u, thePair.client.bytesRead());

  // Close sends what is still buffered before ending the connection.
  EXPECT_EQ(0, thePair.client.write("bye", 3));
  thePair.client.close();
  EXPECT_FALSE(thePair.client.isOpen());
  EXPECT_EQ(0, thePair.server->read(theData, 3));
  EXPECT_EQ("bye", std::string(theData, 3));
  EXPECT_EQ(qfErr_connectionClosed, thePair.server->read(theData, 1));
}

TEST(qfIPEndpointTest, ReadWithTimeOutZeroServesOnlyWhatIsThere) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(0, thePair.server->write("0123456789", 10));
  ASSERT_EQ(0, thePair.server->flush());

  char theData[6];
  ASSERT_EQ(0, thePair.client.read(theData, 4)); // waits for the data, buffers all of it
  EXPECT_EQ("0123", std::string(theData, 4));
  thePair.client.setTimeout(0);
  EXPECT_EQ(0, thePair.client.read(theData, 6));
  EXPECT_EQ("456789", std::string(theData, 6));
  EXPECT_EQ(qfErr_timeout, thePair.client.read(theData, 1));
  EXPECT_EQ(10u, thePair.client.bytesRead());
  // Nothing there and the wait event set: the event is what ended the read.
  qfSingleEvent theStop;
  theStop.set();
  thePair.client.setWaitEvent(&theStop);
  EXPECT_EQ(qfErr_waitInterrupted, thePair.client.read(theData, 1));

  // The socket was emptied: a read with time to wait still gets what comes later.
  thePair.client.setWaitEvent(nullptr);
  thePair.client.setTimeout(5000);
  std::thread theWriter([&thePair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(0, thePair.server->write("ab", 2));
    ASSERT_EQ(0, thePair.server->flush());
  });
  EXPECT_EQ(0, thePair.client.read(theData, 2));
  theWriter.join();
  EXPECT_EQ("ab", std::string(theData, 2));

  // Emptied again, then data arrives while the wait event is set: the data is still read,
  // and only a read that finds nothing ends with the event.
  ASSERT_EQ(0, thePair.server->write("c", 1));
  ASSERT_EQ(0, thePair.server->flush());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  thePair.client.setWaitEvent(&theStop);
  EXPECT_EQ(0, thePair.client.read(theData, 1));
  EXPECT_EQ('c', theData[0]);
  EXPECT_EQ(qfErr_waitInterrupted, thePair.client.read(theData, 1));
}

TEST(qfIPEndpointTest, LargeWriteFlushesBufferedBytesFirst) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());
  thePair.client.setBufferSize(100);
  thePair.server->setTimeout(0);

  const std::string theSmall(10, 's');
  const std::string theLarge(60, 'L');
  ASSERT_EQ(0, thePair.client.write(theSmall.data(), theSmall.size()));
  uint16_t theResult = 0;
  readSome(*thePair.server, 1, theResult);
  EXPECT_EQ(qfErr_timeout, theResult); // still buffered on the client

  ASSERT_EQ(0, thePair.client.write(theLarge.data(), theLarge.size()));
  EXPECT_EQ(0u, thePair.client.bufferedWriteBytes());
  thePair.server->setTimeout(5000);
  std::string theData(70, '\0');
  ASSERT_EQ(0, thePair.server->read(theData.data(), theData.size()));
  EXPECT_EQ(theSmall + theLarge, theData);
  EXPECT_EQ(70u, thePair.client.bytesWritten());
}

TEST(qfIPEndpointTest, WaitEventEndsBlockedReadAndTimeOutEndsIdleRead) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());

  // The wait event may be a multi-event; any member ends the wait.
  qfSingleEvent theStop;
  qfSingleEvent theWakeUp;
  qfMultiEvent theEvents({&theWakeUp, &theStop});
  thePair.client.setWaitEvent(&theEvents);
  thePair.client.setTimeout(qfNetEndpoint::kNoTimeout);
  std::thread theSetter([&theStop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    theStop.set();
  });
  char theByte;
  EXPECT_EQ(qfErr_waitInterrupted, thePair.client.read(&theByte, 1));
  theSetter.join();
  // Still set: every further wait ends at once; data already there is still read.
  EXPECT_EQ(qfErr_waitInterrupted, thePair.client.read(&theByte, 1));
  ASSERT_EQ(0, thePair.server->write("x", 1));
  ASSERT_EQ(0, thePair.server->flush());
  theStop.reset();
  EXPECT_EQ(0, thePair.client.read(&theByte, 1));
  EXPECT_EQ('x', theByte);

  thePair.client.setTimeout(100);
  const qfTimer theTimer;
  EXPECT_EQ(qfErr_timeout, thePair.client.read(&theByte, 1));
  EXPECT_GE(theTimer.elapsed(), 95u);

  // An exact read whose second half never comes runs out of time as a whole.
  ASSERT_EQ(0, thePair.server->write("ab", 2));
  ASSERT_EQ(0, thePair.server->flush());
  char theData[4];
  EXPECT_EQ(qfErr_timeout, thePair.client.read(theData, sizeof(theData)));
  EXPECT_EQ(100, thePair.client.timeout());
}

// Reading and writing keep their own wait events and time-outs, so that one thread may
// wait to read while another writes; and a write is known to leave at once only while
// nothing sent before is still queued.
TEST(qfIPEndpointTest, ReadAndWriteSidesWaitIndependently) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(thePair.client.canWriteAtOnce(100));
  EXPECT_FALSE(thePair.client.canWriteAtOnce(qfIPEndpoint::kAtOnceLimit + 1));
  EXPECT_FALSE(thePair.listener.canWriteAtOnce(1));

  // A set read wait event ends reads, not writes.
  qfSingleEvent theReadStop;
  theReadStop.set();
  thePair.client.setReadWaitEvent(&theReadStop);
  char theByte;
  EXPECT_EQ(qfErr_waitInterrupted, thePair.client.read(&theByte, 1));
  EXPECT_EQ(0, thePair.client.write("x", 1));
  EXPECT_EQ(0, thePair.client.flush());
  thePair.client.setReadWaitEvent(nullptr);

  // The peer never reads: writes fill the connection until the write time-out, while the
  // read time-out stays as it was; then the queue is not empty.
  thePair.client.setTimeout(qfNetEndpoint::kNoTimeout);
  thePair.client.setWriteTimeout(100);
  const std::string theChunk(65536, 'y');
  uint16_t theResult = 0;
  for (int i = 0; i < 4096 && theResult == 0; ++i)
    theResult = thePair.client.rawWrite(theChunk.data(), theChunk.size());
  EXPECT_EQ(qfErr_timeout, theResult);
  EXPECT_EQ(qfNetEndpoint::kNoTimeout, thePair.client.timeout());
  EXPECT_FALSE(thePair.client.canWriteAtOnce(1));
}

TEST(qfIPEndpointTest, AcceptEndsOnWaitEventAndTimeOut) {
  qfSingleEvent theStop;
  qfTCPEndpoint theListener(&theStop);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback4));
  std::thread theSetter([&theStop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    theStop.set();
  });
  EXPECT_EQ(nullptr, theListener.accept());
  theSetter.join();

  theStop.reset();
  theListener.setTimeout(50);
  EXPECT_EQ(nullptr, theListener.accept());

  qfTCPEndpoint theUnopened;
  EXPECT_EQ(nullptr, theUnopened.accept());
}

// A burst of connections completes its handshakes while nobody accepts yet: the kernel
// queues them all. With a small backlog the connects beyond it would stay pending (their
// SYNs dropped) until the accept loop made room.
TEST(qfIPEndpointTest, BurstOfConnectsIsQueuedBeforeAnyAccept) {
  qfTCPEndpoint listener(nullptr, 5000);
  ASSERT_EQ(0, listener.startListen(0, kLoopback4));
  constexpr int kBurst = 64;
  std::vector<int> sockets;
  for (int i = 0; i < kBurst; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(socket, 0);
    sockets.push_back(socket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.localPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
  }
  // Every connect finishes; the limit only keeps a failure from hanging the test.
  int connected = 0;
  const qfTimer timer;
  std::vector<bool> done(kBurst, false);
  while (connected < kBurst && timer.elapsed() < 5000) {
    std::vector<pollfd> polls;
    std::vector<int> index;
    for (int i = 0; i < kBurst; ++i) {
      if (!done[i]) {
        polls.push_back(pollfd{sockets[i], POLLOUT, 0});
        index.push_back(i);
      }
    }
    ASSERT_GE(::poll(polls.data(), polls.size(), 100), 0);
    for (size_t j = 0; j < polls.size(); ++j) {
      if (polls[j].revents == 0)
        continue;
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(polls[j].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      EXPECT_EQ(0, error);
      done[index[j]] = true;
      ++connected;
    }
  }
  EXPECT_EQ(kBurst, connected);
  // And each of them is then accepted.
  for (int i = 0; i < kBurst; ++i)
    EXPECT_NE(nullptr, listener.accept());
  for (int socket : sockets)
    ::close(socket);
}

TEST(qfIPEndpointTest, DualStackListenerAcceptsBothFamiliesOnOnePort) {
  qfTCPEndpoint theListener(nullptr, 5000);
  ASSERT_EQ(0, theListener.startListen(0, qfIPv6()));
  ASSERT_TRUE(theListener.isListeningIPv4());
  const uint16_t thePort = theListener.localPort();
  ASSERT_NE(0, thePort);

  qfTCPEndpoint theClient4(nullptr, 5000);
  ASSERT_EQ(0, theClient4.connect(kLoopback4, thePort));
  auto theServer4 = theListener.accept();
  ASSERT_NE(nullptr, theServer4);
  EXPECT_TRUE(theServer4->peerAddress().isIPv4());

  if (!ipv6LoopbackAvailable() || !theListener.isListeningIPv6())
    GTEST_SKIP() << "::1 is not available on this machine";
  qfTCPEndpoint theClient6(nullptr, 5000);
  ASSERT_EQ(0, theClient6.connect(kLoopback6, thePort));
  auto theServer6 = theListener.accept();
  ASSERT_NE(nullptr, theServer6);
  EXPECT_EQ(kLoopback6, theServer6->peerAddress());
  EXPECT_EQ("[::1]", theServer6->peerAddress().toTextWithPort(1).substr(0, 5));

  // Both pending at once: each accept serves one of them.
  qfTCPEndpoint theSecond4(nullptr, 5000);
  qfTCPEndpoint theSecond6(nullptr, 5000);
  ASSERT_EQ(0, theSecond4.connect(kLoopback4, thePort));
  ASSERT_EQ(0, theSecond6.connect(kLoopback6, thePort));
  std::set<bool> theFamilies;
  for (int i = 0; i < 2; ++i) {
    auto theServer = theListener.accept();
    ASSERT_NE(nullptr, theServer);
    theFamilies.insert(theServer->peerAddress().isIPv4());
  }
  EXPECT_EQ(2u, theFamilies.size());
}

TEST(qfIPEndpointTest, ForcedFamilyRestrictsListenAndConnect) {
  qfTCPEndpoint theListener(nullptr, 5000);
  theListener.setAddressFamily(qfIPEndpoint::kFamilyIPv4);
  ASSERT_EQ(0, theListener.startListen(0, qfIPv6()));
  EXPECT_TRUE(theListener.isListeningIPv4());
  EXPECT_FALSE(theListener.isListeningIPv6());

  qfTCPEndpoint theClient(nullptr, 5000);
  theClient.setAddressFamily(qfIPEndpoint::kFamilyIPv6);
  EXPECT_EQ(qfErr_protocol, theClient.connect(kLoopback4, theListener.localPort()));
  EXPECT_FALSE(theClient.isOpen());
  theClient.setAddressFamily(qfIPEndpoint::kFamilyIPv4);
  EXPECT_EQ(0, theClient.connect(kLoopback4, theListener.localPort()));

  // A second listener cannot take the same port and address.
  qfTCPEndpoint theSecond;
  EXPECT_EQ(qfErr_socket, theSecond.startListen(theListener.localPort(), kLoopback4));
  EXPECT_FALSE(theSecond.isOpen());
}

TEST(qfIPEndpointTest, ConnectFailures) {
  LogCapture theLog;
  RawSocket theBound; // bound, not listening: connections are refused
  ASSERT_TRUE(theBound.bindLoopback());
  qfTCPEndpoint theClient(nullptr, 5000);
  EXPECT_EQ(qfErr_protocol, theClient.connect(kLoopback4, theBound.port()));
  EXPECT_EQ(ECONNREFUSED, theClient.lastError());
  EXPECT_FALSE(theClient.isOpen());
  EXPECT_TRUE(theLog.contains("qfIPEndpoint::connect: unable to connect to host 127.0.0.1 port " +
                              std::to_string(theBound.port())));
  EXPECT_EQ(qfErr_protocol, theClient.connect(qfIPv6(0, 0, 0, 0), theBound.port()));
  EXPECT_EQ(qfErr_protocol, theClient.connect(qfIPv6(), theBound.port()));

  // Operations on an endpoint that is not open.
  char theByte = 0;
  size_t theCount = 1;
  EXPECT_EQ(qfErr_protocol, theClient.rawRead(&theByte, theCount));
  EXPECT_EQ(qfErr_protocol, theClient.rawWrite(&theByte, 1));
  int theTTL = 0;
  EXPECT_EQ(qfErr_protocol, theClient.setTTL(5));
  EXPECT_EQ(qfErr_protocol, theClient.getTTL(theTTL));
  EXPECT_EQ(qfErr_notSupported, theClient.startListen("/tmp/.qfxmlint"));
}

TEST(qfIPEndpointTest, PeerThatVanishesOrResets) {
  LogCapture theLog;
  qfTCPEndpoint theListener(nullptr, 5000);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback4));
  char theByte;

  {
    // Connects and leaves before the connection is accepted.
    RawSocket thePeer;
    ASSERT_TRUE(thePeer.connectLoopback(theListener.localPort()));
    thePeer.closeNow();
    auto theServer = theListener.accept();
    ASSERT_NE(nullptr, theServer);
    EXPECT_EQ(qfErr_connectionClosed, theServer->read(&theByte, 1));
    EXPECT_TRUE(theLog.contains("connection disconnected"));
  }
  {
    // Resets an accepted connection: reads and writes both report a broken connection.
    RawSocket thePeer;
    ASSERT_TRUE(thePeer.connectLoopback(theListener.localPort()));
    auto theServer = theListener.accept();
    ASSERT_NE(nullptr, theServer);
    thePeer.reset();
    EXPECT_EQ(qfErr_connectionClosed, theServer->read(&theByte, 1));
    uint16_t theResult = 0;
    const std::string theData(1000, 'w');
    for (int i = 0; i < 100 && theResult == 0; ++i)
      theResult = theServer->rawWrite(theData.data(), theData.size());
    EXPECT_EQ(qfErr_connectionClosed, theResult);
    EXPECT_TRUE(theLog.contains("failed writing"));
  }
}

TEST(qfIPEndpointTest, HopLimit) {
  ConnectedPair thePair;
  thePair.open();
  ASSERT_FALSE(HasFatalFailure());
  int theTTL = 0;
  EXPECT_EQ(0, thePair.client.setTTL(17));
  EXPECT_EQ(0, thePair.client.getTTL(theTTL));
  EXPECT_EQ(17, theTTL);
  EXPECT_EQ(0, thePair.listener.setTTL(33));
  EXPECT_EQ(0, thePair.listener.getTTL(theTTL));
  EXPECT_EQ(33, theTTL);
  EXPECT_EQ(qfErr_socket, thePair.client.setTTL(-5));
}

TEST(qfIPEndpointTest, DatagramEndpoint) {
  RawSocket thePeer(SOCK_DGRAM);
  ASSERT_TRUE(thePeer.bindLoopback());
  qfIPEndpoint theEndpoint(qfNetEndpoint::sock_datagram, nullptr, 5000);
  theEndpoint.setBufferSize(0);
  EXPECT_EQ(qfErr_notSupported, theEndpoint.startListen(0, kLoopback4));
  ASSERT_EQ(0, theEndpoint.connect(kLoopback4, thePeer.port()));

  uint16_t theResult = 0;
  readSome(theEndpoint, 10, theResult);
  EXPECT_EQ(qfErr_nothingToRead, theResult); // has not sent yet

  ASSERT_EQ(0, theEndpoint.write("ping", 4));
  char theData[16];
  sockaddr_in theFrom{};
  socklen_t theLength = sizeof(theFrom);
  ASSERT_EQ(4, ::recvfrom(thePeer.fd(), theData, sizeof(theData), 0,
                          reinterpret_cast<sockaddr*>(&theFrom), &theLength));
  EXPECT_EQ("ping", std::string(theData, 4));
  EXPECT_EQ(theEndpoint.localPort(), ntohs(theFrom.sin_port));
  ASSERT_EQ(4,
            ::sendto(thePeer.fd(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&theFrom), theLength));
  EXPECT_EQ("pong", readSome(theEndpoint, 10, theResult));
  EXPECT_EQ(0, theResult);
  EXPECT_EQ(kLoopback4, theEndpoint.peerAddress());
  EXPECT_EQ(thePeer.port(), theEndpoint.peerPort());

  // Datagrams go wherever the peer address points; stream endpoints refuse to change it.
  RawSocket theOther(SOCK_DGRAM);
  ASSERT_TRUE(theOther.bindLoopback());
  EXPECT_TRUE(theEndpoint.setPeerAddress(kLoopback4, theOther.port()));
  ASSERT_EQ(0, theEndpoint.write("two", 3));
  EXPECT_EQ(3, ::recv(theOther.fd(), theData, sizeof(theData), 0));
  qfTCPEndpoint theStream;
  EXPECT_FALSE(theStream.setPeerAddress(kLoopback4, 1));
}

TEST(qfIPEndpointTest, ResolvesLocalhost) {
  const std::vector<qfIPv6> theAddresses = qfIPEndpoint::getAddressInfo("localhost");
  ASSERT_FALSE(theAddresses.empty());
  for (const qfIPv6& address : theAddresses)
    EXPECT_TRUE(address == kLoopback4 || address == kLoopback6) << address.toText();
  qfSingleEvent theCancel;
  EXPECT_EQ(theAddresses, qfIPEndpoint::resolveCancellable("localhost", 0, theCancel));
  for (const qfIPv6& address : qfIPEndpoint::getAddressInfo("localhost", qfIPEndpoint::kFamilyIPv4))
    EXPECT_TRUE(address.isIPv4());

  try {
    qfIPEndpoint::getAddressInfo("");
    ADD_FAILURE() << "an empty name must not resolve";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_protocol, e.errorValue());
    EXPECT_EQ("qfIPEndpoint::getAddressInfo: No hostname provided.", std::string(e.what()));
  }

  // Connect by name: the lookup thread resolves, the addresses are tried in order.
  qfTCPEndpoint theListener(nullptr, 5000);
  ASSERT_EQ(0, theListener.startListen(0, qfIPv6()));
  qfTCPEndpoint theClient(nullptr, 5000);
  ASSERT_EQ(0, theClient.connect(std::string("localhost"), theListener.localPort()));
  EXPECT_TRUE(theClient.peerAddress() == kLoopback4 || theClient.peerAddress() == kLoopback6);
  EXPECT_NE(nullptr, theListener.accept());
  // An address text does not go through the resolver.
  qfTCPEndpoint theDirect(nullptr, 5000);
  theDirect.setResolver([](const std::string&, int32_t, qfEvent&) -> std::vector<qfIPv6> {
    throw qfException(qfErr_internal, "resolver used");
  });
  EXPECT_EQ(0, theDirect.connect(std::string("127.0.0.1"), theListener.localPort()));
}

TEST(qfIPEndpointTest, ConnectByNameOutcomes) {
  LogCapture theLog;
  qfTCPEndpoint theListener(nullptr, 5000);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback4));
  const uint16_t thePort = theListener.localPort();
  const auto fixed = [](std::vector<qfIPv6> inAddresses) {
    return [inAddresses](const std::string&, int32_t, qfEvent&) { return inAddresses; };
  };

  qfTCPEndpoint theClient(nullptr, 5000);
  theClient.setResolver(fixed({}));
  EXPECT_EQ(qfErr_resolve, theClient.connect(std::string("nowhere.test"), thePort));
  EXPECT_TRUE(theLog.contains("qfIPEndpoint::Failed to resolve address for \"nowhere.test\""));
  theClient.setResolver(fixed({qfIPv6(0, 0, 0, 0)}));
  EXPECT_EQ(qfErr_protocol, theClient.connect(std::string("zero.test"), thePort));
  // Unusable addresses are skipped until one connects.
  theClient.setResolver(fixed({qfIPv6(0, 0, 0, 0), qfIPv6(), kLoopback4}));
  EXPECT_EQ(0, theClient.connect(std::string("mixed.test"), thePort));
  EXPECT_EQ(kLoopback4, theClient.peerAddress());
  theClient.close();

  // A failing query is raised with its own error.
  theClient.setResolver([](const std::string&, int32_t, qfEvent&) -> std::vector<qfIPv6> {
    throw qfException(qfErr_resolve, "no such name");
  });
  try {
    theClient.connect(std::string("broken.test"), thePort);
    ADD_FAILURE() << "the resolver's error must be raised";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_resolve, e.errorValue());
  }
  EXPECT_TRUE(theLog.contains("no such name"));
  EXPECT_FALSE(theClient.isOpen());
}

TEST(qfIPEndpointTest, LookupIsStoppedOnTimeOutAndOnWaitEvent) {
  // A resolver that only ends when it is cancelled.
  std::atomic<int> theCancelled{0};
  const qfResolver theHanging = [&theCancelled](const std::string&, int32_t, qfEvent& inCancel) {
    inCancel.wait(kInfinite);
    ++theCancelled;
    return std::vector<qfIPv6>{kLoopback4};
  };

  LogCapture theLog;
  qfTCPEndpoint theClient(nullptr, 100);
  theClient.setResolver(theHanging);
  const qfTimer theTimer;
  EXPECT_EQ(qfErr_timeout, theClient.connect(std::string("slow.test"), 1));
  EXPECT_GE(theTimer.elapsed(), 95u);
  EXPECT_EQ(1, theCancelled.load()); // the lookup thread was stopped, not left behind
  EXPECT_TRUE(theLog.contains(
      "qfIPEndpoint::Resolver did not complete when resolving address for \"slow.test\""));

  qfSingleEvent theStop;
  theClient.setWaitEvent(&theStop);
  theClient.setTimeout(qfNetEndpoint::kNoTimeout);
  std::thread theSetter([&theStop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    theStop.set();
  });
  EXPECT_EQ(qfErr_waitInterrupted, theClient.connect(std::string("slow.test"), 1));
  theSetter.join();
  EXPECT_EQ(2, theCancelled.load());
  EXPECT_FALSE(theClient.isOpen());

  // The default resolver gives up at once when cancelled.
  qfSingleEvent theCancel;
  theCancel.set();
  EXPECT_TRUE(qfIPEndpoint::resolveCancellable("localhost", 0, theCancel).empty());
}

TEST(qfIPEndpointTest, ASocketIsClosedWhenTheWaitForItsConnectCannotBeMade) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens files of its own while it checks a call; with the process
  // out of descriptors those checks fail. The default build runs this test.
  GTEST_SKIP() << "needs a build without the sanitizer runtime";
#endif
  qfThread::currentThread();
  qfSingleEvent theStop;
  qfTCPEndpoint theListener(&theStop, 5000);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback4));
  qfSingleEvent theWait; // its descriptor is made when the connect first waits
  qfTCPEndpoint theClient(&theWait, 5000);

  // Every free descriptor number below the highest in use is taken, so that the socket gets
  // the last number the limit allows and the wait event's descriptor finds none.
  int theHighest = -1;
  for (const auto& theEntry : std::filesystem::directory_iterator("/proc/self/fd"))
    theHighest = std::max(theHighest, std::stoi(theEntry.path().filename().string()));
  std::vector<int> theFillers;
  for (int theFd; (theFd = ::eventfd(0, EFD_CLOEXEC)) >= 0;) {
    if (theFd > theHighest) {
      ::close(theFd);
      break;
    }
    theFillers.push_back(theFd);
  }
  const size_t theBefore = openFileCount();
  rlimit theSaved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &theSaved));
  rlimit theLow = theSaved;
  theLow.rlim_cur = static_cast<rlim_t>(theHighest) + 2;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &theLow));
  int32_t theError = 0;
  try {
    theClient.connect(kLoopback4, theListener.localPort());
  } catch (const qfException& theException) {
    theError = theException.errorValue();
  }
  const size_t theAfter = openFileCount();
  ::setrlimit(RLIMIT_NOFILE, &theSaved);
  for (const int theFd : theFillers)
    ::close(theFd);
  EXPECT_EQ(theError, qfErr_resFull) << "the wait needed a descriptor the limit refused";
  EXPECT_FALSE(theClient.isOpen());
  EXPECT_EQ(theAfter, theBefore) << "the socket of the failed connect is closed";
}

TEST(qfIPEndpointTest, NoDescriptorIsLeaked) {
  // The main thread object (made on first use) owns the eventfds of its two events for the
  // life of the process: make it before counting.
  qfThread::currentThread();
  const size_t theBefore = openFileCount();
  {
    qfSingleEvent theStop;
    qfTCPEndpoint theListener(&theStop, 5000);
    ASSERT_EQ(0, theListener.startListen(0, qfIPv6()));
    std::vector<std::unique_ptr<qfNetEndpoint>> theAccepted;
    for (int i = 0; i < 3; ++i) {
      qfTCPEndpoint theClient(nullptr, 5000);
      ASSERT_EQ(0, theClient.connect(std::string("localhost"), theListener.localPort()));
      ASSERT_EQ(0, theClient.write("data", 4));
      auto theServer = theListener.accept();
      ASSERT_NE(nullptr, theServer);
      theAccepted.push_back(std::move(theServer));
    }
    RawSocket theRefusing;
    ASSERT_TRUE(theRefusing.bindLoopback());
    qfTCPEndpoint theFailing(nullptr, 5000);
    EXPECT_NE(0, theFailing.connect(kLoopback4, theRefusing.port()));
    theAccepted.front()->close();
    theStop.set();
    EXPECT_EQ(nullptr, theListener.accept());
  }
  // A finished lookup's helper thread may release its event a moment after connect returns.
  size_t theAfter = openFileCount();
  for (int i = 0; i < 100 && theAfter != theBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    theAfter = openFileCount();
  }
  EXPECT_EQ(theBefore, theAfter);
}

} // namespace
