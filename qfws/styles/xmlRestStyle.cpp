#include "qfws/styles/xmlRestStyle.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/xml/qfXMLUtil.h"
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
  const bool json = itsState.style == style_restJson;
  pugi::xml_node replyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  readPretty();

  // The session step knows the session operations and the pre-login command by name; every
  // other REST path goes by a name no command has ("/" and the path).
  const std::string operation = xmlRestRequest::sessionOperation(itsRestPath);
  const bool preLogin = xmlRestRequest::isPreLoginPath(itsRestPath);
  itsState.commandName = !operation.empty() ? operation
                         : preLogin         ? std::string(kPreLoginCommand)
                                            : "/" + itsRestPath;
  pugi::xml_node command;
  try {
    if (json && inBody.size() > kSkimThreshold) {
      // The session comes from the arguments, the connection or the body's first level: a
      // request that cannot run is refused before the whole body becomes a tree.
      pugi::xml_document skim;
      qfJSON::Limits limits;
      limits.keepDepth = 1;
      resolveBeforeConversion(
          xmlRestRequest::buildCommand(inBody, json, itsRestPath, skim, limits));
    }
    command = xmlRestRequest::buildCommand(inBody, json, itsRestPath, itsRequest);
  } catch (const xmlRestRequest::BodyTooLarge& error) {
    refuseTooLarge(error.errorMessage());
  } catch (...) {
    if (operation.empty() && !preLogin)
      itsState.commandName.clear(); // logged as "unknown"
    throw;
  }
  bool answered = false;
  try {
    answered = resolveSession(command, replyBody);
  } catch (...) {
    if (operation.empty() && !preLogin)
      itsState.commandName.clear(); // logged as "unknown"
    throw;
  }
  if (!answered) {
    const std::shared_ptr<const qfWSDL> model = itsContext.wsdl.getWSDL(itsConnection.server);
    itsState.commandName = xmlRestRequest::addArguments(command, itsMethod, itsRestPath,
                                                        itsArguments, json, model.get());
    forward(command, replyBody);
    if (downloaded())
      return; // the file itself is the reply
  }
  xmlRestRequest::formReply(replyBody, itsMethod, itsRestPath, json, itsState.pretty,
                            itsState.replaceControls, itsStatus, itsOutput);
  itsReplyWritten = true;
  // A created object is named by its reference, which in REST replies is its path below the
  // API root; the front turns it into the request's own root.
  if (itsStatus == 201) {
    const std::string ref = qfXMLUtil::childText(replyBody.child("result").child("ref"), "");
    if (!ref.empty())
      itsHeaders["Location"] = ref;
  }
}

void xmlRestStyle::write(std::string& outText) {
  outText.clear();
  if (itsReplyWritten) {
    // The reply was formed already; its body element carries the name "response" now.
    outText = std::move(itsOutput);
    return;
  }
  pugi::xml_node body = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(body);
  xmlRestRequest::writeBody(body, itsState.style == style_restJson, itsState.pretty,
                            itsState.replaceControls, outText);
}
