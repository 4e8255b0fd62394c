// The simulated central server's own speed, over encrypted, compressed net-object connections
// on loopback.
//
//  1. Commands per second from 1 and 8 concurrent clients, each client count against a fresh
//     server with a fresh store (the demo data): a small list (GetDNSServers, three objects)
//     and an add (AddGroup). The yardstick, measured against the same server over the same
//     connections, is a command the server refuses at once (an unknown name): the protocol's
//     own round trip with no store work.
//  2. GetDNSServers against stores that hold 0, 2,000, 10,000 and 20,000 extra objects
//     (groups): the cost of a lookup must not grow with the store.
//  3. A zone of 10,000 records listed whole (GetDNSRecords): the central server's part of a
//     zone listing that the gateway's REST route forwards.
//
// Every figure is also given as the server process's CPU time per request (user + system,
// from /proc/<pid>/stat over the run), which holds far better than throughput on a machine
// shared with other work; goals are judged by it. "--central <program>" measures another
// build of the server (a before/after comparison); QF_CENTRAL_BENCH_SECONDS sets the length
// of each run (default 2).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "qfcentral/qfcClient.h"
#include "qfcentral/qfcDemoData.h"
#include "qfcentral/qfcDispatcher.h"
#include "qfcentral/qfcStore.h"
#include "tests/qfChildProcess.h"

