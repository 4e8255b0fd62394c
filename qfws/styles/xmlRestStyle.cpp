#include "qfws/styles/xmlRestStyle.h"

#include "lattix/core/qfInfoLog.h"
#include "qfws/styles/xmlRestRequest.h"
#include "qfws/styles/xmlSoap.h"

xmlRestStyle::xmlRestStyle(bool inJson, int inMethod, const std::string& inRestPath,
                           const xmlStyleContext& inContext, const qfHTTP::Headers& inArguments,
                           xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                           qfHTTP::Headers& ioHeaders)
    : xmlStyleRequest(inJson ? style_restJson : style_restXml, inContext, inArguments, ioConnection,
                      ioStatus, ioHeaders),
      itsMethod(inMethod), itsRestPath(inRestPath) {}

void xmlRestStyle::run(std::string_view inBody, size_t /*inStart*/) {
  const bool theJson = itsState.style == style_restJson;
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  readPretty();

  pugi::xml_node theCommand =
      xmlRestRequest::buildCommand(inBody, theJson, itsRestPath, itsRequest);
  // The session step knows the session operations and the pre-login command by name; every
  // other REST path goes by a name no command has ("/" and the path).
  const std::string theOperation = xmlRestRequest::sessionOperation(itsRestPath);
  const bool thePreLogin = xmlRestRequest::isPreLoginPath(itsRestPath);
  itsState.commandName = !theOperation.empty() ? theOperation
                         : thePreLogin         ? std::string(kPreLoginCommand)
                                               : "/" + itsRestPath;
  bool theAnswered = false;
  try {
    theAnswered = resolveSession(theCommand, theReplyBody);
  } catch (...) {
    if (theOperation.empty() && !thePreLogin)
      itsState.commandName.clear(); // logged as "unknown"
    throw;
  }
  if (!theAnswered) {
    const std::shared_ptr<const qfWSDL> theModel = itsContext.wsdl.getWSDL(itsConnection.server);
    itsState.commandName = xmlRestRequest::addArguments(theCommand, itsMethod, itsRestPath,
                                                        itsArguments, theJson, theModel.get());
    forward(theCommand, theReplyBody);
    if (downloaded())
      return; // the file itself is the reply
  }
  xmlRestRequest::formReply(theReplyBody, itsMethod, itsRestPath, theJson, itsState.pretty,
                            itsState.replaceControls, itsStatus, itsOutput);
  itsReplyWritten = true;
}

void xmlRestStyle::write(std::string& outText) {
  outText.clear();
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(theBody);
  if (itsReplyWritten)
    outText = std::move(itsOutput);
  else
    xmlRestRequest::writeBody(theBody, itsState.style == style_restJson, itsState.pretty,
                              itsState.replaceControls, outText);
}
