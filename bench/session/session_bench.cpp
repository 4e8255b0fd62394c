// SOAP commands through the gateway against the same command sent straight to the central
// server. Starts qfcentral and qfws on free loopback ports, then for 1 and 64 connections runs
// for a fixed time:
//   direct:  a net-object client per connection (Connect, Login, then XMLCommand after
//            XMLCommand), as the gateway itself talks to the central server;
//   gateway: an HTTP/1.1 keep-alive client per connection, logged in once (one session per
//            connection), then POST /Soap after POST /Soap with the same command.
// Prints commands per second of both and their ratio, and the gateway's resident memory with
// 1000 open sessions. A markdown section on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "qfws/halRequests.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAdminPassword[] = "bench-pw";
constexpr char kCommand[] = "GetDNSZones";
constexpr auto kRunTime = std::chrono::seconds(4);
constexpr int kSessionsForMemory = 1000;

uint16_t freePort() {
  qfTCPEndpoint theProbe;
  theProbe.startListen(0, qfIPv6("127.0.0.1"));
  return theProbe.localPort();
}

// A child program whose console goes to a file; waits for its listening line.
class Program {
public:
  Program(std::vector<std::string> inArguments, const std::string& inLog, uint16_t inPort)
      : itsLog(inLog) {
    itsPid = fork();
    if (itsPid == 0) {
      FILE* theFile = std::fopen(inLog.c_str(), "w");
      dup2(fileno(theFile), 1);
      dup2(fileno(theFile), 2);
      std::vector<char*> theArgv;
      for (std::string& theArgument : inArguments)
        theArgv.push_back(theArgument.data());
      theArgv.push_back(nullptr);
      execv(theArgv[0], theArgv.data());
      _exit(127);
    }
    const std::string theReady = fmt::format("Listening started on port [{}].", inPort);
    const auto theDeadline = Clock::now() + std::chrono::seconds(30);
    while (text().find(theReady) == std::string::npos) {
      if (Clock::now() > theDeadline)
        throw std::runtime_error("not started: " + inArguments[0] + "\n" + text());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Program() {
    kill(itsPid, SIGTERM);
    int theStatus = 0;
    for (int i = 0; i < 200 && waitpid(itsPid, &theStatus, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(itsPid, SIGKILL);
    waitpid(itsPid, &theStatus, 0);
  }
  pid_t pid() const { return itsPid; }
  std::string text() const {
    std::ifstream theFile(itsLog);
    return std::string(std::istreambuf_iterator<char>(theFile), {});
  }

private:
  std::string itsLog;
  pid_t itsPid = -1;
};

// One HTTP/1.1 keep-alive connection.
class HttpClient {
public:
  explicit HttpClient(uint16_t inPort) {
    itsSocket = socket(AF_INET, SOCK_STREAM, 0);
    const int theOne = 1;
    setsockopt(itsSocket, IPPROTO_TCP, TCP_NODELAY, &theOne, sizeof(theOne));
    sockaddr_in theAddress{};
    theAddress.sin_family = AF_INET;
    theAddress.sin_port = htons(inPort);
    theAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(itsSocket, reinterpret_cast<sockaddr*>(&theAddress), sizeof(theAddress)) != 0)
      throw std::runtime_error("connect to the gateway failed");
  }
  ~HttpClient() { close(itsSocket); }

  // POSTs a SOAP body to /Soap and returns the response body.
  std::string post(const std::string& inBody) {
    const std::string theRequest =
        fmt::format("POST /Soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    inBody.size(), inBody);
    for (size_t theSent = 0; theSent < theRequest.size();) {
      const ssize_t theCount =
          send(itsSocket, theRequest.data() + theSent, theRequest.size() - theSent, MSG_NOSIGNAL);
      if (theCount <= 0)
        throw std::runtime_error("send failed");
      theSent += static_cast<size_t>(theCount);
    }
    for (;;) {
      const size_t theHeadEnd = itsBuffer.find("\r\n\r\n");
      if (theHeadEnd != std::string::npos) {
        const size_t theField = itsBuffer.find("Content-Length:");
        if (theField == std::string::npos || theField > theHeadEnd)
          throw std::runtime_error("response without Content-Length");
        const size_t theLength = std::stoul(itsBuffer.substr(theField + 15));
        if (itsBuffer.size() >= theHeadEnd + 4 + theLength) {
          std::string theBody = itsBuffer.substr(theHeadEnd + 4, theLength);
          itsBuffer.erase(0, theHeadEnd + 4 + theLength);
          return theBody;
        }
      }
      char theChunk[65536];
      const ssize_t theCount = recv(itsSocket, theChunk, sizeof(theChunk), 0);
      if (theCount <= 0)
        throw std::runtime_error("connection closed by the gateway");
      itsBuffer.append(theChunk, static_cast<size_t>(theCount));
    }
  }

private:
  int itsSocket = -1;
  std::string itsBuffer;
};

std::string envelope(const std::string& inBody) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inBody + "</soap:Body></soap:Envelope>";
}

std::string gatewayLogin(HttpClient& ioClient) {
  const std::string theReply = ioClient.post(envelope(fmt::format(
      "<login><loginName>admin</loginName><password>{}</password></login>", kAdminPassword)));
  const size_t theStart = theReply.find("<session>");
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + 9, 42);
}

// Runs inConnections workers until kRunTime passed; returns commands per second.
template <typename Worker> double measure(int inConnections, Worker inWorker) {
  std::atomic<bool> theStop{false};
  std::atomic<uint64_t> theCount{0};
  std::atomic<bool> theFailed{false};
  std::vector<std::thread> theThreads;
  std::atomic<int> theReady{0};
  for (int i = 0; i < inConnections; ++i)
    theThreads.emplace_back([&] {
      try {
        inWorker(theStop, theCount, theReady);
      } catch (const std::exception& theError) {
        std::fprintf(stderr, "worker failed: %s\n", theError.what());
        theFailed = true;
        ++theReady;
      }
    });
  while (theReady.load() < inConnections)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uint64_t theStart = theCount.load();
  const auto theBegin = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  const uint64_t theEnd = theCount.load();
  const double theSeconds = std::chrono::duration<double>(Clock::now() - theBegin).count();
  theStop = true;
  for (std::thread& theThread : theThreads)
    theThread.join();
  if (theFailed)
    throw std::runtime_error("a worker failed");
  return static_cast<double>(theEnd - theStart) / theSeconds;
}

long residentKiB(pid_t inPid) {
  std::ifstream theStatus(fmt::format("/proc/{}/status", inPid));
  std::string theLine;
  while (std::getline(theStatus, theLine))
    if (theLine.rfind("VmRSS:", 0) == 0)
      return std::stol(theLine.substr(6));
  return -1;
}

} // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path theDir =
      std::filesystem::temp_directory_path() / fmt::format("session-bench-{}", getpid());
  std::filesystem::create_directories(theDir / "central");
  std::filesystem::create_directories(theDir / "gateway");
  const uint16_t theCentralPort = freePort();
  const uint16_t theGatewayPort = freePort();
  {
    std::ofstream thePreferences(theDir / "gateway" / "preferences.cfg");
    thePreferences << "<DefaultCentralServer value=\"127.0.0.1\" />\n"
                   << "<CentralServerPort value=\"" << theCentralPort << "\" />\n"
                   << "<MaxUserSessions value=\"5000\" />\n";
  }
  try {
    Program theCentral({QF_CENTRAL_PATH, "-f", "-p", std::to_string(theCentralPort), "-d",
                        (theDir / "central").string(), "-ll3", "--database",
                        ":memory:", "--admin-password", kAdminPassword},
                       (theDir / "central.log").string(), theCentralPort);
    Program theGateway({QF_GATEWAY_PATH, "-f", "-4", "-p", std::to_string(theGatewayPort), "-d",
                        (theDir / "gateway").string(), "-ll3"},
                       (theDir / "gateway.log").string(), theGatewayPort);

    const std::string theCommandBody = fmt::format("<{0}><limit>2</limit></{0}>", kCommand);
    auto theDirect = [&](std::atomic<bool>& inStop, std::atomic<uint64_t>& ioCount,
                         std::atomic<int>& ioReady) {
      ConnectInfo theInfo;
      std::unique_ptr<qfNetObjectHandler> theConnection = connectToServer(
          qfIPv6("127.0.0.1"), theCentralPort, "127.0.0.1", nullptr, 0, theInfo, true);
      theConnection->performRequest(
          std::make_shared<halNReqLogin>("admin", kAdminPassword, 6, "127.0.0.1", false));
      pugi::xml_document theRequest;
      theRequest.append_child("Body").append_buffer(theCommandBody.data(), theCommandBody.size());
      ++ioReady;
      while (!inStop) {
        pugi::xml_document theReply;
        pugi::xml_node theBody = theReply.append_child("Body");
        theConnection->performRequest(
            std::make_shared<halNReqXMLCommand>(theRequest.child("Body"), theBody, 1));
        ++ioCount;
      }
      theConnection->stop();
    };
    auto theThroughGateway = [&](std::atomic<bool>& inStop, std::atomic<uint64_t>& ioCount,
                                 std::atomic<int>& ioReady) {
      HttpClient theClient(theGatewayPort);
      const std::string theSession = gatewayLogin(theClient);
      const std::string theBody = envelope(
          fmt::format("<{0}><session>{1}</session><limit>2</limit></{0}>", kCommand, theSession));
      ++ioReady;
      while (!inStop) {
        const std::string theReply = theClient.post(theBody);
        if (theReply.find("Fault") != std::string::npos)
          throw std::runtime_error("fault: " + theReply);
        ++ioCount;
      }
      theClient.post(envelope(fmt::format("<logout><session>{}</session></logout>", theSession)));
    };

    std::printf("## SOAP sessions\n\n");
    std::printf("%s for %lld s per run, keep-alive, one session per connection; yardstick: the "
                "same command sent straight to qfcentral by a net-object client.\n\n",
                kCommand, static_cast<long long>(kRunTime.count()));
    std::printf("| connections | direct (commands/s) | gateway (commands/s) | gateway/direct |\n");
    std::printf("|---|---|---|---|\n");
    for (int theConnections : {1, 64}) {
      const double theDirectRate = measure(theConnections, theDirect);
      const double theGatewayRate = measure(theConnections, theThroughGateway);
      std::printf("| %d | %.0f | %.0f | %.2f |\n", theConnections, theDirectRate, theGatewayRate,
                  theGatewayRate / theDirectRate);
      std::fflush(stdout);
    }

    const long theBefore = residentKiB(theGateway.pid());
    {
      HttpClient theClient(theGatewayPort);
      for (int i = 0; i < kSessionsForMemory; ++i)
        gatewayLogin(theClient);
      const long theAfter = residentKiB(theGateway.pid());
      std::printf("\nGateway resident memory: %ld KiB idle, %ld KiB with %d open sessions "
                  "(%.1f KiB per session).\n",
                  theBefore, theAfter, kSessionsForMemory,
                  static_cast<double>(theAfter - theBefore) / kSessionsForMemory);
    }
  } catch (const std::exception& theError) {
    std::fprintf(stderr, "session_bench: %s\n", theError.what());
    std::filesystem::remove_all(theDir);
    return 1;
  }
  std::filesystem::remove_all(theDir);
  return 0;
}
