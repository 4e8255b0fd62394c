#include "qfws/styles/xmlJsonRpcStyle.h"

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/xmlSoap.h"

namespace {

constexpr int32_t kErrJsonInvalidRequest = 32600;
constexpr char kTextJsonInvalidRequest[] = "Invalid Request";

} // namespace

xmlJsonRpcStyle::xmlJsonRpcStyle(const xmlStyleContext& inContext,
                                 const qfHTTP::Headers& inArguments,
                                 xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders)
    : xmlStyleRequest(style_jsonrpc, inContext, inArguments, ioConnection, ioStatus, ioHeaders) {}

void xmlJsonRpcStyle::run(std::string_view inBody, size_t /*inStart*/) {
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  qfAssert(theReplyBody);
  readPretty();

  pugi::xml_node theEnvelope = itsRequest.append_child("Envelope");
  const qfJSON::ParseResult theParse = qfJSON::fromJSON(inBody, theEnvelope, true, true);
  if (!theParse) {
    if (theParse.failure == qfJSON::ParseFailure::syntax)
      throw qfException(kErrJsonParse, kTextJsonParse);
    throw qfException(kErrJsonParse, std::string(kTextJsonParse) + ": $d", 'd', theParse.detail);
  }
  if (!qfEqualsNoCase(qfXMLUtil::childText(theEnvelope.child("jsonrpc"), ""), "2.0"))
    throw qfException(kErrJsonInvalidRequest, kTextJsonInvalidRequest);
  itsJsonRpcId = qfXMLUtil::childText(theEnvelope.child("id"), "");
  const std::string theMethod = qfXMLUtil::childText(theEnvelope.child("method"), "");

  pugi::xml_node theCommand;
  for (pugi::xml_node theChild = theEnvelope.first_child(); theChild;) {
    pugi::xml_node theNext = theChild.next_sibling();
    if (theChild.type() == pugi::node_element && qfEqualsNoCase(theChild.name(), "params")) {
      if (!theMethod.empty()) {
        theChild.set_name(theMethod.c_str());
        theChild.remove_attribute(qfJSON::kKindAttribute);
        theCommand = theChild;
      }
    } else {
      theEnvelope.remove_child(theChild);
    }
    theChild = theNext;
  }
  if (!theCommand)
    throw qf::ws::InvalidCommand();
  if (!qfXMLUtil::isXMLName(theMethod))
    throw qfException(kErrJsonInvalidRequest,
                      std::string(kTextJsonInvalidRequest) +
                          ": the method \"$m\" is not a command name.",
                      'm', theMethod);
  itsState.commandName = theMethod;

  if (!resolveSession(theCommand, theReplyBody))
    forward(theCommand, theReplyBody);
}

void xmlJsonRpcStyle::write(std::string& outText) {
  outText.clear();
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(theBody);
  if (!itsFailed) {
    if (pugi::xml_node theResult = theBody.find_child(
            [](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; }))
      theResult.set_name("result");
  }
  pugi::xml_node theVersion = theBody.first_child()
                                  ? theBody.insert_child_before("jsonrpc", theBody.first_child())
                                  : theBody.append_child("jsonrpc");
  theVersion.append_child(pugi::node_pcdata).set_value("2.0");
  pugi::xml_node theId = qfXMLUtil::addTextChild(theBody, "id", itsJsonRpcId.c_str());
  qfJSON::setKind(theId, itsJsonRpcId.empty() ? qfJSON::kind_null : qfJSON::kind_int);
  qfJSON::setKind(theBody, qfJSON::kind_object);
  qfJSON::toJSON(theBody, outText, itsState.pretty ? 0 : -1);
}
