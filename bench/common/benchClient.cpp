/*
 * Runs the programs and clients the gateway benchmarks share. Program forks a child whose output
 * goes to a log file and polls that file until the listening line appears. GatewayRig writes both
 * preference files, then starts qfcentral and then the gateway, each on a port from freePort().
 * HttpConnection frames responses by Content-Length and keeps any bytes past one response for the
 * next. measureLoad runs workers on threads, waits until each reports ready, then samples the
 * request counter and the servers' /proc CPU time around a fixed sleep; the print helpers turn
 * those samples into markdown rows and goal lines.
 */
#include "bench/common/benchClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "qfws/session/halRequests.h"

namespace benchclient {

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// Listening on port 0 lets the system pick an unused port; localPort() reports which one it chose.
uint16_t freePort() {
  qfTCPEndpoint theProbe;
  theProbe.startListen(0, qfIPv6("127.0.0.1"));
  return theProbe.localPort();
}

Program::Program(std::vector<std::string> inArguments, const std::string& inLog, uint16_t inPort)
    : itsLog(inLog) {
  itsPid = fork();
  // In the child, standard output and error are pointed at the log before execv, so the parent
  // reads the program's output by reading the file.
  if (itsPid == 0) {
    FILE* theFile = std::fopen(inLog.c_str(), "w");
    dup2(fileno(theFile), 1);
    dup2(fileno(theFile), 2);
    std::vector<char*> theArgv;
    for (std::string& theArgument : inArguments)
      theArgv.push_back(theArgument.data());
    theArgv.push_back(nullptr);
    // execv does no PATH search, so the first argument must be a path to the program; 127 is the
    // exit status when exec fails.
    execv(theArgv[0], theArgv.data());
    _exit(127);
  }
  const std::string theReady = fmt::format("Listening started on port [{}].", inPort);
  const auto theDeadline = Clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms; a program that exits early is only noticed at the 30 s deadline, and the
  // exception then carries its log.
  while (text().find(theReady) == std::string::npos) {
    if (Clock::now() > theDeadline)
      throw std::runtime_error("not started: " + inArguments[0] + "\n" + text());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Program::~Program() {
  kill(itsPid, SIGTERM);
  int theStatus = 0;
  // At most 200 polls of 50 ms, about 10 s; the loop ends as soon as waitpid no longer returns 0.
  for (int i = 0; i < 200 && waitpid(itsPid, &theStatus, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(itsPid, SIGKILL);
  waitpid(itsPid, &theStatus, 0);
}

std::string Program::text() const {
  std::ifstream theFile(itsLog);
  return std::string(std::istreambuf_iterator<char>(theFile), {});
}

GatewayRig::Folder::Folder(std::filesystem::path inPath) : path(std::move(inPath)) {
  std::filesystem::create_directories(path / "central");
  std::filesystem::create_directories(path / "gateway");
}

GatewayRig::Folder::~Folder() {
  std::error_code theError;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path, theError);
}

// itsFolder is declared first, so the folders exist before any file is written; members are
// destroyed in reverse order, so the gateway stops before qfcentral and the folder goes last.
GatewayRig::GatewayRig(const Settings& inSettings)
    : itsFolder(std::filesystem::temp_directory_path() /
                fmt::format("{}-{}", inSettings.folderName, getpid())),
      itsCentralPort(freePort()), itsGatewayPort(freePort()) {
  {
    // The preferences are written before either program starts.
    std::ofstream thePreferences(itsFolder.path / "gateway" / "preferences.cfg");
    thePreferences << "<DefaultCentralServer value=\"127.0.0.1\" />\n"
                   << "<CentralServerPort value=\"" << itsCentralPort << "\" />\n"
                   << "<MaxUserSessions value=\"" << inSettings.maxUserSessions << "\" />\n";
  }
  // With 0 no central preferences file is written at all.
  if (inSettings.centralConnections > 0) {
    std::ofstream thePreferences(itsFolder.path / "central" / "preferences.cfg");
    thePreferences << "<MaxCurrentConnections value=\"" << inSettings.centralConnections
                   << "\" />\n";
  }
  const std::string theDatabase = inSettings.database.empty()
                                      ? (itsFolder.path / "central" / "central.sqlite").string()
                                      : inSettings.database;
  // qfcentral is started before the gateway, whose preferences point at it.
  itsCentral = std::make_unique<Program>(
      std::vector<std::string>{QF_CENTRAL_PATH, "-f", "-p", std::to_string(itsCentralPort), "-d",
                               (itsFolder.path / "central").string(), "-ll3", "--database",
                               theDatabase, "--admin-password", kAdminPassword},
      (itsFolder.path / "central.log").string(), itsCentralPort);
  itsGateway = std::make_unique<Program>(
      std::vector<std::string>{QF_GATEWAY_PATH, "-f", "-4", "-p", std::to_string(itsGatewayPort),
                               "-d", (itsFolder.path / "gateway").string(), "-ll3"},
      (itsFolder.path / "gateway.log").string(), itsGatewayPort);
}

HttpConnection::HttpConnection(uint16_t inPort) {
  itsSocket = socket(AF_INET, SOCK_STREAM, 0);
  const int theOne = 1;
  // TCP_NODELAY sends each small request at once instead of holding it back while an earlier
  // segment is unacknowledged.
  setsockopt(itsSocket, IPPROTO_TCP, TCP_NODELAY, &theOne, sizeof(theOne));
  sockaddr_in theAddress{};
  theAddress.sin_family = AF_INET;
  theAddress.sin_port = htons(inPort);
  theAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(itsSocket, reinterpret_cast<sockaddr*>(&theAddress), sizeof(theAddress)) != 0) {
    close(itsSocket);
    throw std::runtime_error("connect to the gateway failed");
  }
}

HttpConnection::~HttpConnection() {
  close(itsSocket);
}

HttpConnection::Reply HttpConnection::request(std::string_view inMethod, std::string_view inTarget,
                                              std::string_view inContentType,
                                              std::string_view inBody) {
  const std::string theRequest =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  inMethod, inTarget, inContentType, inBody.size(), inBody);
  // send may write only part of the request, so it loops until every byte is out; MSG_NOSIGNAL
  // turns a closed peer into an error return instead of SIGPIPE.
  for (size_t theSent = 0; theSent < theRequest.size();) {
    const ssize_t theCount =
        send(itsSocket, theRequest.data() + theSent, theRequest.size() - theSent, MSG_NOSIGNAL);
    if (theCount <= 0)
      throw std::runtime_error("send failed");
    theSent += static_cast<size_t>(theCount);
  }
  for (;;) {
    // The buffer is checked before each recv, because an earlier read may already hold a whole
    // response.
    const size_t theHeadEnd = itsBuffer.find("\r\n\r\n");
    if (theHeadEnd != std::string::npos) {
      // The header name is matched case-sensitively and must lie inside the head; 15 is the length
      // of "Content-Length:", and stoul skips the blanks after it.
      const size_t theField = itsBuffer.find("Content-Length:");
      if (theField == std::string::npos || theField > theHeadEnd)
        throw std::runtime_error("response without Content-Length");
      const size_t theLength = std::stoul(itsBuffer.substr(theField + 15));
      // Example: a head ending at offset 100 with Content-Length 20 needs 124 buffered bytes;
      // anything beyond them stays for the next request.
      if (itsBuffer.size() >= theHeadEnd + 4 + theLength) {
        Reply theReply{itsBuffer.substr(0, theHeadEnd),
                       itsBuffer.substr(theHeadEnd + 4, theLength)};
        itsBuffer.erase(0, theHeadEnd + 4 + theLength);
        return theReply;
      }
    }
    char theChunk[65536];
    const ssize_t theCount = recv(itsSocket, theChunk, sizeof(theChunk), 0);
    if (theCount <= 0)
      throw std::runtime_error("connection closed by the gateway");
    itsBuffer.append(theChunk, static_cast<size_t>(theCount));
  }
}

double cpuSeconds(const std::vector<pid_t>& inPids) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : inPids) {
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(file, text);
    // The fields after the command name, which is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    // A process that is gone yields an empty line and counts nothing.
    if (close == std::string::npos)
      continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14)
        user = std::stoull(field);
      else if (number == 15)
        system = std::stoull(field);
    }
    // Ticks become seconds: 250 ticks at 100 per second are 2.5 s.
    total += static_cast<double>(user + system) / ticks;
  }
  return total;
}

