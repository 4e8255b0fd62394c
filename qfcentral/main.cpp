/*
 * Picks the program's mode from its first argument: the agent command line, printing the WSDL, or
 * otherwise running the server with all arguments.
 */
#include <cstdio>
#include <cstring>
#include <exception>

#include "qfcentral/agent/qfcAgentCommand.h"
#include "qfcentral/qfcServer.h"
#include "qfcentral/qfcWSDLGenerator.h"

int main(int argc, char** argv) {
  // argv + 2 skips the program name and "agent", so qfcAgentMain sees only the words after them.
  if (argc > 1 && std::strcmp(argv[1], "agent") == 0)
    return qfcAgentMain(argc - 2, argv + 2);
  if (argc == 2 && std::strcmp(argv[1], "--print-wsdl") == 0) {
    try {
      std::fputs(qfcWSDLGenerator::wsdlText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qfcentral: %s\n", e.what());
      return 1;
    }
  }
  qfcServer server;
  return server.run(argc, argv);
}
