/*
 * Runs one SOAP request through the shared steps of xmlStyleRequest. parse prepares the request
 * document: it cuts a query suffix, parses the body, expands multi-references and records the
 * envelope prefix. run then builds the reply envelope with that prefix, takes the command from the
 * request's Body, resolves the session and forwards the command unless resolveSession already
 * answered it. write prints the reply.
 */
#include "qfws/styles/xmlSoapStyle.h"

#include <cstring>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/xmlSoap.h"

xmlSoapStyle::xmlSoapStyle(const xmlStyleContext& inContext, const qfHTTP::Headers& inArguments,
                           xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                           qfHTTP::Headers& ioHeaders)
    : xmlStyleRequest(style_soap, inContext, inArguments, ioConnection, ioStatus, ioHeaders) {}

void xmlSoapStyle::parse(std::string_view inBody, size_t inStart) {
  std::string body(inBody.substr(inStart));
  xmlSoap::cutQuerySuffix(body);
  xmlSoap::parseRequest(body, itsRequest);
  try {
    // The budget is scaled to the whole of inBody, including any text before inStart, not only to
    // the parsed part.
    xmlSoap::resolveMultiReferences(itsRequest, xmlSoap::referenceByteBudget(inBody.size()));
  } catch (const xmlSoap::ReferencesTooLarge& error) {
    // refuseTooLarge sets status 413, logs and rethrows, so control never reaches the prefix line.
    refuseTooLarge(error.errorMessage());
  }
  // run builds the reply with this prefix, so parse must come first.
  itsState.prefix = xmlSoap::envelopePrefix(itsRequest);
}

void xmlSoapStyle::run(std::string_view inBody, size_t inStart) {
  parse(inBody, inStart);
  pugi::xml_node replyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, true);
  qfAssert(replyBody);

  pugi::xml_node command = xmlSoap::commandElement(itsRequest, itsState.prefix);
  if (!command)
    throw qf::ws::InvalidCommand();
  // Prefixes are stripped only when the command itself has one. An unprefixed command keeps any
  // prefixed child names.
  if (std::strchr(command.name(), ':'))
    xmlSoap::stripPrefixes(command);
  itsState.commandName = command.name();

  readPretty();

  if (!resolveSession(command, replyBody))
    forward(command, replyBody);
  // Runs after a session reply or a forwarded answer alike, so every top-level element of the
  // reply body gets the service namespace.
  for (pugi::xml_node child : replyBody.children())
    if (child.type() == pugi::node_element)
      child.append_attribute("xmlns") = kServiceNamespace;
}

void xmlSoapStyle::write(std::string& outText) {
  outText.clear();
  pugi::xml_node body = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(body);
  qfXMLUtil::printXML(itsReply, outText, itsState.replaceControls, false, itsState.pretty);
  itsStatus = 200;
}
