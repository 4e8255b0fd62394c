/*
 * Provides TCP and UDP endpoints over POSIX sockets. It can connect to a numeric address or a
 * resolved host name, listen with one socket per address family, accept connections, and read and
 * write through non-blocking sockets. connect and startListen build address lists with
 * getaddrinfo, create sockets through openSocket, and hand the connected socket to adoptSocket.
 * rawRead and rawWrite try the system call first and fall back to waitOnSockets. That wait also
 * polls the wait event's descriptors and leaves per-socket results in itsReadWait or itsWriteWait
 * for the caller to inspect. Host names are resolved on a qfConnectLookupThread, whose resolver
 * runs getaddrinfo on a detached thread so that a stop or cancel can abandon the query. close
 * releases every socket and the wait state, and the destructor calls it.
 */
#include "lattix/net/qfIPEndpoint.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfTimer.h"

namespace {

// Endpoint traces and system errors are debug detail.
constexpr uint8_t kTraceLevel = 6;

// Any value other than the two known families, kFamilyAny included, yields AF_UNSPEC, which
// getaddrinfo treats as accepting both families.
int systemFamily(int32_t inFamily) {
  switch (inFamily) {
  case qfIPEndpoint::kFamilyIPv4:
    return AF_INET;
  case qfIPEndpoint::kFamilyIPv6:
    return AF_INET6;
  default:
    return AF_UNSPEC;
  }
}

// Every type other than sock_datagram becomes a stream socket.
int systemSocketType(qfNetEndpoint::SocketType inType) {
  return inType == qfNetEndpoint::sock_datagram ? SOCK_DGRAM : SOCK_STREAM;
}

// Used only for log text; any family other than AF_INET6 is printed as PF_INET.
const char* protocolFamilyName(int inFamily) {
  return inFamily == AF_INET6 ? "PF_INET6" : "PF_INET";
}

// Returns the address as qfIPv6 and the port in host order. Copying into a local struct avoids
// reading through a sockaddr pointer of another type. For an IPv4 address the four bytes of
// sin_addr are used in network order; port bytes 0x1F 0x90 give 8080. Any other family yields a
// default qfIPv6 and port 0.
qfIPv6 addressFromSockaddr(const sockaddr* inAddress, uint16_t& outPort) {
  if (inAddress->sa_family == AF_INET) {
    sockaddr_in theIn{};
    std::memcpy(&theIn, inAddress, sizeof(theIn));
    const auto* b = reinterpret_cast<const uint8_t*>(&theIn.sin_addr);
    outPort = ntohs(theIn.sin_port);
    return qfIPv6(b[0], b[1], b[2], b[3]);
  }
  if (inAddress->sa_family == AF_INET6) {
    sockaddr_in6 theIn6{};
    std::memcpy(&theIn6, inAddress, sizeof(theIn6));
    outPort = ntohs(theIn6.sin6_port);
    return qfIPv6::fromBytes(&theIn6.sin6_addr);
  }
  outPort = 0;
  return qfIPv6();
}

// The socket address of inAddress for a socket of family inFamily; false when the address
// cannot be reached through such a socket.
bool sockaddrFromAddress(const qfIPv6& inAddress, uint16_t inPort, int inFamily,
                         sockaddr_storage& outAddress, socklen_t& outLength) {
  // Zeroing clears padding and, for IPv6, the flow info and scope id, which are never set below.
  std::memset(&outAddress, 0, sizeof(outAddress));
  if (inFamily == AF_INET) {
    if (!inAddress.isIPv4())
      return false;
    auto* theIn = reinterpret_cast<sockaddr_in*>(&outAddress);
    theIn->sin_family = AF_INET;
    theIn->sin_port = htons(inPort);
    // Copies the last four of the sixteen bytes, so an address that passes isIPv4 must keep its
    // IPv4 part there.
    std::memcpy(&theIn->sin_addr, inAddress.data() + 12, 4);
    outLength = sizeof(sockaddr_in);
    return true;
  }
  if (inFamily == AF_INET6) {
    auto* theIn6 = reinterpret_cast<sockaddr_in6*>(&outAddress);
    theIn6->sin6_family = AF_INET6;
    theIn6->sin6_port = htons(inPort);
    // All sixteen bytes are copied unchecked, so an IPv4 address goes out in its sixteen-byte
    // form.
    std::memcpy(&theIn6->sin6_addr, inAddress.data(), 16);
    outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Ports are stored in network order; a family other than IPv4 or IPv6 leaves the address
// untouched.
void setSockaddrPort(sockaddr* ioAddress, uint16_t inPort) {
  if (ioAddress->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(ioAddress)->sin_port = htons(inPort);
  else if (ioAddress->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(ioAddress)->sin6_port = htons(inPort);
}

// What is left of a time-out (-1: no limit) after the elapsed time; never negative.
int32_t remainingTime(int32_t inTimeout, const qfTimer& inTimer) {
  // A negative time-out stays -1, which poll takes as no limit.
  if (inTimeout < 0)
    return -1;
  const uint32_t theElapsed = inTimer.elapsed();
  // The comparison is unsigned so that a long elapsed time cannot produce a negative result. With
  // a time-out of 500 ms, 200 ms elapsed gives 300 and 650 ms elapsed gives 0.
  return theElapsed >= static_cast<uint32_t>(inTimeout)
             ? 0
             : inTimeout - static_cast<int32_t>(theElapsed);
}

// Both codes are tested because a system may define them as different values.
bool wouldBlock(int inError) {
  return inError == EAGAIN || inError == EWOULDBLOCK;
}

// Negative descriptors mean "not open" and are ignored, so callers may pass -1.
void closeSocket(int inSocket) {
  if (inSocket >= 0)
    ::close(inSocket);
}

// Owns a getaddrinfo result list.
struct AddressInfoList {
  // Filled by getaddrinfo and freed once by the destructor. Copying is deleted so the list cannot
  // be freed twice.
  addrinfo* itsList = nullptr;
  AddressInfoList() = default;
  AddressInfoList(const AddressInfoList&) = delete;
  AddressInfoList& operator=(const AddressInfoList&) = delete;
  ~AddressInfoList() {
    if (itsList != nullptr)
      freeaddrinfo(itsList);
  }
};

// With EAI_SYSTEM the cause is in errno, so this must be called before anything else can change
// errno.
std::string resolverErrorText(int inCode) {
  return inCode == EAI_SYSTEM ? systemErrorText(errno) : std::string(gai_strerror(inCode));
}

// getaddrinfo for a numeric host (empty: any local address) and port; logs a failure on behalf
// of inCaller ("connect", "startListen").
bool lookUpNumeric(const char* inCaller, const std::string& inHost, uint16_t inPort,
                   const addrinfo& inHints, AddressInfoList& outResults) {
  // getaddrinfo takes the port as decimal text; with AI_NUMERICSERV in the hints it is never
  // looked up as a service name.
  const std::string thePort = std::to_string(inPort);
  // A null host with AI_PASSIVE gives the wildcard addresses used by startListen.
  const int theCode = ::getaddrinfo(inHost.empty() ? nullptr : inHost.c_str(), thePort.c_str(),
                                    &inHints, &outResults.itsList);
  if (theCode == 0)
    return true;
  const std::string theText = resolverErrorText(theCode);
  qfInfoLog::get().logFormat(kTraceLevel,
                             "qfIPEndpoint::%s: error getting address info (0x%04X, <%s>)",
                             inCaller, theCode, theText);
  return false;
}

// A name resolution that the caller may abandon: the query runs on a detached thread that
// holds its own reference to this state, so it can finish after the caller has left.
struct PendingLookup {
  std::string itsHostName;
  int32_t itsAddressFamily = 0;
  std::vector<qfIPv6> itsAddresses;
  std::exception_ptr itsError;
  // Set by the worker when it finishes, whether it succeeded or failed. itsError carries a failure
  // to the waiter, which rethrows it on its own thread.
  qfSingleEvent itsDone;
};

} // namespace

// --- qfIPEndpoint ---------------------------------------------------------------------------

qfIPEndpoint::qfIPEndpoint(SocketType inSocketType, qfEvent* inWaitEvent, int32_t inTimeout)
    : qfNetEndpoint(inSocketType, inWaitEvent, inTimeout), itsResolver(&resolveCancellable) {}

// Releases all sockets when the endpoint is destroyed. The qualified name calls this class's
// close, which is what dispatch inside a destructor would reach anyway.
qfIPEndpoint::~qfIPEndpoint() {
  qfIPEndpoint::close();
}

// Keeps the code and its text together so later log lines can print both. Callers capture errno
// before any call that could change it.
void qfIPEndpoint::setLastError(int inError) {
  itsLastError = inError;
  itsLastErrorText = systemErrorText(inError);
}

// True if any listening socket is IPv4.
bool qfIPEndpoint::isListeningIPv4() const {
  for (int family : itsListenFamilies)
    if (family == AF_INET)
      return true;
  return false;
}

// True if any listening socket is IPv6.
bool qfIPEndpoint::isListeningIPv6() const {
  for (int family : itsListenFamilies)
    if (family == AF_INET6)
      return true;
  return false;
}

// Copies settings only, not sockets or addresses. The resolver is copied too, so an accepted
// endpoint resolves names the same way its listener does.
void qfIPEndpoint::copySettingsTo(qfIPEndpoint& outEndpoint) const {
  outEndpoint.setWaitEvent(waitEvent());
  outEndpoint.setTimeout(timeout());
  outEndpoint.setWriteTimeout(writeTimeout());
  outEndpoint.setAddressFamily(itsAddressFamily);
  outEndpoint.setBufferSize(bufferSize());
  outEndpoint.itsResolver = itsResolver;
}

// The new endpoint starts closed, with the listener's socket type and settings. accept adopts the
// accepted socket into it.
std::unique_ptr<qfNetEndpoint> qfIPEndpoint::createEndpointForAccept() const {
  auto theEndpoint = std::make_unique<qfIPEndpoint>(socketType(), waitEvent(), timeout());
  copySettingsTo(*theEndpoint);
  return theEndpoint;
}

// Reads the address the kernel bound. When the endpoint is closed or getsockname fails, the
// previously stored local address is left as it was.
void qfIPEndpoint::refreshLocalAddress() {
  if (itsSocket < 0)
    return;
  sockaddr_storage theAddress{};
  socklen_t theLength = sizeof(theAddress);
  if (::getsockname(itsSocket, reinterpret_cast<sockaddr*>(&theAddress), &theLength) == 0) {
    uint16_t thePort = 0;
    const qfIPv6 theLocal = addressFromSockaddr(reinterpret_cast<sockaddr*>(&theAddress), thePort);
    setLocal(theLocal, thePort);
  }
}

// Takes ownership of the descriptor; close is now responsible for it. The family chosen here
// decides the peer address format for datagrams and the option level used for TTL.
void qfIPEndpoint::adoptSocket(int inSocket, int inFamily) {
  itsSocket = inSocket;
  itsSocketFamily = inFamily;
  if (socketType() == sock_stream) {
    // Writes leave through the endpoint's buffer, one flush per message: there is nothing
    // for the kernel to gather, and holding a small message back until the last one is
    // acknowledged only delays the answer.
    const int theOn = 1;
    ::setsockopt(inSocket, IPPROTO_TCP, TCP_NODELAY, &theOn, sizeof(theOn));
  }
  // After connect or accept, the kernel has chosen the local port, so the stored local address is
  // refreshed.
  refreshLocalAddress();
}

// The sockets take the first poll entries and the event descriptors follow. socketEvents holds
// each socket's revents in the order of inSocketVec, and eventUnion ORs them together. Reads and
// writes keep separate state, so a write wait does not overwrite what accept reads from
// itsReadWait. Result: 0 when any socket reports a wanted event; otherwise qfErr_timeout,
// qfErr_waitInterrupted, qfErr_socket or qfErr_connectionClosed.
uint16_t qfIPEndpoint::waitOnSockets(std::span<const int> inSocketVec, short inEvents,
                                     int32_t inTimeout, bool inWriting) {
  qfAssert(!inSocketVec.empty());
  WaitState& theState = inWriting ? itsWriteWait : itsReadWait;
  std::vector<int>& theEventFds = theState.eventFds;
  theEventFds.clear();
  // A write wait uses writeWaitEvent and a read wait uses waitEvent. With no event set, only the
  // sockets are polled.
  if (qfEvent* theWaitEvent = inWriting ? writeWaitEvent() : waitEvent())
    theWaitEvent->addHandles(theEventFds);

  std::vector<pollfd>& thePolls = theState.polls;
  thePolls.clear();
  for (int socket : inSocketVec)
    thePolls.push_back(pollfd{socket, inEvents, 0});
  for (int fd : theEventFds)
    thePolls.push_back(pollfd{fd, POLLIN, 0});

  theState.socketEvents.assign(inSocketVec.size(), 0);
  theState.eventUnion = 0;
  // One timer covers EINTR retries and empty wake-ups, so together they never exceed inTimeout.
  const qfTimer theTimer;
  // A wake-up that reports nothing usable is waited out again, a few times at most.
  int theEmptyWakeups = 0;
  for (;;) {
    const int32_t theLeft = remainingTime(inTimeout, theTimer);
    // A remaining time of -1 makes poll wait without limit.
    const int theReady = ::poll(thePolls.data(), thePolls.size(), theLeft);
    if (theReady < 0) {
      // A signal interrupted the wait; it is retried with the time that is left.
      if (errno == EINTR)
        continue;
      setLastError(errno);
      qfInfoLog::get().logFormat(kTraceLevel,
                                 "qfIPEndpoint::waitOnSockets(%i) failed; error 0x%04X <%s>",
                                 inSocketVec.front(), itsLastError, itsLastErrorText);
      return qfErr_socket;
    }
    if (theReady == 0)
      return qfErr_timeout;
    // A stop request wins over whatever the sockets report.
    for (size_t i = inSocketVec.size(); i < thePolls.size(); ++i)
      if (thePolls[i].revents != 0)
        return qfErr_waitInterrupted;

    for (size_t i = 0; i < inSocketVec.size(); ++i) {
      theState.socketEvents[i] = thePolls[i].revents;
      theState.eventUnion = static_cast<short>(theState.eventUnion | thePolls[i].revents);
    }
    // POLLNVAL means a descriptor was not open; it is reported as EBADF.
    if (theState.eventUnion & POLLNVAL) {
      setLastError(EBADF);
      qfInfoLog::get().logFormat(kTraceLevel,
                                 "qfIPEndpoint::waitOnSockets(%i) failed; error 0x%04X <%s>",
                                 inSocketVec.front(), itsLastError, itsLastErrorText);
      return qfErr_socket;
    }
    // A wanted event wins over errors or hang-ups reported by other sockets. For example, POLLIN
    // together with POLLHUP returns 0, so pending data is still read.
    if (theState.eventUnion & inEvents)
      return 0;
    // Only the first socket with POLLERR has its SO_ERROR read, which also clears that error. If
    // SO_ERROR reads as 0, the last error stays as it was.
    if (theState.eventUnion & POLLERR) {
      for (size_t i = 0; i < inSocketVec.size(); ++i) {
        if (theState.socketEvents[i] & POLLERR) {
          int theError = 0;
          socklen_t theLength = sizeof(theError);
          if (::getsockopt(inSocketVec[i], SOL_SOCKET, SO_ERROR, &theError, &theLength) == 0 &&
              theError != 0)
            setLastError(theError);
          break;
        }
      }
      return qfErr_socket;
    }
    if (theState.eventUnion & POLLHUP)
      return qfErr_connectionClosed;
    // Reached when a wake-up carried only flags not handled above. After three such wake-ups the
    // wait reports a time-out.
    if (++theEmptyWakeups >= 3)
      return qfErr_timeout;
  }
}

// Returns -1 for a family other than IPv4 or IPv6, or for one that differs from the configured
// family, without recording an error. Only a failed socket() call sets the last error. Sockets are
// non-blocking and close-on-exec, so every wait goes through poll.
int qfIPEndpoint::openSocket(const addrinfo& inInfo, const char* inCaller) {
  if (inInfo.ai_family != AF_INET && inInfo.ai_family != AF_INET6)
    return -1;
  if (itsAddressFamily != kFamilyAny && inInfo.ai_family != systemFamily(itsAddressFamily))
    return -1;
  const int theSocket = ::socket(
      inInfo.ai_family, inInfo.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, inInfo.ai_protocol);
  if (theSocket < 0) {
    setLastError(errno);
    qfInfoLog::get().logFormat(kTraceLevel,
                               "qfIPEndpoint::%s: error creating socket (0x%04X, <%s>)", inCaller,
                               itsLastError, itsLastErrorText);
  }
  return theSocket;
}

// Tries each result of a numeric lookup in turn. A stream socket does a non-blocking connect and
// waits for writability; a datagram socket only binds a local port. The first attempt that
// succeeds is adopted. Returns 0, qfErr_waitInterrupted, or qfErr_protocol once every attempt has
// failed.
uint16_t qfIPEndpoint::connect(const qfIPv6& inAddress, uint16_t inPort) {
  qfAssert(!isOpen());
  qfAssert(inAddress.isLegal());
  if (isOpen())
    return qfErr_protocol; // never drop a live connection silently
  // The peer is stored before any attempt, so it can be read even after a failure.
  setPeer(inAddress, inPort);
  const std::string theHost = inAddress.toText();
  if (!inAddress.isValid()) {
    qfInfoLog::get().logFormat(kTraceLevel,
                               "qfIPEndpoint::connect: unable to connect to host %s port %u",
                               theHost, inPort);
    return qfErr_protocol;
  }

  addrinfo theHints{};
  // Uses the configured family, or otherwise the kind of address; an IPv4 address with kFamilyAny
  // gives AF_INET.
  theHints.ai_family = itsAddressFamily != kFamilyAny ? systemFamily(itsAddressFamily)
                       : inAddress.isIPv4()           ? AF_INET
                                                      : AF_INET6;
  theHints.ai_socktype = systemSocketType(socketType());
  // The numeric flags keep getaddrinfo away from DNS and service lookups.
  theHints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  AddressInfoList theResults;
  if (!lookUpNumeric("connect", theHost, inPort, theHints, theResults))
    return qfErr_protocol;

  for (const addrinfo* theInfo = theResults.itsList; theInfo != nullptr;
       theInfo = theInfo->ai_next) {
    const int theSocket = openSocket(*theInfo, "connect");
    if (theSocket < 0)
      continue;
    // The socket is closed on every way out of this attempt but its adoption, a throw
    // included: the wait below throws when the wait event's descriptor cannot be made (the
    // process is out of descriptors), and a socket left open then stays connected to a peer
    // that no one reads (CLOSE_WAIT once the peer gives up).
    struct SocketGuard {
      int socket;
      ~SocketGuard() {
        if (socket >= 0)
          closeSocket(socket);
      }
    } theGuard{theSocket};
    // Records the error and logs it; the guard closes the socket and the next address is
    // tried.
    const auto giveUp = [&](int inError) {
      setLastError(inError);
      qfInfoLog::get().logFormat(
          kTraceLevel, "qfIPEndpoint::connect(%i) failed waiting for connect; error 0x%04X <%s>",
          theSocket, itsLastError, itsLastErrorText);
    };

    if (socketType() == sock_datagram) {
      // A datagram endpoint only needs a local port; datagrams go to the peer address.
      sockaddr_storage theAny{};
      socklen_t theLength = 0;
      // Port 0 lets the kernel pick the local port.
      const qfIPv6 theAnyAddress = theInfo->ai_family == AF_INET ? qfIPv6(0, 0, 0, 0) : qfIPv6();
      sockaddrFromAddress(theAnyAddress, 0, theInfo->ai_family, theAny, theLength);
      if (::bind(theSocket, reinterpret_cast<sockaddr*>(&theAny), theLength) != 0) {
        giveUp(errno);
        continue;
      }
    } else if (::connect(theSocket, theInfo->ai_addr, theInfo->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        giveUp(errno);
        continue;
      }
      // EINPROGRESS means the connect continues in the background. Writability marks the end of
      // the attempt, and SO_ERROR tells whether it succeeded.
      const uint16_t theWait =
          waitOnSockets(std::span<const int>(&theSocket, 1), POLLOUT, timeout());
      // Returns at once; the guard closes the socket on the way out.
      if (theWait == qfErr_waitInterrupted)
        return qfErr_waitInterrupted;
      int theError = 0;
      socklen_t theLength = sizeof(theError);
      if (theWait == qfErr_timeout) {
        theError = ETIMEDOUT;
      } else if (::getsockopt(theSocket, SOL_SOCKET, SO_ERROR, &theError, &theLength) != 0) {
        theError = errno;
      } else if (theError == 0 && theWait != 0) {
        theError = ECONNABORTED;
      }
      if (theError != 0) {
        giveUp(theError);
        continue;
      }
    }

    uint16_t thePeerPort = 0;
    // The address comes from the resolved entry and the port from inPort; the port that
    // addressFromSockaddr returns is discarded.
    setPeer(addressFromSockaddr(theInfo->ai_addr, thePeerPort), inPort);
    // Disarms the guard, because the endpoint owns the socket from the next line on.
    theGuard.socket = -1;
    adoptSocket(theSocket, theInfo->ai_family);
    return 0;
  }

  qfInfoLog::get().logFormat(
      kTraceLevel, "qfIPEndpoint::connect: unable to connect to host %s port %u", theHost, inPort);
  return qfErr_protocol;
}

// Text that parses as an address is connected directly. Otherwise qfConnectLookupThread resolves
// the name while this thread waits for it to stop or for the wait event, up to the time-out. The
// resolved addresses are tried in order until one connects or the wait is interrupted, and the
// last attempt's result is returned.
uint16_t qfIPEndpoint::connect(const std::string& inHostName, uint16_t inPort) {
  qfIPv6 theAddress;
  if (theAddress.parse(inHostName))
    return connect(theAddress, inPort);

  qfConnectLookupThread theLookup(inHostName, itsAddressFamily, itsResolver);
  theLookup.start();
  std::vector<qfEvent*> theEvents = {&theLookup.stoppedEvent()};
  if (waitEvent() != nullptr)
    theEvents.push_back(waitEvent());
  // A negative time-out waits without limit.
  const uint32_t theWait = timeout() < 0 ? kInfinite : static_cast<uint32_t>(timeout());
  qfWaitForAny(theEvents, theWait);

  // Interruption is checked first. stop() ends the lookup, whose resolver watches the thread's
  // stop event.
  if (waitEvent() != nullptr && waitEvent()->isSet()) {
    theLookup.stop();
    return qfErr_waitInterrupted;
  }
  // The lookup thread did not stop within the time-out.
  if (!theLookup.stoppedEvent().isSet()) {
    theLookup.stop();
    qfInfoLog::get().logFormat(
        2, "qfIPEndpoint::Resolver did not complete when resolving address for \"%s\"", inHostName);
    return qfErr_timeout;
  }
  // A failure recorded by the lookup thread is logged and thrown as a qfException.
  if (theLookup.errorMessage().errorValue() != 0) {
    qfInfoLog::get().log(1, theLookup.errorMessage());
    throw qfException(theLookup.errorMessage());
  }
  // The thread stopped without marking the lookup complete, because run returned early after a
  // stop request.
  if (!theLookup.isComplete()) {
    qfInfoLog::get().logFormat(
        2, "qfIPEndpoint::Resolver did not complete when resolving address for \"%s\"", inHostName);
    return qfErr_timeout;
  }
  if (theLookup.addresses().empty()) {
    qfInfoLog::get().logFormat(2, "qfIPEndpoint::Failed to resolve address for \"%s\"", inHostName);
    return qfErr_resolve;
  }

  uint16_t theResult = qfErr_protocol;
  for (const qfIPv6& address : theLookup.addresses()) {
    if (!address.isValid()) {
      // Invalid addresses are skipped; if all of them are invalid, the result stays
      // qfErr_protocol.
      theResult = qfErr_protocol;
      continue;
    }
    // The address overload refuses an open endpoint, so one left open is closed first.
    if (isOpen())
      close();
    theResult = connect(address, inPort);
    if (theResult == 0 || theResult == qfErr_waitInterrupted)
      break;
  }
  return theResult;
}

// Creates one listening socket for each address getaddrinfo returns. With kFamilyAny and no local
// address that gives an IPv4 and an IPv6 wildcard socket, all bound to the same port. Succeeds
// when at least one socket listens; the others are given up and logged.
uint16_t qfIPEndpoint::startListen(uint16_t inPort, const qfIPv6& inLocalAddress) {
  qfAssert(!isOpen());
  if (isOpen())
    return qfErr_protocol;
  // Datagram sockets neither listen nor accept; a datagram endpoint is used through
  // connect and setPeerAddress.
  if (socketType() != sock_stream)
    return qfErr_notSupported;

  addrinfo theHints{};
  theHints.ai_family = systemFamily(itsAddressFamily);
  theHints.ai_socktype = SOCK_STREAM;
  theHints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  // An invalid local address becomes an empty host, so getaddrinfo receives null and returns the
  // wildcard addresses.
  const std::string theHost = inLocalAddress.isValid() ? inLocalAddress.toText() : std::string();
  AddressInfoList theResults;
  if (!lookUpNumeric("startListen", theHost, inPort, theHints, theResults))
    return qfErr_protocol;

  // With port 0 the system picks a port for the first socket; the others take the same one,
  // so that one port serves both families.
  uint16_t theBoundPort = inPort;
  // The port in each result is overwritten with theBoundPort before bind. If the first socket gets
  // port 40000 from the kernel, the IPv6 socket then binds 40000 too. Should that port be taken
  // for IPv6, only that socket is given up.
  for (addrinfo* theInfo = theResults.itsList; theInfo != nullptr; theInfo = theInfo->ai_next) {
    const int theSocket = openSocket(*theInfo, "startListen");
    if (theSocket < 0)
      continue;
    // Records errno, logs what failed and closes the socket; the next address is tried.
    const auto giveUp = [&](const char* inWhat) {
      setLastError(errno);
      qfInfoLog::get().logFormat(kTraceLevel,
                                 "qfIPEndpoint::startListen(%i) error %s (0x%04X, <%s>)", theSocket,
                                 inWhat, itsLastError, itsLastErrorText);
      closeSocket(theSocket);
    };
    const int theOn = 1;
    // SO_REUSEADDR lets a restarted listener bind a port that still has connections in TIME_WAIT.
    if (::setsockopt(theSocket, SOL_SOCKET, SO_REUSEADDR, &theOn, sizeof(theOn)) != 0) {
      giveUp("setsockopt SO_REUSEADDR");
      continue;
    }
    // The IPv6 socket serves IPv6 only; IPv4 has its own socket on the same port.
    if (theInfo->ai_family == AF_INET6 &&
        ::setsockopt(theSocket, IPPROTO_IPV6, IPV6_V6ONLY, &theOn, sizeof(theOn)) != 0) {
      giveUp("setsockopt IPV6_V6ONLY");
      continue;
    }
    // Writes into the getaddrinfo result itself, which is freed with theResults.
    setSockaddrPort(theInfo->ai_addr, theBoundPort);
    if (::bind(theSocket, theInfo->ai_addr, theInfo->ai_addrlen) != 0) {
      giveUp("binding socket");
      continue;
    }
    if (::listen(theSocket, kListenBacklog) != 0) {
      giveUp("listening");
      continue;
    }
    // Only the first socket that listens reads its port back. If getsockname fails, the port stays
    // 0 and the next socket gets its own kernel-chosen port.
    if (theBoundPort == 0) {
      sockaddr_storage theBound{};
      socklen_t theLength = sizeof(theBound);
      if (::getsockname(theSocket, reinterpret_cast<sockaddr*>(&theBound), &theLength) == 0)
        addressFromSockaddr(reinterpret_cast<sockaddr*>(&theBound), theBoundPort);
    }
    // Sockets and families are pushed together, so their indexes match for setTTL and getTTL.
    itsListenSockets.push_back(theSocket);
    itsListenFamilies.push_back(theInfo->ai_family);
  }

  if (itsListenSockets.empty()) {
    qfInfoLog::get().logFormat(kTraceLevel, "%s",
                               "qfIPEndpoint::startListen unable to bind endpoint");
    return qfErr_socket;
  }
  // The stored local address is the requested one, not what each socket bound; only the port
  // reflects binding.
  setLocal(inLocalAddress, theBoundPort);
  return 0;
}

// Waits on all listening sockets under one timer and accepts from the first, in order, that
// reports POLLIN. Returns null on a time-out, an interruption, a failure or a rejected connection.
// A connection that vanishes before accept4 only restarts the wait.
std::unique_ptr<qfNetEndpoint> qfIPEndpoint::accept() {
  if (itsListenSockets.empty()) {
    qfInfoLog::get().logFormat(kTraceLevel, "%s",
                               "qfIPEndpoint::accept error no sockets to listen to...");
    return nullptr;
  }
  const qfTimer theTimer;
  for (;;) {
    // A negative time-out stays -1; otherwise retries use only what is left of the original
    // time-out.
    const uint16_t theWait =
        waitOnSockets(itsListenSockets, POLLIN, remainingTime(timeout(), theTimer));
    if (theWait != 0) {
      qfInfoLog::get().logFormat(
          kTraceLevel, "qfIPEndpoint::accept we had an error while waiting 0x%04X", theWait);
      return nullptr;
    }
    bool theRetry = false;
    for (size_t i = 0; i < itsListenSockets.size(); ++i) {
      const int theListener = itsListenSockets[i];
      // The index matches itsListenSockets because that vector was the one passed to
      // waitOnSockets.
      const short theEvents = itsReadWait.socketEvents[i];
      if (!(theEvents & POLLIN)) {
        if (theEvents != 0)
          qfInfoLog::get().logFormat(kTraceLevel,
                                     "qfIPEndpoint::accept(%i) event reported!!!! 0x%04X",
                                     theListener, theEvents);
        continue;
      }
      sockaddr_storage thePeer{};
      socklen_t theLength = sizeof(thePeer);
      const int theSocket = ::accept4(theListener, reinterpret_cast<sockaddr*>(&thePeer),
                                      &theLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (theSocket < 0) {
        const int theError = errno;
        // The connection went away between the wait and the accept: wait for the next.
        if (wouldBlock(theError) || theError == ECONNABORTED || theError == EINTR ||
            theError == EPROTO) {
          theRetry = true;
          break;
        }
        setLastError(theError);
        qfInfoLog::get().logFormat(kTraceLevel, "qfIPEndpoint::accept(%i) failed 0x%04X <%s>",
                                   theListener, itsLastError, itsLastErrorText);
        return nullptr;
      }
      const int theFamily = thePeer.ss_family;
      // A connection of the wrong family is closed, and null is returned without waiting for
      // another.
      if (itsAddressFamily != kFamilyAny && theFamily != systemFamily(itsAddressFamily)) {
        qfInfoLog::get().logFormat(
            kTraceLevel,
            "qfIPEndpoint::accept rejecting connection from protocol %s, incorrect protocol "
            "family %s.",
            "TCP", protocolFamilyName(theFamily));
        closeSocket(theSocket);
        return nullptr;
      }
      std::unique_ptr<qfNetEndpoint> theEndpoint = createEndpointForAccept();
      auto* theIPEndpoint = dynamic_cast<qfIPEndpoint*>(theEndpoint.get());
      // The accepted socket is adopted only by a closed qfIPEndpoint; otherwise it is closed here.
      if (theIPEndpoint == nullptr || theIPEndpoint->isOpen()) {
        qfInfoLog::get().logFormat(
            kTraceLevel, "qfIPEndpoint::accept(%i) error creating new socket", theListener);
        closeSocket(theSocket);
        return nullptr;
      }
      uint16_t thePeerPort = 0;
      const qfIPv6 thePeerAddress =
          addressFromSockaddr(reinterpret_cast<sockaddr*>(&thePeer), thePeerPort);
      theIPEndpoint->setPeer(thePeerAddress, thePeerPort);
      theIPEndpoint->adoptSocket(theSocket, theFamily);
      return theEndpoint;
    }
    if (!theRetry)
      return nullptr; // only other events were reported (logged above)
  }
}

// Flushes buffered output first. A stream is then half-closed so the peer sees the end of the data
// before the descriptor goes. Listening sockets, poll results and buffers are cleared as well. A
// second call finds nothing open and only clears state.
void qfIPEndpoint::close() {
  if (itsSocket >= 0) {
    flush();
    if (socketType() == sock_stream)
      ::shutdown(itsSocket, SHUT_WR);
    closeSocket(itsSocket);
    itsSocket = -1;
    itsSocketFamily = 0;
  }
  for (int socket : itsListenSockets)
    closeSocket(socket);
  itsListenSockets.clear();
  itsListenFamilies.clear();
  itsReadWait.socketEvents.clear();
  itsReadWait.eventUnion = 0;
  itsWriteWait.socketEvents.clear();
  itsWriteWait.eventUnion = 0;
  discardBuffers();
}

// Only a datagram endpoint takes a new peer; a stream's peer is fixed by connect or accept.
bool qfIPEndpoint::setPeerAddress(const qfIPv6& inAddress, uint16_t inPort) {
  if (socketType() != sock_datagram)
    return false;
  setPeer(inAddress, inPort);
  return true;
}

// Refreshes first so that a kernel-chosen port is reported.
void qfIPEndpoint::getLocalAddress(qfIPv6& outAddress, uint16_t& outPort) {
  refreshLocalAddress();
  qfNetEndpoint::getLocalAddress(outAddress, outPort);
}

// For a stream, loops until every byte is sent, waiting for writability whenever the socket is
// full. For a datagram, the whole buffer is one sendto to the peer. MSG_NOSIGNAL turns a write to
// a closed peer into EPIPE instead of SIGPIPE. Returns 0, a wait result, or
// qfErr_connectionClosed.
uint16_t qfIPEndpoint::rawWrite(const void* inBuffer, size_t inCount) {
  if (itsSocket < 0)
    return qfErr_protocol;
  const auto* theData = static_cast<const uint8_t*>(inBuffer);
  sockaddr_storage theTarget{};
  socklen_t theTargetLength = 0;
  // The target is rebuilt from the peer on each call. An IPv6 peer on an IPv4 socket cannot be
  // expressed, so the write fails with qfErr_protocol.
  if (socketType() == sock_datagram &&
      !sockaddrFromAddress(peerAddress(), peerPort(), itsSocketFamily, theTarget, theTargetLength))
    return qfErr_protocol;

  const qfTimer theTimer;
  size_t theSent = 0;
  bool theReadEnded = false; // the peer closed or the read failed: take in no more
  while (theSent < inCount) {
    const ssize_t theCount =
        socketType() == sock_datagram
            ? ::sendto(itsSocket, theData, inCount, MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&theTarget), theTargetLength)
            : ::send(itsSocket, theData + theSent, inCount - theSent, MSG_NOSIGNAL);
    if (theCount >= 0) {
      // Counts the bytes the kernel accepted; a datagram is counted once whatever its size.
      countWritten(static_cast<size_t>(theCount));
      if (socketType() == sock_datagram)
        break; // one datagram
      theSent += static_cast<size_t>(theCount);
      continue;
    }
    const int theError = errno;
    if (theError == EINTR)
      continue;
    if (wouldBlock(theError)) {
      // While the peer does not read, take in what it sends: it may be waiting for us.
      const bool theReadAhead = socketType() == sock_stream && !theReadEnded && wantsReadAhead();
      const uint16_t theWait =
          waitOnSockets(std::span<const int>(&itsSocket, 1),
                        static_cast<short>(POLLOUT | (theReadAhead ? POLLIN : 0)),
                        remainingTime(writeTimeout(), theTimer), true);
      if (theWait != 0)
        return theWait;
      // front() is this socket's entry, because only one socket was polled.
      if (theReadAhead && (itsWriteWait.socketEvents.front() & (POLLIN | POLLHUP | POLLERR))) {
        const uint16_t theRead = readAhead();
        // A read that ends for any reason other than a time-out stops read-ahead; the error is
        // left for the next read to report.
        if (theRead != 0 && theRead != qfErr_timeout)
          theReadEnded = true; // the next read reports it
      }
      continue;
    }
    setLastError(theError);
    qfInfoLog::get().logFormat(kTraceLevel,
                               "qfIPEndpoint::netWrite(%i) failed writing; error 0x%04X <%s>",
                               itsSocket, itsLastError, itsLastErrorText);
    return qfErr_connectionClosed;
  }
  return 0;
}

// True only for an open stream whose new and buffered bytes together stay within kAtOnceLimit, and
// whose kernel send queue is empty; SIOCOUTQ counts unsent and unacknowledged bytes. With 200
// bytes buffered and 300 new, 500 is compared with the limit. A failing ioctl gives false.
bool qfIPEndpoint::canWriteAtOnce(size_t inCount) const {
  if (itsSocket < 0 || socketType() != sock_stream || inCount + bufferedWriteBytes() > kAtOnceLimit)
    return false;
  int theQueued = 0;
  return ::ioctl(itsSocket, SIOCOUTQ, &theQueued) == 0 && theQueued == 0;
}

// ioCount carries the buffer size in and the byte count out. A stream receive of 0 bytes means the
// peer closed. A datagram may legitimately be empty, and its sender becomes the peer so the next
// write answers it.
uint16_t qfIPEndpoint::rawRead(void* outBuffer, size_t& ioCount) {
  const size_t theWanted = ioCount;
  ioCount = 0;
  if (itsSocket < 0)
    return qfErr_protocol;
  if (theWanted == 0)
    return 0;
  // A datagram endpoint that has sent nothing yet has no peer that could answer.
  if (socketType() == sock_datagram && bytesWritten() == 0)
    return qfErr_nothingToRead;

  // The receive comes first: a reply that is already there costs one system call, and a
  // wait only follows a receive that found nothing.
  const qfTimer theTimer;
  for (;;) {
    sockaddr_storage theSender{};
    socklen_t theSenderLength = sizeof(theSender);
    const ssize_t theCount =
        socketType() == sock_datagram
            ? ::recvfrom(itsSocket, outBuffer, theWanted, 0,
                         reinterpret_cast<sockaddr*>(&theSender), &theSenderLength)
            : ::recv(itsSocket, outBuffer, theWanted, 0);
    if (theCount > 0 || (theCount == 0 && socketType() == sock_datagram)) {
      ioCount = static_cast<size_t>(theCount);
      countRead(ioCount);
      if (socketType() == sock_datagram) {
        uint16_t theSenderPort = 0;
        const qfIPv6 theSenderAddress =
            addressFromSockaddr(reinterpret_cast<sockaddr*>(&theSender), theSenderPort);
        setPeer(theSenderAddress, theSenderPort);
      }
      return 0;
    }
    if (theCount == 0) {
      qfInfoLog::get().logFormat(kTraceLevel, "qfIPEndpoint::netRead(%i) connection disconnected",
                                 itsSocket);
      return qfErr_connectionClosed;
    }
    const int theError = errno;
    if (theError == EINTR)
      continue;
    if (wouldBlock(theError)) {
      // The time-out is shared across retries; with a time-out of 0 there is no wait at all.
      const int32_t theLeft = remainingTime(timeout(), theTimer);
      if (theLeft == 0) {
        // No time to wait: a poll would only tell what the receive just did.
        const qfEvent* theEvent = waitEvent();
        // Reports an interruption if the wait event is already set, and a time-out otherwise.
        return theEvent != nullptr && theEvent->isSet() ? qfErr_waitInterrupted : qfErr_timeout;
      }
      const uint16_t theWait = waitOnSockets(std::span<const int>(&itsSocket, 1), POLLIN, theLeft);
      if (theWait != 0)
        return theWait;
      continue;
    }
    setLastError(theError);
    qfInfoLog::get().logFormat(kTraceLevel,
                               "qfIPEndpoint::netRead(%i) failed reading; error 0x%04X <%s>",
                               itsSocket, itsLastError, itsLastErrorText);
    return qfErr_connectionClosed;
  }
}

// Applies the value to the connected socket and to every listening socket: the hop limit for IPv6,
// the TTL for IPv4. Stops at the first failure, and sockets already changed keep the new value.
uint16_t qfIPEndpoint::setTTL(int inTTL) {
  std::vector<std::pair<int, int>> theSockets; // socket, family
  if (itsSocket >= 0)
    theSockets.emplace_back(itsSocket, itsSocketFamily);
  for (size_t i = 0; i < itsListenSockets.size(); ++i)
    theSockets.emplace_back(itsListenSockets[i], itsListenFamilies[i]);
  if (theSockets.empty())
    return qfErr_protocol;
  for (const auto& [socket, family] : theSockets) {
    const int theResult =
        family == AF_INET6
            ? ::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &inTTL, sizeof(inTTL))
            : ::setsockopt(socket, IPPROTO_IP, IP_TTL, &inTTL, sizeof(inTTL));
    if (theResult != 0) {
      setLastError(errno);
      qfInfoLog::get().logFormat(
          kTraceLevel, "qfIPEndpoint::setTTL: error setting socket option; error 0x%04X <%s>",
          itsLastError, itsLastErrorText);
      return qfErr_socket;
    }
  }
  return 0;
}

// Reads from the connected socket or, failing that, from the first listening socket.
uint16_t qfIPEndpoint::getTTL(int& outTTL) {
  int theSocket = itsSocket;
  int theFamily = itsSocketFamily;
  if (theSocket < 0 && !itsListenSockets.empty()) {
    theSocket = itsListenSockets.front();
    theFamily = itsListenFamilies.front();
  }
  if (theSocket < 0)
    return qfErr_protocol;
  int theValue = 0;
  socklen_t theLength = sizeof(theValue);
  const int theResult =
      theFamily == AF_INET6
          ? ::getsockopt(theSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &theValue, &theLength)
          : ::getsockopt(theSocket, IPPROTO_IP, IP_TTL, &theValue, &theLength);
  if (theResult != 0) {
    setLastError(errno);
    qfInfoLog::get().logFormat(
        kTraceLevel, "qfIPEndpoint::getTTL: error getting socket option; error 0x%04X <%s>",
        itsLastError, itsLastErrorText);
    return qfErr_socket;
  }
  outTTL = theValue;
  return 0;
}

// A blocking lookup with no service. It throws on an empty name or a resolver error, and keeps
// only IPv4 and IPv6 results in resolver order. The stream and TCP hints give one entry per
// address instead of one per socket type.
std::vector<qfIPv6> qfIPEndpoint::getAddressInfo(const std::string& inHostName,
                                                 int32_t inAddressFamily) {
  if (inHostName.empty())
    throw qfException(qfErr_protocol, "qfIPEndpoint::getAddressInfo: No hostname provided");
  addrinfo theHints{};
  theHints.ai_family = systemFamily(inAddressFamily);
  theHints.ai_socktype = SOCK_STREAM;
  theHints.ai_protocol = IPPROTO_TCP;
  AddressInfoList theResults;
  const int theCode = ::getaddrinfo(inHostName.c_str(), nullptr, &theHints, &theResults.itsList);
  if (theCode != 0) {
    throw qfException(qfErr_resolve,
                      fmt::format("qfIPEndpoint::getAddressInfo: error {} getting address info for "
                                  "{} <{}>",
                                  theCode, inHostName, resolverErrorText(theCode)));
  }
  std::vector<qfIPv6> theAddresses;
  for (const addrinfo* theInfo = theResults.itsList; theInfo != nullptr;
       theInfo = theInfo->ai_next) {
    if (theInfo->ai_family != AF_INET && theInfo->ai_family != AF_INET6)
      continue;
    uint16_t thePort = 0;
    theAddresses.push_back(addressFromSockaddr(theInfo->ai_addr, thePort));
  }
  return theAddresses;
}

// Runs getAddressInfo on a detached thread and waits for it or for inCancel. On cancel it returns
// an empty list while the worker finishes alone; the shared state keeps the worker's results alive
// until then. A failure in the worker is rethrown on the calling thread.
std::vector<qfIPv6> qfIPEndpoint::resolveCancellable(const std::string& inHostName,
                                                     int32_t inAddressFamily, qfEvent& inCancel) {
  // An empty name throws at once, without starting a thread.
  if (inHostName.empty())
    return getAddressInfo(inHostName, inAddressFamily); // throws the no-hostname error
  // Already cancelled: no thread is started.
  if (inCancel.isSet())
    return {};
  auto thePending = std::make_shared<PendingLookup>();
  thePending->itsHostName = inHostName;
  thePending->itsAddressFamily = inAddressFamily;
  try {
    // The lambda captures the shared pointer by value; that copy is the worker's own reference.
    std::thread([thePending] {
      try {
        thePending->itsAddresses =
            getAddressInfo(thePending->itsHostName, thePending->itsAddressFamily);
      } catch (...) {
        thePending->itsError = std::current_exception();
      }
      try {
        thePending->itsDone.set();
      } catch (...) {
        // Nobody can be told; the waiter still ends on its cancel event.
      }
    }).detach();
  } catch (const std::system_error&) {
    // Failure to start the thread raises std::system_error, which is turned into std::bad_alloc.
    qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
    throw std::bad_alloc();
  }
  qfWaitForAny({&thePending->itsDone, &inCancel}, kInfinite);
  // When both events are set, the finished lookup wins; otherwise cancellation yields an empty
  // list.
  if (!thePending->itsDone.isSet())
    return {};
  if (thePending->itsError)
    std::rethrow_exception(thePending->itsError);
  return std::move(thePending->itsAddresses);
}

// --- qfConnectLookupThread ------------------------------------------------------------------

qfConnectLookupThread::qfConnectLookupThread(std::string inHostName, int32_t inAddressFamily,
                                             qfResolver inResolver)
    : qfThread("qfConnectLookupThread"), itsHostName(std::move(inHostName)),
      itsAddressFamily(inAddressFamily),
      itsResolver(inResolver ? std::move(inResolver)
                             : qfResolver(&qfIPEndpoint::resolveCancellable)) {}

// Calls stop so that destroying the object also asks a running lookup to end.
qfConnectLookupThread::~qfConnectLookupThread() {
  stop();
}

// Passes the thread's stop event as the resolver's cancel event. Results are stored only when no
// stop was requested, and itsComplete tells connect that the lookup finished.
void qfConnectLookupThread::run() {
  std::vector<qfIPv6> theAddresses = itsResolver(itsHostName, itsAddressFamily, stopEvent());
  if (isStopRequested())
    return;
  itsAddresses = std::move(theAddresses);
  itsComplete = true;
}
