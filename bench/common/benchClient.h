// What the gateway's load benchmarks share: the gateway and qfcentral started on free loopback
// ports, a keep-alive HTTP/1.1 client, a direct net-object client as the yardstick, and a
// fixed-time run of many connections that counts completed requests.
//
// A benchmark builds workers (one call of a worker is one connection's whole life), runs
// them with measureRate() and prints its own markdown section from the rates.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

class qfNetObjectHandler;

namespace benchclient {

// The connection counts every load benchmark measures.
inline constexpr int kConnectionCounts[] = {1, 64};

// A TCP port that was free on 127.0.0.1 a moment ago.
uint16_t freePort();

// A child program whose standard output and error go to a file. The constructor returns once
// the program's log holds "Listening started on port [<inPort>]." and throws
// std::runtime_error (with the log) when 30 s pass first. The destructor ends the program:
// SIGTERM, up to 10 s to exit, then SIGKILL.
class Program {
public:
  Program(std::vector<std::string> inArguments, const std::string& inLog, uint16_t inPort);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return itsPid; }
  // Everything the program has written so far.
  std::string text() const;

private:
  std::string itsLog;
  pid_t itsPid = -1;
};

// qfcentral (administrator "admin" with kAdminPassword) and the gateway (`qfws -f -4`) on
// free loopback ports, each with a data folder below a fresh temporary folder; the gateway's
// preferences point it at the central server. Destruction stops the gateway, then qfcentral,
// then removes the folder. Throws std::runtime_error when a program does not start.
class GatewayRig {
public:
  static constexpr char kAdminPassword[] = "bench-pw";

  struct Settings {
    std::string folderName;     // the temporary folder's name; the process id is appended
    std::string database;       // qfcentral's --database; empty: central.sqlite in its folder
    int maxUserSessions = 100;  // the gateway's MaxUserSessions
    int centralConnections = 0; // qfcentral's MaxCurrentConnections; 0 keeps its default
  };

  explicit GatewayRig(const Settings& inSettings);

  const std::filesystem::path& folder() const { return itsFolder.path; }
  uint16_t centralPort() const { return itsCentralPort; }
  uint16_t gatewayPort() const { return itsGatewayPort; }
  pid_t gatewayPid() const { return itsGateway->pid(); }
  pid_t centralPid() const { return itsCentral->pid(); }

private:
  // Created first and so removed last, once both programs ended.
  struct Folder {
    explicit Folder(std::filesystem::path inPath);
    ~Folder();
    std::filesystem::path path;
  };

  Folder itsFolder;
  uint16_t itsCentralPort;
  uint16_t itsGatewayPort;
  std::unique_ptr<Program> itsCentral;
  std::unique_ptr<Program> itsGateway;
};

// One HTTP/1.1 keep-alive connection to 127.0.0.1. Throws std::runtime_error when it cannot
// connect, when sending fails, when the peer closes, or when a response has no
// Content-Length.
class HttpConnection {
public:
  struct Reply {
    std::string head; // the status line and the header fields
    std::string body;
    bool success() const { return head.compare(0, 10, "HTTP/1.1 2") == 0; }
  };

  explicit HttpConnection(uint16_t inPort);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends one request with a Content-Type and a Content-Length and reads its response.
  Reply request(std::string_view inMethod, std::string_view inTarget,
                std::string_view inContentType, std::string_view inBody);

private:
  int itsSocket = -1;
  std::string itsBuffer; // bytes received beyond the last response
};

// What one timed run measured: requests per second, and the CPU time the server processes
// used over the run per request, in microseconds (0 when no server was named). Server CPU
// holds far better than throughput on a shared machine, where the clients compete for the
// same cores.
struct Load {
  double perSecond = 0;
  double serverMicros = 0;
};

