/*
 * Turns a JSON-RPC 2.0 body into the command tree that the shared request machinery runs, then
 * shapes the reply back into a JSON-RPC answer. run reads the body through readCommand, and for
 * long bodies it does so twice: first with a two-level limit so that a request that cannot run is
 * refused early, then in full into itsRequest. write renames the reply's element, adds the version
 * and the id that readCommand kept in itsJsonRpcId, and serializes the result.
 */
#include "qfws/styles/xmlJsonRpcStyle.h"

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/xmlSoap.h"

xmlJsonRpcStyle::xmlJsonRpcStyle(const xmlStyleContext& inContext,
                                 const qfHTTP::Headers& inArguments,
                                 xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders)
    : xmlStyleRequest(style_jsonrpc, inContext, inArguments, ioConnection, ioStatus, ioHeaders) {}

pugi::xml_node xmlJsonRpcStyle::readCommand(std::string_view inBody, pugi::xml_document& ioDocument,
                                            const qfJSON::Limits& inLimits) {
  pugi::xml_node envelope = ioDocument.append_child("Envelope");
  // Every member lands under one Envelope element. A syntax error, an oversized text and any other
  // refusal all map to the parse-error code; only the last two carry the parser's detail.
  const qfJSON::ParseResult parse = qfJSON::fromJSON(inBody, envelope, true, true, inLimits);
  if (!parse) {
    if (parse.failure == qfJSON::ParseFailure::syntax)
      throw qfException(kErrJsonParse, kTextJsonParse);
    if (parse.failure == qfJSON::ParseFailure::tooLarge)
      refuseTooLarge(
          qfErrorMessage(kErrJsonParse, std::string(kTextJsonParse) + ": $d", 'd', parse.detail));
    throw qfException(kErrJsonParse, std::string(kTextJsonParse) + ": $d", 'd', parse.detail);
  }
  // The version is checked before the id is read, so this error and any parse error answer with id
  // null. Only the text is compared, so a numeric 2.0 also passes.
  if (!qfEqualsNoCase(qfXMLUtil::childText(envelope.child("jsonrpc"), ""), "2.0"))
    throw qfException(kErrJsonInvalidRequest, kTextJsonInvalidRequest);
  // The id is read before params are looked for, so a missing command or a bad method name still
  // answers with the request's id.
  itsJsonRpcId = qfXMLUtil::childText(envelope.child("id"), "");
  const std::string method = qfXMLUtil::childText(envelope.child("method"), "");

  pugi::xml_node command;
  // Only elements named params are kept, each renamed to the method. Several params therefore all
  // travel, and the last one becomes the command. Every other member and any non-element node is
  // dropped. next is taken first because child may be removed.
  for (pugi::xml_node child = envelope.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_element && qfEqualsNoCase(child.name(), "params")) {
      // With an empty method, params stays unrenamed and command stays null, which the check below
      // turns into an invalid command.
      if (!method.empty()) {
        child.set_name(method.c_str());
        child.remove_attribute(qfJSON::kKindAttribute);
        command = child;
      }
    } else {
      envelope.remove_child(child);
    }
    child = next;
  }
  if (!command)
    throw qf::ws::InvalidCommand();
  // This check runs after the renaming, so a name such as a<b is refused here with the id already
  // known.
  if (!qfXMLUtil::isXMLName(method))
    throw qfException(kErrJsonInvalidRequest,
                      std::string(kTextJsonInvalidRequest) +
                          ": the method \"$m\" is not a command name.",
                      'm', method);
  itsState.commandName = method;
  return command;
}

void xmlJsonRpcStyle::run(std::string_view inBody, size_t /*inStart*/) {
  pugi::xml_node replyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  qfAssert(replyBody);
  readPretty();

  if (inBody.size() > kSkimThreshold) {
    // The command and its session come from the first two levels; a request that cannot run
    // is refused before the whole body becomes a tree.
    pugi::xml_document skim;
    qfJSON::Limits limits;
    // Two levels reach the id, method and params members. The id read here stays in itsJsonRpcId,
    // so a size refusal from the full parse still answers with it.
    limits.keepDepth = 2;
    const pugi::xml_node command = readCommand(inBody, skim, limits);
    resolveBeforeConversion(command);
  }
  // The full parse uses default limits and runs for every body.
  const pugi::xml_node command = readCommand(inBody, itsRequest, {});

  if (!resolveSession(command, replyBody))
    forward(command, replyBody);
}

void xmlJsonRpcStyle::write(std::string& outText) {
  outText.clear();
  pugi::xml_node body = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(body);
  // Only a successful reply's first element becomes result; a failure keeps its own element.
  if (!itsFailed) {
    if (pugi::xml_node result = body.find_child(
            [](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; }))
      result.set_name("result");
  }
  // jsonrpc goes first and id last, which gives the member order seen in the replies.
  pugi::xml_node version = body.first_child()
                               ? body.insert_child_before("jsonrpc", body.first_child())
                               : body.append_child("jsonrpc");
  version.append_child(pugi::node_pcdata).set_value("2.0");
  pugi::xml_node id = qfXMLUtil::addTextChild(body, "id", itsJsonRpcId.c_str());
  // An empty id gives null; any other id is marked as an integer, and the tests expect the id "7"
  // answered as 7.
  qfJSON::setKind(id, itsJsonRpcId.empty() ? qfJSON::kind_null : qfJSON::kind_int);
  qfJSON::setKind(body, qfJSON::kind_object);
  // An indent of 0 is used when pretty output was asked for, and -1 for a single line.
  qfJSON::toJSON(body, outText, itsState.pretty ? 0 : -1);
}