std::vector<pid_t> withChildren(pid_t inPid) {
  std::vector<pid_t> pids{inPid};
  // This file lists the children of the process's main thread only.
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", inPid));
  pid_t child = 0;
  while (children >> child)
    pids.push_back(child);
  return pids;
}

void printGoal(const std::string& inWhat, double inValue, double inGoal, bool inAtLeast) {
  // inAtLeast picks between a floor and a ceiling.
  const bool met = inAtLeast ? inValue >= inGoal : inValue <= inGoal;
  std::printf("- Goal: %s %s %.2f: %.2f — %s\n", inWhat.c_str(), inAtLeast ? "≥" : "≤", inGoal,
              inValue, met ? "met" : "not met");
}

double measureRate(int inConnections, std::chrono::seconds inRunTime, const RateWorker& inWorker) {
  // No servers are named, so the load's CPU figure stays 0.
  return measureLoad(inConnections, inRunTime, inWorker, {}).perSecond;
}

Load measureLoad(int inConnections, std::chrono::seconds inRunTime, const RateWorker& inWorker,
                 const std::vector<pid_t>& inServers) {
  RateRun theRun;
  std::atomic<bool> theFailed{false};
  std::vector<std::thread> theThreads;
  for (int i = 0; i < inConnections; ++i)
    theThreads.emplace_back([&] {
      try {
        inWorker(theRun);
      } catch (const std::exception& theError) {
        std::fprintf(stderr, "worker failed: %s\n", theError.what());
        theFailed = true;
        // A failing worker still calls ready(), so the wait below does not hang on it.
        theRun.ready();
      }
    });
  // Connection setup and login stay outside the timed window, which opens only once every worker
  // is ready.
  while (theRun.itsReady.load() < inConnections)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double cpuBefore = cpuSeconds(inServers);
  // The counter is sampled rather than reset, so requests finished before or after the window are
  // not counted.
  const uint64_t theStart = theRun.itsCount.load();
  const auto theBegin = Clock::now();
  std::this_thread::sleep_for(inRunTime);
  const uint64_t theEnd = theRun.itsCount.load();
  const double cpuAfter = cpuSeconds(inServers);
  const double theSeconds = std::chrono::duration<double>(Clock::now() - theBegin).count();
  // Stop is raised only after the second samples; workers finish their current request before they
  // see it.
  theRun.itsStop = true;
  for (std::thread& theThread : theThreads)
    theThread.join();
  // Failures are checked after every thread has been joined, so no thread is left running when
  // this throws.
  if (theFailed)
    throw std::runtime_error("a worker failed");
  Load load;
  const uint64_t requests = theEnd - theStart;
  // Example: 10,000 requests in 2 s give 5,000/s; 0.5 s of server CPU over them gives 50 µs per
  // request.
  load.perSecond = static_cast<double>(requests) / theSeconds;
  if (!inServers.empty() && requests > 0)
    load.serverMicros = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(requests);
  return load;
}