namespace {

namespace fs = std::filesystem;

std::string centralProgram = QF_CENTRAL_PATH;
std::chrono::milliseconds runTime(2000);
std::atomic<uint64_t> groupNumber{0};

uint16_t freePort() {
  qfTCPEndpoint probe;
  probe.startListen(0, qfIPv6("127.0.0.1"));
  return probe.localPort();
}

// CPU time (user + system) of a process so far, in microseconds.
double cpuMicros(pid_t inPid) {
  std::ifstream file("/proc/" + std::to_string(inPid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  // After the command name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14)
      utime = std::stoull(field);
    else if (index == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One server process on a free loopback port.
class Server {
public:
  explicit Server(const std::string& inDatabase, const std::string& inDir)
      : itsPort(freePort()),
        itsProcess(centralProgram, {"-f", "-a", "127.0.0.1", "-p", std::to_string(itsPort), "-d",
                                    inDir, "--database", inDatabase, "-ll1"}) {
    if (!itsProcess.waitForError("Listening started on port [" + std::to_string(itsPort) + "].",
                                 std::chrono::seconds(60)))
      throw std::runtime_error("qfcentral did not start: " + itsProcess.errors());
  }
  ~Server() {
    itsProcess.signal(SIGINT);
    itsProcess.wait();
  }
  uint16_t port() const { return itsPort; }
  double cpu() const { return cpuMicros(itsProcess.pid()); }

private:
  uint16_t itsPort;
  qfChildProcess itsProcess;
};

std::vector<std::unique_ptr<qfcClient>> connect(const Server& inServer, size_t inCount) {
  std::vector<std::unique_ptr<qfcClient>> clients;
  for (size_t i = 0; i < inCount; ++i) {
    clients.push_back(std::make_unique<qfcClient>("127.0.0.1", inServer.port()));
    clients.back()->login("admin", "admin");
  }
  return clients;
}

enum class Work { yardstick, list, add };

struct Figure {
  double perSecond = 0;
  double cpuPerRequest = 0; // server CPU µs per request
};

// Sums of the slices of one kind of work.
struct Totals {
  uint64_t done = 0;
  double seconds = 0;
  double cpu = 0;
  bool failed = false;
  Figure figure() const {
    if (failed || done == 0)
      return Figure{};
    return Figure{static_cast<double>(done) / seconds, cpu / static_cast<double>(done)};
  }
};

// Runs the work on every client for inDuration and adds to the totals.
void runSlice(const Server& inServer, std::vector<std::unique_ptr<qfcClient>>& ioClients,
              Work inWork, std::chrono::milliseconds inDuration, Totals& ioTotals) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const double cpuBefore = inServer.cpu();
  const auto start = std::chrono::steady_clock::now();
  for (auto& client : ioClients) {
    threads.emplace_back([&, raw = client.get()] {
      pugi::xml_document reply;
      while (std::chrono::steady_clock::now() - start < inDuration) {
        reply.reset();
        try {
          if (inWork == Work::list) {
            raw->command("<GetDNSServers/>", reply);
          } else if (inWork == Work::add) {
            raw->command("<AddGroup><group><name>bench-" + std::to_string(++groupNumber) +
                             "</name></group></AddGroup>",
                         reply);
          } else {
            try {
              raw->command("<NoSuchCommand/>", reply);
            } catch (const qfException&) {
              // The refusal is the round trip being measured.
            }
          }
          ++done;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "command failed: %s\n", e.what());
          failed = true;
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  ioTotals.seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ioTotals.cpu += inServer.cpu() - cpuBefore;
  ioTotals.done += done;
  ioTotals.failed = ioTotals.failed || failed;
}

// Measures kinds of work against one server for the run time each, in interleaved slices so
// that every kind meets the same share of whatever else the machine is doing.
std::vector<Figure> measure(const Server& inServer,
                            std::vector<std::unique_ptr<qfcClient>>& ioClients,
                            const std::vector<Work>& inWork) {
  constexpr int kSlices = 5;
  std::vector<Totals> totals(inWork.size());
  for (int slice = 0; slice < kSlices; ++slice)
    for (size_t i = 0; i < inWork.size(); ++i)
      runSlice(inServer, ioClients, inWork[i], runTime / kSlices, totals[i]);
  std::vector<Figure> figures;
  for (const Totals& total : totals)
    figures.push_back(total.figure());
  return figures;
}

// Runs commands in-process on a store file (one transaction for speed).
class StoreBuilder {
public:
  explicit StoreBuilder(const std::string& inPath)
      : itsStore(inPath), itsDispatcher(itsStore, nullptr) {}
  void run(const std::string& inXml) {
    pugi::xml_document request, reply;
    request.load_string(inXml.c_str());
    itsDispatcher.execute(request, &itsSystem, reply);
  }
  void adminAndDemoData() {
    auto guard = itsStore.lock();
    qfcStore::Transaction transaction(itsStore);
    run("<AddUser><user><name>admin</name><authenticationType>Internal</authenticationType>"
        "<password>admin</password></user></AddUser>");
    qfcDemoData::load(itsDispatcher, itsSystem);
    transaction.commit();
  }
  void groups(size_t inCount) {
    auto guard = itsStore.lock();
    qfcStore::Transaction transaction(itsStore);
    for (size_t i = 0; i < inCount; ++i)
      run("<AddGroup><group><name>extra-" + std::to_string(++groupNumber) +
          "</name></group></AddGroup>");
    transaction.commit();
  }
  // A zone "bench.example." holding inCount A records.
  void zone(size_t inCount) {
    auto guard = itsStore.lock();
    qfcStore::Transaction transaction(itsStore);
    run("<AddDNSServer><dnsServer><name>bench-ns.</name><address>192.0.2.53</address>"
        "</dnsServer></AddDNSServer>");
    run("<AddDNSZone><dnsZone><name>bench.example.</name><dnsServerRef>{#2-bench-ns.}"
        "</dnsServerRef></dnsZone></AddDNSZone>");
    for (size_t first = 0; first < inCount; first += 1000) {
      std::string batch = "<AddDNSRecords><dnsRecords>";
      for (size_t i = first; i < std::min(inCount, first + 1000); ++i)
        batch += "<dnsRecord><name>host" + std::to_string(i) +
                 "</name><dnsZoneRef>{#4-bench.example.}</dnsZoneRef><type>A</type><data>10." +
                 std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                 std::to_string(i % 256) + "</data></dnsRecord>";
      run(batch + "</dnsRecords></AddDNSRecords>");
    }
    transaction.commit();
  }

private:
  qfcStore itsStore;
  qfcDispatcher itsDispatcher;
  const qfcSession itsSystem{0, "system"};
};

double ratio(double inPart, double inWhole) {
  return inWhole > 0 ? inPart / inWhole : 0.0;
}

// "met" by server CPU per request: the yardstick's CPU over ours, against the goal.
void goal(const char* inWhat, double inGoal, double inByRate, double inByCpu) {
  std::printf("- goal: %s >= %.1f: %.2f by server CPU, %.2f by throughput: %s\n", inWhat, inGoal,
              inByCpu, inByRate, inByCpu >= inGoal ? "met" : "NOT met");
}

int clientCounts(const std::string& inDir) {
  std::printf("### Fresh server and store for each client count\n\n");
  std::printf("Commands per second, and the server's CPU per command in µs.\n\n");
  std::printf("| clients | yardstick/s | µs | GetDNSServers/s | µs | ratio/s | ratio CPU | "
              "AddGroup/s | µs | ratio/s | ratio CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  struct Row {
    size_t clients;
    Figure yardstick, list, add;
  };
  std::vector<Row> rows;
  for (size_t count : {1u, 8u}) {
    Server server(":memory:", inDir);
    std::vector<std::unique_ptr<qfcClient>> clients = connect(server, count);
    const std::vector<Figure> figures =
        measure(server, clients, {Work::yardstick, Work::list, Work::add});
    Row row{count, figures[0], figures[1], figures[2]};
    if (row.yardstick.perSecond <= 0 || row.list.perSecond <= 0 || row.add.perSecond <= 0)
      return 1;
    std::printf("| %zu | %.0f | %.1f | %.0f | %.1f | %.2f | %.2f | %.0f | %.1f | %.2f | %.2f |\n",
                count, row.yardstick.perSecond, row.yardstick.cpuPerRequest, row.list.perSecond,
                row.list.cpuPerRequest, ratio(row.list.perSecond, row.yardstick.perSecond),
                ratio(row.yardstick.cpuPerRequest, row.list.cpuPerRequest), row.add.perSecond,
                row.add.cpuPerRequest, ratio(row.add.perSecond, row.yardstick.perSecond),
                ratio(row.yardstick.cpuPerRequest, row.add.cpuPerRequest));
    rows.push_back(row);
  }
  std::printf("\n");
  for (const Row& row : rows) {
    const std::string what = "GetDNSServers / yardstick, " + std::to_string(row.clients) +
                             (row.clients == 1 ? " client" : " clients");
    goal(what.c_str(), row.clients == 1 ? 0.8 : 0.6,
         ratio(row.list.perSecond, row.yardstick.perSecond),
         ratio(row.yardstick.cpuPerRequest, row.list.cpuPerRequest));
  }
  for (const Row& row : rows) {
    const std::string what = "AddGroup / yardstick, " + std::to_string(row.clients) +
                             (row.clients == 1 ? " client" : " clients");
    goal(what.c_str(), 0.5, ratio(row.add.perSecond, row.yardstick.perSecond),
         ratio(row.yardstick.cpuPerRequest, row.add.cpuPerRequest));
  }
  return 0;
}

int storeSizes(const std::string& inDir) {
  std::printf("\n### GetDNSServers against the size of the store (1 client)\n\n");
  std::printf("| extra objects | objects in all | GetDNSServers/s | µs | ratio/s to empty | "
              "ratio CPU to empty |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const std::string database = (fs::path(inDir) / "sizes.sqlite").string();
  auto builder = std::make_unique<StoreBuilder>(database);
  builder->adminAndDemoData();
  Figure empty, largest;
  size_t added = 0;
  for (size_t extra : {0u, 2000u, 10000u, 20000u}) {
    builder->groups(extra - added);
    added = extra;
    builder.reset(); // the server opens the file on its own
    Figure figure;
    int64_t objects = 0;
    {
      Server server(database, inDir);
      std::vector<std::unique_ptr<qfcClient>> clients = connect(server, 1);
      figure = measure(server, clients, {Work::list})[0];
    }
    builder = std::make_unique<StoreBuilder>(database);
    {
      qfcStore store(database);
      auto guard = store.lock();
      objects = store.objectCount();
    }
    if (figure.perSecond <= 0)
      return 1;
    if (extra == 0)
      empty = figure;
    largest = figure;
    std::printf("| %zu | %lld | %.0f | %.1f | %.2f | %.2f |\n", extra,
                static_cast<long long>(objects), figure.perSecond, figure.cpuPerRequest,
                ratio(figure.perSecond, empty.perSecond),
                ratio(empty.cpuPerRequest, figure.cpuPerRequest));
  }
  std::printf("\n");
  goal("GetDNSServers with 20,000 extra objects / empty store", 0.9,
       ratio(largest.perSecond, empty.perSecond),
       ratio(empty.cpuPerRequest, largest.cpuPerRequest));
  return 0;
}

int zoneListing(const std::string& inDir) {
  constexpr size_t kRecords = 10000;
  std::printf("\n### A zone of %zu records listed whole (GetDNSRecords, 1 client)\n\n", kRecords);
  const std::string database = (fs::path(inDir) / "zone.sqlite").string();
  {
    StoreBuilder builder(database);
    builder.adminAndDemoData();
    builder.zone(kRecords);
  }
  Server server(database, inDir);
  std::vector<std::unique_ptr<qfcClient>> clients = connect(server, 1);
  std::vector<double> times;
  const double cpuBefore = server.cpu();
  const auto start = std::chrono::steady_clock::now();
  size_t listed = 0;
  while (times.size() < 3 ||
         (std::chrono::steady_clock::now() - start < runTime && times.size() < 50)) {
    pugi::xml_document reply;
    const auto begin = std::chrono::steady_clock::now();
    clients[0]->command("<GetDNSRecords><dnsZoneRef>{#4-bench.example.}</dnsZoneRef>"
                        "</GetDNSRecords>",
                        reply);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    listed = 0;
    for (pugi::xml_node record : reply.first_child().child("dnsRecords").children("dnsRecord")) {
      (void)record;
      ++listed;
    }
  }
  const double cpuMs = (server.cpu() - cpuBefore) / 1000.0 / static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf(
      "| listings | records each | median ms (client's view) | server CPU ms per listing |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| %zu | %zu | %.1f | %.1f |\n\n", times.size(), listed, median, cpuMs);
  std::printf("- goal: a %zu-record zone listed in <= 100 ms (the central server's part, over net "
              "objects; the gateway's REST part is measured by the REST benchmark): %.1f ms: %s\n",
              kRecords, median, listed == kRecords && median <= 100 ? "met" : "NOT met");
  return listed == kRecords ? 0 : 1;
}

} // namespace

int main(int inArgc, char** inArgv) {
  for (int i = 1; i + 1 < inArgc; ++i)
    if (std::string(inArgv[i]) == "--central")
      centralProgram = inArgv[++i];
  if (const char* seconds = std::getenv("QF_CENTRAL_BENCH_SECONDS"))
    runTime = std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
  const std::string dir =
      (fs::temp_directory_path() / ("central-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);

  std::printf("## Central server (qfcentral)\n\n");
  std::printf("Over encrypted, compressed net-object connections on loopback; yardstick: an "
              "unknown command refused at once by the same server (protocol only). Goals are "
              "judged by the server's CPU time per command (yardstick µs / our µs), which a "
              "shared machine disturbs far less than throughput.\n\n");
  int status = 0;
  try {
    status = clientCounts(dir);
    if (status == 0)
      status = storeSizes(dir);
    if (status == 0)
      status = zoneListing(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "central_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
