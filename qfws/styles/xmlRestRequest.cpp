#include "qfws/styles/xmlRestRequest.h"

#include <algorithm>
#include <map>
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

bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

bool isReserved(std::string_view inName) {
  return std::any_of(std::begin(kReservedArguments), std::end(kReservedArguments),
                     [&](const char* inReserved) { return qfEqualsNoCase(inName, inReserved); });
}

bool hasCommandPrefix(std::string_view inRestPath) {
  return inRestPath.size() >= kCommandPrefix.size() &&
         qfEqualsNoCase(inRestPath.substr(0, kCommandPrefix.size()), kCommandPrefix);
}

// An element has content when it holds any node (a text, an element).
bool hasChildNode(pugi::xml_node inElement) {
  return inElement && inElement.first_child();
}

pugi::xml_node firstChildElement(pugi::xml_node inElement) {
  for (pugi::xml_node theChild : inElement.children())
    if (theChild.type() == pugi::node_element)
      return theChild;
  return {};
}

} // namespace

bool isJsonBody(std::string_view inBody) {
  size_t theStart = 0;
  while (theStart < inBody.size() && isBlank(inBody[theStart]))
    ++theStart;
  return theStart == inBody.size() || inBody[theStart] == '{';
}

pugi::xml_node buildCommand(std::string_view inBody, bool inJson, const std::string& inRestPath,
                            pugi::xml_document& outDocument) {
  outDocument.reset();
  pugi::xml_node theEnvelope = outDocument.append_child(kEnvelope);
  pugi::xml_node theCommand = theEnvelope.append_child(kParams);
  if (inJson) {
    size_t theStart = 0;
    while (theStart < inBody.size() && isBlank(inBody[theStart]))
      ++theStart;
    if (theStart < inBody.size()) {
      const qfJSON::ParseResult theResult = qfJSON::fromJSON(inBody, theCommand, true, true);
      if (!theResult)
        throw qfException(kErrParse, theResult.detail.empty()
                                         ? std::string(kTextParseError)
                                         : std::string(kTextParseError) + ": " + theResult.detail);
    }
  } else {
    pugi::xml_document theBody;
    try {
      xmlSoap::parseRequest(std::string(inBody), theBody);
    } catch (const qfException& theError) {
      if (theError.errorMessage().errorValue() != kErrXmlBase + pugi::status_no_document_element)
        throw;
    }
    pugi::xml_node theRoot = theBody.document_element();
    if (!theRoot)
      throw qfException(kErrParse, kTextMissingContent);
    theEnvelope.remove_child(theCommand);
    theCommand = theEnvelope.append_copy(theRoot);
    theCommand.set_name(kParams);
  }
  theCommand.set_name(inRestPath.c_str());
  for (pugi::xml_node theChild = theEnvelope.first_child(); theChild;) {
    pugi::xml_node theNext = theChild.next_sibling();
    if (theChild != theCommand)
      theEnvelope.remove_child(theChild);
    theChild = theNext;
  }
  return theCommand;
}

std::string sessionOperation(std::string_view inRestPath) {
  if (!hasCommandPrefix(inRestPath))
    return {};
  const std::string_view theName = inRestPath.substr(kCommandPrefix.size());
  for (const char* theOperation : kSessionOperations)
    if (qfEqualsNoCase(theName, theOperation))
      return theOperation;
  return {};
}

bool isPreLoginPath(std::string_view inRestPath) {
  return hasCommandPrefix(inRestPath) &&
         qfEqualsNoCase(inRestPath.substr(kCommandPrefix.size()), kPreLoginCommand);
}

std::string addArguments(pugi::xml_node ioCommand, int inMethod, std::string_view inRestPath,
                         const qfHTTP::Headers& inQuery, bool inJson, const qfWSDL* inModel) {
  // Query parameters and path arguments, one per name ignoring case, the query's value first.
  std::map<std::string, std::string, qfNoCaseLess> theArguments;
  for (const auto& [theName, theValue] : inQuery)
    if (!isReserved(theName))
      theArguments.emplace(theName, theValue);

  restCommands::Resolution theResolution;
  if (!restCommands::resolve(inMethod, inRestPath, theResolution))
    throw qf::ws::InvalidCommand(kTextInvalidRestCommand);
  std::string theCommandName = theResolution.command;
  if (inModel) {
    std::string theCanonical;
    if (inModel->canonicalName(theCommandName, theCanonical))
      theCommandName = theCanonical;
  }
  ioCommand.set_name(theCommandName.c_str());

  std::set<std::string, qfNoCaseLess> theResolved;
  for (auto& [theName, theValue] : theResolution.arguments) {
    theResolved.insert(theName);
    theArguments.emplace(theName, std::move(theValue));
  }

  for (const auto& [theName, theValue] : theArguments) {
    const std::vector<std::string_view> thePieces = qfSplit(theName, ':');
    // A name with an empty piece addresses no element.
    if (std::any_of(thePieces.begin(), thePieces.end(),
                    [](std::string_view inPiece) { return inPiece.empty(); }))
      continue;
    pugi::xml_node theParent = ioCommand;
    for (size_t i = 0; i + 1 < thePieces.size(); ++i) {
      const std::string thePiece(thePieces[i]);
      pugi::xml_node theChild = theParent.child(thePiece.c_str());
      theParent = theChild ? theChild : theParent.append_child(thePiece.c_str());
    }
    const std::string theLeaf(thePieces.back());
    if (theParent.child(theLeaf.c_str()))
      continue;
    if (inJson && !theResolved.count(theName) && theValue.find('{') != std::string::npos) {
      pugi::xml_node theElement = theParent.append_child(theLeaf.c_str());
      if (qfJSON::fromJSON(theValue, theElement, true, false))
        continue;
      theParent.remove_child(theElement);
    }
    qfXMLUtil::addTextChild(theParent, theLeaf.c_str(), theValue.c_str());
  }
  return theCommandName;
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
  pugi::xml_node theResult = firstChildElement(ioBody);
  if (theResult)
    theResult.set_name("result");
  if (inMethod == restCommands::method_post && !hasCommandPrefix(inRestPath) && ioStatus == 200)
    ioStatus = 201;
  // Nothing to say: 204 unless the status says more already (201 for a POST).
  if (!hasChildNode(ioBody) || (theResult && !hasChildNode(theResult))) {
    if (ioStatus == 200)
      ioStatus = 204;
    return;
  }
  writeBody(ioBody, inJson, inPretty, inReplaceControls, outText);
}

} // namespace xmlRestRequest