DirectClient::DirectClient(uint16_t inPort, const std::string& inPassword, int inClientKind) {
  ConnectInfo theInfo;
  itsConnection =
      connectToServer(qfIPv6("127.0.0.1"), inPort, "127.0.0.1", nullptr, 0, theInfo, true);
  // Logs in as "admin"; the connection is ready for commands once this returns.
  itsConnection->performRequest(
      std::make_shared<halNReqLogin>("admin", inPassword, inClientKind, "127.0.0.1", false));
}

DirectClient::~DirectClient() {
  if (itsConnection)
    itsConnection->stop();
}

void DirectClient::command(const pugi::xml_node& inBody) {
  // performRequest returns once the reply has been written into theBody; the reply is then
  // dropped, since only the round trip counts.
  pugi::xml_document theReply;
  pugi::xml_node theBody = theReply.append_child("Body");
  itsConnection->performRequest(std::make_shared<halNReqXMLCommand>(inBody, theBody, 1));
}

RateWorker directWorker(uint16_t inPort, std::string inPassword, int inClientKind,
                        std::string inCommand) {
  return [inPort, thePassword = std::move(inPassword), inClientKind,
          theCommand = std::move(inCommand)](RateRun& ioRun) {
    // One client per worker call: each connection logs in before ready(), so login stays out of
    // the count.
    DirectClient theClient(inPort, thePassword, inClientKind);
    pugi::xml_document theRequest;
    // append_buffer parses the command text as XML children of Body.
    theRequest.append_child("Body").append_buffer(theCommand.data(), theCommand.size());
    ioRun.ready();
    while (ioRun.running()) {
      theClient.command(theRequest.child("Body"));
      ioRun.done();
    }
  };
}

