#include <cstring>
#include <iostream>

#include "qfupdater/uaAuditLog.h"
#include "qfupdater/uaSelfUpdateWatchdog.h"
#include "qfupdater/uaServer.h"

int main(int argc, char** argv) {
  // The agent's program also serves as the watchdog of its own self-update.
  if (argc > 1 && std::strcmp(argv[1], uaSelfUpdateWatchdog::kOption) == 0)
    return uaSelfUpdateWatchdog::main(argc, argv);
  // -audit [FILE]: checks the audit log's chain and prints its history.
  if (argc > 1 && std::strcmp(argv[1], "-audit") == 0) {
    if (argc > 3) {
      std::cerr << "usage: qfupdater -audit [FILE]\n";
      return 2;
    }
    return uaAuditLog::check(argc == 3 ? argv[2] : uaServer::defaultAuditLogPath(), std::cout);
  }
  uaServer server;
  return server.run(argc, argv);
}
