// JSON-RPC through the gateway against two yardsticks in the same run. Starts qfcentral, qfws
// and nginx on free loopback ports, then for 1 and 64 keep-alive connections runs for a fixed
// time:
//   hello:     JSON-RPC "hello" (answered by the gateway itself) against nginx answering the
//              same reply bytes to the same POST;
//   forwarded: JSON-RPC GetDNSZones (a list command the gateway forwards) against the same
//              command sent straight to qfcentral by a net-object client, as the gateway itself
//              talks to the central server.
// Prints requests per second and the ratios as a markdown section on standard output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/benchClient.h"

namespace {

using benchclient::GatewayRig;
using benchclient::HttpConnection;

// The one command name goes into the direct client's XML, the JSON-RPC body and the printed
// headings, so both sides of the forwarded comparison always send the same command.
constexpr char kCommand[] = "GetDNSZones";
// Length of every timed run; it is handed to both measuring calls and printed in whole seconds in
// the section's text.
constexpr auto kRunTime = std::chrono::seconds(4);

// POSTs a JSON body to /json and returns the response body.
std::string post(HttpConnection& ioClient, const std::string& inBody) {
  return ioClient.request("POST", "/json", "application/json", inBody).body;
}

// Logs in as admin with the rig's password and takes the 42 characters after the first "session"
// marker in the reply (fewer if the reply ends sooner); a reply without the marker throws, which
// stops the benchmark.
std::string gatewayLogin(HttpConnection& ioClient) {
  const std::string theReply = post(
      ioClient,
      fmt::format(
          R"({{"jsonrpc":"2.0","method":"login","params":{{"loginName":"admin","password":"{}"}},)"
          R"("id":1}})",
          GatewayRig::kAdminPassword));
  const std::string kMarker = "\"session\":\"";
  const size_t theStart = theReply.find(kMarker);
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + kMarker.size(), 42);
}

// nginx answering every POST to /json with a fixed JSON body, on a loopback port.
class Nginx {
public:
  // Writes the configuration, starts nginx in the foreground as a child, then waits until a
  // connection to the port succeeds: 100 tries 50 ms apart, about five seconds, before throwing.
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
    // The child either becomes nginx or leaves with _exit(127), so a failed exec never returns
    // into the benchmark's code or runs its exit handlers; the parent only notices through the
    // probe loop timing out.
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
        HttpConnection theProbe(inPort);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("nginx did not start");
  }
  pid_t pid() const { return itsPid; }
  // SIGQUIT asks nginx to shut down gracefully; waiting for the pid reaps the child, so the port
  // is released before the process goes on.
  ~Nginx() {
    kill(itsPid, SIGQUIT);
    int theStatus = 0;
    waitpid(itsPid, &theStatus, 0);
  }

private:
  pid_t itsPid = -1;
};

