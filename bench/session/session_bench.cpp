// SOAP commands through the gateway against the same command sent straight to the central
// server. Starts qfcentral and qfws on free loopback ports, then for 1 and 64 connections runs
// for a fixed time:
//   direct:  a net-object client per connection (Connect, Login, then XMLCommand after
//            XMLCommand), as the gateway itself talks to the central server;
//   gateway: an HTTP/1.1 keep-alive client per connection, logged in once (one session per
//            connection), then POST /Soap after POST /Soap with the same command.
// Prints commands per second of both and their ratio; then opens up to 10000 sessions at once
// and prints how many the gateway held, and its resident memory and descriptors per session
// (or, when fewer fit, why the next login was refused). A markdown section on standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/common/benchClient.h"

namespace {

using benchclient::GatewayRig;
using benchclient::HttpConnection;

constexpr char kCommand[] = "GetDNSZones";
constexpr auto kRunTime = std::chrono::seconds(4);
constexpr int kSessionsForMemory = 10000;

// POSTs a SOAP body to /Soap and returns the response body.
std::string post(HttpConnection& ioClient, const std::string& inBody) {
  return ioClient.request("POST", "/Soap", "text/xml", inBody).body;
}

std::string envelope(const std::string& inBody) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inBody + "</soap:Body></soap:Envelope>";
}

std::string gatewayLogin(HttpConnection& ioClient) {
  const std::string theReply =
      post(ioClient, envelope(fmt::format("<login><loginName>admin</loginName><password>{}"
                                          "</password></login>",
                                          GatewayRig::kAdminPassword)));
  const size_t theStart = theReply.find("<session>");
  if (theStart == std::string::npos)
    throw std::runtime_error("login failed: " + theReply);
  return theReply.substr(theStart + 9, 42);
}

long openDescriptors(pid_t inPid) {
  long theCount = 0;
  for ([[maybe_unused]] const auto& theEntry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", inPid)))
    ++theCount;
  return theCount;
}

// The "Max open files" line of /proc/<pid>/limits: soft and hard limit.
std::string descriptorLimits(pid_t inPid) {
  std::ifstream theLimits(fmt::format("/proc/{}/limits", inPid));
  std::string theLine;
  while (std::getline(theLimits, theLine))
    if (theLine.rfind("Max open files", 0) == 0) {
      std::istringstream theFields(theLine.substr(14));
      std::string theSoft;
      std::string theHard;
      theFields >> theSoft >> theHard;
      return theSoft + " (hard " + theHard + ")";
    }
  return "unknown";
}

long residentKiB(pid_t inPid) {
  std::ifstream theStatus(fmt::format("/proc/{}/status", inPid));
  std::string theLine;
  while (std::getline(theStatus, theLine))
    if (theLine.rfind("VmRSS:", 0) == 0)
      return std::stol(theLine.substr(6));
  return -1;
}

void run() {
  // qfcentral takes a connection per session, and more than its default limit.
  GatewayRig theRig({"session-bench", ":memory:", kSessionsForMemory, kSessionsForMemory + 100});
  const uint16_t theGatewayPort = theRig.gatewayPort();

  const benchclient::RateWorker theDirect =
      benchclient::directWorker(theRig.centralPort(), GatewayRig::kAdminPassword, 6,
                                fmt::format("<{0}><limit>2</limit></{0}>", kCommand));
  auto theThroughGateway = [&](benchclient::RateRun& ioRun) {
    HttpConnection theClient(theGatewayPort);
    const std::string theSession = gatewayLogin(theClient);
    const std::string theBody = envelope(
        fmt::format("<{0}><session>{1}</session><limit>2</limit></{0}>", kCommand, theSession));
    ioRun.ready();
    while (ioRun.running()) {
      const std::string theReply = post(theClient, theBody);
      if (theReply.find("Fault") != std::string::npos)
        throw std::runtime_error("fault: " + theReply);
      ioRun.done();
    }
    post(theClient, envelope(fmt::format("<logout><session>{}</session></logout>", theSession)));
  };

  std::printf("## SOAP sessions\n\n");
  std::printf("%s for %lld s per run, keep-alive, one session per connection; yardstick: the "
              "same command sent straight to qfcentral by a net-object client.\n\n",
              kCommand, static_cast<long long>(kRunTime.count()));
  benchclient::printGatewayAgainstDirect("commands/s", kRunTime, theDirect, theThroughGateway,
                                         theRig);

  const pid_t theGateway = theRig.gatewayPid();
  const long theBefore = residentKiB(theGateway);
  const long theFdsBefore = openDescriptors(theGateway);
  HttpConnection theClient(theGatewayPort);
  int theHeld = 0;
  std::string theStop;
  for (; theHeld < kSessionsForMemory; ++theHeld) {
    try {
      gatewayLogin(theClient);
    } catch (const std::exception& theError) {
      theStop = theError.what();
      break;
    }
  }
  const long theAfter = residentKiB(theGateway);
  const long theFdsAfter = openDescriptors(theGateway);
  const double theCount = std::max(theHeld, 1);
  std::printf("Concurrent sessions: %d of %d held; gateway resident memory %ld KiB idle, %ld KiB "
              "with them (%.1f KiB per session); descriptors %ld idle, %ld with them (%.2f per "
              "session); descriptor limit of the gateway %s, of qfcentral %s.\n",
              theHeld, kSessionsForMemory, theBefore, theAfter, (theAfter - theBefore) / theCount,
              theFdsBefore, theFdsAfter, (theFdsAfter - theFdsBefore) / theCount,
              descriptorLimits(theGateway).c_str(), descriptorLimits(theRig.centralPid()).c_str());
  if (!theStop.empty())
    std::printf("\nThe next login was refused: %s\n", theStop.substr(0, 400).c_str());
}

} // namespace

int main() {
  return benchclient::runBenchmark("session_bench", run);
}