std::vector<GatewayFigures> printGatewayAgainstDirect(const char* inUnit,
                                                      std::chrono::seconds inRunTime,
                                                      const RateWorker& inDirect,
                                                      const RateWorker& inGateway,
                                                      const GatewayRig& inRig) {
  std::printf("| connections | direct (%s) | gateway (%s) | gateway/direct | server CPU direct "
              "(µs/req) | server CPU gateway (µs/req) | CPU direct/gateway |\n",
              inUnit, inUnit);
  std::printf("|---|---|---|---|---|---|---|\n");
  std::vector<GatewayFigures> rows;
  for (int theConnections : kConnectionCounts) {
    GatewayFigures row;
    row.connections = theConnections;
    // The direct path is charged qfcentral's CPU alone, the gateway path that of both processes.
    row.direct = measureLoad(theConnections, inRunTime, inDirect, {inRig.centralPid()});
    row.gateway =
        measureLoad(theConnections, inRunTime, inGateway, {inRig.gatewayPid(), inRig.centralPid()});
    std::printf("| %d | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |\n", theConnections,
                row.direct.perSecond, row.gateway.perSecond, row.rateRatio(),
                row.direct.serverMicros, row.gateway.serverMicros, row.cpuRatio());
    // Flushed after each row so that results appear while later, long runs are still going.
    std::fflush(stdout);
    rows.push_back(row);
  }
  std::printf("\nServer CPU: qfcentral alone for the direct client; qfws and qfcentral for the "
              "gateway; over each timed run, per request.\n\n");
  return rows;
}

void printForwardingGoals(const char* inWhat, const std::vector<GatewayFigures>& inRows,
                          double inAtOne, double inAtMany) {
  for (const GatewayFigures& row : inRows) {
    // Any count other than 1 takes inAtMany; both the throughput ratio and the CPU ratio are
    // judged against the same goal.
    const double goal = row.connections == 1 ? inAtOne : inAtMany;
    printGoal(fmt::format("{} through the gateway, {} connection{}, throughput of the direct "
                          "client",
                          inWhat, row.connections, row.connections == 1 ? "" : "s"),
              row.rateRatio(), goal);
    printGoal(fmt::format("{} through the gateway, {} connection{}, server CPU against the "
                          "direct client",
                          inWhat, row.connections, row.connections == 1 ? "" : "s"),
              row.cpuRatio(), goal);
  }
  std::printf("\n");
}

int runBenchmark(const char* inName, const std::function<void()>& inBody) {
  // SIGPIPE is ignored for the whole process, so writing to a closed socket fails with an error
  // instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  try {
    inBody();
  } catch (const std::exception& theError) {
    std::fprintf(stderr, "%s: %s\n", inName, theError.what());
    return 1;
  }
  return 0;
}

} // namespace benchclient
