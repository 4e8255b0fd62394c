/*
 * Builds the gateway server and returns what its run gives as the exit status.
 */
#include "qfws/front/xmlServer.h"

int main(int argc, char** argv) {
  xmlServer server;
  return server.run(argc, argv);
}
