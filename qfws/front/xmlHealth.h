// xmlHealth: the two probes operators and orchestrators ask the gateway.
//
//   GET /health  200 {"status":"ok"} while the process serves requests; touches nothing else.
//   GET /ready   200 {"status":"ready"} when the default central server answered a probe
//                within the readiness interval and a WSDL model is loaded; otherwise 503
//                {"status":"not ready","reason":"..."}.
//
// The probe result is cached for the interval, so however often /ready is asked, at most one
// probe per interval reaches the central server; while a probe runs, other /ready requests
// wait for its result instead of starting their own. The probe itself connects to the default
// central server (the connect handshake only), lets the WSDL cache fetch a model over that
// connection when it has none of the server's reference, and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class xmlGatewayCore;

class xmlReadiness {
public:
  using Clock = std::chrono::steady_clock;
  // Runs one probe: empty when ready, else the reason.
  using Probe = std::function<std::string()>;
  // How long a connect in the probe may take at most, so that an unreachable server turns
  // /ready into 503 within seconds rather than the connector's minute.
  static constexpr uint32_t kProbeTimeoutMs = 5000;

  explicit xmlReadiness(std::chrono::milliseconds inInterval, Probe inProbe,
                        std::function<Clock::time_point()> inNow = &Clock::now);
  xmlReadiness(const xmlReadiness&) = delete;
  xmlReadiness& operator=(const xmlReadiness&) = delete;

  // The reason the gateway is not ready, empty when it is; probes only when the last result
  // is older than the interval (or there is none).
  std::string check();

  // The probe of a gateway core: the default central server on the configured port, and the
  // core's WSDL model.
  static std::string probeCentral(xmlGatewayCore& ioCore);

  // The reply bodies.
  static std::string healthBody();
  static std::string readyBody(std::string_view inReason);

private:
  const std::chrono::milliseconds itsInterval;
  const Probe itsProbe;
  const std::function<Clock::time_point()> itsNow;
  std::mutex itsLock; // held while probing: one probe at a time, waiters take its result
  bool itsProbed = false;
  Clock::time_point itsProbedAt;
  std::string itsReason;
};
