#include "qfupdater/uaServer.h"

int main(int argc, char** argv) {
  uaServer server;
  return server.run(argc, argv);
}
