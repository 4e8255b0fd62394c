#include <cstdio>
#include <cstring>

#include "qfcentral/agent/qfcAgentCommand.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "agent") == 0) return qfcAgentMain(argc - 2, argv + 2);
  std::fputs("qfcentral: the simulated central server is not built yet\n", stderr);
  return 2;
}
