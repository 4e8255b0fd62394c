// uaServer: the update agent's process object, a net-object server on port 4603 that the
// central server connects to.
#pragma once

#include <cstdint>

#include "lattix/process/qfServer.h"

class uaServer : public qfServer {
public:
  static constexpr uint16_t kDefaultPort = 4603;
  static constexpr uint32_t kDefaultConnectionLimit = 100;

  uaServer();
};
