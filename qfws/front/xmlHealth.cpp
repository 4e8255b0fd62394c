/*
 * Caches the result of a readiness probe behind one mutex, runs the default probe against the
 * central server and the WSDL cache, and builds the JSON bodies for /health and /ready. check()
 * holds the lock for the whole probe, so concurrent callers wait and then read the fresh cached
 * reason. A probe that throws is turned into a reason and cached like any other failure.
 */
#include "qfws/front/xmlHealth.h"

#include <algorithm>
#include <exception>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/threads/qfThread.h"
#include "qfws/session/halRequests.h"
#include "qfws/styles/xmlGatewayCore.h"

namespace {

// A JSON string literal of inText (our own texts and error messages: quotes, backslashes and
// control characters are escaped, other bytes kept).
std::string jsonString(std::string_view inText) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : inText) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

} // namespace

xmlReadiness::xmlReadiness(std::chrono::milliseconds inInterval, Probe inProbe,
                           std::function<Clock::time_point()> inNow)
    : itsInterval(inInterval), itsProbe(std::move(inProbe)), itsNow(std::move(inNow)) {}

std::string xmlReadiness::check() {
  std::lock_guard<std::mutex> guard(itsLock);
  const Clock::time_point now = itsNow();
  // The cache answers while the last result, ready or not, is younger than the interval. With 10
  // s, a check 9.9 s after the previous probe ended gets the stored reason.
  if (itsProbed && now - itsProbedAt < itsInterval)
    return itsReason;
  try {
    itsReason = itsProbe();
  } catch (const std::exception& error) {
    itsReason = fromException(error).getText();
  }
  // The result counts from the probe's end, so a slow probe is not repeated at once.
  itsProbedAt = itsNow();
  itsProbed = true;
  if (!itsReason.empty())
    qfLog().logFormat(2, "Not ready: %s", itsReason);
  return itsReason;
}

std::string xmlReadiness::probeCentral(xmlGatewayCore& ioCore) {
  const xmlSessionSettings& settings = ioCore.settings();
  const std::string& server = settings.defaultServer;
  if (server.empty())
    return "no default central server is configured";
  qfConnectLimits limits = settings.connectLimits;
  // Both connect limits are capped at kProbeTimeoutMs; a smaller configured value is kept.
  limits.overallMs = std::min(limits.overallMs, kProbeTimeoutMs);
  limits.endpointTimeoutMs =
      std::min(limits.endpointTimeoutMs, static_cast<int32_t>(kProbeTimeoutMs));
  // The caller's stop event is handed to the connect when the probe runs on a qfThread, otherwise
  // null.
  qfThread* caller = qfThread::currentThread();
  try {
    ConnectInfo info;
    std::unique_ptr<qfNetObjectHandler> connection = connectToAnyServer(
        server, qfIPv6(), settings.centralServerPort, server,
        caller != nullptr ? &caller->stopEvent() : nullptr, 0, info, true, limits);
    if (!connection)
      return "the central server \"" + server + "\" cannot be reached";
    connection->addResponseFactory(auNResMessage::auNResMessage_type,
                                   [] { return std::make_shared<auNResMessage>(); });
    ioCore.wsdl().loadWSDLIfNeeded(*connection, server, info.wsdlReference());
    connection->stop();
  } catch (const std::exception& error) {
    return "the central server \"" + server +
           "\" cannot be reached: " + fromException(error).getText();
  }
  // Checked after the connection is closed, so even a reachable server leaves the gateway not
  // ready without a cached model.
  if (!ioCore.wsdl().cachedWSDL())
    return "no WSDL model is loaded";
  return {};
}

std::string xmlReadiness::healthBody() {
  return "{\"status\":\"ok\"}";
}

std::string xmlReadiness::readyBody(std::string_view inReason) {
  if (inReason.empty())
    return "{\"status\":\"ready\"}";
  return "{\"status\":\"not ready\",\"reason\":" + jsonString(inReason) + "}";
}
