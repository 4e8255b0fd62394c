// Fuzz target for the gateway's SOAP request operation: each input is a request body run
// through the request runner on a live session with an in-process central server,
// which records every command it receives. Checks that every input gets a reply envelope, and
// that a command reaching the central server is named in the input (nothing is sent that the
// client did not send). Logins are refused by the per-user limit, so inputs never open sessions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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
    xmlConnectionInfo theInfo;
    theInfo.loginName = "fuzz";
    theInfo.password = "pw";
    sessionId = core.sessions().addSession("127.0.0.1", peer.port(), theInfo, false);
    settings.maxUserSessions = 0;
  }
};

Gateway& gateway() {
  static Gateway* theGateway = new Gateway();
  return *theGateway;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  Gateway& theGateway = gateway();
  theGateway.ensureSession();
  const std::string theBody(reinterpret_cast<const char*>(inData), inSize);
  xmlConnectionInfo theInfo;
  theInfo.sessionId = theGateway.sessionId;
  theInfo.apiVersion = 1;
  const size_t theBefore = theGateway.peer.commands().size();
  std::string theReply;
  uint16_t theStatus = 200;
  qfHTTP::Headers theHeaders;
  theGateway.core.runner().doRequest(theBody, qfHTTP::method_post, "", {}, 0, theInfo, theReply,
                                     theStatus, theHeaders);

  // A SOAP body always gets a parsable envelope with status 200.
  size_t theStart = theBody.find_first_not_of(" \t\r\n");
  const bool theSoap = theStart != std::string::npos && theBody[theStart] != '{';
  if (theSoap) {
    pugi::xml_document theDocument;
    if (!theDocument.load_string(theReply.c_str()) || theStatus != 200)
      std::abort();
  }
  const auto theCommands = theGateway.peer.commands();
  for (size_t i = theBefore; i < theCommands.size(); ++i) {
    pugi::xml_document theCommand;
    theCommand.load_string(theCommands[i].xml.c_str());
    const std::string theName = theCommand.document_element().name();
    if (theName.empty() || theBody.find(theName) == std::string::npos)
      std::abort();
  }
  return 0;
}
