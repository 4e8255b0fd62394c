// Fuzz target for the gateway's SOAP request operation: each input is a request body run
// through the request runner on a live session with an in-process central server,
// which records the commands it receives. Checks that every input gets a reply envelope, and
// that a command reaching the central server is named in the input (nothing is sent that the
// client did not send). Logins are refused by the per-user limit, so inputs never open sessions.
// Each input starts from the same state: the central server's records are cleared and the
// session is a fresh one whenever the previous input ended it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/qfFuzzAccept.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "qfws/styles/xmlSoap.h"
#include "tests/support/xmlTestCentral.h"

namespace {

struct Gateway {
  xmlTestCentral peer;
  xmlSessionSettings settings;
  xmlGatewayCore core{settings};
  std::string sessionId;

  Gateway() {
    peer.addUser("fuzz", "pw");
    settings.defaultServer = "127.0.0.1";
    settings.centralServerPort = peer.port();
  }

  // A live session for the next input (an input may have logged out).
  void ensureSession() {
    if (!sessionId.empty() && core.sessions().isSessionValid(sessionId))
      return;
    settings.maxUserSessions = 25;
    xmlConnectionInfo info;
    info.loginName = "fuzz";
    info.password = "pw";
    sessionId = core.sessions().addSession("127.0.0.1", peer.port(), info, false);
    settings.maxUserSessions = 0;
  }
};

Gateway& gateway() {
  static Gateway* created = new Gateway();
  return *created;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  Gateway& shared = gateway();
  shared.ensureSession();
  const std::string body(reinterpret_cast<const char*>(inData), inSize);
  xmlConnectionInfo info;
  info.sessionId = shared.sessionId;
  info.apiVersion = 1;
  shared.peer.clearRecords();
  std::string reply;
  uint16_t status = 200;
  qfHTTP::Headers headers;
  shared.core.runner().doRequest(body, qfHTTP::method_post, "", {}, 0, info, reply, status,
                                 headers);

  // A SOAP body always gets a parsable envelope with status 200.
  size_t start = body.find_first_not_of(" \t\r\n");
  const bool soap = start != std::string::npos && body[start] != '{';
  if (soap) {
    pugi::xml_document document;
    if (!document.load_string(reply.c_str()) || status != 200)
      std::abort();
  }
  const auto commands = shared.peer.commands();
  if (!commands.empty())
    qfFuzzAccepted(); // the request was understood well enough to reach the central server
  for (size_t i = 0; i < commands.size(); ++i) {
    pugi::xml_document command;
    command.load_string(commands[i].xml.c_str());
    const std::string name = command.document_element().name();
    if (name.empty() || body.find(name) == std::string::npos)
      std::abort();
  }
  return 0;
}