void run() {
  GatewayRig theRig({"jsonrpc-bench", ":memory:", 5000});
  const uint16_t theGatewayPort = theRig.gatewayPort();
  const uint16_t theNginxPort = benchclient::freePort();

  // The reply nginx sends is the gateway's own reply to hello, byte for byte.
  std::string theHelloReply;
  {
    HttpConnection theClient(theGatewayPort);
    const std::string theSession = gatewayLogin(theClient);
    theHelloReply = post(
        theClient,
        fmt::format(R"({{"jsonrpc":"2.0","method":"hello","params":{{"session":"{}"}},"id":1}})",
                    theSession));
    // The reply must match exactly, because these bytes become nginx's fixed body and each hello
    // worker compares every reply against them.
    if (theHelloReply != R"({"jsonrpc":"2.0","id":1})")
      throw std::runtime_error("unexpected hello reply: " + theHelloReply);
  }
  Nginx theNginx(theRig.folder() / "nginx", theNginxPort, theHelloReply);

  // Makes one worker per connection. Copying inPort and inLogin into the inner lambda keeps them
  // valid after this factory returns, while theHelloReply is shared by reference. nginx gets a
  // dummy 42-character session instead of a login, so both servers receive bodies of the same
  // length. Connecting and logging in happen before ready(), and done() is called once per checked
  // reply.
  auto theHello = [&](uint16_t inPort, bool inLogin) -> benchclient::RateWorker {
    return [&, inPort, inLogin](benchclient::RateRun& ioRun) {
      HttpConnection theClient(inPort);
      const std::string theSession = inLogin ? gatewayLogin(theClient) : std::string(42, 'x');
      const std::string theBody = fmt::format(
          R"({{"jsonrpc":"2.0","method":"hello","params":{{"session":"{}"}},"id":1}})", theSession);
      ioRun.ready();
      while (ioRun.running()) {
        if (post(theClient, theBody) != theHelloReply)
          throw std::runtime_error("unexpected hello reply");
        ioRun.done();
      }
    };
  };
  // The yardstick client sends the same command with a limit of 2, as XML, straight to the central
  // server's port.
  const benchclient::RateWorker theDirect =
      benchclient::directWorker(theRig.centralPort(), GatewayRig::kAdminPassword, 5,
                                fmt::format("<{0}><limit>2</limit></{0}>", kCommand));
  // Same shape as the gateway's hello worker: login before ready(), one done() per reply
  // containing "result", and a logout once running() turns false, so each connection's session is
  // closed after the timed run.
  auto theForwarded = [&](benchclient::RateRun& ioRun) {
    HttpConnection theClient(theGatewayPort);
    const std::string theSession = gatewayLogin(theClient);
    const std::string theBody = fmt::format(
        R"({{"jsonrpc":"2.0","method":"{}","params":{{"session":"{}","limit":2}},"id":1}})",
        kCommand, theSession);
    ioRun.ready();
    while (ioRun.running()) {
      const std::string theReply = post(theClient, theBody);
      if (theReply.find("\"result\"") == std::string::npos)
        throw std::runtime_error("error reply: " + theReply);
      ioRun.done();
    }
    post(theClient,
         fmt::format(R"({{"jsonrpc":"2.0","method":"logout","params":{{"session":"{}"}},"id":1}})",
                     theSession));
  };

  std::printf("## JSON-RPC\n\n");
  std::printf("%lld s per run, keep-alive, one session per connection. hello is answered by the "
              "gateway itself (yardstick: nginx returning the same %zu bytes); %s is forwarded "
              "to qfcentral (yardstick: the same command sent straight to qfcentral by a "
              "net-object client). Server CPU is the CPU time the server processes used over "
              "each timed run, per request: qfws against nginx's master and workers for hello.\n\n",
              static_cast<long long>(kRunTime.count()), theHelloReply.size(), kCommand);
  std::printf("| connections | hello (req/s) | nginx (req/s) | hello/nginx | server CPU qfws "
              "(µs/req) | server CPU nginx (µs/req) | CPU nginx/qfws |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  // nginx's CPU is summed over the processes this returns for its pid, looked up once before any
  // run.
  const std::vector<pid_t> theNginxPids = benchclient::withChildren(theNginx.pid());
  // For each connection count the gateway and nginx run back to back. The ratios divide gateway by
  // nginx for rate (20000 against 40000 req/s prints 0.50) and nginx by qfws for CPU; that CPU
  // ratio prints 0 when qfws used no measurable CPU, rather than dividing by zero.
  for (int theConnections : benchclient::kConnectionCounts) {
    const benchclient::Load theHelloLoad = benchclient::measureLoad(
        theConnections, kRunTime, theHello(theGatewayPort, true), {theRig.gatewayPid()});
    const benchclient::Load theNginxLoad = benchclient::measureLoad(
        theConnections, kRunTime, theHello(theNginxPort, false), theNginxPids);
    std::printf("| %d | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |\n", theConnections,
                theHelloLoad.perSecond, theNginxLoad.perSecond,
                theHelloLoad.perSecond / theNginxLoad.perSecond, theHelloLoad.serverMicros,
                theNginxLoad.serverMicros,
                theHelloLoad.serverMicros > 0
                    ? theNginxLoad.serverMicros / theHelloLoad.serverMicros
                    : 0.0);
    std::fflush(stdout);
  }
  std::printf("\n%s forwarded:\n\n", kCommand);
  const std::vector<benchclient::GatewayFigures> theRows =
      benchclient::printGatewayAgainstDirect("req/s", kRunTime, theDirect, theForwarded, theRig);
  benchclient::printForwardingGoals("JSON-RPC forwarded command", theRows, 0.8, 0.85);
}

} // namespace

int main() {
  return benchclient::runBenchmark("jsonrpc_bench", run);
}
