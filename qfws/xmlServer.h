// xmlServer: the web gateway's process object. It keeps the listening server's data
// directory, preferences, log handling and worker threads; its connections speak HTTP, so
// it serves them with an accept loop of its own instead of the net-object one.
#pragma once

#include <cstdint>

#include "lattix/process/qfServer.h"

class xmlServer : public qfServer {
public:
  static constexpr uint16_t kDefaultPort = 8111;
  static constexpr uint32_t kDefaultConnectionLimit = 200;

  xmlServer();

  // Until the HTTP front end is in place the gateway only runs its process frame: it
  // prepares, then waits for the stop request.
  void serve() override;
};
