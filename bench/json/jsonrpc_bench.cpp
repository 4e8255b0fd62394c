// JSON-RPC through the gateway against two yardsticks in the same run. Starts qfcentral, qfws
// and nginx on free loopback ports, then for 1 and 64 keep-alive connections runs for a fixed
// time:
//   hello:     JSON-RPC "hello" (answered by the gateway itself) against nginx answering the
//              same reply bytes to the same POST;
//   forwarded: JSON-RPC GetDNSZones (a list command the gateway forwards) against the same
//              command sent straight to qfcentral by a net-object client, as the gateway itself
//              talks to the central server.
// Prints requests per second and the ratios as a markdown section on standard output.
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

  // POSTs a JSON body to /json and returns the response body.
  std::string post(const std::string& inBody) {
    const std::string theRequest =
        fmt::format("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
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

std::string gatewayLogin(HttpClient& ioClient) {
  const std::string theReply = ioClient.post(fmt::format(
      R"({{"jsonrpc":"2.0","method":"login","params":{{"loginName":"admin","password":"{}"}},)"
      R"("id":1}})",
      kAdminPassword));
  const std::string kMarker = "\"session\":\"";
  const size_t theStart = theReply.find(kMarker);
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + kMarker.size(), 42);
}

// nginx answering every POST to /json with a fixed JSON body, on a loopback port.
class Nginx {
public:
  Nginx(const std::filesystem::path& inDir, uint16_t inPort, const std::string& inBody) {
    std::filesystem::create_directories(inDir);
    {
      std::ofstream theConfig(inDir / "nginx.conf");
      theConfig << "worker_processes 2;\ndaemon off;\npid " << (inDir / "nginx.pid").string()
                << ";\nerror_log " << (inDir / "error.log").string()
                << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                << "  client_body_temp_path " << (inDir / "body").string() << ";\n"
                << "  keepalive_requests 100000000;\n  keepalive_timeout 100s;\n"
                << "  server {\n    listen 127.0.0.1:" << inPort << ";\n"
                << "    location /json {\n      default_type application/json;\n"
                << "      return 200 '" << inBody << "';\n    }\n  }\n}\n";
    }
    itsPid = fork();
    if (itsPid == 0) {
      const std::string theConfig = (inDir / "nginx.conf").string();
      const std::string thePrefix = inDir.string();
      execlp("nginx", "nginx", "-c", theConfig.c_str(), "-p", thePrefix.c_str(), "-e",
             (inDir / "error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      try {
        HttpClient theProbe(inPort);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    kill(itsPid, SIGQUIT);
    int theStatus = 0;
    waitpid(itsPid, &theStatus, 0);
  }

private:
  pid_t itsPid = -1;
};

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
      std::filesystem::temp_directory_path() / fmt::format("jsonrpc-bench-{}", getpid());
  std::filesystem::create_directories(theDir / "central");
  std::filesystem::create_directories(theDir / "gateway");
  const uint16_t theCentralPort = freePort();
  const uint16_t theGatewayPort = freePort();
  const uint16_t theNginxPort = freePort();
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

    // The reply nginx sends is the gateway's own reply to hello, byte for byte.
    std::string theHelloReply;
    {
      HttpClient theClient(theGatewayPort);
      const std::string theSession = gatewayLogin(theClient);
      theHelloReply = theClient.post(
          fmt::format(R"({{"jsonrpc":"2.0","method":"hello","params":{{"session":"{}"}},"id":1}})",
                      theSession));
      if (theHelloReply != R"({"jsonrpc":"2.0","id":1})")
        throw std::runtime_error("unexpected hello reply: " + theHelloReply);
    }
    Nginx theNginx(theDir / "nginx", theNginxPort, theHelloReply);

    auto theHello = [&](uint16_t inPort, bool inLogin) {
      return [&, inPort, inLogin](std::atomic<bool>& inStop, std::atomic<uint64_t>& ioCount,
                                  std::atomic<int>& ioReady) {
        HttpClient theClient(inPort);
        const std::string theSession = inLogin ? gatewayLogin(theClient) : std::string(42, 'x');
        const std::string theBody = fmt::format(
            R"({{"jsonrpc":"2.0","method":"hello","params":{{"session":"{}"}},"id":1}})",
            theSession);
        ++ioReady;
        while (!inStop) {
          if (theClient.post(theBody) != theHelloReply)
            throw std::runtime_error("unexpected hello reply");
          ++ioCount;
        }
      };
    };
    const std::string theCommandBody = fmt::format("<{0}><limit>2</limit></{0}>", kCommand);
    auto theDirect = [&](std::atomic<bool>& inStop, std::atomic<uint64_t>& ioCount,
                         std::atomic<int>& ioReady) {
      ConnectInfo theInfo;
      std::unique_ptr<qfNetObjectHandler> theConnection = connectToServer(
          qfIPv6("127.0.0.1"), theCentralPort, "127.0.0.1", nullptr, 0, theInfo, true);
      theConnection->performRequest(
          std::make_shared<halNReqLogin>("admin", kAdminPassword, 5, "127.0.0.1", false));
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
    auto theForwarded = [&](std::atomic<bool>& inStop, std::atomic<uint64_t>& ioCount,
                            std::atomic<int>& ioReady) {
      HttpClient theClient(theGatewayPort);
      const std::string theSession = gatewayLogin(theClient);
      const std::string theBody = fmt::format(
          R"({{"jsonrpc":"2.0","method":"{}","params":{{"session":"{}","limit":2}},"id":1}})",
          kCommand, theSession);
      ++ioReady;
      while (!inStop) {
        const std::string theReply = theClient.post(theBody);
        if (theReply.find("\"result\"") == std::string::npos)
          throw std::runtime_error("error reply: " + theReply);
        ++ioCount;
      }
      theClient.post(
          fmt::format(R"({{"jsonrpc":"2.0","method":"logout","params":{{"session":"{}"}},"id":1}})",
                      theSession));
    };

    std::printf("## JSON-RPC\n\n");
    std::printf("%lld s per run, keep-alive, one session per connection. hello is answered by the "
                "gateway itself (yardstick: nginx returning the same %zu bytes); %s is forwarded "
                "to qfcentral (yardstick: the same command sent straight to qfcentral by a "
                "net-object client).\n\n",
                static_cast<long long>(kRunTime.count()), theHelloReply.size(), kCommand);
    std::printf("| connections | hello (req/s) | nginx (req/s) | hello/nginx | %s via gateway "
                "(req/s) | direct (req/s) | gateway/direct |\n",
                kCommand);
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int theConnections : {1, 64}) {
      const double theHelloRate = measure(theConnections, theHello(theGatewayPort, true));
      const double theNginxRate = measure(theConnections, theHello(theNginxPort, false));
      const double theForwardedRate = measure(theConnections, theForwarded);
      const double theDirectRate = measure(theConnections, theDirect);
      std::printf("| %d | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", theConnections,
                  theHelloRate, theNginxRate, theHelloRate / theNginxRate, theForwardedRate,
                  theDirectRate, theForwardedRate / theDirectRate);
      std::fflush(stdout);
    }
  } catch (const std::exception& theError) {
    std::fprintf(stderr, "jsonrpc_bench: %s\n", theError.what());
    std::filesystem::remove_all(theDir);
    return 1;
  }
  std::filesystem::remove_all(theDir);
  return 0;
}