// What one worker of measureRate() sees. A worker sets up its connection, calls ready() once,
// then repeats its request while running(), calling done() after each one.
class RateRun {
public:
  void ready() { ++itsReady; }
  bool running() const { return !itsStop; }
  void done() { ++itsCount; }

private:
  friend Load measureLoad(int, std::chrono::seconds, const std::function<void(RateRun&)>&,
                          const std::vector<pid_t>&);
  std::atomic<bool> itsStop{false};
  std::atomic<uint64_t> itsCount{0};
  std::atomic<int> itsReady{0};
};

using RateWorker = std::function<void(RateRun&)>;

// CPU time (user and system, every thread) the processes inPids have used so far, in
// seconds, from /proc/<pid>/stat. A process that is gone counts nothing.
double cpuSeconds(const std::vector<pid_t>& inPids);
// inPid and its child processes (a server's master and its workers).
std::vector<pid_t> withChildren(pid_t inPid);

// Runs inWorker on inConnections threads at once; once every one is ready, counts the
// requests done in inRunTime, and the CPU time of inServers over the same time. A worker
// that throws is reported on standard error and the whole run then throws
// std::runtime_error.
Load measureLoad(int inConnections, std::chrono::seconds inRunTime, const RateWorker& inWorker,
                 const std::vector<pid_t>& inServers);
// The requests per second alone.
double measureRate(int inConnections, std::chrono::seconds inRunTime, const RateWorker& inWorker);

// Prints "- Goal: <inWhat> ≥ <inGoal> (or ≤): <inValue> — met" (or "not met"), one list
// item; the caller ends the list with an empty line.
void printGoal(const std::string& inWhat, double inValue, double inGoal, bool inAtLeast = true);

// A net-object connection to qfcentral on loopback, logged in as "admin", as the gateway
// itself talks to the central server: the yardstick of the gateway benchmarks.
class DirectClient {
public:
  // inClientKind is the login's client kind (5 JSON-RPC, 6 SOAP).
  DirectClient(uint16_t inPort, const std::string& inPassword, int inClientKind);
  // Stops the connection.
  ~DirectClient();
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // Sends the children of inBody as one XML command and waits for its reply.
  void command(const pugi::xml_node& inBody);

private:
  std::unique_ptr<qfNetObjectHandler> itsConnection;
};

// A worker for measureRate(): a DirectClient per connection sending inCommand (XML text)
// over and over.
RateWorker directWorker(uint16_t inPort, std::string inPassword, int inClientKind,
                        std::string inCommand);

// The figures of the gateway against the direct client at one connection count.
struct GatewayFigures {
  int connections = 0;
  Load direct;  // server: qfcentral
  Load gateway; // servers: qfws and qfcentral
  double rateRatio() const {
    return direct.perSecond > 0 ? gateway.perSecond / direct.perSecond : 0;
  }
  // Server CPU per request of the direct path over that of the gateway path: like the
  // throughput ratio, 1 means the gateway costs nothing.
  double cpuRatio() const {
    return gateway.serverMicros > 0 ? direct.serverMicros / gateway.serverMicros : 0;
  }
};

// Prints the table of the gateway against the direct client for kConnectionCounts, one row a
// count: connections, both rates and their ratio, both server CPU figures per request and
// their ratio. Returns the rows.
std::vector<GatewayFigures> printGatewayAgainstDirect(const char* inUnit,
                                                      std::chrono::seconds inRunTime,
                                                      const RateWorker& inDirect,
                                                      const RateWorker& inGateway,
                                                      const GatewayRig& inRig);
// The goal lines of a forwarded command (a list and an empty line): at least inAtOne of the
// direct client at one connection and inAtMany at the largest count, by throughput and by
// server CPU.
void printForwardingGoals(const char* inWhat, const std::vector<GatewayFigures>& inRows,
                          double inAtOne, double inAtMany);

// Runs a benchmark's body with SIGPIPE ignored; an exception is printed to standard error
// after "<inName>: " and gives exit status 1.
int runBenchmark(const char* inName, const std::function<void()>& inBody);

} // namespace benchclient
