#include "qfcentral/agent/qfcAgentCommand.h"

#include <cstdio>

int qfcAgentMain(int, char**) {
  std::fputs("qfcentral agent: the agent client is not built yet\n", stderr);
  return 2;
}
