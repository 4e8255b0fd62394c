/*
 * Holds the steps that every request style shares. A style's run calls readPretty, then
 * resolveSession, and calls forward only when resolveSession returns false. resolveSession decides
 * from the command, the query arguments and the connection's stored credentials which session the
 * command runs in; it answers login, session, logout and hello itself and writes the session id
 * into the command. forward sends the command to the central server, or answers pre-login and
 * downloads. fail replaces the reply with a fault or an error element and picks the HTTP status.
 * Session ids and credentials live in the shared connection info; status and headers are written
 * through references.
 */
#include "qfws/styles/xmlStyleRequest.h"

#include <algorithm>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/session/halRequests.h"
#include "qfws/signin/xmlExternalSignIn.h"
#include "qfws/styles/xmlSoap.h"

namespace {

enum : int {
  style_soap = xmlStyleRequest::style_soap,
  style_jsonrpc = xmlStyleRequest::style_jsonrpc,
  style_restJson = xmlStyleRequest::style_restJson,
  style_restXml = xmlStyleRequest::style_restXml
};
constexpr const char* kPreLoginCommand = xmlStyleRequest::kPreLoginCommand;
// Inclusive range of error values that fail turns into 401, or into 403 when the login asked for
// unauthorizedAsForbidden.
constexpr int32_t kErrCredentialsFirst = 16394;
constexpr int32_t kErrCredentialsLast = 16397;
constexpr char kTextConnectionBroken[] = "Network connection was unexpectedly broken.";
constexpr char kTextInvalidSessionSpecified[] = "Invalid or expired session specified.";
constexpr char kTextUnknownWSDLPrefix[] = "Unknown WSDL";
// The commands whose reply is a file rather than XML.
constexpr char kReportFileCommand[] = "GetReportFile";
constexpr char kLogFileCommand[] = "DownloadLogFile";

// Names of query arguments that never become command arguments.
constexpr const char* kReservedArguments[] = {"pretty", "server", "loginName", "password",
                                              "session"};

// Returns a pointer into the map's entry, or null when the argument is absent.
const std::string* findArgument(const qfHTTP::Headers& inArguments, const char* inName) {
  auto entry = inArguments.find(inName);
  return entry == inArguments.end() ? nullptr : &entry->second;
}

// A non-zero number, or y, yes, t, true in any case.
bool isTrueText(std::string_view inText) {
  // Examples: "0" and "000" are false, "007" is true, and "1a" is not all digits, so it is
  // compared as a word and is false.
  if (inText.empty())
    return false;
  if (std::all_of(inText.begin(), inText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::any_of(inText.begin(), inText.end(), [](char c) { return c != '0'; });
  return qfEqualsNoCase(inText, "y") || qfEqualsNoCase(inText, "yes") ||
         qfEqualsNoCase(inText, "t") || qfEqualsNoCase(inText, "true");
}

// Orders names as the command arguments are added: ASCII letters folded to upper case.
bool upperLess(const std::string& inLeft, const std::string& inRight) {
  // Only a to z are folded, so "b" sorts before "C", which plain byte order would put after it.
  const auto upper = [](char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  };
  return std::lexicographical_compare(inLeft.begin(), inLeft.end(), inRight.begin(), inRight.end(),
                                      [&](char a, char b) { return upper(a) < upper(b); });
}

// Adds the query arguments to the command element: a name with colons addresses nested
// elements, created when missing; an element the command already has keeps its value.
void addQueryArguments(pugi::xml_node ioCommand, const qfHTTP::Headers& inArguments) {
  // These are pointers into inArguments, which stays unchanged while they are used.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : inArguments) {
    const bool reserved =
        std::any_of(std::begin(kReservedArguments), std::end(kReservedArguments),
                    [&](const char* inName) { return qfEqualsNoCase(entry.first, inName); });
    if (!reserved && !entry.first.empty())
      entries.push_back(&entry);
  }
  // A stable sort keeps the map's order among names that are equal after folding, such as "Name"
  // and "name".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return upperLess(a->first, b->first); });
  for (const auto* entry : entries) {
    pugi::xml_node parent = ioCommand;
    std::string_view name = entry->first;
    bool valid = true;
    // For "a:b:c=5", the loop finds or creates element a, then b inside a, and leaves "c" as the
    // leaf. "a::c" meets an empty piece and is skipped. "a:" ends with an empty leaf and adds
    // nothing.
    for (size_t colon; (colon = name.find(':')) != std::string_view::npos;) {
      const std::string piece(name.substr(0, colon));
      name.remove_prefix(colon + 1);
      if (piece.empty()) {
        valid = false;
        break;
      }
      pugi::xml_node child = parent.child(piece.c_str());
      parent = child ? child : parent.append_child(piece.c_str());
    }
    if (!valid || name.empty())
      continue;
    const std::string leaf(name);
    // An element the command body already has wins over the query argument of the same name.
    if (parent.child(leaf.c_str()))
      continue;
    qfXMLUtil::addTextChild(parent, leaf.c_str(), entry->second.c_str());
  }
}

// The text of a child element, when it exists and has text.
bool childTextIfAny(pugi::xml_node inElement, const char* inName, std::string& outText) {
  return qfXMLUtil::getText(inElement.child(inName), outText);
}

} // namespace

xmlStyleRequest::xmlStyleRequest(Style inStyle, const xmlStyleContext& inContext,
                                 const qfHTTP::Headers& inArguments,
                                 xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders)
    : itsContext(inContext), itsArguments(inArguments), itsConnection(ioConnection),
      itsStatus(ioStatus), itsHeaders(ioHeaders) {
  itsState.style = inStyle;
}

void xmlStyleRequest::readPretty() {
  if (const std::string* pretty = findArgument(itsArguments, "pretty"))
    itsState.pretty = isTrueText(*pretty);
}

bool xmlStyleRequest::resolveSession(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  const std::string& name = itsState.commandName;
  const bool isLogin = qfEqualsNoCase(name, "login");
  const bool isSession = qfEqualsNoCase(name, "session");
  xmlConnectionInfo& info = itsConnection;

  // 1. A session id given with the command or as an argument.
  std::string given;
  // A "session" child of the command takes precedence over the "session" query argument.
  if (!childTextIfAny(ioCommand, "session", given))
    if (const std::string* argument = findArgument(itsArguments, "session"))
      given = *argument;
  if (!given.empty() && !qfEqualsNoCase(given, info.sessionId)) {
    // The "session" command may switch to any id without a validity check here; the isSession
    // branch below clears the id when it is invalid. The current session is reset before the
    // switch.
    if (isSession || itsContext.sessions.isSessionValid(given)) {
      itsContext.sessions.resetSession(info);
      info.sessionId = given;
    } else {
      throw qf::ws::InvalidOrExpiredSession(kTextInvalidSessionSpecified);
    }
  }
  // 2.-3. Whether a login is needed, and credentials given as arguments.
  itsState.needsLogin = info.sessionId.empty();
  bool newPassword = false;
  // A credential argument that differs from the stored value (ignoring case) replaces it and
  // forces a login. The lambda returns whether it did.
  const auto takeArgument = [&](const char* inName, std::string& ioField) {
    const std::string* value = findArgument(itsArguments, inName);
    if (value && !qfEqualsNoCase(*value, ioField)) {
      ioField = *value;
      itsState.needsLogin = true;
      return true;
    }
    return false;
  };
  // With a fixed central server a client cannot choose another one: the argument is ignored
  // instead of signing in elsewhere.
  if (!itsContext.settings.fixedCentralServer)
    takeArgument("server", info.server);
  takeArgument("loginName", info.loginName);
  newPassword = takeArgument("password", info.password);
  // 4. A valid session ends the resolution.
  bool valid = false;
  // The stored session is checked only when no new credentials arrived. Its validity decides
  // needsLogin, and a missing login name is taken from the session.
  if (!newPassword && !itsState.needsLogin) {
    valid = itsContext.sessions.isSessionValid(info.sessionId);
    itsState.needsLogin = !valid;
    if (valid && info.loginName.empty())
      if (auto session = itsContext.sessions.findSession(info.sessionId))
        info.loginName = session->loginName();
  }
  if (!valid) {
    // 5.-6. Forget the session; log in implicitly with HTTP credentials.
    itsContext.sessions.resetSession(info);
    // Implicit login requires both credentials, Basic or Negotiate HTTP authentication, and a
    // command other than login or session. Example: a request with Basic credentials and no
    // session id reaches this point with needsLogin true; addSession gives it a session, and the
    // check below then passes.
    if (itsState.needsLogin && !isLogin && !isSession && !info.loginName.empty() &&
        !info.password.empty() &&
        (info.authType == xmlAuthentication::basic ||
         info.authType == xmlAuthentication::negotiate)) {
      const std::string& server = itsContext.settings.serverFor(info.server);
      info.sessionId = itsContext.sessions.addSession(server, itsContext.settings.centralServerPort,
                                                      info, false);
      info.keepSessionOnReset = false;
      itsState.needsLogin = false;
    }
  }

  // The session commands.
  if (isLogin) {
    const bool replace = qfXMLUtil::boolValue(ioCommand.child("replaceControlCharacters"), false);
    if (!itsContext.settings.fixedCentralServer)
      childTextIfAny(ioCommand, "server", info.server);
    // Without singleSignon, credentials in the command override the ones taken from arguments.
    // Single sign-on needs Negotiate with a Windows account; otherwise the request fails with 401.
    if (!qfXMLUtil::boolValue(ioCommand.child("singleSignon"), false)) {
      childTextIfAny(ioCommand, "loginName", info.loginName);
      childTextIfAny(ioCommand, "password", info.password);
      itsState.unauthorizedAsForbidden =
          qfXMLUtil::boolValue(ioCommand.child("unauthorizedAsForbidden"), false);
    } else if (info.authType != xmlAuthentication::negotiate || !info.windowsAccount) {
      itsStatus = 401;
      throw qf::ws::AuthenticationNeeded();
    }
    // A login always starts a new session: the old one is reset and replaced, with the replace
    // flag passed to addSession.
    itsContext.sessions.resetSession(info);
    const std::string& server = itsContext.settings.serverFor(info.server);
    info.sessionId = itsContext.sessions.addSession(server, itsContext.settings.centralServerPort,
                                                    info, replace);
    itsState.replaceControls = replace;
    pugi::xml_node response = ioReplyBody.append_child("LoginResponse");
    qfXMLUtil::addTextChild(response, "session", info.sessionId.c_str());
    if (info.windowsAccount)
      qfXMLUtil::addTextChild(response, "userName", info.loginName.c_str());
    return true;
  }
  if (isSession) {
    // The reply carries the current id, or an empty session when that id is no longer valid.
    if (!itsContext.sessions.isSessionValid(info.sessionId))
      info.sessionId.clear();
    pugi::xml_node response = ioReplyBody.append_child("SessionResponse");
    qfXMLUtil::addTextChild(response, "session", info.sessionId.c_str());
    return true;
  }
  const bool isPreLogin = qfEqualsNoCase(name, kPreLoginCommand);
  // Only the pre-login command may run without a usable session. Others fail with 401, and an
  // expired session is dropped first.
  if (!isPreLogin) {
    if (info.sessionId.empty()) {
      itsStatus = 401;
      throw qf::ws::MissingSessionID();
    }
    if (itsState.needsLogin) {
      itsContext.sessions.dropSession(info);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
  }
  // The resolved id is written into the command's "session" child, which is created if missing, so
  // the forwarded command carries it.
  if (!info.sessionId.empty() && !itsState.needsLogin) {
    pugi::xml_node sessionChild = ioCommand.child("session");
    if (!sessionChild)
      sessionChild = ioCommand.append_child("session");
    qfXMLUtil::setText(sessionChild, info.sessionId.c_str());
    itsState.replaceControls = itsContext.sessions.sessionReplacesControlCharacters(info.sessionId);
  }
  if (qfEqualsNoCase(name, "logout")) {
    itsContext.sessions.removeSession(info.sessionId);
    info.sessionId.clear();
    ioReplyBody.append_child("LogoutResponse");
    return true;
  }
  if (qfEqualsNoCase(name, "hello")) {
    // The validity result is not used; hello answers with an empty body.
    itsContext.sessions.isSessionValid(info.sessionId);
    return true;
  }
  // False tells the caller to forward the command.
  return false;
}

void xmlStyleRequest::resolveBeforeConversion(pugi::xml_node ioSkimmedCommand) {
  const std::string& name = itsState.commandName;
  for (const char* session : {"login", "session", "logout", "hello", kPreLoginCommand})
    if (qfEqualsNoCase(name, session))
      return;
  // The scratch document only receives a reply body that is never used.
  pugi::xml_document scratch;
  const bool answered =
      resolveSession(ioSkimmedCommand, xmlSoap::createEnvelope(scratch, itsState.prefix, false));
  qfAssert(!answered);
}

void xmlStyleRequest::refuseTooLarge(const qfErrorMessage& inError) {
  itsStatus = 413;
  // The logged address is preferred; the raw client address is used when none is set.
  const std::string& address = itsConnection.loggedClientAddress.empty()
                                   ? itsConnection.clientAddress
                                   : itsConnection.loggedClientAddress;
  qfLog().logFormat(2, "Request from [%s] refused: %s", address, inError.getText());
  throw qfException(inError);
}

// Non-REST styles add the query arguments to the command first.
void xmlStyleRequest::forward(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  // REST requests have their arguments added from the route table already.
  if (itsState.style != style_restJson && itsState.style != style_restXml)
    addQueryArguments(ioCommand, itsArguments);
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - Starting xmlrequest");
  const bool isPreLogin = qfEqualsNoCase(itsState.commandName, kPreLoginCommand);
  // The pre-login command is answered locally only without a valid session; with one, it goes to
  // the central server on that session like any command.
  if (isPreLogin && (itsConnection.sessionId.empty() || itsState.needsLogin)) {
    preLoginInfo(ioCommand, ioReplyBody);
  } else if (qfEqualsNoCase(itsState.commandName, kReportFileCommand) ||
             qfEqualsNoCase(itsState.commandName, kLogFileCommand)) {
    download(ioCommand, qfEqualsNoCase(itsState.commandName, kLogFileCommand));
  } else {
    std::shared_ptr<const qfWSDL> model;
    // For SOAP the kind is never used, because no model is fetched.
    const qfJSON::RequestKind kind = itsState.style == style_jsonrpc    ? qfJSON::request_jsonRpc
                                     : itsState.style == style_restJson ? qfJSON::request_restJson
                                                                        : qfJSON::request_restXml;
    if (itsState.style != style_soap) {
      model = itsContext.wsdl.getWSDL(itsConnection.server);
      qfJSON::adjustRequest(ioCommand, model.get(), model->inputDeclaration(itsState.commandName),
                            kind);
    }
    std::shared_ptr<halNReqXMLCommand> request;
    try {
      // The command's parent, the element holding the command, is what the request is built from.
      // A payload over budget becomes a 413 through refuseTooLarge.
      request = std::make_shared<halNReqXMLCommand>(ioCommand.parent(), ioReplyBody,
                                                    itsConnection.apiVersion);
    } catch (const qfPayloadTooLarge& error) {
      refuseTooLarge(error.errorMessage());
    }
    // A failed execution means the session is gone: it is dropped and the request fails with 401.
    if (!itsContext.sessions.executeOnSession(itsConnection, request)) {
      itsContext.sessions.dropSession(itsConnection);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
    // Only non-SOAP styles have a model. The first element of the reply body is annotated against
    // the command's output declaration.
    if (model)
      qfJSON::annotateReply(
          ioReplyBody.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }),
          model.get(), model->outputDeclaration(itsState.commandName), kind);
  }
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - xmlrequest done");
}

void xmlStyleRequest::download(pugi::xml_node ioCommand, bool inLogFile) {
  std::shared_ptr<halNReqXMLGetContent> request;
  // The file goes into itsContent and its headers into itsHeaders, capped by maxContentSize.
  if (inLogFile)
    request = std::make_shared<halNReqGetLogFile>(ioCommand.parent(), itsHeaders, itsContent);
  else
    request = std::make_shared<halNReqGetReportFile>(ioCommand.parent(), itsHeaders, itsContent);
  request->setMaxContent(itsContext.settings.maxContentSize);
  if (!itsContext.sessions.executeOnSession(itsConnection, request)) {
    itsContext.sessions.dropSession(itsConnection);
    itsStatus = 401;
    throw qf::ws::InvalidOrExpiredSession();
  }
  // This is set only after a successful execution, so a failed download falls through to fail.
  itsDownloaded = true;
}

void xmlStyleRequest::preLoginInfo(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  const std::string* argument = findArgument(itsArguments, "server");
  // The server comes straight from the "server" argument, mapped through serverFor.
  const std::string server = itsContext.settings.serverFor(argument ? *argument : std::string());
  auto request = std::make_shared<halNReqXMLCommandWithoutSession>(ioCommand.parent(), ioReplyBody,
                                                                   itsConnection.apiVersion);
  try {
    std::string reference;
    itsContext.central.connectAndSend(server, itsContext.settings.centralServerPort, request,
                                      reference, true);
  } catch (const qfException& error) {
    // A failed fetch is only logged. The locally configured pre-login information is still added
    // below.
    qfLog().logFormat(2, "Failed to fetch pre-login info from \"%s\": %s", server, error.what());
  }
  xmlExternalSignIn::addPreLoginInfo(ioReplyBody, itsContext.settings.preLoginSettings());
}

void xmlStyleRequest::fail(const qfErrorMessage& inError) {
  qfErrorMessage error = inError;
  itsFailed = true;
  // A handler that is not running is reported as a broken connection.
  if (error.errorValue() == qfErr_handlerNotRunning)
    error = qfErrorMessage(qfErr_connectionClosed, kTextConnectionBroken);
  // Non-SOAP styles rewrite an unexpected-exception error whose argument 'e' starts with "Unknown
  // WSDL" to that text with every " WSDL" removed. Example: "Unknown WSDL command X" becomes
  // "Unknown command X".
  if (itsState.style != style_soap && error.errorValue() == qfErr_internal &&
      error.templateText() == kTextUnexpectedException) {
    auto argument = error.arguments().find('e');
    if (argument != error.arguments().end() &&
        argument->second.rfind(kTextUnknownWSDLPrefix, 0) == 0) {
      std::string text = argument->second;
      for (size_t pos; (pos = text.find(" WSDL")) != std::string::npos;)
        text.erase(pos, 5);
      error = qfErrorMessage(qfErr_internal, text);
    }
  }
  // A failure before run built the reply leaves no body, so an envelope is created here. It
  // carries the SOAP namespaces only for the SOAP style.
  pugi::xml_node body = xmlSoap::replyBody(itsReply, itsState.prefix);
  if (!body)
    body = xmlSoap::createEnvelope(itsReply, itsState.prefix, itsState.style == style_soap);
  // A fault replaces whatever a failed step left in the body.
  while (pugi::xml_node child = body.first_child())
    body.remove_child(child);
  if (itsState.style == style_soap)
    xmlSoap::writeFault(body, itsState.prefix, error);
  else
    xmlSoap::writeErrorElement(body, error);
  // A status that is no longer 200, such as 401 or 413 set earlier, is kept. Only 200 is turned
  // into 401, 403 or 400.
  if (itsStatus == 200) {
    const int32_t value = error.errorValue();
    if (value >= kErrCredentialsFirst && value <= kErrCredentialsLast)
      itsStatus = itsState.unauthorizedAsForbidden ? 403 : 401;
    else
      itsStatus = 400;
  }
}
