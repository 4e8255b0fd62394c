#include <cstring>

#include "qfupdater/uaSelfUpdateWatchdog.h"
#include "qfupdater/uaServer.h"

int main(int argc, char** argv) {
  // The agent's program also serves as the watchdog of its own self-update.
  if (argc > 1 && std::strcmp(argv[1], uaSelfUpdateWatchdog::kOption) == 0)
    return uaSelfUpdateWatchdog::main(argc, argv);
  uaServer server;
  return server.run(argc, argv);
}
