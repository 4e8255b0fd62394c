/*
 * Builds the command a REST request sends on and shapes its reply. isJsonBody picks the body's
 * syntax; buildCommand turns a JSON object or an XML document into one element, named by the REST
 * path, that is the only child of a fresh kEnvelope root. addArguments must run after it: it
 * renames that element to the command that restCommands resolves for the method and path, and
 * merges query and path arguments into it. formReply and writeBody turn the reply body into JSON
 * or XML and choose 201 or 204. sessionOperation and isPreLoginPath recognise special "command/"
 * paths.
 */
#include "qfws/styles/xmlRestRequest.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/restCommands.h"
#include "qfws/styles/xmlSoap.h"

namespace xmlRestRequest {

namespace {

constexpr int32_t kErrParse = 32700;
// XML syntax errors are this number plus the parser's status.
constexpr int32_t kErrXmlBase = 6000;
constexpr char kTextParseError[] = "Parse error, incorrect REST data";
constexpr char kTextMissingContent[] = "Parse error, incorrect REST data. Missing content";
constexpr char kTextInvalidRestCommand[] = "Invalid REST command.";
constexpr std::string_view kCommandPrefix = "command/";

// Only the four JSON whitespace characters count as blank.
bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

// Compared ignoring case; reserved query arguments such as "pretty" never become command
// arguments.
bool isReserved(std::string_view inName) {
  return std::any_of(std::begin(kReservedArguments), std::end(kReservedArguments),
                     [&](const char* inReserved) { return qfEqualsNoCase(inName, inReserved); });
}

// Matches "command/" in any case, so "Command/x" counts as well.
bool hasCommandPrefix(std::string_view inRestPath) {
  return inRestPath.size() >= kCommandPrefix.size() &&
         qfEqualsNoCase(inRestPath.substr(0, kCommandPrefix.size()), kCommandPrefix);
}

// An element has content when it holds any node (a text, an element).
bool hasChildNode(pugi::xml_node inElement) {
  return inElement && inElement.first_child();
}

pugi::xml_node firstChildElement(pugi::xml_node inElement) {
  for (pugi::xml_node child : inElement.children())
    if (child.type() == pugi::node_element)
      return child;
  return {};
}

} // namespace

// A body that is empty or only blanks counts as JSON, so a request without a body takes the JSON
// path. Any other first character than '{', including '[', selects XML.
bool isJsonBody(std::string_view inBody) {
  size_t start = 0;
  while (start < inBody.size() && isBlank(inBody[start]))
    ++start;
  return start == inBody.size() || inBody[start] == '{';
}

pugi::xml_node buildCommand(std::string_view inBody, bool inJson, const std::string& inRestPath,
                            pugi::xml_document& outDocument, const qfJSON::Limits& inLimits) {
  outDocument.reset();
  pugi::xml_node envelope = outDocument.append_child(kEnvelope);
  pugi::xml_node command = envelope.append_child(kParams);
  if (inJson) {
    size_t start = 0;
    while (start < inBody.size() && isBlank(inBody[start]))
      ++start;
    if (start < inBody.size()) {
      // An oversized body is thrown as BodyTooLarge, so callers can tell it apart from a syntax
      // error that carries the same code.
      const qfJSON::ParseResult result = qfJSON::fromJSON(inBody, command, true, true, inLimits);
      if (result.failure == qfJSON::ParseFailure::tooLarge)
        throw BodyTooLarge(kErrParse, std::string(kTextParseError) + ": " + result.detail);
      if (!result)
        throw qfException(kErrParse, result.detail.empty()
                                         ? std::string(kTextParseError)
                                         : std::string(kTextParseError) + ": " + result.detail);
    }
  } else {
    pugi::xml_document body;
    try {
      // A body without a document element, such as an empty one, is no parser error here: it falls
      // through to the missing-content refusal below. Every other XML error is rethrown with its
      // own code.
      xmlSoap::parseRequest(std::string(inBody), body);
    } catch (const qfException& error) {
      if (error.errorMessage().errorValue() != kErrXmlBase + pugi::status_no_document_element)
        throw;
    }
    pugi::xml_node root = body.document_element();
    if (!root)
      throw qfException(kErrParse, kTextMissingContent);
    // The copy brings the root's attributes and children along. A blank JSON body instead leaves
    // the command an empty element.
    envelope.remove_child(command);
    command = envelope.append_copy(root);
    command.set_name(kParams);
  }
  // For now the element carries the REST path as its name; addArguments replaces it with the
  // resolved command. The loop then leaves the command as the envelope's only child.
  command.set_name(inRestPath.c_str());
  for (pugi::xml_node child = envelope.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (child != command)
      envelope.remove_child(child);
    child = next;
  }
  return command;
}

// Gives the spelling kSessionOperations uses for a "command/" name that matches ignoring case, or
// an empty string.
std::string sessionOperation(std::string_view inRestPath) {
  if (!hasCommandPrefix(inRestPath))
    return {};
  const std::string_view name = inRestPath.substr(kCommandPrefix.size());
  for (const char* operation : kSessionOperations)
    if (qfEqualsNoCase(name, operation))
      return operation;
  return {};
}

bool isPreLoginPath(std::string_view inRestPath) {
  return hasCommandPrefix(inRestPath) &&
         qfEqualsNoCase(inRestPath.substr(kCommandPrefix.size()), kPreLoginCommand);
}

std::string addArguments(pugi::xml_node ioCommand, int inMethod, std::string_view inRestPath,
                         const qfHTTP::Headers& inQuery, bool inJson, const qfWSDL* inModel) {
  // Query parameters and path arguments, one per name ignoring case, the query's value first.
  std::map<std::string, std::string, qfNoCaseLess> arguments;
  // emplace keeps the first value, so a query argument wins over a path argument of the same name,
  // ignoring case. The map also adds arguments in name order, ignoring case.
  for (const auto& [name, value] : inQuery)
    if (!isReserved(name))
      arguments.emplace(name, value);

  restCommands::Resolution resolution;
  // An unknown method or path becomes InvalidCommand, which leaves the command unsent.
  if (!restCommands::resolve(inMethod, inRestPath, resolution))
    throw qf::ws::InvalidCommand(kTextInvalidRestCommand);
  std::string commandName = resolution.command;
  // With a model, a command name it knows is replaced by the model's canonical spelling.
  if (inModel) {
    std::string canonical;
    if (inModel->canonicalName(commandName, canonical))
      commandName = canonical;
  }
  ioCommand.set_name(commandName.c_str());

  // Arguments bound to the path name the object the request addresses: a body cannot name
  // another one (PUT dnsZones/20 with {"ref": "dnsZones/19"} changes zone 20). Defaults of
  // the command give way to the body.
  std::set<std::string, qfNoCaseLess> resolved;
  std::set<std::string, qfNoCaseLess> bound;
  for (auto& [name, value] : resolution.arguments) {
    resolved.insert(name);
    // A path argument with a default is resolved but not bound, so a value in the body wins over
    // it.
    if (!resolution.defaults.count(name))
      bound.insert(name);
    arguments.emplace(name, std::move(value));
  }

  // The children of each element that receives arguments, by name (the first of equal names,
  // as pugixml's child() finds it): a request line of many arguments costs one look-up each
  // instead of a walk over the siblings added before.
  std::map<pugi::xml_node, std::unordered_map<std::string, pugi::xml_node>> children;
  // Indexes a parent's element children on first use, keeping the first of equal names. The
  // returned reference is the cache slot, so assigning to it records a newly added element for
  // later look-ups.
  const auto childNamed = [&children](pugi::xml_node inParent,
                                      const std::string& inName) -> pugi::xml_node& {
    auto [entry, isNew] = children.try_emplace(inParent);
    if (isNew)
      for (pugi::xml_node child : inParent.children())
        if (child.type() == pugi::node_element)
          entry->second.emplace(child.name(), child);
    return entry->second[inName];
  };

  for (const auto& [name, value] : arguments) {
    // "a:b" addresses element b inside element a, creating a when it is missing. ":a" and "a::b"
    // are skipped.
    const std::vector<std::string_view> pieces = qfSplit(name, ':');
    // A name with an empty piece addresses no element.
    if (std::any_of(pieces.begin(), pieces.end(),
                    [](std::string_view inPiece) { return inPiece.empty(); }))
      continue;
    pugi::xml_node parent = ioCommand;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      const std::string piece(pieces[i]);
      pugi::xml_node& child = childNamed(parent, piece);
      if (!child)
        child = parent.append_child(piece.c_str());
      parent = child;
    }
    const std::string leaf(pieces.back());
    pugi::xml_node& existing = childNamed(parent, leaf);
    // A bound path argument replaces whatever the body put there: children and attributes go, and
    // the path's value becomes the text.
    if (existing && bound.count(name)) {
      while (pugi::xml_node child = existing.first_child())
        existing.remove_child(child);
      while (pugi::xml_attribute attribute = existing.first_attribute())
        existing.remove_attribute(attribute);
      qfXMLUtil::setText(existing, value.c_str());
      continue;
    }
    // Otherwise an element already in the body, or one added earlier, wins over the query argument
    // or default.
    if (existing)
      continue;
    // For a JSON request, a query value holding '{' is tried as JSON first. If parsing fails, the
    // partial element is removed and the value is added as plain text. Path arguments are never
    // parsed.
    if (inJson && !resolved.count(name) && value.find('{') != std::string::npos) {
      pugi::xml_node element = parent.append_child(leaf.c_str());
      if (qfJSON::fromJSON(value, element, true, false)) {
        existing = element;
        continue;
      }
      parent.remove_child(element);
    }
    existing = qfXMLUtil::addTextChild(parent, leaf.c_str(), value.c_str());
  }
  return commandName;
}

