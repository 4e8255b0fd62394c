// REST GET of one object through the gateway against the same command sent straight to the
// central server. Starts qfcentral (demo data) and qfws on free loopback ports, then for 1 and
// 64 connections runs for a fixed time:
//   direct:  a net-object client per connection (Connect, Login, then GetDNSZone after
//            GetDNSZone), as the gateway itself talks to the central server;
//   gateway: an HTTP/1.1 keep-alive client per connection, logged in once through
//            POST /api/v2/command/login, then GET /api/v2/dnsZones/<name> after GET.
// Prints requests per second of both and their ratio. A markdown section on standard output.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/benchClient.h"

namespace {

using benchclient::GatewayRig;
using benchclient::HttpConnection;

constexpr char kZone[] = "corp.example.com.";
constexpr auto kRunTime = std::chrono::seconds(4);

// Sends one request and returns the response body; throws unless the status is 2xx.
std::string request(HttpConnection& ioClient, const std::string& inMethod,
                    const std::string& inTarget, const std::string& inBody = "") {
  HttpConnection::Reply theReply = ioClient.request(inMethod, inTarget, "application/json", inBody);
  if (!theReply.success())
    throw std::runtime_error("gateway answered: " + theReply.head);
  return std::move(theReply.body);
}

std::string gatewayLogin(HttpConnection& ioClient) {
  const std::string theReply = request(
      ioClient, "POST", "/api/v2/command/login",
      fmt::format(R"({{"loginName": "admin", "password": "{}"}})", GatewayRig::kAdminPassword));
  const size_t theStart = theReply.find("\"session\":\"");
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + 11, 42);
}

void run() {
  GatewayRig theRig({"rest-bench", "", 100});
  const uint16_t theGatewayPort = theRig.gatewayPort();

  const benchclient::RateWorker theDirect = benchclient::directWorker(
      theRig.centralPort(), GatewayRig::kAdminPassword, 6,
      fmt::format("<GetDNSZone><dnsZoneRef>{{#4-{}}}</dnsZoneRef></GetDNSZone>", kZone));
  auto theThroughGateway = [&](benchclient::RateRun& ioRun) {
    HttpConnection theClient(theGatewayPort);
    const std::string theSession = gatewayLogin(theClient);
    const std::string theTarget = fmt::format("/api/v2/dnsZones/{}?session={}", kZone, theSession);
    ioRun.ready();
    while (ioRun.running()) {
      const std::string theReply = request(theClient, "GET", theTarget);
      if (theReply.find(kZone) == std::string::npos)
        throw std::runtime_error("unexpected reply: " + theReply);
      ioRun.done();
    }
    request(theClient, "POST", "/api/v2/command/logout?session=" + theSession);
  };

  std::printf("## REST requests\n\n");
  std::printf("GET /api/v2/dnsZones/%s for %lld s per run, keep-alive, one session per "
              "connection; yardstick: GetDNSZone sent straight to qfcentral by a net-object "
              "client.\n\n",
              kZone, static_cast<long long>(kRunTime.count()));
  const std::vector<benchclient::GatewayFigures> rows = benchclient::printGatewayAgainstDirect(
      "requests/s", kRunTime, theDirect, theThroughGateway, theRig);
  benchclient::printForwardingGoals("REST GET", rows, 0.8, 0.85);
}

} // namespace

int main() {
  return benchclient::runBenchmark("rest_gateway_bench", run);
}
