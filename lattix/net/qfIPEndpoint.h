// qfIPEndpoint: qfNetEndpoint over IPv4 and IPv6 sockets. It resolves names, connects
// (to an address, or to a name resolved on a qfConnectLookupThread), listens on every
// local address that matches (IPv4 and IPv6 as two sockets on one port), accepts, reads,
// writes and sets the hop limit.
//
// Sockets are non-blocking; every blocking step is one poll() on the socket(s) together with
// the wait event's eventfds, so a set wait event ends any wait at once with 257. Stream
// connections send without delay (TCP_NODELAY): what a flush hands over leaves at once.
//
// Address families are given in the system's own numbering (kFamilyAny 0, kFamilyIPv4 2,
// kFamilyIPv6 23). A forced family restricts connect, listen and accept to that family.
//
// Extending (qfTCPEndpoint and the secure endpoint built on it):
// - rawRead / rawWrite may be overridden to transform the byte stream (for example to
//   encrypt it). An override calls the base operation for the socket I/O; the byte counters
//   count what crosses the socket. Every byte passes through rawRead exactly once and in
//   stream order, but bytes read ahead sit in the read buffer: a class that changes the
//   transformation mid-stream (a handshake in clear, then encryption) keeps the buffer size
//   at 0 until the change and sets it (setBufferSize) afterwards.
// - connect (address) may be overridden to add a handshake after the base connect; connect
//   (host name) calls it for each resolved address, so the handshake runs there too. A
//   failed handshake closes the endpoint so that the next address can be tried.
// - accept may be overridden to add a handshake on the endpoint the base accept returns;
//   createEndpointForAccept returns an endpoint of the derived class (copySettingsTo gives
//   it this listener's wait event, time-out, family and buffer size).
// - The destructor of a class that overrides rawWrite calls close() itself, so that what is
//   still buffered is sent through its own rawWrite; this class's destructor closes what is
//   left with the base operations.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lattix/net/qfNetEndpoint.h"
#include "lattix/threads/qfThread.h"

// Resolves a host name to its addresses (IPv4 and IPv6, in the resolver's order), restricted
// to a family when one is given. Returns soon after inCancel is set (the result is then
// unused). Throws qfException 515 for an empty name and 518 when the query fails.
using qfResolver = std::function<std::vector<qfIPv6>(const std::string& inHostName,
                                                     int32_t inAddressFamily, qfEvent& inCancel)>;

struct addrinfo;

class qfIPEndpoint : public qfNetEndpoint {
public:
  static constexpr int32_t kFamilyAny = 0;
  static constexpr int32_t kFamilyIPv4 = 2;
  static constexpr int32_t kFamilyIPv6 = 23;
  // The system's largest backlog: a burst of connections waits in the kernel's queue until
  // the accept loop takes it, instead of having its connects dropped and retried a second
  // later.
  static constexpr int kListenBacklog = SOMAXCONN;

  qfIPEndpoint(SocketType inSocketType, qfEvent* inWaitEvent = nullptr,
               int32_t inTimeout = kNoTimeout);
  ~qfIPEndpoint() override;

  uint16_t connect(const qfIPv6& inAddress, uint16_t inPort) override;
  // An address text is connected directly. A name is resolved on a qfConnectLookupThread
  // while this thread waits for it, for the wait event and for at most the time-out (258;
  // 257 when the wait event is set; 518 when the name has no address); the addresses are
  // then tried in order. A failing query is logged and thrown as its qfException (515, 518).
  uint16_t connect(const std::string& inHostName, uint16_t inPort) override;
  uint16_t startListen(uint16_t inPort, const qfIPv6& inLocalAddress) override;
  using qfNetEndpoint::startListen;
  std::unique_ptr<qfNetEndpoint> accept() override;
  // Flushes, shuts down sending and closes the connection and every listening socket.
  void close() override;
  // Datagram endpoints only: the address and port datagrams are sent to.
  bool setPeerAddress(const qfIPv6& inAddress, uint16_t inPort) override;
  void getLocalAddress(qfIPv6& outAddress, uint16_t& outPort) override;
  bool isOpen() const override { return itsSocket >= 0 || !itsListenSockets.empty(); }
  // A qfIPEndpoint of the same socket type, configured like this one.
  std::unique_ptr<qfNetEndpoint> createEndpointForAccept() const override;
  uint16_t rawWrite(const void* inBuffer, size_t inCount) override;
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override;
  // A stream socket whose send queue is empty (every byte sent has been acknowledged), for
  // at most kAtOnceLimit bytes with what is buffered: less than the smallest send buffer
  // the kernel gives a socket.
  bool canWriteAtOnce(size_t inCount) const override;
  static constexpr size_t kAtOnceLimit = 4096;
  // The unicast hop limit (IPv4 time-to-live, IPv6 hop limit) of the connection, or of every
  // listening socket (accepted connections inherit it). 515 when not open, 516 on failure.
  virtual uint16_t setTTL(int inTTL);
  virtual uint16_t getTTL(int& outTTL);