void writeBody(pugi::xml_node inBody, bool inJson, bool inPretty, bool inReplaceControls,
               std::string& outText) {
  outText.clear();
  // An error reply keeps the envelope's body element, whose prefixed name would not be
  // well-formed XML on its own: REST replies always come as "response".
  inBody.set_name("response");
  if (inJson)
    qfJSON::toJSON(inBody, outText, inPretty ? 0 : -1);
  else
    qfXMLUtil::printXML(inBody, outText, inReplaceControls, true, inPretty);
}

void formReply(pugi::xml_node ioBody, int inMethod, std::string_view inRestPath, bool inJson,
               bool inPretty, bool inReplaceControls, uint16_t& ioStatus, std::string& outText) {
  outText.clear();
  pugi::xml_node result = firstChildElement(ioBody);
  if (result)
    result.set_name("result");
  // A POST to a resource path (not "command/") that succeeded answers 201.
  if (inMethod == restCommands::method_post && !hasCommandPrefix(inRestPath) && ioStatus == 200)
    ioStatus = 201;
  // Nothing to say: 204 unless the status says more already (201 for a POST).
  if (!hasChildNode(ioBody) || (result && !hasChildNode(result))) {
    if (ioStatus == 200)
      ioStatus = 204;
    return;
  }
  writeBody(ioBody, inJson, inPretty, inReplaceControls, outText);
}

} // namespace xmlRestRequest
