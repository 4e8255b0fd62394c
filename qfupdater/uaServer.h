// uaServer: the update agent's process object, a net-object server on port 4603 that the
// central server connects to.
#pragma once

#include <cstdint>
#include <string>

#include "lattix/process/qfServer.h"

class uaServer : public qfServer {
public:
  static constexpr uint16_t kDefaultPort = 4603;
  static constexpr uint32_t kDefaultConnectionLimit = 100;
  static constexpr uint16_t kProtocolVersion = 769;

  uaServer();

  // The library's values, with the agent's protocol version, a fingerprint always expected,
  // always ready, and this installation's GUID as instance id.
  ConnectInfo connectInfo() override;

  // The "GUID" preference; when absent a new GUID is made and stored there. Empty when it
  // cannot be stored.
  std::string instanceGuid();
};
