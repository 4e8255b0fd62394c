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

const std::string* findArgument(const qfHTTP::Headers& inArguments, const char* inName) {
  auto theEntry = inArguments.find(inName);
  return theEntry == inArguments.end() ? nullptr : &theEntry->second;
}

// A non-zero number, or y, yes, t, true in any case.
bool isTrueText(std::string_view inText) {
  if (inText.empty())
    return false;
  if (std::all_of(inText.begin(), inText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::any_of(inText.begin(), inText.end(), [](char c) { return c != '0'; });
  return qfEqualsNoCase(inText, "y") || qfEqualsNoCase(inText, "yes") ||
         qfEqualsNoCase(inText, "t") || qfEqualsNoCase(inText, "true");
}

// Orders names as the command arguments are added: ASCII letters folded to upper case.
bool upperLess(const std::string& inLeft, const std::string& inRight) {
  const auto theUpper = [](char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  };
  return std::lexicographical_compare(inLeft.begin(), inLeft.end(), inRight.begin(), inRight.end(),
                                      [&](char a, char b) { return theUpper(a) < theUpper(b); });
}

// Adds the query arguments to the command element: a name with colons addresses nested
// elements, created when missing; an element the command already has keeps its value.
void addQueryArguments(pugi::xml_node ioCommand, const qfHTTP::Headers& inArguments) {
  std::vector<const std::pair<const std::string, std::string>*> theEntries;
  for (const auto& theEntry : inArguments) {
    const bool theReserved =
        std::any_of(std::begin(kReservedArguments), std::end(kReservedArguments),
                    [&](const char* inName) { return qfEqualsNoCase(theEntry.first, inName); });
    if (!theReserved && !theEntry.first.empty())
      theEntries.push_back(&theEntry);
  }
  std::stable_sort(theEntries.begin(), theEntries.end(),
                   [](const auto* a, const auto* b) { return upperLess(a->first, b->first); });
  for (const auto* theEntry : theEntries) {
    pugi::xml_node theParent = ioCommand;
    std::string_view theName = theEntry->first;
    bool theValid = true;
    for (size_t theColon; (theColon = theName.find(':')) != std::string_view::npos;) {
      const std::string thePiece(theName.substr(0, theColon));
      theName.remove_prefix(theColon + 1);
      if (thePiece.empty()) {
        theValid = false;
        break;
      }
      pugi::xml_node theChild = theParent.child(thePiece.c_str());
      theParent = theChild ? theChild : theParent.append_child(thePiece.c_str());
    }
    if (!theValid || theName.empty())
      continue;
    const std::string theLeaf(theName);
    if (theParent.child(theLeaf.c_str()))
      continue;
    qfXMLUtil::addTextChild(theParent, theLeaf.c_str(), theEntry->second.c_str());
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
  if (const std::string* thePretty = findArgument(itsArguments, "pretty"))
    itsState.pretty = isTrueText(*thePretty);
}

bool xmlStyleRequest::resolveSession(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  const std::string& theName = itsState.commandName;
  const bool theIsLogin = qfEqualsNoCase(theName, "login");
  const bool theIsSession = qfEqualsNoCase(theName, "session");
  xmlConnectionInfo& theInfo = itsConnection;

  // 1. A session id given with the command or as an argument.
  std::string theGiven;
  if (!childTextIfAny(ioCommand, "session", theGiven))
    if (const std::string* theArgument = findArgument(itsArguments, "session"))
      theGiven = *theArgument;
  if (!theGiven.empty() && !qfEqualsNoCase(theGiven, theInfo.sessionId)) {
    if (theIsSession || itsContext.sessions.isSessionValid(theGiven)) {
      itsContext.sessions.resetSession(theInfo);
      theInfo.sessionId = theGiven;
    } else {
      throw qf::ws::InvalidOrExpiredSession(kTextInvalidSessionSpecified);
    }
  }
  // 2.-3. Whether a login is needed, and credentials given as arguments.
  itsState.needsLogin = theInfo.sessionId.empty();
  bool theNewPassword = false;
  const auto takeArgument = [&](const char* inName, std::string& ioField) {
    const std::string* theValue = findArgument(itsArguments, inName);
    if (theValue && !qfEqualsNoCase(*theValue, ioField)) {
      ioField = *theValue;
      itsState.needsLogin = true;
      return true;
    }
    return false;
  };
  takeArgument("server", theInfo.server);
  takeArgument("loginName", theInfo.loginName);
  theNewPassword = takeArgument("password", theInfo.password);
  // 4. A valid session ends the resolution.
  bool theValid = false;
  if (!theNewPassword && !itsState.needsLogin) {
    theValid = itsContext.sessions.isSessionValid(theInfo.sessionId);
    itsState.needsLogin = !theValid;
    if (theValid && theInfo.loginName.empty())
      if (auto theSession = itsContext.sessions.findSession(theInfo.sessionId))
        theInfo.loginName = theSession->loginName();
  }
  if (!theValid) {
    // 5.-6. Forget the session; log in implicitly with HTTP credentials.
    itsContext.sessions.resetSession(theInfo);
    if (itsState.needsLogin && !theIsLogin && !theIsSession && !theInfo.loginName.empty() &&
        !theInfo.password.empty() &&
        (theInfo.authType == xmlAuthentication::basic ||
         theInfo.authType == xmlAuthentication::negotiate)) {
      const std::string& theServer =
          theInfo.server.empty() ? itsContext.settings.defaultServer : theInfo.server;
      theInfo.sessionId = itsContext.sessions.addSession(
          theServer, itsContext.settings.centralServerPort, theInfo, false);
      theInfo.keepSessionOnReset = false;
      itsState.needsLogin = false;
    }
  }

  // The session commands.
  if (theIsLogin) {
    const bool theReplace =
        qfXMLUtil::boolValue(ioCommand.child("replaceControlCharacters"), false);
    childTextIfAny(ioCommand, "server", theInfo.server);
    if (!qfXMLUtil::boolValue(ioCommand.child("singleSignon"), false)) {
      childTextIfAny(ioCommand, "loginName", theInfo.loginName);
      childTextIfAny(ioCommand, "password", theInfo.password);
      itsState.unauthorizedAsForbidden =
          qfXMLUtil::boolValue(ioCommand.child("unauthorizedAsForbidden"), false);
    } else if (theInfo.authType != xmlAuthentication::negotiate || !theInfo.windowsAccount) {
      itsStatus = 401;
      throw qf::ws::AuthenticationNeeded();
    }
    itsContext.sessions.resetSession(theInfo);
    const std::string& theServer =
        theInfo.server.empty() ? itsContext.settings.defaultServer : theInfo.server;
    theInfo.sessionId = itsContext.sessions.addSession(
        theServer, itsContext.settings.centralServerPort, theInfo, theReplace);
    itsState.replaceControls = theReplace;
    pugi::xml_node theResponse = ioReplyBody.append_child("LoginResponse");
    qfXMLUtil::addTextChild(theResponse, "session", theInfo.sessionId.c_str());
    if (theInfo.windowsAccount)
      qfXMLUtil::addTextChild(theResponse, "userName", theInfo.loginName.c_str());
    return true;
  }
  if (theIsSession) {
    if (!itsContext.sessions.isSessionValid(theInfo.sessionId))
      theInfo.sessionId.clear();
    pugi::xml_node theResponse = ioReplyBody.append_child("SessionResponse");
    qfXMLUtil::addTextChild(theResponse, "session", theInfo.sessionId.c_str());
    return true;
  }
  const bool theIsPreLogin = qfEqualsNoCase(theName, kPreLoginCommand);
  if (!theIsPreLogin) {
    if (theInfo.sessionId.empty()) {
      itsStatus = 401;
      throw qf::ws::MissingSessionID();
    }
    if (itsState.needsLogin) {
      itsContext.sessions.dropSession(theInfo);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
  }
  if (!theInfo.sessionId.empty() && !itsState.needsLogin) {
    pugi::xml_node theSessionChild = ioCommand.child("session");
    if (!theSessionChild)
      theSessionChild = ioCommand.append_child("session");
    qfXMLUtil::setText(theSessionChild, theInfo.sessionId.c_str());
    itsState.replaceControls =
        itsContext.sessions.sessionReplacesControlCharacters(theInfo.sessionId);
  }
  if (qfEqualsNoCase(theName, "logout")) {
    itsContext.sessions.removeSession(theInfo.sessionId);
    theInfo.sessionId.clear();
    ioReplyBody.append_child("LogoutResponse");
    return true;
  }
  if (qfEqualsNoCase(theName, "hello")) {
    itsContext.sessions.isSessionValid(theInfo.sessionId);
    return true;
  }
  return false;
}

void xmlStyleRequest::forward(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  // REST requests have their arguments added from the route table already.
  if (itsState.style != style_restJson && itsState.style != style_restXml)
    addQueryArguments(ioCommand, itsArguments);
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - Starting xmlrequest");
  const bool theIsPreLogin = qfEqualsNoCase(itsState.commandName, kPreLoginCommand);
  if (theIsPreLogin && (itsConnection.sessionId.empty() || itsState.needsLogin)) {
    preLoginInfo(ioCommand, ioReplyBody);
  } else if (qfEqualsNoCase(itsState.commandName, kReportFileCommand) ||
             qfEqualsNoCase(itsState.commandName, kLogFileCommand)) {
    download(ioCommand, qfEqualsNoCase(itsState.commandName, kLogFileCommand));
  } else {
    std::shared_ptr<const qfWSDL> theModel;
    const qfJSON::RequestKind theKind = itsState.style == style_jsonrpc ? qfJSON::request_jsonRpc
                                        : itsState.style == style_restJson
                                            ? qfJSON::request_restJson
                                            : qfJSON::request_restXml;
    if (itsState.style != style_soap) {
      theModel = itsContext.wsdl.getWSDL(itsConnection.server);
      qfJSON::adjustRequest(ioCommand, theModel.get(),
                            theModel->inputDeclaration(itsState.commandName), theKind);
    }
    auto theRequest = std::make_shared<halNReqXMLCommand>(ioCommand.parent(), ioReplyBody,
                                                          itsConnection.apiVersion);
    if (!itsContext.sessions.executeOnSession(itsConnection, theRequest)) {
      itsContext.sessions.dropSession(itsConnection);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
    if (theModel)
      qfJSON::annotateReply(
          ioReplyBody.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }),
          theModel.get(), theModel->outputDeclaration(itsState.commandName), theKind);
  }
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - xmlrequest done");
}

void xmlStyleRequest::download(pugi::xml_node ioCommand, bool inLogFile) {
  std::shared_ptr<halNReqXMLGetContent> theRequest;
  if (inLogFile)
    theRequest = std::make_shared<halNReqGetLogFile>(ioCommand.parent(), itsHeaders, itsContent);
  else
    theRequest = std::make_shared<halNReqGetReportFile>(ioCommand.parent(), itsHeaders, itsContent);
  theRequest->setMaxContent(itsContext.settings.maxContentSize);
  if (!itsContext.sessions.executeOnSession(itsConnection, theRequest)) {
    itsContext.sessions.dropSession(itsConnection);
    itsStatus = 401;
    throw qf::ws::InvalidOrExpiredSession();
  }
  itsDownloaded = true;
}

void xmlStyleRequest::preLoginInfo(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  std::string theServer = itsContext.settings.defaultServer;
  if (const std::string* theArgument = findArgument(itsArguments, "server"))
    if (!itsContext.settings.fixedCentralServer)
      theServer = *theArgument;
  auto theRequest = std::make_shared<halNReqXMLCommandWithoutSession>(
      ioCommand.parent(), ioReplyBody, itsConnection.apiVersion);
  try {
    std::string theReference;
    itsContext.central.connectAndSend(theServer, itsContext.settings.centralServerPort, theRequest,
                                      theReference, true);
  } catch (const qfException& theError) {
    qfLog().logFormat(2, "Failed to fetch pre-login info from \"%s\": %s", theServer,
                      theError.what());
  }
  xmlExternalSignIn::addPreLoginInfo(ioReplyBody, itsContext.settings.preLoginSettings());
}

void xmlStyleRequest::fail(const qfErrorMessage& inError) {
  qfErrorMessage theError = inError;
  itsFailed = true;
  if (theError.errorValue() == qfErr_handlerNotRunning)
    theError = qfErrorMessage(qfErr_connectionClosed, kTextConnectionBroken);
  if (itsState.style != style_soap && theError.errorValue() == qfErr_internal &&
      theError.templateText() == kTextUnexpectedException) {
    auto theArgument = theError.arguments().find('e');
    if (theArgument != theError.arguments().end() &&
        theArgument->second.rfind(kTextUnknownWSDLPrefix, 0) == 0) {
      std::string theText = theArgument->second;
      for (size_t thePos; (thePos = theText.find(" WSDL")) != std::string::npos;)
        theText.erase(thePos, 5);
      theError = qfErrorMessage(qfErr_internal, theText);
    }
  }
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  if (!theBody)
    theBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, itsState.style == style_soap);
  // A fault replaces whatever a failed step left in the body.
  while (pugi::xml_node theChild = theBody.first_child())
    theBody.remove_child(theChild);
  if (itsState.style == style_soap)
    xmlSoap::writeFault(theBody, itsState.prefix, theError);
  else
    xmlSoap::writeErrorElement(theBody, theError);
  if (itsStatus == 200) {
    const int32_t theValue = theError.errorValue();
    if (theValue >= kErrCredentialsFirst && theValue <= kErrCredentialsLast)
      itsStatus = itsState.unauthorizedAsForbidden ? 403 : 401;
    else
      itsStatus = 400;
  }
}