  // The forced family: kFamilyAny, kFamilyIPv4 or kFamilyIPv6.
  void setAddressFamily(int32_t inFamily) { itsAddressFamily = inFamily; }
  int32_t addressFamily() const { return itsAddressFamily; }
  bool isConnected() const { return itsSocket >= 0; }
  bool isListening() const { return !itsListenSockets.empty(); }
  bool isListeningIPv4() const;
  bool isListeningIPv6() const;
  // The last system error (errno value) and its text; clearLastError forgets it (an accept
  // loop clears it before each accept to tell why that one failed).
  int lastError() const { return itsLastError; }
  void clearLastError() {
    itsLastError = 0;
    itsLastErrorText.clear();
  }
  const std::string& lastErrorText() const { return itsLastErrorText; }

  // The resolver a connect by name uses (default: resolveCancellable).
  void setResolver(qfResolver inResolver) { itsResolver = std::move(inResolver); }

  // Resolves a host name (stream query), restricted to a family unless kFamilyAny. Throws
  // qfException 515 "qfIPEndpoint::getAddressInfo: No hostname provided" for an empty
  // name and 518 when the query fails.
  static std::vector<qfIPv6> getAddressInfo(const std::string& inHostName,
                                            int32_t inAddressFamily = kFamilyAny);
  // The same query, abandoned when inCancel is set (an empty list is returned then; the
  // query finishes in the background and its result is dropped).
  static std::vector<qfIPv6> resolveCancellable(const std::string& inHostName,
                                                int32_t inAddressFamily, qfEvent& inCancel);

protected:
  // Gives inEndpoint this endpoint's wait event, time-out, forced family and buffer size.
  void copySettingsTo(qfIPEndpoint& outEndpoint) const;
  // What one wait needs besides its arguments: scratch kept for its capacity, and the
  // results. Reading (with connects and accepts) and writing each have one, so that one
  // thread may wait to read while another waits to write.
  struct WaitState {
    std::vector<int> eventFds;
    std::vector<pollfd> polls;
    std::vector<short> socketEvents; // poll results of the last wait, per socket
    short eventUnion = 0;
  };

  // Waits until one of inSocketVec reports one of inEvents (poll events), within inTimeout
  // milliseconds (-1: no limit), or the wait event is set (the write wait event when
  // inWriting). 0 when a socket is ready, 257 wait event, 258 time-out, 514 connection
  // closed, 516 socket error. The events of each socket are left in socketEvents() (for a
  // read wait) or in the write side's state. The wait allocates nothing once the endpoint
  // has waited before.
  uint16_t waitOnSockets(std::span<const int> inSocketVec, short inEvents, int32_t inTimeout,
                         bool inWriting = false);
  const std::vector<short>& socketEvents() const { return itsReadWait.socketEvents; }
  int socketHandle() const { return itsSocket; }

private:
  // Records errno (or another system error) with its text.
  void setLastError(int inError);
  // A non-blocking socket for one getaddrinfo result, or -1: for a family that is not IP or
  // not the forced one (nothing logged), or when the system refuses (logged for inCaller).
  int openSocket(const addrinfo& inInfo, const char* inCaller);
  // Makes this endpoint the owner of an accepted socket.
  void adoptSocket(int inSocket, int inFamily);
  void refreshLocalAddress();

  int itsSocket = -1;
  int itsSocketFamily = 0; // AF_INET or AF_INET6 of itsSocket
  int32_t itsAddressFamily = kFamilyAny;
  int itsLastError = 0;
  std::string itsLastErrorText;
  std::vector<int> itsListenSockets;
  std::vector<int> itsListenFamilies; // parallel to itsListenSockets
  WaitState itsReadWait;
  WaitState itsWriteWait;
  qfResolver itsResolver;
};

// One name resolution on its own thread, so that a connect by name can be abandoned. The
// starter waits on stoppedEvent() together with its own wait event; stopping the thread
// cancels the resolution at once.
class qfConnectLookupThread : public qfThread {
public:
  qfConnectLookupThread(std::string inHostName, int32_t inAddressFamily, qfResolver inResolver);
  ~qfConnectLookupThread() override;

  void run() override;

  // After the thread has ended: true when the resolution finished (it may have found no
  // address), false when it was stopped first or failed (see errorMessage()).
  bool isComplete() const { return itsComplete; }
  const std::vector<qfIPv6>& addresses() const { return itsAddresses; }
  const std::string& hostName() const { return itsHostName; }

private:
  std::string itsHostName;
  int32_t itsAddressFamily;
  qfResolver itsResolver;
  std::vector<qfIPv6> itsAddresses;
  bool itsComplete = false;
};
