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
  std::string theBody(inBody.substr(inStart));
  xmlSoap::cutQuerySuffix(theBody);
  xmlSoap::parseRequest(theBody, itsRequest);
  xmlSoap::resolveMultiReferences(itsRequest);
  itsState.prefix = xmlSoap::envelopePrefix(itsRequest);
}

void xmlSoapStyle::run(std::string_view inBody, size_t inStart) {
  parse(inBody, inStart);
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, true);
  qfAssert(theReplyBody);

  pugi::xml_node theCommand = xmlSoap::commandElement(itsRequest, itsState.prefix);
  if (!theCommand)
    throw qf::ws::InvalidCommand();
  if (std::strchr(theCommand.name(), ':'))
    xmlSoap::stripPrefixes(theCommand);
  itsState.commandName = theCommand.name();

  readPretty();

  if (!resolveSession(theCommand, theReplyBody))
    forward(theCommand, theReplyBody);
  for (pugi::xml_node theChild : theReplyBody.children())
    if (theChild.type() == pugi::node_element)
      theChild.append_attribute("xmlns") = kServiceNamespace;
}

void xmlSoapStyle::write(std::string& outText) {
  outText.clear();
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(theBody);
  qfXMLUtil::printXML(itsReply, outText, itsState.replaceControls, false, itsState.pretty);
  itsStatus = 200;
}
