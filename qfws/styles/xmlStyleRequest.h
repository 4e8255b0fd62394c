// xmlStyleRequest: what every request style (SOAP, JSON-RPC, REST) does the same way. A style
// object lives for one request: it parses the body into a command, resolves which session
// the command runs in (and answers the session commands itself), forwards the command to the
// central server on that session and writes the reply or the fault in its own form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfMessage.h"
#include "lattix/http/qfHTTP.h"
#include "qfws/session/xmlCentralConnector.h"
#include "qfws/session/xmlSessionManager.h"
#include "qfws/session/xmlSessionSettings.h"
#include "qfws/session/xmlWSDLCache.h"
#include "qfws/signin/xmlConnectionInfo.h"

// The parts a request reaches below the styles; all outlive every request.
struct xmlStyleContext {
  const xmlSessionSettings& settings;
  xmlCentralConnector& central;
  xmlWSDLCache& wsdl;
  xmlSessionManager& sessions;
};

class xmlStyleRequest {
public:
  enum Style : int { style_soap = 0, style_jsonrpc = 1, style_restJson = 2, style_restXml = 3 };

  // Everything one request carries between its steps.
  struct State {
    int style = style_soap;
    std::string prefix = "soap";
    std::string commandName;
    bool pretty = false;
    bool replaceControls = false;
    bool unauthorizedAsForbidden = false;
    bool needsLogin = false;
  };

  // The XML namespace of the web services (the WSDL's target namespace): the attribute "xmlns"
  // of every element of a SOAP reply body.
  static constexpr const char* kServiceNamespace = qfWSDL::kTargetNamespace;
  // The command the pre-login information is asked for with.
  static constexpr char kPreLoginCommand[] = "web_getPreLoginInfo";

  xmlStyleRequest(Style inStyle, const xmlStyleContext& inContext,
                  const qfHTTP::Headers& inArguments, xmlConnectionInfo& ioConnection,
                  uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  virtual ~xmlStyleRequest() = default;
  xmlStyleRequest(const xmlStyleRequest&) = delete;
  xmlStyleRequest& operator=(const xmlStyleRequest&) = delete;

  // Runs the request whose body is inBody, its first non-blank character at inStart. Throws
  // what failed; fail() turns that into the reply.
  virtual void run(std::string_view inBody, size_t inStart) = 0;
  // Replaces whatever the reply holds by the error.
  void fail(const qfErrorMessage& inError);
  // Writes the reply text.
  virtual void write(std::string& outText) = 0;

  const State& state() const { return itsState; }
  // True when the command was a download that succeeded: the reply is the file itself.
  bool downloaded() const { return itsDownloaded; }
  std::string takeContent() { return std::move(itsContent); }

protected:
  // Reads the query argument "pretty".
  void readPretty();
  // Resolves the session; true when the command is a session command answered here.
  bool resolveSession(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);
  // Bodies longer than this are skimmed before they are converted (resolveBeforeConversion).
  static constexpr size_t kSkimThreshold = 64 * 1024;
  // For a large body: resolves the session on the command skimmed from it (qfJSON::Limits),
  // so that a request without a usable session is refused before the whole body is
  // converted, and HTTP credentials log in before it is. The session commands (login,
  // session, logout, hello, pre-login) are left to the full run.
  void resolveBeforeConversion(pugi::xml_node ioSkimmedCommand);
  // A body whose conversion passed its budget: answered with inError in the style's own form
  // and status 413 (a SOAP fault keeps its 200), logged once with the client's address.
  [[noreturn]] void refuseTooLarge(const qfErrorMessage& inError);
  // Sends the command to the central server on the session (or answers the pre-login
  // information and downloads) and puts the answer into the reply body.
  void forward(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);

  const xmlStyleContext& itsContext;
  const qfHTTP::Headers& itsArguments;
  xmlConnectionInfo& itsConnection;
  uint16_t& itsStatus;
  qfHTTP::Headers& itsHeaders;
  State itsState;
  pugi::xml_document itsRequest;
  pugi::xml_document itsReply;
  bool itsFailed = false;

private:
  void preLoginInfo(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);
  // Fetches a report or log file; its headers go into the response headers.
  void download(pugi::xml_node ioCommand, bool inLogFile);

  bool itsDownloaded = false;
  std::string itsContent;
};
