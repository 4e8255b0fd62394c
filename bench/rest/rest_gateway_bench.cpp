// REST GET of one object through the gateway against the same command sent straight to the
// central server. Starts qfcentral (demo data) and qfws on free loopback ports, then for 1 and
// 64 connections runs for a fixed time:
//   direct:  a net-object client per connection (Connect, Login, then GetDNSZone after
//            GetDNSZone), as the gateway itself talks to the central server;
//   gateway: an HTTP/1.1 keep-alive client per connection, logged in once through
//            POST /api/v2/command/login, then GET /api/v2/dnsZones/<name> after GET.
// Prints requests per second of both and their ratio. A markdown section on standard output.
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
constexpr char kZone[] = "corp.example.com.";
constexpr auto kRunTime = std::chrono::seconds(4);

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

  // Sends one request and returns the response body; throws unless the status is 2xx.
  std::string request(const std::string& inMethod, const std::string& inTarget,
                      const std::string& inBody = "") {
    const std::string theRequest =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    inMethod, inTarget, inBody.size(), inBody);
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
          if (itsBuffer.compare(0, 10, "HTTP/1.1 2") != 0)
            throw std::runtime_error("gateway answered: " + itsBuffer.substr(0, theHeadEnd));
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

std::string gatewayLogin(HttpClient& ioClient) {
  const std::string theReply = ioClient.request(
      "POST", "/api/v2/command/login",
      fmt::format(R"({{"loginName": "admin", "password": "{}"}})", kAdminPassword));
  const size_t theStart = theReply.find("\"session\":\"");
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + 11, 42);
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

} // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path theDir =
      std::filesystem::temp_directory_path() / fmt::format("rest-bench-{}", getpid());
  std::filesystem::create_directories(theDir / "central");
  std::filesystem::create_directories(theDir / "gateway");
  const uint16_t theCentralPort = freePort();
  const uint16_t theGatewayPort = freePort();
  {
    std::ofstream thePreferences(theDir / "gateway" / "preferences.cfg");
    thePreferences << "<DefaultCentralServer value=\"127.0.0.1\" />\n"
                   << "<CentralServerPort value=\"" << theCentralPort << "\" />\n"
                   << "<MaxUserSessions value=\"100\" />\n";
  }
  try {
    Program theCentral({QF_CENTRAL_PATH, "-f", "-p", std::to_string(theCentralPort), "-d",
                        (theDir / "central").string(), "-ll3", "--database",
                        (theDir / "central" / "central.sqlite").string(), "--admin-password",
                        kAdminPassword},
                       (theDir / "central.log").string(), theCentralPort);
    Program theGateway({QF_GATEWAY_PATH, "-f", "-4", "-p", std::to_string(theGatewayPort), "-d",
                        (theDir / "gateway").string(), "-ll3"},
                       (theDir / "gateway.log").string(), theGatewayPort);

    const std::string theCommandBody =
        fmt::format("<GetDNSZone><dnsZoneRef>{{#4-{}}}</dnsZoneRef></GetDNSZone>", kZone);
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
      const std::string theTarget =
          fmt::format("/api/v2/dnsZones/{}?session={}", kZone, theSession);
      ++ioReady;
      while (!inStop) {
        const std::string theReply = theClient.request("GET", theTarget);
        if (theReply.find(kZone) == std::string::npos)
          throw std::runtime_error("unexpected reply: " + theReply);
        ++ioCount;
      }
      theClient.request("POST", "/api/v2/command/logout?session=" + theSession);
    };

    std::printf("## REST requests\n\n");
    std::printf("GET /api/v2/dnsZones/%s for %lld s per run, keep-alive, one session per "
                "connection; yardstick: GetDNSZone sent straight to qfcentral by a net-object "
                "client.\n\n",
                kZone, static_cast<long long>(kRunTime.count()));
    std::printf("| connections | direct (requests/s) | gateway (requests/s) | gateway/direct |\n");
    std::printf("|---|---|---|---|\n");
    for (int theConnections : {1, 64}) {
      const double theDirectRate = measure(theConnections, theDirect);
      const double theGatewayRate = measure(theConnections, theThroughGateway);
      std::printf("| %d | %.0f | %.0f | %.2f |\n", theConnections, theDirectRate, theGatewayRate,
                  theGatewayRate / theDirectRate);
      std::fflush(stdout);
    }
  } catch (const std::exception& theError) {
    std::fprintf(stderr, "rest_gateway_bench: %s\n", theError.what());
    std::filesystem::remove_all(theDir);
    return 1;
  }
  std::filesystem::remove_all(theDir);
  return 0;
}
